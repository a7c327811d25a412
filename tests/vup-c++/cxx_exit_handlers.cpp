//
// The C++ twin of c_exit_handlers: test cases that leave a line in a static
// output file stream, which only its destructor at exit writes out, and
// register an exit handler, in a passing, a failing and a skipped body and
// in a cleanup step.
//

#include <cstdlib>
#include <fstream>
#include <string>

#include <vup-c++.hpp>

namespace {

std::ofstream stream;
std::string handler_path;

void
on_exit_handler()
{
    std::ofstream f(handler_path.c_str());
    f << "handler ran\n";
}

// Opens "<outdir>/<name>.stream", writes one line into its buffer (no
// flush) and registers the handler that writes "<outdir>/<name>.handler".
void
leave_traces(const vup::tests::tc& tc, const std::string& name)
{
    const std::string outdir = tc.get_config_var("outdir");
    stream.open((outdir + "/" + name + ".stream").c_str());
    if (!stream)
        vup::tests::tc::fail("Cannot create the stream of " + name);
    stream << "line of " << name << '\n';

    handler_path = outdir + "/" + name + ".handler";
    if (std::atexit(on_exit_handler) != 0)
        vup::tests::tc::fail("Cannot register the exit handler");
}

} // namespace

class vupu_tc_pass : public vup::tests::tc {
public:
    vupu_tc_pass() : vup::tests::tc("pass") {}
    void head() override { set_md_var("descr", "Passes after buffered output"); }
    void body() const override { leave_traces(*this, "pass"); }
};

class vupu_tc_fail : public vup::tests::tc {
public:
    vupu_tc_fail() : vup::tests::tc("fail") {}
    void head() override { set_md_var("descr", "Fails after buffered output"); }
    void body() const override
    {
        leave_traces(*this, "fail");
        fail("Failed on purpose");
    }
};

class vupu_tc_skip : public vup::tests::tc {
public:
    vupu_tc_skip() : vup::tests::tc("skip") {}
    void head() override { set_md_var("descr", "Skips after buffered output"); }
    void body() const override
    {
        leave_traces(*this, "skip");
        skip("Skipped on purpose");
    }
};

class vupu_tc_cleanup : public vup::tests::tc {
public:
    vupu_tc_cleanup() : vup::tests::tc("cleanup") {}
    void head() override
    {
        set_md_var("descr", "Cleanup step leaves buffered output");
    }
    void body() const override {}
    void cleanup() const override { leave_traces(*this, "cleanup"); }
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_pass());
    tcs.push_back(new vupu_tc_fail());
    tcs.push_back(new vupu_tc_skip());
    tcs.push_back(new vupu_tc_cleanup());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
