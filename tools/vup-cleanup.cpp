//
// vup-cleanup: removes test-case work directories, unmounting what is
// mounted below them.
//

#define VUPXX_MODULE "tools/vup-cleanup"

#include <cstdlib>
#include <string>

#include <vup-c++.hpp>

class vup_cleanup : public vup::application::app {
    static const char* m_description;

protected:
    std::string specific_args() const override;
    int main() override;

public:
    vup_cleanup();
};

const char* vup_cleanup::m_description =
    "vup-cleanup recursively removes a test case's work directory, "
    "unmounting any file systems it may contain and preventing to recurse "
    "into them if the unmounting fails.";

vup_cleanup::vup_cleanup() :
    app(m_description, "vup-cleanup(1)", "vup(7)")
{
}

std::string
vup_cleanup::specific_args() const
{
    return "[path1 [.. pathN]]";
}

int
vup_cleanup::main()
{
    for (int i = 0; i < m_argc; i++)
        vup::fs::cleanup(vup::fs::path(m_argv[i]));

    return EXIT_SUCCESS;
}

int
main(int argc, char* const* argv)
{
    return vup_cleanup().run(argc, argv);
}
