/*
 * velkor-stdfds.h: standard descriptors that are there.
 *
 * A program started with descriptor 0, 1 or 2 closed gets that number for
 * the next file it opens: its output and messages would then go into that
 * file (a disc image, a log) and its input would come from it.  Every
 * program therefore calls one of these first, before it opens anything.
 *
 * - velkor_stdfds_open(): opens /dev/null on each of descriptors 0, 1 and
 *   2 that is closed, for reading only; one that is open is left as it is.
 *   Reading there finds the end of input at once, and a write there fails
 *   (EBADF): a program whose output is lost that way says so and fails, as
 *   it would with the descriptor closed, while the files it opens never
 *   take these numbers.  The last name is
 *   not followed (O_NOFOLLOW), and what is opened must be the null device,
 *   a character device (on Linux, device 1:3).  Returns 0; the errno of the
 *   open or of its status; or -1 when /dev/null is something else.
 *
 * - velkor_stdfds_or_exit(name, status): the same; when it fails, says so
 *   on standard error under the last component of `name' and ends the
 *   program with `status' at once (_exit: nothing else is written).
 *   Standard error is then the caller's own, or closed, or the null
 *   device, never a file the program opened.
 */
#ifndef VELKOR_STDFDS_H
#define VELKOR_STDFDS_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

static inline int
velkor_stdfds_open(void)
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		/* the lowest free number: the ones below are open */
		int null = open("/dev/null", O_RDONLY | O_NOFOLLOW | O_NOCTTY);
		if (null == -1)
			return errno;
		struct stat st;
		if (fstat(null, &st) == -1) {
			int e = errno;
			close(null);
			return e;
		}
		int isnull = S_ISCHR(st.st_mode);
#ifdef __linux__
		isnull = isnull && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
#endif
		if (!isnull || null != fd) {
			close(null);
			return -1;
		}
	}
	return 0;
}

static inline void
velkor_stdfds_or_exit(const char *name, int status)
{
	int e = velkor_stdfds_open();
	if (e == 0)
		return;
	const char *slash = name != NULL ? strrchr(name, '/') : NULL;
	char msg[512];
	int n = snprintf(msg, sizeof(msg), "%s: a standard descriptor is closed, "
	    "and /dev/null cannot be opened in its place: %s\n",
	    slash != NULL ? slash + 1 : name != NULL ? name : "",
	    e == -1 ? "it is not the null device" : strerror(e));
	if (n > 0)
		(void)!write(STDERR_FILENO, msg,
		    (size_t)n < sizeof(msg) ? (size_t)n : sizeof(msg) - 1);
	_exit(status);
}

#endif
