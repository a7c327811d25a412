// An example C++ test program: one test case passes, one fails and one is
// skipped, and one cleans up after its body in a child of its own.

#include <fcntl.h>
#include <unistd.h>

#include <vup-c++.hpp>

VUP_CXX_TC(passes);
VUP_CXX_TC_HEAD(passes)
{
    set_md_var("descr", "Checks some arithmetic and passes");
}
VUP_CXX_TC_BODY(passes)
{
    VUP_CHECK_EQUAL(6 * 7, 42);
    VUP_CHECK(vup::text::trim("  answer  ") == "answer");
    VUP_CHECK_THROW(vup::text::to_type<int>("forty-two"), std::runtime_error);
}

VUP_CXX_TC(fails);
VUP_CXX_TC_HEAD(fails)
{
    set_md_var("descr", "Compares two different numbers and fails");
}
VUP_CXX_TC_BODY(fails)
{
    int answer = 6 * 9;
    VUP_CHECK_EQUAL(answer, 42);
}

VUP_CXX_TC(needs_program);
VUP_CXX_TC_HEAD(needs_program)
{
    set_md_var("descr", "Needs a program that is not installed and is "
                        "skipped");
}
VUP_CXX_TC_BODY(needs_program)
{
    require_prog("vup-example-no-such-program");
    VUP_FAIL("The missing program was found");
}

VUP_CXX_TC_WITH_CLEANUP(cleans_up);
VUP_CXX_TC_HEAD(cleans_up)
{
    set_md_var("descr", "Leaves a file in its work directory for the "
                        "cleanup to remove");
}
VUP_CXX_TC_BODY(cleans_up)
{
    int fd = ::open("scratch", O_WRONLY | O_CREAT, 0644);
    VUP_CHECK(fd != -1);
    ::close(fd);
}
VUP_CXX_TC_CLEANUP(cleans_up)
{
    ::unlink("scratch");
}

VUP_CXX_TP_ADD_TCS(tcs)
{
    VUP_CXX_TP_ADD_TC(tcs, passes);
    VUP_CXX_TP_ADD_TC(tcs, fails);
    VUP_CXX_TP_ADD_TC(tcs, needs_program);
    VUP_CXX_TP_ADD_TC(tcs, cleans_up);
}
