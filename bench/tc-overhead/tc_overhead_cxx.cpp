// A C++ test program with 1000 trivial test cases ("tc0000" to "tc0999"),
// each with a body and a cleanup step that do nothing.

#include <cstdio>
#include <string>
#include <vector>

#include <vup-c++.hpp>

namespace {

class vupu_tc_trivial : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Does nothing");
    }

    void body() const override
    {
    }

    void cleanup() const override
    {
    }

public:
    explicit vupu_tc_trivial(const std::string& ident) :
        vup::tests::tc(ident)
    {
    }
};

void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    for (int i = 0; i < 1000; i++) {
        char ident[8];
        std::snprintf(ident, sizeof(ident), "tc%04d", i);
        tcs.push_back(new vupu_tc_trivial(ident));
    }
}

} // namespace

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
