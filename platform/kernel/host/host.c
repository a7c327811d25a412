/*
 * Host side of the kernel stand-in: heap, console capture, panic, clock,
 * image files and loadable objects, on the C library.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "vkhost.h"

/*
 * The kernel's memory (nodes, buffers, cached pages) is made all the time
 * and touched at once, so the heap grows in large steps and is backed by
 * large pages where the host offers them: a few faults instead of one for
 * every page.  Only the C library's own heap is set up this way; a
 * sanitizer's allocator is left alone.
 */
void
vkh_memory_setup(void)
{
#if defined(__linux__) && defined(__GLIBC__) && defined(M_TOP_PAD) && \
    defined(MADV_HUGEPAGE)
	const uintptr_t huge = (uintptr_t)2 << 20;
	uintptr_t from, to;
	char *p, *top;

	if (mallopt(M_TOP_PAD, 8 << 20) == 0 ||
	    mallopt(M_TRIM_THRESHOLD, 32 << 20) == 0 ||
	    mallopt(M_MMAP_THRESHOLD, 8 << 20) == 0)
		return;
	/*
	 * A block at the heap's top makes it grow now; once freed, what it
	 * spanned is where the next allocations come from.
	 */
	p = malloc(6 << 20);
	(void)mallopt(M_MMAP_THRESHOLD, 128 << 10);
	if (p == NULL)
		return;
	top = sbrk(0);
	from = ((uintptr_t)p + huge - 1) & ~(huge - 1);
	to = (uintptr_t)top & ~(huge - 1);
	if (top != (char *)-1 && top > p && to > from)
		(void)madvise((void *)from, to - from, MADV_HUGEPAGE);
	free(p);
#endif
}

/*
 * When the host has no memory left, the kernel is asked to give back what
 * it holds clean, and the allocation is tried once more; when that fails
 * too, it writes what waits to be written, so that nothing it has taken
 * is lost with the process, and the stand-in ends.
 */
static void (*memory_hook)(int last);
static int memory_hook_running;
/* bytes the host may still give; -1: as many as it has (see vkh_memory_limit) */
static long long memory_left = -1;

void
vkh_set_memory_hook(void (*hook)(int last))
{
	memory_hook = hook;
}

void
vkh_memory_limit(long long bytes)
{
	memory_left = bytes;
}

static int
memory_short(int last)
{
	if (memory_hook == NULL || memory_hook_running)
		return 0;
	memory_hook_running = 1;
	memory_hook(last);
	memory_hook_running = 0;
	return 1;
}

static void __attribute__((__noreturn__))
out_of_memory(void)
{
	(void)memory_short(1);
	fputs("kernel stand-in: host out of memory\n", stderr);
	abort();
}

static size_t
usable(void *p)
{
#if defined(__GLIBC__)
	return malloc_usable_size(p);
#else
	(void)p;
	return 0;
#endif
}

/* An allocation (p == NULL: a new one) of n bytes, within a limit if set. */
static void *
host_alloc(void *p, size_t n, int clear)
{
	size_t old = p != NULL && memory_left >= 0 ? usable(p) : 0;
	void *q;

	if (n == 0)
		n = 1;
	if (memory_left >= 0 && n > old && (long long)(n - old) > memory_left)
		return NULL;
	q = p != NULL ? realloc(p, n) : clear ? calloc(1, n) : malloc(n);
	if (q != NULL && memory_left >= 0)
		memory_left -= (long long)usable(q) - (long long)old;
	return q;
}

static void *
host_alloc_or_end(void *p, size_t n, int clear)
{
	void *q = host_alloc(p, n, clear);

	if (q == NULL && memory_short(0))
		q = host_alloc(p, n, clear);
	if (q == NULL)
		out_of_memory();
	return q;
}

void *
vkh_alloc(size_t n)
{
	return host_alloc_or_end(NULL, n, 1);
}

void *
vkh_alloc_uncleared(size_t n)
{
	return host_alloc_or_end(NULL, n, 0);
}

void
vkh_release(void *p)
{
	if (p != NULL && memory_left >= 0)
		memory_left += (long long)usable(p);
	free(p);
}

void *
vkh_realloc(void *p, size_t n)
{
	return host_alloc_or_end(p, n, 0);
}

/* A growing text buffer. */
struct text {
	char	*buf;
	size_t	 len, cap;
};

static void
text_add(struct text *t, const char *s, size_t n)
{
	if (t->len + n + 1 > t->cap) {
		size_t cap = t->cap ? t->cap : 4096;
		while (cap < t->len + n + 1)
			cap *= 2;
		t->buf = vkh_realloc(t->buf, cap);
		t->cap = cap;
	}
	memcpy(t->buf + t->len, s, n);
	t->len += n;
	t->buf[t->len] = '\0';
}

/*
 * How many of n bytes, written to fd at off (at its position when off is
 * negative), the file-size limit lets through: a regular file takes none
 * at or past the limit and the part before it of a write that crosses it.
 * The host would write that part and then raise SIGXFSZ, which ends a
 * process that takes the signal's default; asked first, a write never
 * crosses the limit and the caller says EFBIG itself.
 */
static size_t
room_below_limit(int fd, long long off, size_t n)
{
	struct rlimit rl;
	struct stat st;
	if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
		return n;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return n;
	if (off < 0) {
		int fl = fcntl(fd, F_GETFL);
		off = fl >= 0 && (fl & O_APPEND) ? (long long)st.st_size :
		    (long long)lseek(fd, 0, SEEK_CUR);
		if (off < 0)
			return n;
	}
	if ((unsigned long long)off >= (unsigned long long)rl.rlim_cur)
		return 0;
	unsigned long long left = (unsigned long long)rl.rlim_cur - (unsigned long long)off;
	return left < n ? (size_t)left : n;
}

/* Console and reports on standard error: what the file-size limit of a
 * file there leaves room for, the rest dropped as on a full disk. */
static void
stderr_write(const char *s, size_t n)
{
	fflush(stderr);
	n = room_below_limit(2, -1, n);
	if (n > 0)
		fwrite(s, 1, n, stderr);
}

static struct text console, report;
static int console_echo = -1;

void
vkh_console_write(const char *s, size_t n)
{
	if (console_echo < 0) {
		const char *e = getenv("VK_CONSOLE_ECHO");
		console_echo = e != NULL && *e != '\0' && *e != '0';
	}
	/* Keep the capture bounded: a long run drops the oldest half. */
	if (console.len > (8u << 20)) {
		size_t keep = console.len / 2;
		memmove(console.buf, console.buf + console.len - keep, keep);
		console.len = keep;
		console.buf[keep] = '\0';
	}
	text_add(&console, s, n);
	if (console_echo)
		stderr_write(s, n);
}

const char *
vkh_console_text(void)
{
	return console.buf ? console.buf : "";
}

void
vkh_console_clear(void)
{
	console.len = 0;
	if (console.buf)
		console.buf[0] = '\0';
}

void
vkh_console_set_echo(int on)
{
	console_echo = on != 0;
}

void
vkh_report_write(const char *s, size_t n)
{
	text_add(&report, s, n);
	stderr_write(s, n);
}

void
vkh_report_clear(void)
{
	report.len = 0;
	if (report.buf)
		report.buf[0] = '\0';
}

const char *
vkh_report_text(void)
{
	return report.buf ? report.buf : "";
}

static void (*panic_hook)(const char *);

void
vkh_set_panic_hook(void (*hook)(const char *))
{
	panic_hook = hook;
}

void
vkh_panic(const char *msg)
{
	if (panic_hook != NULL)
		panic_hook(msg);
	stderr_write("panic: ", 7);
	stderr_write(msg, strlen(msg));
	stderr_write("\n", 1);
	abort();
}

void
vkh_clock(int64_t *sec, long *nsec)
{
	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	*sec = ts.tv_sec;
	*nsec = ts.tv_nsec;
}

/*
 * Images are locked against other processes: one writer or any number of
 * readers.  A writer holds its image alone, a reader shares it with other
 * readers; another holder is not waited for, the open fails at once
 * (EAGAIN).  Devices of one process that share an image share one lock,
 * held on a descriptor of its own: exclusive while one of them writes.
 * One process writes an image through one device at most: a second
 * writable device of it is refused (EBUSY).
 */
#define IMAGES_MAX 64
#define BELOW_MAX 16
static struct image_lock {
	dev_t	dev;
	ino_t	ino;
	int	lockfd;		/* -1: the slot is free */
	int	users, writers;
	int	below[BELOW_MAX];	/* the files below a loop device, locked too */
	int	nbelow;
} image_locks[IMAGES_MAX];
static struct image_fd {
	int	fd;		/* -1: the slot is free */
	int	lock;		/* index into image_locks */
	int	writable;
} image_fds[IMAGES_MAX];
static int image_tables_set;

static void
image_tables_init(void)
{
	if (image_tables_set)
		return;
	for (int i = 0; i < IMAGES_MAX; i++)
		image_locks[i].lockfd = image_fds[i].fd = -1;
	image_tables_set = 1;
}

/*
 * The bytes of a loop device lie in the file it is backed by, and when that
 * is a loop device again, in the file below that one, and so on: each of
 * them is locked too (how: LOCK_SH or LOCK_EX), so that a writer through a
 * loop device and a writer or reader of the file below exclude each other.
 * Each file is opened by the name the device gives and kept only if it is
 * the file the device reads; a level that cannot be opened (a file removed
 * since, or one the caller may not read) ends the walk.  The descriptors go
 * to below; their number, or -1 with errno when one is locked against us.
 */
static int
lock_below(int f, int how, int *below)
{
	int n = 0, cur = f;
	struct stat st;
	if (fstat(f, &st) != 0)
		return 0;
	while (S_ISBLK(st.st_mode) && n < BELOW_MAX) {
		struct loop_info64 li;
		char sys[96], path[4096];
		if (ioctl(cur, LOOP_GET_STATUS64, &li) != 0)
			break;
		snprintf(sys, sizeof(sys), "/sys/dev/block/%u:%u/loop/backing_file",
		    major(st.st_rdev), minor(st.st_rdev));
		int s = open(sys, O_RDONLY | O_CLOEXEC);
		ssize_t len = s >= 0 ? read(s, path, sizeof(path) - 1) : -1;
		if (s >= 0)
			close(s);
		if (len <= 0)
			break;
		path[len] = '\0';
		if (path[len - 1] == '\n')
			path[len - 1] = '\0';
		int b = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		if (b < 0)
			break;
		if (fstat(b, &st) != 0 || st.st_dev != (dev_t)li.lo_device ||
		    st.st_ino != (ino_t)li.lo_inode) {
			close(b);
			break;
		}
		below[n++] = b;
		if (flock(b, how | LOCK_NB) != 0) {
			int e = errno;
			while (n > 0)
				close(below[--n]);
			errno = e;
			return -1;
		}
		cur = b;
	}
	return n;
}

/* Takes (or makes exclusive) the lock of the image open at f; an errno. */
static int
image_lock(int f, int writable)
{
	struct stat st;
	image_tables_init();
	if (fstat(f, &st) != 0)
		return errno;
	int l, slot;
	/* a block device is one image by whichever node it is opened */
	if (S_ISBLK(st.st_mode)) {
		st.st_dev = st.st_rdev;
		st.st_ino = 0;
	}
	for (slot = 0; slot < IMAGES_MAX && image_fds[slot].fd >= 0; slot++)
		continue;
	for (l = 0; l < IMAGES_MAX; l++)
		if (image_locks[l].lockfd >= 0 && image_locks[l].dev == st.st_dev &&
		    image_locks[l].ino == st.st_ino)
			break;
	if (slot == IMAGES_MAX)
		return EMFILE;
	/* two writers of one image would each keep their own view of it */
	if (writable && l < IMAGES_MAX && image_locks[l].writers > 0)
		return EBUSY;
	if (l == IMAGES_MAX) {
		for (l = 0; l < IMAGES_MAX && image_locks[l].lockfd >= 0; l++)
			continue;
		if (l == IMAGES_MAX)
			return EMFILE;
		int lf = fcntl(f, F_DUPFD_CLOEXEC, 0);
		if (lf < 0)
			return errno;
		int nb = -1;
		if (flock(lf, (writable ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 ||
		    (nb = lock_below(lf, writable ? LOCK_EX : LOCK_SH,
		    image_locks[l].below)) < 0) {
			int e = errno == EWOULDBLOCK ? EAGAIN : errno;
			close(lf);
			return e;
		}
		image_locks[l].dev = st.st_dev;
		image_locks[l].ino = st.st_ino;
		image_locks[l].lockfd = lf;
		image_locks[l].users = image_locks[l].writers = 0;
		image_locks[l].nbelow = nb;
	} else if (writable && image_locks[l].writers == 0) {
		struct image_lock *k = &image_locks[l];
		int i = -1;
		if (flock(k->lockfd, LOCK_EX | LOCK_NB) == 0)
			for (i = 0; i < k->nbelow; i++)
				if (flock(k->below[i], LOCK_EX | LOCK_NB) != 0)
					break;
		if (i < k->nbelow) {
			int e = errno == EWOULDBLOCK ? EAGAIN : errno;
			/* a failed change may have let the shared locks go:
			 * take them again */
			(void)flock(k->lockfd, LOCK_SH | LOCK_NB);
			for (i = 0; i < k->nbelow; i++)
				(void)flock(k->below[i], LOCK_SH | LOCK_NB);
			return e;
		}
	}
	image_locks[l].users++;
	image_locks[l].writers += writable != 0;
	image_fds[slot] = (struct image_fd){ f, l, writable != 0 };
	return 0;
}

/* The image open at f is closed: its share of the lock goes. */
static void
image_unlock(int f)
{
	image_tables_init();
	for (int i = 0; i < IMAGES_MAX; i++) {
		if (image_fds[i].fd != f)
			continue;
		struct image_lock *k = &image_locks[image_fds[i].lock];
		image_fds[i].fd = -1;
		k->users--;
		if (image_fds[i].writable && --k->writers == 0 && k->users > 0) {
			/* readers only now */
			(void)flock(k->lockfd, LOCK_SH);
			for (int b = 0; b < k->nbelow; b++)
				(void)flock(k->below[b], LOCK_SH);
		}
		if (k->users == 0) {
			close(k->lockfd);
			k->lockfd = -1;
			while (k->nbelow > 0)
				close(k->below[--k->nbelow]);
		}
		return;
	}
}

int
vkh_file_open(const char *path, int writable, int *fd)
{
	int f = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
	if (f < 0)
		return vkh_errno_to_kernel(errno);
	int e = image_lock(f, writable);
	if (e != 0) {
		close(f);
		return vkh_errno_to_kernel(e);
	}
	*fd = f;
	return 0;
}

void
vkh_file_close(int fd)
{
	image_unlock(fd);
	close(fd);
}

int
vkh_file_pread(int fd, void *buf, size_t n, uint64_t off)
{
	char *p = buf;
	while (n > 0) {
		ssize_t r = pread(fd, p, n, (off_t)off);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			return vkh_errno_to_kernel(errno);
		}
		if (r == 0) {
			memset(p, 0, n);	/* past the end of the image */
			break;
		}
		p += r;
		n -= (size_t)r;
		off += (uint64_t)r;
	}
	return 0;
}

int
vkh_file_pwrite(int fd, const void *buf, size_t n, uint64_t off)
{
	const char *p = buf;
	/*
	 * A write that would cross the file-size limit writes nothing: the
	 * image keeps its old bytes, never the first part of a block.
	 */
	if (room_below_limit(fd, (long long)off, n) < n)
		return vkh_errno_to_kernel(EFBIG);
	/*
	 * Nor the first part of a block on a host file system that is full:
	 * the room for the whole range is taken before a byte is written.
	 * Bytes already there stay, a hole still reads as zeroes, and the
	 * image grows nowhere the write would not.  Where the host cannot
	 * reserve room (a block device, a file system without it), the
	 * write goes on as before.
	 */
	if (n > 0) {
		int r;
		do
			r = fallocate(fd, FALLOC_FL_KEEP_SIZE, (off_t)off,
			    (off_t)n);
		while (r != 0 && errno == EINTR);
		if (r != 0 && (errno == ENOSPC || errno == EDQUOT ||
		    errno == EFBIG))
			return vkh_errno_to_kernel(errno);
	}
	while (n > 0) {
		ssize_t r = pwrite(fd, p, n, (off_t)off);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			return vkh_errno_to_kernel(errno);
		}
		p += r;
		n -= (size_t)r;
		off += (uint64_t)r;
	}
	return 0;
}

int
vkh_file_size(int fd, uint64_t *size)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return vkh_errno_to_kernel(errno);
	*size = (uint64_t)st.st_size;
	/* a block device's size is the device's, not its node's */
	if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, size) != 0)
		return vkh_errno_to_kernel(errno);
	return 0;
}

int
vkh_file_sync(int fd)
{
	(void)fd;	/* the image is a scratch file: no need to reach the disk */
	return 0;
}

int
vkh_dlopen(const char *path, void **handle, char *err, size_t errlen)
{
	void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (h == NULL) {
		snprintf(err, errlen, "%s", dlerror());
		return vkh_errno_to_kernel(ENOENT);
	}
	*handle = h;
	return 0;
}

void *
vkh_dlsym(void *handle, const char *name)
{
	return dlsym(handle, name);
}

void
vkh_dlclose(void *handle)
{
	dlclose(handle);
}

/* ---- error numbers ----------------------------------------------------------- */

static const int host_errnos[] = { VKH_ERRNO_NAMES(VKH_ERRNO_VALUE) };
#define NERRNOS	(sizeof(host_errnos) / sizeof(host_errnos[0]))

/* By name, never by number: the same number may name another error on the
 * other side.  A number without a name on the other side becomes EIO there;
 * the kernel's pseudo errors (negative) and the facade's own numbers stay. */
int
vkh_errno_to_host(int kerr)
{
	for (size_t i = 0; i < NERRNOS; i++)
		if (vkh_kernel_errnos[i] == kerr)
			return host_errnos[i];
	return kerr > 0 && kerr < VKH_ERRNO_OWN ? EIO : kerr;
}

int
vkh_errno_to_kernel(int herr)
{
	for (size_t i = 0; i < NERRNOS; i++)
		if (host_errnos[i] == herr)
			return vkh_kernel_errnos[i];
	return herr > 0 ? vkh_errno_to_kernel(EIO) : herr;
}
