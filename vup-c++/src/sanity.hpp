// Sanity reports of the C++ binding's own checks.  Each source file defines
// VUPXX_MODULE, the source name that its reports show.
#ifndef VUP_CXX_SRC_SANITY_HPP
#define VUP_CXX_SRC_SANITY_HPP

#include <vup-c.h>

#define VUPXX_PRE(x) \
    do { \
        if (!(x)) \
            vup_sanity_pre(VUPXX_MODULE, __LINE__, #x); \
    } while (0)
#define VUPXX_POST(x) \
    do { \
        if (!(x)) \
            vup_sanity_post(VUPXX_MODULE, __LINE__, #x); \
    } while (0)
#define VUPXX_INV(x) \
    do { \
        if (!(x)) \
            vup_sanity_inv(VUPXX_MODULE, __LINE__, #x); \
    } while (0)

#endif
