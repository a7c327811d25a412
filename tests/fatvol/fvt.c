/* Helpers of the fatvol test programs (see fvt.h). */

#define _GNU_SOURCE
#include "fvt.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Formats into a string that vasprintf allocates and the caller must free; a failed allocation
   goes to vup_tc_fail instead of returning. */
static char *
vfmt(const char *fmt, va_list ap)
{
	char *s;

	if (vasprintf(&s, fmt, ap) < 0)
		vup_tc_fail("out of memory");
	return s;
}

/* Runs the command fmt makes through the shell; its raw wait status. */
static int
vsh(const char *fmt, va_list ap, char **cmdp)
{
	*cmdp = vfmt(fmt, ap);
	/* Flushing both streams before system() makes the test's own buffered output appear before
	   anything the child prints, so the log keeps its order. */
	fflush(stdout);
	fflush(stderr);
	/* system() gives the raw wait status, or -1 when no shell could be started; callers decode it
	   with the wait macros. */
	return system(*cmdp);
}

int
fvt_sh_status(const char *fmt, ...)
{
	va_list ap;
	char *cmd;
	int st;

	va_start(ap, fmt);
	st = vsh(fmt, ap, &cmd);
	va_end(ap);
	free(cmd);
	/* A shell that could not start or a command ended by a signal both give -1; otherwise the exit
	   code, so a shell that cannot find the command yields 127 rather than -1. */
	if (st == -1 || !WIFEXITED(st))
		return -1;
	return WEXITSTATUS(st);
}

void
fvt_sh(const char *fmt, ...)
{
	va_list ap;
	char *cmd;
	int st;

	va_start(ap, fmt);
	st = vsh(fmt, ap, &cmd);
	va_end(ap);
	/* cmd is freed only after the failure message, so the message can quote the exact command that
	   ran. */
	if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
		vup_tc_fail("command failed (%d): %s", st, cmd);
	free(cmd);
}

char *
fvt_sh_out(const char *fmt, ...)
{
	va_list ap;
	char *cmd, *buf = NULL;
	size_t len = 0, cap = 0;
	FILE *f;
	int c;

	va_start(ap, fmt);
	cmd = vfmt(fmt, ap);
	va_end(ap);
	fflush(stdout);
	f = popen(cmd, "r");
	if (f == NULL)
		vup_tc_fail("popen failed: %s", cmd);
	/* The buffer starts at 4096 bytes and doubles; len + 2 keeps a byte free for the terminator,
	   e.g. at len 4095 the test 4097 > 4096 grows cap to 8192 before the byte is stored. */
	while ((c = fgetc(f)) != EOF) {
		if (len + 2 > cap) {
			cap = cap ? cap * 2 : 4096;
			buf = realloc(buf, cap);
			if (buf == NULL)
				vup_tc_fail("out of memory");
		}
		buf[len++] = (char)c;
	}
	/* pclose's status is discarded, so callers that need the exit status must print it into the
	   output themselves, as fvt_fsck does with status=$?. */
	pclose(f);
	/* A command with no output still yields a one-byte empty string, so every caller gets a
	   terminated string to free. */
	if (buf == NULL)
		buf = calloc(1, 1);
	else
		buf[len] = 0;
	free(cmd);
	return buf;
}

static unsigned long
find_num(const char *text, const char *key)
{
	/* Only the first occurrence of key counts; a missing key or no digits before it give 0. */
	const char *p = strstr(text, key);
	const char *q;

	if (p == NULL)
		return 0;
	/* The number stands before the key. */
	q = p;
	/* Walks back over spaces, then over digits: for "  512 bytes per logical sector" with key "
	   bytes per logical sector", q stops at the '5' and strtoul reads 512. */
	while (q > text && q[-1] == ' ')
		q--;
	while (q > text && q[-1] >= '0' && q[-1] <= '9')
		q--;
	return strtoul(q, NULL, 10);
}

void
fvt_fsck(const char *image, struct fvt_fsck *r)
{
	char *out, *p;

	memset(r, 0, sizeof(*r));
	/* popen loses fsck.fat's exit status, so the shell appends it as "status=N"; 2>&1 brings
	   fsck.fat's messages into the same text. */
	out = fvt_sh_out("fsck.fat -v -n '%s' 2>&1; echo \"status=$?\"", image);
	r->sector_bytes = (unsigned)find_num(out, " bytes per logical sector");
	r->cluster_bytes = (unsigned)find_num(out, " bytes per cluster");
	/* The count stands before " FATs, " and the entry width after it; p + 7 skips the seven
	   characters of that key. */
	r->fat_count = (unsigned)find_num(out, " FATs, ");
	p = strstr(out, " FATs, ");
	if (p != NULL)
		r->fat_bits = (unsigned)strtoul(p + 7, NULL, 10);
	p = strstr(out, "Data area starts at byte ");
	if (p != NULL)
		r->data_start_byte = strtoul(p + 25, NULL, 10);
	r->sectors = find_num(out, " sectors total");
	p = strstr(out, " files, ");
	if (p != NULL) {
		/* The summary reads "used/total" after " files, "; the total is taken only when a '/'
		   follows the first number, otherwise clusters stays 0. */
		r->used = strtoul(p + 8, &p, 10);
		if (*p == '/')
			r->clusters = strtoul(p + 1, NULL, 10);
	}
	p = strstr(out, "status=");
	/* -1 stands for output without the status marker, which counts as a rejection below. */
	r->status = p != NULL ? atoi(p + 7) : -1;
	if (r->status != 0)
		printf("fsck.fat said:\n%s\n", out);
	free(out);
}

unsigned long
fvt_fsck_clean(const char *image)
{
	struct fvt_fsck r;

	fvt_fsck(image, &r);
	if (r.status != 0)
		vup_tc_fail("fsck.fat -n rejects %s (status %d)", image,
		    r.status);
	/* Free clusters are the total minus the used ones, as fsck.fat's summary gives them. */
	return r.clusters - r.used;
}

uint8_t *
fvt_read_file(const char *path, size_t *lenp)
{
	struct stat st;
	uint8_t *buf;
	ssize_t n;
	size_t done = 0;
	int fd;

	fd = open(path, O_RDONLY);
	if (fd < 0 || fstat(fd, &st) != 0)
		vup_tc_fail("cannot read %s: %s", path, strerror(errno));
	/* One byte more than the size gives an empty file a real allocation; the buffer is not
	   terminated. */
	buf = malloc((size_t)st.st_size + 1);
	if (buf == NULL)
		vup_tc_fail("out of memory");
	while (done < (size_t)st.st_size) {
		n = read(fd, buf + done, (size_t)st.st_size - done);
		/* A zero-byte read before st_size bytes (the file shrank) fails the same as a read error. */
		if (n <= 0)
			vup_tc_fail("short read of %s", path);
		done += (size_t)n;
	}
	close(fd);
	*lenp = done;
	return buf;
}

void
fvt_write_file(const char *path, const void *data, size_t len)
{
	FILE *f = fopen(path, "wb");

	/* fwrite is skipped for len 0, since with a size of 0 it returns 0 and would look like a
	   failure; fclose's result is checked because buffered data is written only then. */
	if (f == NULL || (len > 0 && fwrite(data, len, 1, f) != 1) ||
	    fclose(f) != 0)
		vup_tc_fail("cannot write %s", path);
}

void
fvt_patch(const char *path, long offset, const void *data, size_t len)
{
	/* Without O_CREAT or O_TRUNC the file must exist, and only the len bytes at offset change. */
	int fd = open(path, O_WRONLY);

	if (fd < 0 || pwrite(fd, data, len, offset) != (ssize_t)len)
		vup_tc_fail("cannot patch %s", path);
	close(fd);
}

void
fvt_patch_le16(const char *path, long offset, uint16_t v)
{
	/* Bytes are laid out low first by shifting, so the result is little-endian on any host. */
	uint8_t b[2] = { (uint8_t)v, (uint8_t)(v >> 8) };

	fvt_patch(path, offset, b, 2);
}

void
fvt_patch_le32(const char *path, long offset, uint32_t v)
{
	uint8_t b[4] = { (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16),
	    (uint8_t)(v >> 24) };

	fvt_patch(path, offset, b, 4);
}

void
fvt_fat12_set(uint8_t *fat, uint32_t cn, uint32_t v)
{
	/* Entry cn starts at byte cn * 3 / 2 and spans two bytes: cn 2 starts at byte 3 and is the low
	   12 bits; cn 3 starts at byte 4 and is the high 12 bits. The other nibble of the pair belongs
	   to the neighbour and is kept. */
	uint8_t *p = fat + cn * 3 / 2;
	uint32_t w = (uint32_t)(p[0] | p[1] << 8);

	if (cn & 1)
		w = (w & 0x000f) | (v & 0xfff) << 4;
	else
		w = (w & 0xf000) | (v & 0xfff);
	p[0] = (uint8_t)w;
	p[1] = (uint8_t)(w >> 8);
}

int
fvt_files_equal(const char *a, const char *b)
{
	/* The 64 KiB buffers are static, so this function is not reentrant. */
	static uint8_t ba[1 << 16], bb[1 << 16];
	FILE *fa = fopen(a, "rb"), *fb = fopen(b, "rb");
	size_t na, nb;
	int eq = 1;

	if (fa == NULL || fb == NULL)
		vup_tc_fail("cannot open %s or %s", a, b);
	/* Piece by piece: images can be hundreds of MiB. */
	do {
		na = fread(ba, 1, sizeof(ba), fa);
		nb = fread(bb, 1, sizeof(bb), fb);
		/* Files of different lengths differ in the counts of some chunk; a short read on both
		   sides with equal bytes ends the loop with the files equal. */
		if (na != nb || memcmp(ba, bb, na) != 0)
			eq = 0;
	} while (eq && na == sizeof(ba));
	if (ferror(fa) || ferror(fb))
		vup_tc_fail("cannot read %s or %s", a, b);
	fclose(fa);
	fclose(fb);
	return eq;
}

/* Records whether this process loaded the module, so repeated loads or unloads call the kernel
   only once each. */
static int loaded;

void
fvt_kernel(void)
{
	/* fvt_load_module calls this on every call, before it checks whether the module is loaded. */
	FVT_REQUIRE_OK(vk_init());
}

void
fvt_load_module(void)
{
	fvt_kernel();
	if (!loaded) {
		FVT_REQUIRE_OK(vk_modload(FATVOL_KMOD));
		loaded = 1;
	}
}

void
fvt_unload_module(void)
{
	if (loaded) {
		FVT_REQUIRE_OK(vk_modunload("fatvol"));
		loaded = 0;
	}
}

/* Attaches image as dev (read-only when the mount is), applies the optional label, copies
   "/dev/<dev>" with its terminator into user space and puts the returned address in devpath before
   mounting. */
static int
mount_on(const char *dev, const char *image, const char *mnt, int mntflags,
    struct fatvol_args *a, const struct vk_label *l)
{
	char path[64];
	uint32_t ua;
	size_t len = sizeof(*a);
	int error;

	/* An attach failure returns before a is touched and with nothing to undo. */
	error = vk_dev_attach(dev, image,
	    (mntflags & VK_MNT_RDONLY) ? VK_DEV_RDONLY : 0);
	if (error)
		return error;
	if (l != NULL)
		FVT_REQUIRE_OK(vk_dev_label(dev, l));
	snprintf(path, sizeof(path), "/dev/%s", dev);
	FVT_REQUIRE_OK(vk_user_put(path, strlen(path) + 1, &ua));
	a->devpath = ua;
	error = vk_mount("fat", mnt, mntflags, a, &len);
	/* Only a failed mount detaches; after success the device stays attached until fvt_unmount, so
	   the same device name can be tried again after a failure. */
	if (error)
		(void)vk_dev_detach(dev);
	return error;
}

int
fvt_mount_args(const char *dev, const char *image, const char *mnt,
    int mntflags, struct fatvol_args *a)
{
	return mount_on(dev, image, mnt, mntflags, a, NULL);
}

int
fvt_mount_label(const char *dev, const char *image, const char *mnt,
    int mntflags, uint32_t opts, const struct vk_label *l)
{
	struct fatvol_args a;

	memset(&a, 0, sizeof(a));
	/* OPT_VERSIONED is always added to the caller's options, with version 3 and masks 0755 for
	   files and directories. */
	a.flags = opts | OPT_VERSIONED;
	a.version = 3;
	a.mask = 0755;
	a.dirmask = 0755;
	return mount_on(dev, image, mnt, mntflags, &a, l);
}

int
fvt_mount(const char *dev, const char *image, const char *mnt, int mntflags,
    uint32_t opts)
{
	return fvt_mount_label(dev, image, mnt, mntflags, opts, NULL);
}

void
fvt_unmount(const char *dev, const char *mnt)
{
	FVT_REQUIRE_OK(vk_unmount(mnt, 0));
	FVT_REQUIRE_OK(vk_dev_detach(dev));
	/* Any buffer still held once the device is gone fails the case, even when unmount and detach
	   succeeded. */
	if (vk_buf_held() != 0)
		vup_tc_fail("%d buffers held after unmount", vk_buf_held());
}

void
fvt_put(const char *path, const void *data, size_t len)
{
	size_t done;
	int fd;

	/* Creates or truncates the file; one vk_write must take all len bytes, a short count is a
	   failure. */
	FVT_REQUIRE_OK(vk_open(path, VK_O_CREAT | VK_O_TRUNC | VK_O_WRONLY,
	    0644, &fd));
	FVT_REQUIRE_OK(vk_write(fd, data, len, &done));
	if (done != len)
		vup_tc_fail("short write to %s: %zu of %zu", path, done, len);
	FVT_REQUIRE_OK(vk_close(fd));
}

uint8_t *
fvt_get(const char *path, size_t *lenp)
{
	struct vk_stat st;
	uint8_t *buf;
	size_t done, total = 0;
	int fd;

	FVT_REQUIRE_OK(vk_stat(path, &st));
	/* The extra byte gives an empty file a real allocation. */
	buf = malloc((size_t)st.size + 1);
	if (buf == NULL)
		vup_tc_fail("out of memory");
	FVT_REQUIRE_OK(vk_open(path, VK_O_RDONLY, 0, &fd));
	while (total < st.size) {
		FVT_REQUIRE_OK(vk_read(fd, buf + total, (size_t)st.size - total,
		    &done));
		/* A zero-byte read ends the loop early; the size check below then reports the short read. */
		if (done == 0)
			break;
		total += done;
	}
	FVT_REQUIRE_OK(vk_close(fd));
	if (total != st.size)
		vup_tc_fail("short read of %s: %zu of %llu", path, total,
		    (unsigned long long)st.size);
	*lenp = total;
	return buf;
}

/* The kernel's record: fileno (8), reclen (2), namlen (2), type (1), name. */
#define DIRENT_RECLEN_AT	8
/* Record layout offsets; a record is valid only if at least one byte follows the name, e.g. reclen
   24 and namlen 5 put the name at 13..17 and require bytes 18..23 to be zero. */
#define DIRENT_NAMLEN_AT	10
#define DIRENT_NAME_AT		13

int
fvt_check_dirent_padding(const char *dir)
{
	uint8_t buf[1024];
	size_t done, pos, i;
	uint16_t reclen, namlen;
	int fd, n = 0;

	FVT_REQUIRE_OK(vk_open(dir, VK_O_RDONLY | VK_O_DIRECTORY, 0, &fd));
	for (;;) {
		/* Stale bytes would be whatever was here before. */
		memset(buf, 0xa5, sizeof(buf));
		FVT_REQUIRE_OK(vk_getdents(fd, buf, sizeof(buf), &done, 0));
		if (done == 0)
			break;
		/* reclen 0 would loop forever and pos + reclen beyond done would read past the data, so
		   both are failures before the padding check. */
		for (pos = 0; pos < done; pos += reclen, n++) {
			memcpy(&reclen, buf + pos + DIRENT_RECLEN_AT, 2);
			memcpy(&namlen, buf + pos + DIRENT_NAMLEN_AT, 2);
			if (reclen == 0 || pos + reclen > done ||
			    DIRENT_NAME_AT + (size_t)namlen >= reclen) {
				vup_tc_fail("%s: bad record at %zu (length %u, "
				    "name %u)", dir, pos, reclen, namlen);
			}
			for (i = DIRENT_NAME_AT + namlen; i < reclen; i++) {
				if (buf[pos + i] != 0)
					vup_tc_fail("%s: record %d (\"%.*s\") has "
					    "byte 0x%02x at %zu after its name",
					    dir, n, (int)namlen,
					    (const char *)buf + pos +
					    DIRENT_NAME_AT, buf[pos + i], i);
			}
		}
	}
	FVT_REQUIRE_OK(vk_close(fd));
	/* The count includes every record returned, "." and ".." among them. */
	return n;
}

void
fvt_fill(uint8_t *buf, size_t len, unsigned seed)
{
	/* The seed is spread by a multiplicative hash and the + 1 keeps seed 0 from starting the
	   generator at 0; each byte is bits 16 to 23 of a linear congruential step, so one seed always
	   gives the same bytes. */
	uint32_t x = seed * 2654435761u + 1;
	size_t i;

	for (i = 0; i < len; i++) {
		x = x * 1103515245u + 12345u;
		buf[i] = (uint8_t)(x >> 16);
	}
}

uint8_t *
fvt_root_dir(const char *image, size_t *nentries)
{
	size_t len;
	uint8_t *d = fvt_read_file(image, &len), *r;
	/* Boot sector fields: bytes per sector at 11, reserved sectors at 14, FAT count at 16, root
	   entries at 17, sectors per FAT at 22. */
	unsigned bps = d[11] | d[12] << 8, res = d[14] | d[15] << 8;
	unsigned nf = d[16], ents = d[17] | d[18] << 8, fs = d[22] | d[23] << 8;
	/* The fixed root follows the reserved sectors and all FATs, e.g. 512-byte sectors, 1 reserved,
	   2 FATs of 9 sectors give (1 + 18) * 512 = 9728. */
	size_t off = (size_t)(res + nf * fs) * bps;

	r = malloc((size_t)ents * 32);
	if (r == NULL || off + (size_t)ents * 32 > len)
		vup_tc_fail("cannot read the root directory of %s", image);
	memcpy(r, d + off, (size_t)ents * 32);
	free(d);
	*nentries = ents;
	return r;
}

void
fvt_fsck_verdict(const char *image, struct fvt_verdict *vd)
{
	extern char **environ;
	char *argv[] = { "fsck.fat", "-n", (char *)image, NULL };
	char line[512], *p;
	posix_spawn_file_actions_t fa;
	int status;
	pid_t pid;
	FILE *f;

	posix_spawn_file_actions_init(&fa);
	/* fsck.out in the current directory becomes the child's stdout, and stderr is duplicated onto
	   it, so both streams land in one file. */
	posix_spawn_file_actions_addopen(&fa, 1, "fsck.out",
	    O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_adddup2(&fa, 1, 2);
	if (posix_spawnp(&pid, "fsck.fat", &fa, NULL, argv, environ) != 0)
		vup_tc_fail("cannot run fsck.fat");
	posix_spawn_file_actions_destroy(&fa);
	if (waitpid(pid, &status, 0) != pid)
		vup_tc_fail("waitpid: %s", strerror(errno));
	memset(vd, 0, sizeof(*vd));
	/* A child ended by a signal gets 128, which counts as a rejection like any non-zero status. */
	vd->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
	f = fopen("fsck.out", "r");
	if (f == NULL)
		vup_tc_fail("cannot read fsck.fat's output");
	while (fgets(line, sizeof(line), f) != NULL) {
		if (strstr(line, "Duplicate directory entry") != NULL)
			vd->dup++;
		if ((p = strstr(line, "Reclaimed ")) != NULL)
			vd->reclaimed += strtoul(p + 10, NULL, 10);
		if (strstr(line, "Contains a free cluster") != NULL)
			vd->freecl++;
		if (strstr(line, "File size is 0 bytes, cluster chain "
		    "length is > 0") != NULL)
			vd->zerochain++;
		/* "ross-linked" matches the word with either capital or small c. */
		if (strstr(line, "ross-linked") != NULL ||
		    strstr(line, "share clusters") != NULL)
			vd->cross++;
		/* Only the summary line holds both " files, " and " clusters", so whole says the check ran
		   to its end. */
		if (strstr(line, " files, ") != NULL &&
		    strstr(line, " clusters") != NULL)
			vd->whole = 1;
	}
	fclose(f);
	/* The shared flag comes from scanning the image itself, not from fsck.fat's output. */
	vd->shared = fvt_shared_clusters(image);
}

void
fvt_fsck_show(void)
{
	/* grep -B1 also shows the line before each match; head caps the output, and || true keeps a
	   non-zero pipeline status from failing the test case. */
	fvt_sh("grep -E -B1 'Duplicate directory entry|Reclaimed "
	    "|Contains a free cluster|ross-linked|share clusters' "
	    "fsck.out | head -40 || true");
}

/*
 * The judge of fsck.fat's word: a volume it accepted before must still be
 * accepted; on any volume it checks through, a new duplicate entry, more
 * lost clusters (unless a file of size 0 with a chain went) or a new chain
 * through a free cluster is a finding.
 * Volumes with clusters already shared are left out: writing or freeing
 * one file of such a pair changes the other, which no check can see
 * without a scan of the whole volume.
 */
const char *
fvt_fsck_worse(const struct fvt_verdict *b, const struct fvt_verdict *a)
{
	/* A volume that went from accepted to rejected is always reported, before any of the
	   exclusions below. */
	if (b->status == 0 && a->status != 0)
		return a->cross > b->cross ? "fsck.fat accepted the image "
		    "before, not after: cross-linked" : "fsck.fat accepted "
		    "the image before, not after";
	/*
	 * A check that gave up early counts nothing to compare with.  With
	 * clusters shared already (or named by a chain and free, so that the
	 * next allocation shares them), writing or freeing one file changes
	 * the other, and fsck.fat blames whichever it meets second.
	 */
	if (!b->whole || b->cross > 0 || b->shared)
		return NULL;
	if (!a->whole)
		return "fsck.fat checked the image through before, not after";
	if (a->dup > b->dup)
		return "fsck.fat: a new duplicate directory entry";
	/*
	 * A file of size 0 with a chain may name another file's clusters:
	 * its removal frees nothing, and the chain, if it was its own, is
	 * left for fsck.fat to reclaim.
	 */
	if (a->reclaimed > b->reclaimed && a->zerochain >= b->zerochain)
		return "fsck.fat: more unused clusters to reclaim";
	if (a->freecl > b->freecl)
		return "fsck.fat: a new chain through a free cluster";
	return NULL;
}

/* ---- clusters that two chains claim ------------------------------------------ */

struct claim {
	/* Image bytes and layout: fat0 is the byte offset of the first FAT, root and rootbytes the
	   fixed root area, data the offset of cluster 2; owner holds per cluster the id of the chain
	   that claimed it, 0 for none, and next_id hands out those ids. */
	const uint8_t *d;
	size_t len;
	unsigned bits;
	long fat0, root, rootbytes, data, clbytes;
	uint32_t maxcl, eoc, *owner, next_id;
	int shared;
};

static uint32_t
claim_fat(const struct claim *c, uint32_t cn)
{
	const uint8_t *p;
	uint32_t w;

	/* FAT12 reads mirror fvt_fat12_set: the word at cn * 3 / 2, shifted right 4 for odd cn, masked
	   to 12 bits for even. */
	if (c->bits == 12) {
		p = c->d + c->fat0 + cn * 3 / 2;
		w = (uint32_t)(p[0] | p[1] << 8);
		return (cn & 1) ? w >> 4 : w & 0xfff;
	}
	p = c->d + c->fat0 + cn * (c->bits / 8);
	if (c->bits == 16)
		return (uint32_t)(p[0] | p[1] << 8);
	/* The top four bits of a FAT32 entry are masked off, as they are not part of the cluster
	   number. */
	return ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	    (uint32_t)p[3] << 24) & 0x0fffffff;
}

/*
 * Claims the chain from cn for a new owner; returns its length, 0 when
 * its first cluster was claimed already (shared, or a directory reached
 * again).  A cluster another chain claimed, or one the FAT calls free,
 * marks the volume shared.
 */
static uint32_t
claim_chain(struct claim *c, uint32_t cn, uint32_t *clusters, uint32_t max)
{
	/* Each chain gets a fresh id, so meeting its own id means the chain loops back on itself,
	   which ends it without marking the volume shared. */
	uint32_t id = ++c->next_id, n = 0;

	/* A start outside 2..maxcl, such as 0 for an empty file, claims nothing and returns 0 without
	   marking shared; max bounds the length. */
	while (cn >= 2 && cn <= c->maxcl && n < max) {
		if (c->owner[cn] == id)
			break;		/* a loop of its own */
		if (c->owner[cn] != 0 || claim_fat(c, cn) == 0) {
			c->shared = 1;
			if (n == 0)
				return 0;
			break;
		}
		c->owner[cn] = id;
		clusters[n++] = cn;
		cn = claim_fat(c, cn);
		/* For chain 5 then 6 then 0xfff on FAT12, clusters 5 and 6 are claimed, 0xfff is at least
		   0xff8 and ends it with n = 2. */
		if (cn >= c->eoc)
			break;
	}
	return n;
}

static void
claim_dir(struct claim *c, const uint32_t *cls, uint32_t ncl, long area,
    long areabytes, int depth)
{
	uint32_t k, cn, n, *sub;
	long off, end;
	const uint8_t *e;

	/* The depth limit bounds recursion into nested directories. */
	if (depth > 8)
		return;
	/* Each level has its own array large enough for any chain, freed at done. */
	sub = malloc(sizeof(uint32_t) * (c->maxcl + 1));
	if (sub == NULL)
		vup_tc_fail("out of memory");
	/* A non-negative area means the fixed root: one pass over that byte range; otherwise each
	   cluster of the chain in cls is scanned in order. */
	for (k = 0; k < (area >= 0 ? 1 : ncl); k++) {
		off = area >= 0 ? area : c->data + (long)(cls[k] - 2) *
		    c->clbytes;
		end = off + (area >= 0 ? areabytes : c->clbytes);
		/* A cluster beyond the end of the image ends the scan of this directory. */
		if (end > (long)c->len)
			break;
		for (; off < end; off += 32) {
			e = c->d + off;
			/* A first byte of 0 ends the directory, leaving both loops at once. */
			if (e[0] == 0)
				goto done;
			/* "." and ".." name no clusters of their own. */
			if (e[0] == 0xe5 || e[11] == 0x0f || (e[11] & 0x08) ||
			    memcmp(e, ".          ", 11) == 0 ||
			    memcmp(e, "..         ", 11) == 0)
				continue;
			/* The start cluster is at offset 26; only FAT32 adds the high word at 20. */
			cn = (uint32_t)(e[26] | e[27] << 8);
			if (c->bits == 32)
				cn |= (uint32_t)(e[20] | e[21] << 8) << 16;
			n = claim_chain(c, cn, sub, c->maxcl);
			/* Only directories whose chain was newly claimed are entered; one reached again
			   returns 0, so a directory cycle cannot recurse. */
			if (n != 0 && (e[11] & 0x10))
				claim_dir(c, sub, n, -1, 0, depth + 1);
		}
	}
done:
	free(sub);
}

int
fvt_shared_clusters(const char *image)
{
	struct claim c;
	uint8_t *d;
	uint32_t *cls, n, rootcl;
	long res, fatsz, rootents;

	memset(&c, 0, sizeof(c));
	c.d = d = fvt_read_file(image, &c.len);
	/* An image too short for a boot sector, or with 0 bytes per sector or 0 sectors per cluster,
	   is reported as not shared. */
	if (c.len < 512 || (d[11] | d[12] << 8) == 0 || d[13] == 0) {
		free(d);
		return 0;
	}
	res = d[14] | d[15] << 8;
	rootents = d[17] | d[18] << 8;
	fatsz = d[22] | d[23] << 8;
	c.clbytes = (long)(d[11] | d[12] << 8) * d[13];
	/* Sectors per FAT of 0 means the 32-bit count at 36 holds the size. */
	if (fatsz == 0)
		fatsz = (long)(d[36] | d[37] << 8 | d[38] << 16 |
		    (uint32_t)d[39] << 24);
	c.fat0 = res * (d[11] | d[12] << 8);
	c.root = c.fat0 + (long)d[16] * fatsz * (d[11] | d[12] << 8);
	c.rootbytes = rootents * 32;
	c.data = c.root + c.rootbytes;
	if (c.data >= (long)c.len) {
		free(d);
		return 0;
	}
	/* Clusters are numbered from 2, so the highest is the count that fits plus 1, e.g. 1 MiB of
	   data in 4096-byte clusters gives 256 clusters and maxcl 257. */
	c.maxcl = (uint32_t)(((long)c.len - c.data) / c.clbytes) + 1;
	/* No root entries means FAT32; otherwise the width is 12 bits below 4086 and 16 above. */
	c.bits = rootents == 0 ? 32 : c.maxcl < 4086 ? 12 : 16;
	c.eoc = c.bits == 12 ? 0xff8 : c.bits == 16 ? 0xfff8 : 0x0ffffff8;
	/* Reserving 4 bytes per entry up to maxcl keeps every FAT read within the image whatever the
	   width. */
	if (c.fat0 + (long)(c.maxcl + 1) * 4 > (long)c.len) {
		free(d);
		return 0;
	}
	c.owner = calloc(c.maxcl + 1, sizeof(uint32_t));
	cls = malloc(sizeof(uint32_t) * (c.maxcl + 1));
	if (c.owner == NULL || cls == NULL)
		vup_tc_fail("out of memory");
	if (c.bits == 32) {
		rootcl = (uint32_t)(d[44] | d[45] << 8 | d[46] << 16 |
		    (uint32_t)d[47] << 24);
		/* On FAT32 the root is itself a chain, starting at the cluster given at offset 44. */
		n = claim_chain(&c, rootcl, cls, c.maxcl);
		claim_dir(&c, cls, n, -1, 0, 0);
	} else
		claim_dir(&c, NULL, 0, c.root, c.rootbytes, 0);
	free(cls);
	free(c.owner);
	free(d);
	return c.shared;
}
