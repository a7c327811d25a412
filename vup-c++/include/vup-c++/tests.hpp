// C++ test cases, their results and the test-program entry.
#ifndef VUP_CXX_TESTS_HPP
#define VUP_CXX_TESTS_HPP

#include <cstddef>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <vup-c++/c.hpp>
#include <vup-c++/fs.hpp>
#include <vup-c++/utils.hpp>

namespace vup {
namespace tests {

// The result of one test case: passed, or failed or skipped with a reason.
class tcr {
    vup_tcr_t m_tcr;

    friend class tc;

    // Takes over a result made by the C binding.
    struct adopt_tag {};
    tcr(const vup_tcr_t& c, adopt_tag);

public:
    static const int passed_state;
    static const int failed_state;
    static const int skipped_state;

    tcr(int s);
    tcr(int s, const std::string& r);
    tcr(const tcr& o);
    ~tcr();

    tcr& operator=(const tcr& o);

    int get_state() const;
    std::string get_reason() const;
};

// Base of every C++ test case.  The head runs in the driver's process when
// the test case is initialised; body and cleanup run in children.
class tc : public vup::utils::noncopyable {
    std::string m_ident;
    vup_map_t m_config;
    vup_tc_t m_tc;
    bool m_inited;

    static std::map<vup_tc_t*, tc*>& wraps_map();
    static std::map<const vup_tc_t*, const tc*>& cwraps_map();

    static void wrap_head(vup_tc_t* tc);
    static void wrap_body(const vup_tc_t* tc);
    static void wrap_cleanup(const vup_tc_t* tc);

    void unregister();

protected:
    virtual void head() = 0;
    virtual void body() const = 0;
    virtual void cleanup() const;

    void require_prog(const std::string& prog) const;

public:
    tc(const std::string& ident);
    virtual ~tc();

    void init(const std::map<std::string, std::string>& config);
    tcr run(const vup::fs::path& workdir) const;

    void set_md_var(const std::string& name, const std::string& value);
    std::string get_md_var(const std::string& name) const;
    bool has_md_var(const std::string& name) const;

    std::string get_config_var(const std::string& name) const;
    std::string get_config_var(const std::string& name,
                               const std::string& default_value) const;
    bool has_config_var(const std::string& name) const;

    [[noreturn]] static void pass();
    [[noreturn]] static void fail(const std::string& reason);
    [[noreturn]] static void skip(const std::string& reason);
};

// The whole main of a C++ test program.
int run_tp(int argc, char* const* argv,
           void (*add_tcs)(std::vector<tc*>&));

} // namespace tests
} // namespace vup

// The C binding's check macros are for C bodies; these replace them.
#undef VUP_CHECK
#undef VUP_CHECK_EQUAL

#define VUP_PASS() vup::tests::tc::pass()

#define VUP_FAIL(reason) vup::tests::tc::fail(reason)

#define VUP_SKIP(reason) vup::tests::tc::skip(reason)

#define VUP_CHECK(x) \
    do { \
        if (!(x)) { \
            std::ostringstream vupu_ss; \
            vupu_ss << "Line " << __LINE__ << ": " #x " not met"; \
            vup::tests::tc::fail(vupu_ss.str()); \
        } \
    } while (false)

namespace vup {
namespace tests {
namespace detail {

// How VUP_CHECK_EQUAL shows a value in its reason: characters as numbers
// (a NUL or a control byte would cut or garble the one-line reason), a
// null string as such, anything else as its stream output.
template <class T>
void
show(std::ostream& os, const T& v)
{
    os << v;
}

inline void show(std::ostream& os, char c) { os << static_cast<int>(c); }
inline void show(std::ostream& os, signed char c)
{
    os << static_cast<int>(c);
}
inline void show(std::ostream& os, unsigned char c)
{
    os << static_cast<unsigned>(c);
}
inline void show(std::ostream& os, std::nullptr_t) { os << "nullptr"; }
inline void
show(std::ostream& os, const char* p)
{
    if (p == nullptr)
        os << "nullptr";
    else
        os << p;
}
inline void show(std::ostream& os, char* p)
{
    show(os, static_cast<const char*>(p));
}

} // namespace detail
} // namespace tests
} // namespace vup

// Each operand is evaluated once.  Held in variables, a literal such as
// 3 no longer counts as a non-negative constant, so comparing it with an
// unsigned value is not warned about, as it is not in `(x) != (y)'.
#define VUP_CHECK_EQUAL(x, y) \
    do { \
        const auto& vupu_x = (x); \
        const auto& vupu_y = (y); \
        _Pragma("GCC diagnostic push") \
        _Pragma("GCC diagnostic ignored \"-Wsign-compare\"") \
        const bool vupu_differ = vupu_x != vupu_y; \
        _Pragma("GCC diagnostic pop") \
        if (vupu_differ) { \
            std::ostringstream vupu_ss; \
            vupu_ss << "Line " << __LINE__ << ": " #x " != " #y " ("; \
            vup::tests::detail::show(vupu_ss, vupu_x); \
            vupu_ss << " != "; \
            vup::tests::detail::show(vupu_ss, vupu_y); \
            vupu_ss << ")"; \
            vup::tests::tc::fail(vupu_ss.str()); \
        } \
    } while (false)

// Declaring the test cases of a program.  For a test case `name':
//
//   VUP_CXX_TC(name);                // or VUP_CXX_TC_WITH_CLEANUP(name);
//   VUP_CXX_TC_HEAD(name) { set_md_var("descr", "..."); }
//   VUP_CXX_TC_BODY(name) { VUP_CHECK(...); }
//   VUP_CXX_TC_CLEANUP(name) { ... }  // with VUP_CXX_TC_WITH_CLEANUP only
//
//   VUP_CXX_TP_ADD_TCS(tcs)
//   {
//       VUP_CXX_TP_ADD_TC(tcs, name);
//   }
//
// VUP_CXX_TC declares the class vupu_tc_<name>, derived from
// vup::tests::tc, whose identifier is the name as text; the _HEAD, _BODY
// and _CLEANUP macros begin the definitions of its members.
// VUP_CXX_TP_ADD_TCS defines the program's main and begins vupu_init_tcs,
// whose parameter it names; VUP_CXX_TP_ADD_TC appends one test case there,
// in the order of listing and running.
#define VUPU_TC_CLASS(name, extra) \
    class vupu_tc_ ## name : public vup::tests::tc { \
        void head() override; \
        void body() const override; \
        extra \
    public: \
        vupu_tc_ ## name() : vup::tests::tc(#name) {} \
    }

#define VUP_CXX_TC(name) VUPU_TC_CLASS(name, )

#define VUP_CXX_TC_WITH_CLEANUP(name) \
    VUPU_TC_CLASS(name, void cleanup() const override;)

#define VUP_CXX_TC_HEAD(name) void vupu_tc_ ## name::head()

#define VUP_CXX_TC_BODY(name) void vupu_tc_ ## name::body() const

#define VUP_CXX_TC_CLEANUP(name) void vupu_tc_ ## name::cleanup() const

#define VUP_CXX_TP_ADD_TCS(tcs) \
    static void vupu_init_tcs(std::vector<vup::tests::tc*>&); \
    int main(int argc, char* argv[]) \
    { \
        return vup::tests::run_tp(argc, argv, vupu_init_tcs); \
    } \
    static void vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)

#define VUP_CXX_TP_ADD_TC(tcs, name) (tcs).push_back(new vupu_tc_ ## name())

#define VUP_CHECK_THROW(x, e) \
    do { \
        bool vupu_caught = false; \
        try { \
            try { \
                x; \
            } catch (const e&) { \
                vupu_caught = true; \
            } \
        } catch (const std::exception& vupu_ex) { \
            std::ostringstream vupu_ss; \
            vupu_ss << "Line " << __LINE__ << ": " #x " threw an " \
                       "unexpected error (not " #e "): " << vupu_ex.what(); \
            vup::tests::tc::fail(vupu_ss.str()); \
        } catch (...) { \
            std::ostringstream vupu_ss; \
            vupu_ss << "Line " << __LINE__ << ": " #x " threw an " \
                       "unexpected error (not " #e ")"; \
            vup::tests::tc::fail(vupu_ss.str()); \
        } \
        if (!vupu_caught) { \
            std::ostringstream vupu_ss; \
            vupu_ss << "Line " << __LINE__ << ": " #x " did not throw " #e \
                       " as expected"; \
            vup::tests::tc::fail(vupu_ss.str()); \
        } \
    } while (false)

#endif
