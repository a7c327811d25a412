// C++ test cases, their results and the test-program entry.
#ifndef VUP_CXX_TESTS_HPP
#define VUP_CXX_TESTS_HPP

#include <cstddef>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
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

// What VUP_CHECK_EQUAL gets in place of a null pointer constant (0 or
// NULL) that is compared with a pointer: held in a variable, such a
// literal would be a plain number, which no pointer compares with.
struct null_constant {
    null_constant(std::nullptr_t) {}
};

// Writes one value of VUP_CHECK_EQUAL's reason: with `show', the macro's
// own stream insertion at the place of the check; a null pointer constant
// as the 0 it was written as; a null C string as "nullptr" (inserting it
// is undefined, and would cut the reason short).
template <class Show, class V>
void
show_value(std::ostream& os, Show& show, V& v)
{
    using bare = std::remove_cv_t<V>;
    if constexpr (std::is_same<bare, std::nullptr_t>::value) {
        os << "nullptr";
    } else if constexpr (std::is_same<bare, null_constant>::value) {
        os << 0;
    } else {
        if constexpr (std::is_pointer<bare>::value) {
            using pointee = std::remove_pointer_t<bare>;
            using ch = std::remove_const_t<pointee>;
            if constexpr (!std::is_volatile<pointee>::value &&
                          (std::is_same<ch, char>::value ||
                           std::is_same<ch, signed char>::value ||
                           std::is_same<ch, unsigned char>::value)) {
                if (v == nullptr) {
                    os << "nullptr";
                    return;
                }
            }
        }
        show(os, v);
    }
}

template <class Show, class X, class Y>
[[noreturn]] void
fail_unequal(int line, const char* xtext, const char* ytext, Show& show,
             X& x, Y& y)
{
    std::ostringstream ss;
    ss << "Line " << line << ": " << xtext << " != " << ytext << " (";
    show_value(ss, show, x);
    ss << " != ";
    show_value(ss, show, y);
    ss << ")";
    // The result file holds the reason as a C string: a NUL that a value
    // wrote (the character '\0', a string that holds one) would cut it
    // short there, so it is written out as the newline is.
    std::string reason = ss.str();
    for (std::string::size_type i = 0;
         (i = reason.find('\0', i)) != std::string::npos; i += 7)
        reason.replace(i, 1, "<<NUL>>");
    vup::tests::tc::fail(reason);
}

// Compares through `differ', the macro's own `!=' at the place of the
// check; a null_constant compares as nullptr does.
template <class Differ, class Show, class X, class Y>
void
compare(int line, const char* xtext, const char* ytext, Differ& differ,
        Show& show, X& x, Y& y)
{
    std::nullptr_t null = nullptr;
    bool differs;
    if constexpr (std::is_same<X, null_constant>::value)
        differs = differ(null, y);
    else if constexpr (std::is_same<Y, null_constant>::value)
        differs = differ(x, null);
    else
        differs = differ(x, y);
    if (differs)
        fail_unequal(line, xtext, ytext, show, x, y);
}

template <class T>
using bare_t = std::remove_cv_t<std::remove_reference_t<T> >;

// Scalars (numbers, enumerations, pointers) are taken by value, so that a
// bit-field or a static constant without definition is taken as `!='
// takes it; anything else by reference, with its own constness, into what
// lives until the end of the check's statement.
template <class T>
using by_value = std::is_scalar<bare_t<T> >;

template <class Differ, class X, class Y>
using comparable = std::is_invocable<Differ&, std::remove_reference_t<X>&,
                                     std::remove_reference_t<Y>&>;

// Whether an integral operand can only be a null pointer constant, the
// other operand comparing with nullptr but not with a number.
template <class Differ, class X, class Y>
constexpr bool null_at_y = std::is_integral<bare_t<Y> >::value &&
    !comparable<Differ, X, Y>::value &&
    comparable<Differ, X, std::nullptr_t>::value;

template <class Differ, class X, class Y>
constexpr bool null_at_x = std::is_integral<bare_t<X> >::value &&
    !comparable<Differ, X, Y>::value &&
    comparable<Differ, std::nullptr_t, Y>::value;

template <class Differ, class X, class Y>
constexpr bool direct = !null_at_x<Differ, X, Y> && !null_at_y<Differ, X, Y>;

#define VUPU_EQUAL_IF(cond) std::enable_if_t<(cond), int> = 0

// An array or a function can be taken by reference and, decayed, by
// value; the macro passes two 0s, so that the reference (int, an exact
// match) is preferred to the value (long).  A null_constant ranks as a
// value: an operand that converts to it (nullptr) by another way than
// the literal's is taken as it is.
using by_ref_rank = int;
using by_value_rank = long;

// Made as a braced temporary, so that its operands are evaluated from left
// to right, as `(x) != (y)' evaluates them.
struct check_equal {
    template <class Differ, class Show, class X, class Y,
              VUPU_EQUAL_IF(by_value<X>::value && by_value<Y>::value &&
                            (direct<Differ, X, Y>))>
    check_equal(int line, by_value_rank, by_value_rank, const char* xt,
                const char* yt, Differ differ, Show show, X x, Y y)
    {
        compare(line, xt, yt, differ, show, x, y);
    }

    template <class Differ, class Show, class X, class Y,
              VUPU_EQUAL_IF(by_value<X>::value && !by_value<Y>::value &&
                            (direct<Differ, X, Y&&>))>
    check_equal(int line, by_value_rank, by_ref_rank, const char* xt,
                const char* yt, Differ differ, Show show, X x, Y&& y)
    {
        compare(line, xt, yt, differ, show, x, y);
    }

    template <class Differ, class Show, class X, class Y,
              VUPU_EQUAL_IF(!by_value<X>::value && by_value<Y>::value &&
                            (direct<Differ, X&&, Y>))>
    check_equal(int line, by_ref_rank, by_value_rank, const char* xt,
                const char* yt, Differ differ, Show show, X&& x, Y y)
    {
        compare(line, xt, yt, differ, show, x, y);
    }

    template <class Differ, class Show, class X, class Y,
              VUPU_EQUAL_IF(!by_value<X>::value && !by_value<Y>::value &&
                            (direct<Differ, X&&, Y&&>))>
    check_equal(int line, by_ref_rank, by_ref_rank, const char* xt,
                const char* yt, Differ differ, Show show, X&& x, Y&& y)
    {
        compare(line, xt, yt, differ, show, x, y);
    }

    template <class Differ, class Show, class X,
              VUPU_EQUAL_IF(by_value<X>::value &&
                            (comparable<Differ, X, std::nullptr_t>::value))>
    check_equal(int line, by_value_rank, by_value_rank, const char* xt,
                const char* yt, Differ differ, Show show, X x, null_constant y)
    {
        compare(line, xt, yt, differ, show, x, y);
    }

    template <class Differ, class Show, class X,
              VUPU_EQUAL_IF(!by_value<X>::value &&
                            (comparable<Differ, X&&, std::nullptr_t>::value))>
    check_equal(int line, by_ref_rank, by_value_rank, const char* xt,
                const char* yt, Differ differ, Show show, X&& x, null_constant y)
    {
        compare(line, xt, yt, differ, show, x, y);
    }

    template <class Differ, class Show, class Y,
              VUPU_EQUAL_IF(by_value<Y>::value &&
                            (comparable<Differ, std::nullptr_t, Y>::value))>
    check_equal(int line, by_value_rank, by_value_rank, const char* xt,
                const char* yt, Differ differ, Show show, null_constant x, Y y)
    {
        compare(line, xt, yt, differ, show, x, y);
    }

    template <class Differ, class Show, class Y,
              VUPU_EQUAL_IF(!by_value<Y>::value &&
                            (comparable<Differ, std::nullptr_t, Y&&>::value))>
    check_equal(int line, by_value_rank, by_ref_rank, const char* xt,
                const char* yt, Differ differ, Show show, null_constant x, Y&& y)
    {
        compare(line, xt, yt, differ, show, x, y);
    }
};

#undef VUPU_EQUAL_IF

} // namespace detail
} // namespace tests
} // namespace vup

// Each operand is evaluated once, from left to right, as an argument of
// the one braced construction that compares it and makes the reason, so
// that what it refers to (an element of a returned container, say) lives
// until the reason is made.  The
// comparison and the insertions are written here, at the place of the
// check, so that they find the operators `(x) != (y)' would find and test
// the result as `if' does.  A literal such as 3 reaches `!=' as a
// parameter, no longer a non-negative constant, so comparing it with an
// unsigned value is not warned about, as it is not in `(x) != (y)'.
#define VUP_CHECK_EQUAL(x, y) \
    do { \
        _Pragma("GCC diagnostic push") \
        _Pragma("GCC diagnostic ignored \"-Wsign-compare\"") \
        vup::tests::detail::check_equal{ \
            __LINE__, 0, 0, #x, #y, \
            [](auto& vupu_a, auto& vupu_b) \
                -> decltype(static_cast<void>(vupu_a != vupu_b), true) { \
                if (vupu_a != vupu_b) \
                    return true; \
                return false; \
            }, \
            [](std::ostream& vupu_os, auto& vupu_v) { vupu_os << vupu_v; }, \
            (x), (y)}; \
        _Pragma("GCC diagnostic pop") \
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
