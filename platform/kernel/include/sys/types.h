/* Kernel interfaces: see <velkor/kernel.h>. */
#include <velkor/kernel.h>
