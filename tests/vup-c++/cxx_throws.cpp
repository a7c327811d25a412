//
// C++ test cases whose body or cleanup lets an exception escape: a
// standard one, one of another class and a plain int.
//

#include <stdexcept>

#include <vup-c++.hpp>

namespace {

// An empty type unrelated to std::exception, so a handler for std::exception does not catch it.
struct not_standard {};

// Throws what `kind' names.
[[noreturn]] void
throw_kind(const std::string& kind, const std::string& text)
{
    // "int" throws the int 42 and "class" a not_standard; any other kind, such as "standard",
    // falls through to a std::runtime_error carrying text.
    if (kind == "int")
        throw 42;
    if (kind == "class")
        throw not_standard();
    throw std::runtime_error(text);
}

} // namespace

class throwing_body : public vup::tests::tc {
    // The kind handed to throw_kind, fixed at construction, so one class serves all three body
    // cases.
    const std::string m_kind;

public:
    throwing_body(const std::string& ident, const std::string& kind) :
        vup::tests::tc(ident), m_kind(kind)
    {
    }

    void head() override
    {
        set_md_var("descr", "Body throws: " + m_kind);
    }

    void body() const override
    {
        throw_kind(m_kind, "Body thrown on purpose");
    }
};

class throwing_cleanup : public vup::tests::tc {
    const std::string m_kind;

public:
    throwing_cleanup(const std::string& ident, const std::string& kind) :
        vup::tests::tc(ident), m_kind(kind)
    {
    }

    void head() override
    {
        set_md_var("descr", "Cleanup throws: " + m_kind);
    }

    // Left empty so that the only exception of the case comes from cleanup.
    void body() const override
    {
    }

    void cleanup() const override
    {
        throw_kind(m_kind, "Cleanup thrown on purpose");
    }
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    // Each kind gets a case with its own ident: three that throw from the body and three that
    // throw from the cleanup.
    tcs.push_back(new throwing_body("body_standard", "standard"));
    tcs.push_back(new throwing_body("body_class", "class"));
    tcs.push_back(new throwing_body("body_int", "int"));
    tcs.push_back(new throwing_cleanup("cleanup_standard", "standard"));
    tcs.push_back(new throwing_cleanup("cleanup_class", "class"));
    tcs.push_back(new throwing_cleanup("cleanup_int", "int"));
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
