// Compiled under C++14 by the suite: the header must stop at once with a
// message that names the standard it needs.
#include <vup-c++.hpp>
