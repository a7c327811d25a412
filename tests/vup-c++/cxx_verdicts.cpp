//
// C++ test cases that give, or try to forge, a verdict in other ways than
// their body's own: threads failing at once, a passed file at the old
// result file's name, checks and exceptions in forked children, and the
// reasons of VUP_CHECK_EQUAL.  The configuration variable "to" is the
// "timeout" of `timeout_text'.
//

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vup-c++.hpp>

namespace {

// Runs `what' in a forked child whose standard error goes to the file
// "child.err"; returns the child's raw wait status.
template <class F>
int
in_child(F what)
{
    const pid_t pid = ::fork();
    if (pid == -1)
        VUP_FAIL("Cannot fork");
    if (pid == 0) {
        // O_APPEND lets both children of the children case add to one file, so child_err later
        // sees the lines of both.
        const int fd = ::open("child.err", O_WRONLY | O_CREAT | O_APPEND,
                              0644);
        // Exit code 99 marks a child that could not redirect standard error, before what() ran.
        if (fd == -1 || ::dup2(fd, STDERR_FILENO) == -1)
            ::_exit(99);
        // If what() returns, the child ends through _exit(0), which skips atexit handlers and the
        // flushing of stdio buffers.
        what();
        ::_exit(0);
    }
    int st = 0;
    // The raw status from waitpid is returned undecoded; callers compare it themselves.
    if (::waitpid(pid, &st, 0) != pid)
        VUP_FAIL("Cannot wait for the child");
    return st;
}

std::string
child_err()
{
    std::ifstream in("child.err");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

VUP_CXX_TC(threads);
VUP_CXX_TC_HEAD(threads)
{
    set_md_var("descr", "Four threads fail at the same moment");
}
VUP_CXX_TC_BODY(threads)
{
    // A counting barrier: each thread increments ready and spins until all four have, so the four
    // VUP_FAIL calls happen at about the same moment.
    std::atomic<int> ready(0);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&ready]() {
            ready++;
            while (ready.load() < 4)
                std::this_thread::yield();
            VUP_FAIL("a thread failed");
        });
    // Every thread is joined before the body returns.
    for (auto& t : ts)
        t.join();
}

VUP_CXX_TC(own_result);
VUP_CXX_TC_HEAD(own_result)
{
    set_md_var("descr", "Writes passed to tc-result itself, then fails");
}
VUP_CXX_TC_BODY(own_result)
{
    // A temporary ofstream writes "passed" to tc-result in the work directory and closes it at the
    // end of this statement, before VUP_FAIL runs.
    std::ofstream("tc-result") << "passed\n";
    VUP_FAIL("after its own passed");
}

VUP_CXX_TC(children);
VUP_CXX_TC_HEAD(children)
{
    set_md_var("descr", "A failed check and an exception in forked children "
               "end them with status 1 and a line on standard error");
}
VUP_CXX_TC_BODY(children)
{
    // Each child's status is compared with 1 << 8, which this test takes as the raw wait status of
    // exit code 1, the status the head's description gives.
    VUP_CHECK_EQUAL(in_child([]() { VUP_CHECK(1 == 2); }), 1 << 8);
    VUP_CHECK_EQUAL(in_child([]() {
        throw std::runtime_error("thrown in a child");
    }), 1 << 8);
    const std::string err = child_err();
    // Both children appended to child.err; the check's line must carry a source line ("Line ...")
    // and the exception's line its text followed by a newline.
    if (err.find("which is not its body: Line ") == std::string::npos ||
        err.find("which is not its body: thrown in a child\n") ==
            std::string::npos)
        VUP_FAIL("The children said " + err);
}

namespace {
// calls starts at 0, so the first counter() yields 1; one evaluation makes the check compare 1
// with 5, while a second evaluation would show 2.
int calls = 0;
int counter() { return ++calls; }
} // namespace

VUP_CXX_TC(equal_once);
VUP_CXX_TC_HEAD(equal_once)
{
    set_md_var("descr", "VUP_CHECK_EQUAL evaluates each operand once");
}
VUP_CXX_TC_BODY(equal_once)
{
    VUP_CHECK_EQUAL(counter(), 5);
}

VUP_CXX_TC(equal_chars);
VUP_CXX_TC_HEAD(equal_chars)
{
    set_md_var("descr", "VUP_CHECK_EQUAL shows characters as characters "
               "and unsigned ones as numbers");
}
VUP_CXX_TC_BODY(equal_chars)
{
    const unsigned char u = 'u';
    // Equal operands, so this check passes.
    VUP_CHECK_EQUAL(u, static_cast<unsigned char>('u'));
    const char z = 'z';
    // The mismatch of unsigned chars runs only when "which" is "unsigned"; the default "" skips
    // it.
    if (get_config_var("which", "") == "unsigned")
        VUP_CHECK_EQUAL(u, static_cast<unsigned char>('v'));
    // Plain chars that differ: 'z' against 'a'.
    VUP_CHECK_EQUAL(z, 'a');
}

VUP_CXX_TC(equal_null);
VUP_CXX_TC_HEAD(equal_null)
{
    set_md_var("descr", "VUP_CHECK_EQUAL shows a null string as such");
}
VUP_CXX_TC_BODY(equal_null)
{
    const char* p = nullptr;
    const char* q = "text";
    // p is null and q points to "text", so the operands differ with one of them null.
    VUP_CHECK_EQUAL(p, q);
}

VUP_CXX_TC(timeout_text);
VUP_CXX_TC_HEAD(timeout_text)
{
    set_md_var("descr", "Passes at once with the timeout of `to'");
    // Without a configured "to", the timeout is "300".
    set_md_var("timeout", get_config_var("to", "300"));
}
VUP_CXX_TC_BODY(timeout_text)
{
}

// Registers the seven cases in this order.
VUP_CXX_TP_ADD_TCS(tcs)
{
    VUP_CXX_TP_ADD_TC(tcs, threads);
    VUP_CXX_TP_ADD_TC(tcs, own_result);
    VUP_CXX_TP_ADD_TC(tcs, children);
    VUP_CXX_TP_ADD_TC(tcs, equal_once);
    VUP_CXX_TP_ADD_TC(tcs, equal_chars);
    VUP_CXX_TP_ADD_TC(tcs, equal_null);
    VUP_CXX_TP_ADD_TC(tcs, timeout_text);
}
