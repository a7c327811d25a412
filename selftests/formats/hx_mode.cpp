//
// Prints the mode word of one file in octal.
//

#include <cstdlib>
#include <iostream>

#include <sys/stat.h>

#include <velkor-stdfds.h>

int
main(int argc, char* argv[])
{
    velkor_stdfds_or_exit("hx_mode", EXIT_FAILURE);
    if (argc != 2)
        return EXIT_FAILURE;

    struct stat sb;
    if (::stat(argv[1], &sb) == -1)
        return EXIT_FAILURE;

    std::cout << std::oct << static_cast<unsigned long>(sb.st_mode)
              << std::endl;

    return EXIT_SUCCESS;
}
