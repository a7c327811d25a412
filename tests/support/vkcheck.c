/* Checking facade calls in the C tests of the kernel modules (vkcheck.h). */
#include "vkcheck.h"

#include <stdint.h>
#include <string.h>

#include <vkern.h>
#include <vup-c.h>

void
vkt_require(int error, int expected, const char *what, int line)
{
	/* VK_EBALANCE is named and followed by the kernel report; other positive numbers are spelled
	   by strerror, zero or negative ones get no text. */
	if (error != expected)
		vup_tc_fail("Line %d: %s gave %d (%s), expected %d%s%s", line,
		    what, error, error == VK_EBALANCE ? "balance" :
		    error > 0 ? strerror(error) : "", expected,
		    error == VK_EBALANCE ? ": " : "",
		    error == VK_EBALANCE ? vk_report() : "");
}

int
vkt_read_all(const char *path)
{
	static uint8_t buf[65536];
	size_t done;
	int fd, error;

	error = vk_open(path, VK_O_RDONLY, 0, &fd);
	if (error)
		return error;
	/* Loops until an error or a zero-byte read (end of file); the data read is discarded. */
	do {
		error = vk_read(fd, buf, sizeof(buf), &done);
	} while (error == 0 && done > 0);
	(void)vk_close(fd);
	return error;
}
