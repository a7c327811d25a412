//
// Configuration variables a C++ test case cannot do without (the programs
// under test, their data): a test case run without one, by hand say, fails
// naming the variable instead of stopping on the binding's precondition.
//

#ifndef VELKOR_TESTS_SUPPORT_TCVAR_HPP
#define VELKOR_TESTS_SUPPORT_TCVAR_HPP

#include <string>

#include <vup-c++.hpp>

namespace tcvar {

// The value of configuration variable name of the running test case tc;
// fails the test case when it is not set.
inline std::string
needed(const vup::tests::tc& tc, const std::string& name)
{
    if (!tc.has_config_var(name))
        tc.fail("Configuration variable " + name + " is not set; give it "
                "with -v " + name + "=VALUE");
    return tc.get_config_var(name);
}

} // namespace tcvar

#endif
