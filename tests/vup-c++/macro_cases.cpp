//
// Test cases declared with the binding's declaration macros, with and
// without a cleanup step.  Bodies and cleanups leave marks in the directory
// named by the configuration variable "marks" (the work directory when it
// is not set): each writes its process id to a file of its own, and a
// cleanup notes whether its body's mark was there before it.
//

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

#include <vup-c++.hpp>

namespace {

void
mark(const vup::tests::tc& tc, const std::string& name,
     const std::string& extra = "")
{
    const std::string path = tc.get_config_var("marks", ".") + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return;
    std::fprintf(f, "%ld%s\n", static_cast<long>(::getpid()), extra.c_str());
    std::fclose(f);
}

bool
marked(const vup::tests::tc& tc, const std::string& name)
{
    return ::access((tc.get_config_var("marks", ".") + "/" + name).c_str(),
                    F_OK) == 0;
}

} // namespace

VUP_CXX_TC(plain);
VUP_CXX_TC_HEAD(plain)
{
    set_md_var("descr", "A plain test case");
}
VUP_CXX_TC_BODY(plain)
{
    mark(*this, "plain.body");
    VUP_CHECK_EQUAL(get_md_var("ident"), "plain");
    // Left in the buffers: the child flushes them as it ends.
    std::cout << "cout of plain, ";
    std::printf("stdio of plain\n");
}

VUP_CXX_TC(fails);
VUP_CXX_TC_HEAD(fails)
{
    set_md_var("descr", "Fails on purpose");
}
VUP_CXX_TC_BODY(fails)
{
    VUP_FAIL("Failed on purpose");
}

VUP_CXX_TC_WITH_CLEANUP(cleaned);
VUP_CXX_TC_HEAD(cleaned)
{
    set_md_var("descr", "Passes and cleans up");
}
VUP_CXX_TC_BODY(cleaned)
{
    mark(*this, "cleaned.body");
}
VUP_CXX_TC_CLEANUP(cleaned)
{
    mark(*this, "cleaned.cleanup",
         marked(*this, "cleaned.body") ? " after" : " before");
}

VUP_CXX_TC_WITH_CLEANUP(skips_cleaned);
VUP_CXX_TC_HEAD(skips_cleaned)
{
    set_md_var("descr", "Skips and still cleans up");
}
VUP_CXX_TC_BODY(skips_cleaned)
{
    mark(*this, "skips_cleaned.body");
    VUP_SKIP("Skipped on purpose");
}
VUP_CXX_TC_CLEANUP(skips_cleaned)
{
    mark(*this, "skips_cleaned.cleanup",
         marked(*this, "skips_cleaned.body") ? " after" : " before");
}

VUP_CXX_TC(unsynced);
VUP_CXX_TC_HEAD(unsynced)
{
    set_md_var("descr", "Leaves output in streams of its own");
}
VUP_CXX_TC_BODY(unsynced)
{
    // The standard streams get buffers of their own, which the child
    // empties as it ends.
    std::ios_base::sync_with_stdio(false);
    std::cout << "cout of unsynced\n";
    std::wclog << L"wclog of unsynced\n";
}

VUP_CXX_TC(undescribed);
VUP_CXX_TC_HEAD(undescribed)
{
}
VUP_CXX_TC_BODY(undescribed)
{
}

VUP_CXX_TC(guarded);
VUP_CXX_TC_HEAD(guarded)
{
    set_md_var("descr", "Writes a verdict line to descriptor 3");
}
VUP_CXX_TC_BODY(guarded)
{
    static const char line[] = "tc-end: guarded, failed, injected\n";
    if (::write(3, line, sizeof(line) - 1) == -1)
        std::cout << "descriptor 3 is closed\n";
}

VUP_CXX_TC_WITH_CLEANUP(checked_cleanup);
VUP_CXX_TC_HEAD(checked_cleanup)
{
    set_md_var("descr", "Fails a check in its cleanup");
}
VUP_CXX_TC_BODY(checked_cleanup)
{
}
VUP_CXX_TC_CLEANUP(checked_cleanup)
{
    VUP_CHECK(1 == 2);
}

// A test case added under the name in MACRO_CASES_IDENT, which the driver
// must refuse when the results streams cannot carry it.
class named : public vup::tests::tc {
public:
    explicit named(const std::string& ident) : vup::tests::tc(ident) {}
    void head() override {}
    void body() const override {}
};

VUP_CXX_TP_ADD_TCS(tcs)
{
    if (const char* ident = std::getenv("MACRO_CASES_IDENT"))
        tcs.push_back(new named(ident));
    VUP_CXX_TP_ADD_TC(tcs, plain);
    VUP_CXX_TP_ADD_TC(tcs, fails);
    VUP_CXX_TP_ADD_TC(tcs, cleaned);
    VUP_CXX_TP_ADD_TC(tcs, skips_cleaned);
    VUP_CXX_TP_ADD_TC(tcs, unsynced);
    VUP_CXX_TP_ADD_TC(tcs, undescribed);
    VUP_CXX_TP_ADD_TC(tcs, guarded);
    VUP_CXX_TP_ADD_TC(tcs, checked_cleanup);
}
