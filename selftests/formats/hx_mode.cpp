//
// Prints the mode word of one file in octal.
//

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <sys/stat.h>

#include <velkor-fsize.h>
#include <velkor-stdfds.h>

int
main(int argc, char* argv[])
{
    velkor_stdfds_or_exit("hx_mode", EXIT_FAILURE);
    // Output that reaches a file-size limit fails with EFBIG and ends the
    // program with status 1, as any output that cannot be written.
    if (velkor_fsize_as_error() == -1) {
        std::perror("hx_mode: cannot ignore SIGXFSZ");
        return EXIT_FAILURE;
    }
    if (argc != 2)
        return EXIT_FAILURE;

    struct stat sb;
    if (::stat(argv[1], &sb) == -1)
        return EXIT_FAILURE;

    errno = 0;
    std::cout << std::oct << static_cast<unsigned long>(sb.st_mode)
              << std::endl;
    if (!std::cout) {
        // The mode was not printed: no caller may take it for printed.
        std::cerr << "hx_mode: Cannot write to standard output: "
                  << (errno != 0 ? std::strerror(errno) : "write failed")
                  << "\n";
        return EXIT_FAILURE;
    }

    return EXIT_SUCCESS;
}
