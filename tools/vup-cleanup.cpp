//
// vup-cleanup: removes test-case work directories, unmounting what is
// mounted below them.
//

#define VUPXX_MODULE "tools/vup-cleanup"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <velkor-fsize.h>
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

// Fails when p resolves to the root directory, or names a directory by "."
// or "..", which holds the way into it and could only be emptied: a slip
// such as "$W/" with W empty, or "$W/.." for "$W", must not remove anything,
// not even the operands before it.
static void
refuse_unremovable(const vup::fs::path& p)
{
    struct stat sb, root;
    if (::stat(p.c_str(), &sb) == 0) {
        if (::stat("/", &root) == -1)
            throw std::runtime_error(
                std::string("Cannot get information of /: ") +
                std::strerror(errno));
        if (sb.st_dev == root.st_dev && sb.st_ino == root.st_ino)
            throw std::runtime_error("Refusing to remove " + p.str() +
                                     ", the root directory: " +
                                     std::strerror(EPERM));
    }

    const std::string leaf = p.leaf_name();
    if (leaf == "." || leaf == "..")
        throw std::runtime_error("Refusing to remove " + p.str() +
                                 ", whose last component is '" + leaf +
                                 "': " + std::strerror(EINVAL));
}

int
vup_cleanup::main()
{
    // An empty operand is the same slip as "$W/" with W unset: refused
    // before anything is removed.
    for (int i = 0; i < m_argc; i++)
        if (m_argv[i][0] == '\0')
            throw vup::application::usage_error(
                "Invalid path `' (operand %d): a path cannot be empty", i + 1);

    std::vector<vup::fs::path> paths;
    for (int i = 0; i < m_argc; i++)
        paths.push_back(vup::fs::path(m_argv[i]));
    for (const vup::fs::path& p : paths)
        refuse_unremovable(p);

    for (const vup::fs::path& p : paths)
        vup::fs::cleanup(p);

    return EXIT_SUCCESS;
}

int
main(int argc, char* const* argv)
{
    // A write past a file-size limit (its messages, to a file) fails
    // (EFBIG) and is reported rather than ending the tool.
    if (velkor_fsize_as_error() == -1) {
        std::perror("vup-cleanup: cannot ignore SIGXFSZ");
        return EXIT_FAILURE;
    }
    return vup_cleanup().run(argc, argv);
}
