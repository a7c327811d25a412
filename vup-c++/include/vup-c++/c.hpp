// The C binding, seen from C++.
#ifndef VUP_CXX_C_HPP
#define VUP_CXX_C_HPP

#include <vup-c.h>

#endif
