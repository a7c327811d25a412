/*
 * vkfs: the commands that move file data between the host and the volume
 * (cat, get, put, pwrite), directly or through a descriptor the file
 * system hands over.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <linux/loop.h>
#include <unistd.h>

#include <vkern.h>

#include "vkfs.h"

/*
 * File data passes between the host and the volume through one buffer,
 * kept for the whole run.  Writes go by one page-cache window (64 KiB):
 * small enough that it and the cache's chunks stay in the processor's
 * cache while the bytes are copied.  Reads take several windows at a
 * time: whole windows come from the device straight into the buffer, so
 * fewer, larger transfers are cheaper.
 */
#define IOBUF_SIZE	(64 * 1024)
#define READBUF_SIZE	(256 * 1024)
static char *iobuf;
static size_t iobuf_size;

static char *
io_buffer(size_t size)
{
	if (size > iobuf_size) {
		free(iobuf);
		iobuf = malloc(size);
		iobuf_size = iobuf != NULL ? size : 0;
	}
	return iobuf;
}

int handover;

/* Opens file through the hand-over; *hfd is the host's descriptor. */
int
open_handed(const char *cmd, const char *file, int flags, int *hfd)
{
	int e = vk_open_fd(volpath(file), flags, hfd);
	if (e)
		complain(cmd, file, e);
	return e;
}

/* Writes all n bytes to a host descriptor, at off unless off < 0. */
static int
write_all(int fd, const char *buf, size_t n, long long off)
{
	while (n > 0) {
		if (signals_wait_writable(fd) != 0)
			return EINTR;
		ssize_t w = off < 0 ? write(fd, buf, n) : pwrite(fd, buf, n, (off_t)off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0)
			return errno;
		if (w == 0)
			return EIO;
		buf += w;
		n -= (size_t)w;
		if (off >= 0)
			off += w;
	}
	return 0;
}

/* Closes a handed-over descriptor; e, else the close's error. */
int
close_handed(int hfd, int e)
{
	if (close(hfd) != 0 && e == 0)
		e = errno;
	return e;
}

/*
 * Copies host descriptor in to out until in ends, through buf of bs bytes.
 * *read_failed, when given, is set when the error is in reading in.
 */
static int
copy_fd(int in, int out, char *buf, size_t bs, int *read_failed)
{
	for (;;) {
		if (signals_wait_readable(in) != 0) {
			if (read_failed != NULL)
				*read_failed = 1;
			return EINTR;
		}
		ssize_t n = read(in, buf, bs);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			int e = errno;
			if (read_failed != NULL)
				*read_failed = 1;
			return e;
		}
		if (n == 0)
			return 0;
		int e = write_all(out, buf, (size_t)n, -1);
		if (e)
			return e;
	}
}

/*
 * The image's identity: no host file that a command writes or reads beside
 * the volume may be the image itself.
 */
static struct stat image_st;
static int image_known;
static const char *image_path;

void
transfer_image(const char *image)
{
	image_path = image;
	image_known = stat(image, &image_st) == 0;
}

static int
same_file(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/*
 * A block device and what lies below it, level by level: a loop device's
 * backing file, and when that is a block device again (a loop device over
 * a loop device), what lies below that one.
 */
#define MAXLEVELS	16
struct level {
	dev_t	rdev;		/* the block device */
	int	backed;		/* a loop device: its backing file follows */
	dev_t	bdev;		/* the backing file's file system and inode */
	ino_t	bino;
};

/* Opens the backing file of loop device rdev (li its status) when it is a
 * block device: the descriptor, its status in *st; -1 when not. */
static int
open_backing(dev_t rdev, const struct loop_info64 *li, struct stat *st)
{
	char sys[96], path[4096];
	snprintf(sys, sizeof(sys), "/sys/dev/block/%u:%u/loop/backing_file",
	    major(rdev), minor(rdev));
	int f = open(sys, O_RDONLY | O_CLOEXEC);
	if (f < 0)
		return -1;
	ssize_t n = read(f, path, sizeof(path) - 1);
	close(f);
	if (n <= 0)
		return -1;
	path[n] = '\0';
	if (path[n - 1] == '\n')
		path[n - 1] = '\0';
	f = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (f < 0)
		return -1;
	/* the name must still be the file the loop device reads */
	if (fstat(f, st) != 0 || !S_ISBLK(st->st_mode) ||
	    st->st_dev != (dev_t)li->lo_device || st->st_ino != (ino_t)li->lo_inode) {
		close(f);
		return -1;
	}
	return f;
}

/* The levels of block device rdev, open at fd: their number, or -1 when
 * there are more than MAXLEVELS. */
static int
device_levels(int fd, dev_t rdev, struct level *lv)
{
	int n = 0, cur = fd;
	for (;;) {
		struct loop_info64 li;
		struct stat st;
		if (n == MAXLEVELS) {
			if (cur != fd)
				close(cur);
			n = -1;
			break;
		}
		lv[n].rdev = rdev;
		lv[n].backed = ioctl(cur, LOOP_GET_STATUS64, &li) == 0;
		if (lv[n].backed) {
			lv[n].bdev = (dev_t)li.lo_device;
			lv[n].bino = (ino_t)li.lo_inode;
		}
		n++;
		int next = lv[n - 1].backed ? open_backing(rdev, &li, &st) : -1;
		if (cur != fd)
			close(cur);
		if (next < 0)
			break;
		cur = next;
		rdev = st.st_rdev;
	}
	return n;
}

/*
 * How the host file open at fd (its status st) reaches the image: 0 not
 * at all; 1 it is the image; 2 it is a device whose bytes hold the image's:
 * the disk of the file system the image lies on, the image's own device,
 * or a loop device backed by the image (or by the file a loop device
 * image is backed by), at any depth of loop devices over loop devices.
 */
int
image_reach(int fd, const struct stat *st)
{
	struct level lv[MAXLEVELS];
	int n;
	if (!image_known)
		return 0;
	if (same_file(st, &image_st))
		return 1;
	if (S_ISBLK(st->st_mode)) {
		if ((n = device_levels(fd, st->st_rdev, lv)) < 0)
			return 2;	/* too deep to tell: taken as the image's */
		for (int i = 0; i < n; i++)
			if (lv[i].rdev == image_st.st_dev ||
			    (S_ISBLK(image_st.st_mode) && lv[i].rdev == image_st.st_rdev) ||
			    (lv[i].backed && lv[i].bdev == image_st.st_dev &&
			    lv[i].bino == image_st.st_ino))
				return 2;
	}
	if (S_ISBLK(image_st.st_mode)) {
		/* the image is a loop device: fd must be none of the files
		 * and devices below it */
		int f = open(image_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (f < 0)
			return 0;
		n = device_levels(f, image_st.st_rdev, lv);
		close(f);
		if (n < 0)
			return 2;
		for (int i = 0; i < n; i++)
			if ((lv[i].backed && lv[i].bdev == st->st_dev &&
			    lv[i].bino == st->st_ino) ||
			    (S_ISBLK(st->st_mode) && lv[i].rdev == st->st_rdev))
				return 2;
	}
	return 0;
}

/*
 * Host file fd, named name, is to be written or read while the volume's
 * side is open: it must be neither the image nor the descriptor that the
 * file system handed over for the file named file (hfd, or -1).  0, else
 * EINVAL after a message; *st gets fd's status.
 */
static int
host_apart(const char *cmd, const char *name, int fd, const char *file, int hfd,
    struct stat *st)
{
	struct stat hst;
	if (fstat(fd, st) != 0) {
		complain(cmd, name, errno);
		return errno;
	}
	int reach = image_reach(fd, st);
	if (reach)
		fprintf(stderr, "%s: %s: %s: %s\n", prog, cmd, name, reach == 1 ?
		    "is the image of the volume" :
		    "is the device that holds the image of the volume");
	else if (hfd >= 0 && fstat(hfd, &hst) == 0 && same_file(st, &hst))
		fprintf(stderr, "%s: %s: %s and %s are one file\n", prog, cmd, name, file);
	else
		return 0;
	reported = 1;
	return EINVAL;
}

/* Reads the next piece of a volume's file: fd, or hfd handed over. */
static int
read_side(int fd, int hfd, char *buf, size_t bs, size_t *n)
{
	if (hfd < 0)
		return vk_read(fd, buf, bs, n);
	for (;;) {
		if (signals_wait_readable(hfd) != 0)
			return EINTR;
		ssize_t r = read(hfd, buf, bs);
		if (r >= 0) {
			*n = (size_t)r;
			return 0;
		}
		if (errno != EINTR)
			return errno;
	}
}

/*
 * Copies the volume's file src to host descriptor outfd, named outname
 * in messages.  The volume's side is opened first and outfd checked
 * against it; with cut, a regular outfd is truncated only once the first
 * piece has been read, so that a file that cannot be opened or read (a
 * directory) leaves it as it was.
 */
static int
copy_out(const char *cmd, const char *src, int outfd, const char *outname, int cut)
{
	char *buf = io_buffer(READBUF_SIZE);
	if (buf == NULL) {
		complain(cmd, src, ENOMEM);
		return ENOMEM;
	}
	/* the file system hands over a descriptor of its own, or the file is read here */
	int fd = -1, hfd = -1, e;
	e = handover ? open_handed(cmd, src, VK_O_RDONLY, &hfd) :
	    simple(cmd, src, vk_open(volpath(src), VK_O_RDONLY, 0, &fd));
	if (e)
		return e;
	struct stat ost;
	const char *failed = outname;
	if ((e = host_apart(cmd, outname, outfd, src, hfd, &ost)) != 0)
		failed = NULL;
	for (int first = 1; !e; first = 0) {
		size_t n;
		if ((e = read_side(fd, hfd, buf, READBUF_SIZE, &n)) != 0) {
			failed = src;
			break;
		}
		/* the first piece read: the volume's side can be read */
		if (first && cut && S_ISREG(ost.st_mode) && ftruncate(outfd, 0) != 0)
			e = errno;
		else if (n == 0)
			break;
		else
			e = write_all(outfd, buf, n, -1);
	}
	int e2 = hfd >= 0 ? close_handed(hfd, 0) : vk_close(fd);
	if (!e && e2) {
		e = e2;
		failed = src;
	}
	if (e && failed)
		complain(cmd, failed, e);
	return e;
}

int
cmd_cat(int argc, char **argv)
{
	if (argc != 2)
		return EINVAL;
	fflush(stdout);
	return copy_out("cat", argv[1], 1, "standard output", 0);
}

int
cmd_get(int argc, char **argv)
{
	if (argc != 3)
		return EINVAL;
	/*
	 * Not truncated here: copy_out does once the volume's file is open.
	 * A host file that was not there is made here, and goes again when
	 * the get fails.
	 */
	int made = 0;
	int out = open(argv[2], O_WRONLY | O_CLOEXEC);
	if (out < 0 && errno == ENOENT) {
		out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		made = out >= 0;
	}
	if (out < 0) {
		complain("get", argv[2], errno);
		return errno;
	}
	struct stat made_st;
	if (made && fstat(out, &made_st) != 0)
		made = 0;
	int e = copy_out("get", argv[1], out, argv[2], 1);
	if (close(out) != 0 && !e) {
		e = errno;
		complain("get", argv[2], e);
	}
	struct stat now;
	if (e && made && lstat(argv[2], &now) == 0 && same_file(&now, &made_st))
		unlink(argv[2]);
	return e;
}

/*
 * put through the hand-over: the object is opened without truncating it
 * (the server may hand over the host file itself), and a file of its own
 * is cut to nothing here once it is known to be another file.
 */
static int
put_handed(int in, const char *host, const char *file, char *buf, size_t bs)
{
	int hfd, e = open_handed("put", file, VK_O_WRONLY | VK_O_CREAT, &hfd);
	if (e) {
		close(in);
		return e;
	}
	struct stat st;
	int read_failed = 0;
	const char *failed = file;
	if ((e = host_apart("put", host, in, file, hfd, &st)) != 0)
		failed = NULL;
	else if (fstat(hfd, &st) != 0)
		e = errno;
	else if (S_ISREG(st.st_mode) && ftruncate(hfd, 0) != 0)
		e = errno;
	else if ((e = copy_fd(in, hfd, buf, bs, &read_failed)) != 0 && read_failed)
		failed = host;
	close(in);
	e = close_handed(hfd, e);
	if (e && failed)
		complain("put", failed, e);
	return e;
}

/*
 * Copies host descriptor in (named host) into the volume's file open at fd,
 * through buf of bs bytes.  *failed names what failed: host when reading
 * it, else file.
 */
static int
put_copy(int in, const char *host, int fd, const char *file, char *buf, size_t bs,
    const char **failed)
{
	*failed = file;
	for (;;) {
		if (signals_wait_readable(in) != 0) {
			*failed = host;		/* waiting for the host file */
			return EINTR;
		}
		ssize_t n = read(in, buf, bs);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			*failed = host;		/* reading the host file */
			return errno;
		}
		if (n == 0)
			return 0;
		size_t done;
		int e = vk_write(fd, buf, (size_t)n, &done);
		if (!e && done != (size_t)n)
			e = ENOSPC;
		if (e)
			return e;
	}
}

/*
 * put_copy, then the file's bytes and entry written to the image (when
 * synced) and fd closed: a write that fails is this put's own failure.
 */
static int
put_copy_close(int in, const char *host, int fd, const char *file, char *buf,
    size_t bs, int synced, const char **failed)
{
	int e = put_copy(in, host, fd, file, buf, bs, failed);
	if (!e && synced)
		e = vk_fsync_flags(fd, VK_FSYNC_WAIT);
	int e2 = vk_close(fd);
	return e ? e : e2;
}

/*
 * put over a file that is there, in its place: opened cut to nothing and
 * written.  Its old contents are gone as soon as it is open, so a failure
 * after that says so.
 */
static int
put_in_place(int in, const char *host, const char *file, const char *shown,
    char *buf, size_t bs)
{
	int fd, e = vk_open(volpath(file), VK_O_WRONLY | VK_O_CREAT | VK_O_TRUNC, 0644, &fd);
	if (e) {
		complain("put", file, e);
		return e;
	}
	const char *failed;
	e = put_copy_close(in, host, fd, file, buf, bs, 1, &failed);
	if (e) {
		complain("put", failed, e);
		fprintf(stderr, "%s: put: %s: its old contents are lost (it was "
		    "written in its place)\n", prog, shown);
	}
	return e;
}

/* Whether the volume has room for n bytes more in a new file beside file,
 * with a block to spare; 1 when that cannot be told (the write will say). */
static int
room_for(const char *file, unsigned long long n)
{
	struct vk_statvfs sv;
	if (vk_statvfs(volpath(file), &sv) != 0 || sv.frsize == 0)
		return 1;
	unsigned long long blocks = n / sv.frsize + 2;
	return sv.bavail >= blocks;
}

/*
 * The new contents of file, written beside it: a name of its own in the
 * same directory (vkfsNNNN.put, a short name that every FAT volume keeps
 * as it is given), made new; else ENAMETOOLONG or the error of the last
 * try.  fd is the new file, open for writing.
 */
static int
put_beside(const char *file, uint32_t mode, char *tmp, size_t size, int *fd)
{
	const char *slash = strrchr(file, '/');
	int dirlen = slash != NULL ? (int)(slash - file) + 1 : 0;
	int e = EEXIST;
	for (int k = 0; k < 16 && e == EEXIST; k++) {
		if ((size_t)snprintf(tmp, size, "%.*svkfs%04lx.put", dirlen, file,
		    ((unsigned long)getpid() + (unsigned long)k) & 0xffff) >= size)
			return ENAMETOOLONG;
		e = vk_open(volpath(tmp), VK_O_WRONLY | VK_O_CREAT | VK_O_EXCL, mode, fd);
	}
	return e;
}

/*
 * The name of file as its directory lists it, into name: a volume that
 * finds names whatever their case (FAT) lists them as they were made, and
 * the file that takes the place of the old one must keep that name.  0,
 * else ENOENT when no name of the directory is file's (ino), ENOSPC when
 * the directory may have no room for one name more.
 */
struct name_find {
	const char	*dir;		/* the directory, ending in a slash, or "" */
	const char	*want;		/* the last part of the name given */
	uint64_t	 ino;
	char		*found;
	size_t		 size;
	int		 exact, caseless;
	uint64_t	 slots;		/* FAT: 32-byte entries the names take
					 * at most */
};

static int
name_find_one(const struct vk_dirent *d, void *ctx)
{
	struct name_find *f = ctx;
	/* a short entry, and a long name's entries of 13 characters each */
	f->slots += 1 + (d->namlen + 12u) / 13u;
	if (strcmp(d->name, f->want) == 0) {
		f->exact = 1;
		return 0;
	}
	if (f->caseless || strcasecmp(d->name, f->want) != 0)
		return 0;
	char path[4096];
	struct vk_stat st;
	if ((size_t)snprintf(path, sizeof(path), "%s%s", f->dir, d->name) < sizeof(path) &&
	    vk_stat(volpath(path), &st) == 0 && st.ino == f->ino &&
	    (size_t)snprintf(f->found, f->size, "%s", path) < f->size)
		f->caseless = 1;
	return 0;
}

static int
listed_name(const char *file, uint64_t ino, char *name, size_t size)
{
	const char *slash = strrchr(file, '/');
	char dir[4096];
	int dirlen = slash != NULL ? (int)(slash - file) + 1 : 0;
	if ((size_t)snprintf(dir, sizeof(dir), "%.*s", dirlen, file) >= sizeof(dir))
		return ENAMETOOLONG;
	struct name_find f = { dir, file + dirlen, ino, name, size, 0, 0, 0 };
	if (f.want[0] == '\0')
		return ENOENT;
	int e = vk_readdir(volpath(dirlen ? dir : "."), name_find_one, &f);
	if (e)
		return e;
	if (!f.exact && !f.caseless)
		return ENOENT;
	if (f.exact && (size_t)snprintf(name, size, "%s", file) >= size)
		return ENAMETOOLONG;
	/*
	 * On FAT, the new file's name must fit in the directory as it is: a
	 * directory grown by a cluster for it would stay grown.  Counted high
	 * (every name with a long name, the volume's label): when it may
	 * not fit, the file is written in place.
	 */
	struct vk_stat dst;
	if (mounted_type != NULL && strcmp(mounted_type, "fat") == 0 &&
	    (vk_stat(volpath(dirlen ? dir : "."), &dst) != 0 ||
	    dst.size / 32 < f.slots + 3))
		return ENOSPC;
	return 0;
}

/* The 32 bytes at ino x 32 of the image, as the host file holds them:
 * 0, an error of the host, or -1 when the image is shorter. */
static int
image_entry(uint64_t ino, unsigned char ent[32])
{
	int f = open(image_arg, O_RDONLY | O_CLOEXEC);
	if (f < 0)
		return errno;
	ssize_t n = pread(f, ent, 32, (off_t)(ino * 32));
	int e = n < 0 ? errno : n != 32 ? -1 : 0;
	close(f);
	return e;
}

/*
 * Whether the FAT entry of the file numbered ino, of size bytes, can be
 * written anew by a rename as it stands: the entry as the image holds it
 * (32 bytes at ino x 32, written out first, into ent) must be that
 * file's, and carry nothing a name written anew would lose: no lower-case
 * marks (byte 12), no attribute but read-only and archive (byte 11), which
 * the mode carries.
 * 0 with *renewable set, else the error of writing out or reading the
 * image: a put that cannot tell fails rather than write in place.
 */
static int
entry_renewable(uint64_t ino, uint64_t size, unsigned char ent[32], int *renewable)
{
	*renewable = 0;
	if (image_arg == NULL || ino > UINT64_MAX / 32)
		return 0;
	int e = vk_sync();
	if (e)
		return e;
	if ((e = image_entry(ino, ent)) != 0)
		return e == -1 ? 0 : e;	/* short: not an entry of the image */
	uint32_t esize = (uint32_t)ent[28] | (uint32_t)ent[29] << 8 |
	    (uint32_t)ent[30] << 16 | (uint32_t)ent[31] << 24;
	*renewable = esize == size &&
	    (ent[12] & 0x18) == 0 && (ent[11] & ~0x21) == 0;
	return 0;
}

/*
 * After a rename of tmp onto listed that failed: what the image shows is
 * said.  The old file is kept as it was only where the volume has written
 * out everything since and the image still holds its entry (ent, as read
 * before) and the new file under tmp (newst); then tmp goes.  Else tmp is
 * left as it is, since it may share its clusters with the name that now
 * holds them, and the message says no more than is known.
 */
static void
rename_failed(const char *tmp, const char *listed, const struct vk_stat *old,
    const struct vk_stat *newst, const unsigned char ent[32])
{
	unsigned char now[32], tent[32];
	struct vk_stat o, t;
	int synced = vk_sync() == 0;
	int kept = synced && image_entry(old->ino, now) == 0 &&
	    memcmp(now, ent, 32) == 0 &&
	    vk_stat(volpath(listed), &o) == 0 && o.ino == old->ino && o.size == old->size &&
	    vk_stat(volpath(tmp), &t) == 0 && t.ino == newst->ino && t.size == newst->size;
	if (kept) {
		int e = vk_unlink(volpath(tmp));
		if (e)
			fprintf(stderr, "%s: put: %s: the part written is left: %s\n", prog,
			    tmp, errtext(e));
		fprintf(stderr, "%s: put: %s: kept as it was\n", prog, listed);
		return;
	}
	/* the new file's entry as the image holds it, if it is still there */
	const char *base = strrchr(tmp, '/');
	base = base != NULL ? base + 1 : tmp;
	int beside = image_entry(newst->ino, tent) == 0 && tent[0] != 0xe5 &&
	    tent[0] != 0 && strncasecmp((const char *)tent, base, 8) == 0;
	if (beside)
		fprintf(stderr, "%s: put: %s: the new contents are in %s; %s may no "
		    "longer be as it was\n", prog, listed, tmp, listed);
	else
		fprintf(stderr, "%s: put: %s: may no longer be as it was\n", prog,
		    listed);
}

/*
 * put over a file that is there: the new contents go into a new file beside
 * it, which takes its place (its name, its mode and owner) only once every
 * byte has reached the image; a put that fails leaves the old file as it
 * was.  Where the new file cannot be made (no room on the volume for both,
 * a directory that takes no new name, an owner that cannot be given), the
 * file is written in its place, as it always was, and a failure then says
 * that the old contents are lost.  A file of more than one name is written
 * in its place too: a new file would part it from its other names; and so
 * is a file on any volume but FAT, where the new file would have a number
 * of its own.
 */
static int
put_over(int in, const char *host, const struct stat *hst, const char *file,
    char *buf, size_t bs)
{
	/* what an open in place would refuse (no right to write, a
	 * directory) is refused here, before anything is made */
	int fd, e = vk_open(volpath(file), VK_O_WRONLY, 0, &fd);
	if (e) {
		close(in);
		complain("put", file, e);
		return e;
	}
	/* the name the directory lists, for what is said of the file */
	char tmp[4096], listed[4096];
	const char *shown = file;
	struct vk_stat old;
	e = vk_fstat(fd, &old);
	vk_close(fd);
	if (e)
		goto fail_kept;
	/* only where the file's number is the place of its entry, which the
	 * new file takes over: elsewhere the file would change its number */
	int fat = mounted_type != NULL && strcmp(mounted_type, "fat") == 0;
	if (!fat || (old.mode & VK_S_IFMT) != VK_S_IFREG || old.nlink > 1)
		goto in_place;
	e = listed_name(file, old.ino, listed, sizeof(listed));
	if (e == 0 || e == ENOSPC)
		shown = listed;
	if (e == ENOENT || e == ENOSPC || e == ENAMETOOLONG)
		goto in_place;	/* no name to give the new file */
	if (e)
		goto fail_kept;
	/* no room on the volume for both, told by its own count before
	 * anything is written; a write that fails later fails the put */
	if (S_ISREG(hst->st_mode) && !room_for(file, (unsigned long long)hst->st_size))
		goto in_place;
	unsigned char ent[32];
	int renewable;
	if ((e = entry_renewable(old.ino, old.size, ent, &renewable)) != 0)
		goto fail_kept;
	if (!renewable)
		goto in_place;
	if ((e = put_beside(file, old.mode & 07777, tmp, sizeof(tmp), &fd)) != 0) {
		/* no name for it: written in place; a volume that cannot be
		 * written is not tried further */
		if (e == ENAMETOOLONG || e == EACCES || e == EPERM || e == EEXIST ||
		    e == EINVAL)
			goto in_place;
		goto fail_kept;
	}
	/* the old file's owner, given before any byte is read: one that is
	 * not ours to give has the file written in place, as before */
	struct vk_stat now;
	int e2 = vk_fstat(fd, &now);
	if (e2 == 0 && (now.uid != old.uid || now.gid != old.gid))
		e2 = vk_chown(volpath(tmp), old.uid, old.gid);
	if (e2) {
		vk_close(fd);
		if ((e = vk_unlink(volpath(tmp))) != 0) {
			complain("put", tmp, e);
			goto fail_kept;
		}
		if (e2 == EPERM || e2 == EINVAL || e2 == EACCES || e2 == EOPNOTSUPP)
			goto in_place;
		e = e2;
		goto fail_kept;
	}
	const char *failed;
	/* every byte and the new file's entry on the image, and the
	 * allocation table that holds its clusters */
	e = put_copy_close(in, host, fd, file, buf, bs, 1, &failed);
	if (!e)
		e = vk_sync();
	if (!e && (e = vk_stat(volpath(tmp), &now)) == 0 &&
	    (now.mode & 07777) != (old.mode & 07777))
		e = vk_chmod(volpath(tmp), old.mode & 07777);
	if (e) {
		/* the old file was not touched; the new one goes */
		if ((e2 = vk_unlink(volpath(tmp))) != 0)
			fprintf(stderr, "%s: put: %s: the part written is left: %s\n", prog,
			    tmp, errtext(e2));
		close(in);
		complain("put", failed == host ? host : file, e);
		if (failed != host)
			fprintf(stderr, "%s: put: %s: kept as it was\n", prog, shown);
		return e;
	}
	struct vk_stat newst = now;
	if ((e = vk_rename(volpath(tmp), volpath(listed))) == 0) {
		close(in);
		return 0;
	}
	close(in);
	complain("put", file, e);
	rename_failed(tmp, listed, &old, &newst, ent);
	return e;
fail_kept:
	close(in);
	complain("put", file, e);
	fprintf(stderr, "%s: put: %s: kept as it was\n", prog, shown);
	return e;
in_place:
	e = put_in_place(in, host, file, shown, buf, bs);
	close(in);
	return e;
}

/* put on the volume's side: a file made new, or put over one that is there. */
static int
put_direct(int in, const char *host, const struct stat *hst, const char *file,
    char *buf, size_t bs)
{
	/* a file that put makes goes again when put fails: no part of the
	 * host file is left looking like a copy of it */
	int fd, e = vk_open(volpath(file), VK_O_WRONLY | VK_O_CREAT | VK_O_EXCL, 0644, &fd);
	if (e == EEXIST)
		return put_over(in, host, hst, file, buf, bs);
	if (e) {
		close(in);
		complain("put", file, e);
		return e;
	}
	const char *failed;
	e = put_copy_close(in, host, fd, file, buf, bs, 0, &failed);
	close(in);
	if (e) {
		complain("put", failed, e);
		int e2;
		if ((e2 = vk_unlink(volpath(file))) != 0)
			fprintf(stderr, "%s: put: %s: the part written is left: %s\n", prog,
			    file, errtext(e2));
	}
	return e;
}

int
cmd_put(int argc, char **argv)
{
	size_t bs = IOBUF_SIZE;
	int i = 1;
	if (i + 1 < argc && strcmp(argv[i], "-b") == 0) {
		unsigned long long v;
		if (!parse_unsigned(argv[i + 1], 0, 1u << 30, &v) || v == 0)
			return bad_argument("put", "size", argv[i + 1]);
		bs = (size_t)v;
		i += 2;
	}
	if (argc - i != 2)
		return EINVAL;
	char *buf = io_buffer(bs);
	if (buf == NULL) {
		complain("put", argv[i], ENOMEM);
		return ENOMEM;
	}
	int e, in = open(argv[i], O_RDONLY | O_CLOEXEC);
	struct stat hst;
	if (in < 0)
		e = simple("put", argv[i], errno);
	else if ((e = host_apart("put", argv[i], in, NULL, -1, &hst)) == 0 && S_ISDIR(hst.st_mode))
		e = simple("put", argv[i], EISDIR);
	if (e) {
		/* the host file is at fault: the volume is not touched */
		if (in >= 0)
			close(in);
		return e;
	}
	if (handover)
		return put_handed(in, argv[i], argv[i + 1], buf, bs);
	return put_direct(in, argv[i], &hst, argv[i + 1], buf, bs);
}

int
cmd_pwrite(int argc, char **argv)
{
	unsigned long long off;
	if (argc != 4)
		return EINVAL;
	if (!parse_unsigned(argv[2], 0, INT64_MAX, &off))
		return bad_argument("pwrite", "offset", argv[2]);
	if (handover) {
		int hfd, e = open_handed("pwrite", argv[1], VK_O_WRONLY | VK_O_CREAT, &hfd);
		if (e)
			return e;
		/* The host ignores the offset of a write through a descriptor
		 * opened for appending: writing at the end would be reported
		 * as a write at the offset asked for. */
		int fl = fcntl(hfd, F_GETFL);
		if (fl != -1 && (fl & O_APPEND)) {
			fprintf(stderr, "%s: pwrite: %s: the server handed back a "
			    "descriptor that only appends; cannot write at offset %llu\n",
			    prog, argv[1], off);
			reported = 1;
			return close_handed(hfd, EINVAL);
		}
		e = close_handed(hfd, write_all(hfd, argv[3], strlen(argv[3]), (long long)off));
		return simple("pwrite", argv[1], e);
	}
	/* a file that pwrite makes goes again when pwrite fails (as in put) */
	int fd, made = 1;
	int e = vk_open(volpath(argv[1]), VK_O_WRONLY | VK_O_CREAT | VK_O_EXCL, 0644, &fd);
	if (e == EEXIST) {
		made = 0;
		e = vk_open(volpath(argv[1]), VK_O_WRONLY | VK_O_CREAT, 0644, &fd);
	}
	if (e) {
		complain("pwrite", argv[1], e);
		return e;
	}
	size_t done;
	e = vk_pwrite(fd, argv[3], strlen(argv[3]), off, &done);
	/* a short write: the volume had no room for the rest (as in put) */
	if (!e && done != strlen(argv[3]))
		e = ENOSPC;
	int e2 = vk_close(fd);
	if (!e)
		e = e2;
	if (e) {
		complain("pwrite", argv[1], e);
		if (made && (e2 = vk_unlink(volpath(argv[1]))) != 0)
			fprintf(stderr, "%s: pwrite: %s: the file made is left: %s\n", prog,
			    argv[1], errtext(e2));
	}
	return e;
}

