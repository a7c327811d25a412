# Toolchain of Debian's cross compilers for 32-bit big-endian MIPS, the
# system's own machine.  Programs built with it run here under qemu-mips,
# with the cross C library as the emulator's library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The name the framework gives this machine ("vup_arch", "vup_machine").
set(VELKOR_TARGET_ARCH mipseb)
set(VELKOR_EMULATOR_PREFIX /usr/mips-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -L ${VELKOR_EMULATOR_PREFIX})
