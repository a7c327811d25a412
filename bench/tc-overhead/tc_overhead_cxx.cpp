// A C++ test program with 1000 trivial test cases ("tc0000" to "tc0999"),
// each with a body and a cleanup step that do nothing: what it measures is
// the driver's own cost per test case.  The test cases are declared with
// the binding's macros, as a user's program declares them.

#include <vup-c++.hpp>

// One test case with its head, body and cleanup.
#define TRIVIAL_TC(n) \
    VUP_CXX_TC_WITH_CLEANUP(tc ## n); \
    VUP_CXX_TC_HEAD(tc ## n) { set_md_var("descr", "Does nothing"); } \
    VUP_CXX_TC_BODY(tc ## n) {} \
    VUP_CXX_TC_CLEANUP(tc ## n) {}

// X applied to the numbers that follow prefix p with one, two or three more
// digits.
#define DIGIT1(X, p) \
    X(p ## 0) X(p ## 1) X(p ## 2) X(p ## 3) X(p ## 4) \
    X(p ## 5) X(p ## 6) X(p ## 7) X(p ## 8) X(p ## 9)
#define DIGIT2(X, p) \
    DIGIT1(X, p ## 0) DIGIT1(X, p ## 1) DIGIT1(X, p ## 2) \
    DIGIT1(X, p ## 3) DIGIT1(X, p ## 4) DIGIT1(X, p ## 5) \
    DIGIT1(X, p ## 6) DIGIT1(X, p ## 7) DIGIT1(X, p ## 8) \
    DIGIT1(X, p ## 9)
#define DIGIT3(X, p) \
    DIGIT2(X, p ## 0) DIGIT2(X, p ## 1) DIGIT2(X, p ## 2) \
    DIGIT2(X, p ## 3) DIGIT2(X, p ## 4) DIGIT2(X, p ## 5) \
    DIGIT2(X, p ## 6) DIGIT2(X, p ## 7) DIGIT2(X, p ## 8) \
    DIGIT2(X, p ## 9)

DIGIT3(TRIVIAL_TC, 0)

#define ADD_TRIVIAL_TC(n) VUP_CXX_TP_ADD_TC(tcs, tc ## n);

VUP_CXX_TP_ADD_TCS(tcs)
{
    DIGIT3(ADD_TRIVIAL_TC, 0)
}
