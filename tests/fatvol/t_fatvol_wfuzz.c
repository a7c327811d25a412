/*
 * Seeded write-fuzzing of fatvol: FAT12, FAT16 and FAT32 images whose boot
 * sector, FAT and directory bytes are mutated, then a script that creates,
 * writes, renames across directories, truncates and removes.  Each case
 * runs in a child process, so that a panic, a crash or a sanitizer report
 * ends only that case and the case can be named.  The judge: the child
 * ends cleanly with the kernel's balance kept; where fsck.fat -n accepted
 * the image before, it accepts it after; on any image, fsck.fat finds no
 * new duplicate entry, lost cluster or chain through a free cluster after
 * the script; and a case run twice on the same
 * bytes (the second time after other work has left the kernel's memory in
 * another state) leaves the same bytes and gives the same results.
 *
 *   FATVOL_WFUZZ_SEED     the run's seed (default 1)
 *   FATVOL_WFUZZ_SECONDS  how long to run (default 4)
 *   FATVOL_WFUZZ_CASE     run only this case of the seed (to repeat a
 *                         finding)
 *   FATVOL_WFUZZ_VERBOSE  1: print every case and step
 *   FATVOL_WFUZZ_IMAGE    with _CASE: an absolute path where to keep the
 *                         case's image (and the image after the script,
 *                         with ".after")
 *
 * A bad value fails the run.  SIGTERM to the test case's process ends the
 * run after the case in hand.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fvt.h"

#define MNT "/mnt"
#define DEV "vk0"
#define IMG "wfuzz.img"

/* ---- random numbers ------------------------------------------------------- */

static uint32_t rng;
/* FATVOL_WFUZZ_VERBOSE: every case and step is printed. */
static int verbose;

static uint32_t
rnd(void)
{
	return vkt_rnd(&rng);
}

static uint32_t
below(uint32_t n)
{
	return n == 0 ? 0 : rnd() % n;
}

/*
 * Writes an image whose bytes from 'used' on are zero: the rest is left
 * to the file's hole, so a large volume costs only what it holds.
 */
static void
write_image(const char *path, const uint8_t *d, size_t used, size_t len)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);

	if (fd < 0 || write(fd, d, used) != (ssize_t)used ||
	    ftruncate(fd, (off_t)len) != 0 || close(fd) != 0)
		vup_tc_fail("cannot write %s: %s", path, strerror(errno));
}

/*
 * A digest of an image's contents: every non-zero sector with its
 * offset.  Only the file's data extents are read (a hole reads as zero).
 */
static uint64_t
image_digest(const char *path)
{
	static uint8_t buf[65536];
	uint64_t h = 14695981039346656037ull;
	off_t data, hole, at;
	ssize_t n, k, j;
	int fd = open(path, O_RDONLY);

	if (fd < 0)
		vup_tc_fail("cannot read %s: %s", path, strerror(errno));
	for (at = 0; (data = lseek(fd, at, SEEK_DATA)) >= 0; at = hole) {
		hole = lseek(fd, data, SEEK_HOLE);
		if (hole < 0)
			vup_tc_fail("lseek %s: %s", path, strerror(errno));
		for (at = data; at < hole; at += n) {
			n = pread(fd, buf, sizeof(buf), at);
			if (n <= 0)
				vup_tc_fail("short read of %s", path);
			for (k = 0; k < n; k += 512) {
				for (j = k; j < n && j < k + 512 && buf[j] == 0;
				    j++)
					continue;
				if (j == n || j == k + 512)
					continue;
				h = (h ^ (uint64_t)(at + k)) * 1099511628211ull;
				for (j = k; j < n && j < k + 512; j++)
					h = (h ^ buf[j]) * 1099511628211ull;
			}
		}
	}
	close(fd);
	return h;
}

/* ---- base images ---------------------------------------------------------- */

struct base {
	uint8_t *d;
	size_t len, used;	/* image size; all after 'used' is zero */
	unsigned bps, spc, nfats, fatbits;
	long fat0, fatbytes, data, clbytes;
	uint32_t maxcl;
	long dirslots[4096];	/* offsets of directory slots in use */
	int ndirslots;
	long dotslots[128];	/* "." and ".." of the subdirectories */
	int ndotslots;
	uint32_t dircl[256];	/* clusters of directories */
	int ndircl;
};

static struct base bases[3];

static uint32_t
fat_get(const struct base *b, const uint8_t *d, uint32_t cn)
{
	const uint8_t *p;

	if (b->fatbits == 12) {
		p = d + b->fat0 + cn * 3 / 2;
		return (cn & 1) ? (uint32_t)(p[0] | p[1] << 8) >> 4 :
		    (uint32_t)(p[0] | p[1] << 8) & 0xfff;
	}
	if (b->fatbits == 16) {
		p = d + b->fat0 + cn * 2;
		return (uint32_t)(p[0] | p[1] << 8);
	}
	p = d + b->fat0 + cn * 4;
	return ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	    (uint32_t)p[3] << 24) & 0x0fffffff;
}

/* Sets the FAT entry of cn in copy 'copy' (-1: every copy). */
static void
fat_set(const struct base *b, uint8_t *d, uint32_t cn, uint32_t v, int copy)
{
	unsigned i;
	uint8_t *p;

	for (i = 0; i < b->nfats; i++) {
		if (copy >= 0 && (unsigned)copy != i)
			continue;
		if (b->fatbits == 12) {
			fvt_fat12_set(d + b->fat0 + i * b->fatbytes, cn, v);
		} else if (b->fatbits == 16) {
			p = d + b->fat0 + i * b->fatbytes + cn * 2;
			p[0] = (uint8_t)v;
			p[1] = (uint8_t)(v >> 8);
		} else {
			p = d + b->fat0 + i * b->fatbytes + cn * 4;
			p[0] = (uint8_t)v;
			p[1] = (uint8_t)(v >> 8);
			p[2] = (uint8_t)(v >> 16);
			p[3] = (uint8_t)((p[3] & 0xf0) | ((v >> 24) & 0x0f));
		}
	}
}

static uint32_t
eoc(const struct base *b)
{
	return b->fatbits == 12 ? 0xfff : b->fatbits == 16 ? 0xffff :
	    0x0fffffff;
}

static long
cl_off(const struct base *b, uint32_t cn)
{
	return b->data + (long)(cn - 2) * b->clbytes;
}

/* Notes the slots of a directory chain and walks into its subdirectories. */
static void
note_dir(struct base *b, uint32_t cn, long area, long areabytes, int depth)
{
	long off, end, i;
	int guard = 0;
	uint32_t sub;
	const uint8_t *e;

	while (depth < 8) {
		if (area >= 0) {
			off = area;
			end = area + areabytes;
		} else {
			if (cn < 2 || cn > b->maxcl || guard++ > 64 ||
			    b->ndircl >= 256)
				return;
			b->dircl[b->ndircl++] = cn;
			off = cl_off(b, cn);
			end = off + b->clbytes;
		}
		for (i = off; i < end && b->ndirslots < 4096; i += 32) {
			e = b->d + i;
			if (area < 0 && guard == 1 && i < off + 64 &&
			    b->ndotslots < 128)
				b->dotslots[b->ndotslots++] = i;
			if (e[0] != 0 || (i > off && e[-32] != 0))
				b->dirslots[b->ndirslots++] = i;
			if (e[0] == 0 || e[0] == 0xe5 || e[11] == 0x0f ||
			    !(e[11] & 0x10) || e[0] == '.')
				continue;
			sub = (uint32_t)(e[26] | e[27] << 8);
			if (b->fatbits == 32)
				sub |= (uint32_t)(e[20] | e[21] << 8) << 16;
			note_dir(b, sub, -1, 0, depth + 1);
		}
		if (area >= 0)
			return;
		cn = fat_get(b, b->d, cn);
		if (cn >= (eoc(b) & 0x0ffffff8))
			return;
	}
}

static void
make_base(int i)
{
	static const char *const mkfs[] = {
		"-F 12 base0 1440", "-F 16 -s 1 base1 8192",
		"-F 32 -s 1 base2 34000",
	};
	struct base *b = &bases[i];
	char name[16];
	unsigned res, rootents;
	long fatsz;
	uint8_t *d;

	fvt_sh("rm -rf t base%d && mkdir -p t/SUB 't/Long Name Dir/deeper' "
	    "t/Many && echo hello > t/FILE.TXT && "
	    "dd if=/dev/urandom of=t/FILE.BIN bs=1000 count=70 2>/dev/null && "
	    "echo a > t/SUB/A.TXT && echo x > 't/Long Name Dir/deeper/x' && "
	    "echo s > 't/Long Name Dir/Some file.text' && "
	    "for n in $(seq 1 40); do echo $n > t/Many/f$n; done && "
	    "mkfs.fat -C %s >/dev/null && cd t && mcopy -s -i ../base%d * ::",
	    i, mkfs[i], i);
	snprintf(name, sizeof(name), "base%d", i);
	b->d = d = fvt_read_file(name, &b->len);
	for (b->used = b->len; b->used > 0 && d[b->used - 1] == 0; b->used--)
		continue;
	b->used = (b->used + 65535) & ~(size_t)65535;
	if (b->used > b->len)
		b->used = b->len;
	b->bps = d[11] | d[12] << 8;
	b->spc = d[13];
	res = d[14] | d[15] << 8;
	b->nfats = d[16];
	rootents = d[17] | d[18] << 8;
	fatsz = d[22] | d[23] << 8;
	b->fatbits = i == 0 ? 12 : i == 1 ? 16 : 32;
	if (fatsz == 0)
		fatsz = (long)(d[36] | d[37] << 8 | d[38] << 16 |
		    (uint32_t)d[39] << 24);
	b->fat0 = (long)res * b->bps;
	b->fatbytes = fatsz * b->bps;
	b->clbytes = (long)b->spc * b->bps;
	b->data = b->fat0 + b->nfats * b->fatbytes + (long)rootents * 32;
	b->maxcl = (uint32_t)((long)b->len - b->data) / (uint32_t)b->clbytes + 1;
	if (b->fatbits == 32)
		note_dir(b, (uint32_t)(d[44] | d[45] << 8 | d[46] << 16 |
		    (uint32_t)d[47] << 24), -1, 0, 0);
	else
		note_dir(b, 0, b->data - (long)rootents * 32,
		    (long)rootents * 32, 0);
	if (b->ndirslots < 60 || b->ndircl < 5 || b->ndotslots < 8)
		vup_tc_fail("base%d: %d directory slots, %d clusters", i,
		    b->ndirslots, b->ndircl);
}

/* ---- mutation ------------------------------------------------------------- */

static uint32_t
some_cluster(const struct base *b)
{
	switch (below(6)) {
	case 0:
		return b->dircl[below((uint32_t)b->ndircl)];
	case 1:
		return below(2);
	case 2:
		return b->maxcl + 1 + below(4);
	default:
		return 2 + below(b->maxcl < 300 ? b->maxcl - 1 : 300);
	}
}

static void
mutate_slot(const struct base *b, uint8_t *d, int dot)
{
	uint8_t *e;
	uint32_t cn, v;

	if (dot)
		e = d + b->dotslots[below((uint32_t)b->ndotslots)];
	else
		e = d + b->dirslots[below((uint32_t)b->ndirslots)];
	switch (below(8)) {
	case 0:
	case 1:
		e[0] = (const uint8_t[]){ 0x00, 0xe5, '.', 0x41, 0x05 }[below(5)];
		break;
	case 2:
		e[11] = (const uint8_t[]){ 0x10, 0x20, 0x0f, 0x08, 0x00,
		    0x18 }[below(6)];
		break;
	case 3:
	case 4:
		cn = below(3) == 0 ? 0 : some_cluster(b);
		e[26] = (uint8_t)cn;
		e[27] = (uint8_t)(cn >> 8);
		if (b->fatbits == 32) {
			e[20] = (uint8_t)(cn >> 16);
			e[21] = (uint8_t)(cn >> 24);
		}
		break;
	case 5:
		v = (const uint32_t[]){ 0, 1, 511, 512, 70000, 0xffffffffu,
		    rnd() }[below(7)];
		e[28] = (uint8_t)v;
		e[29] = (uint8_t)(v >> 8);
		e[30] = (uint8_t)(v >> 16);
		e[31] = (uint8_t)(v >> 24);
		break;
	case 6:
		e[13] = (uint8_t)rnd();	/* a long-name checksum or time */
		break;
	default:
		e[below(32)] = (uint8_t)rnd();
		break;
	}
}

static void
mutate_fat(const struct base *b, uint8_t *d, int dir)
{
	uint32_t cn, v;

	cn = dir ? b->dircl[below((uint32_t)b->ndircl)] :
	    2 + below(b->maxcl < 400 ? b->maxcl - 1 : 400);
	switch (below(7)) {
	case 0:
	case 1:
		v = 0;
		break;
	case 2:
		v = eoc(b);
		break;
	case 3:
		v = cn;		/* a cycle */
		break;
	case 4:
		v = eoc(b) - 8;	/* bad cluster */
		break;
	case 5:
		v = below(2) ? 1 : cn + 1;
		break;
	default:
		v = some_cluster(b);
		break;
	}
	/* Usually every copy alike, as a careful tool would leave it. */
	fat_set(b, d, cn, v, below(4) == 0 ? (int)below(b->nfats) : -1);
}

static void
mutate(const struct base *b, uint8_t *d)
{
	uint32_t n, k;
	long off;

	/* Some cases keep the image as it is: the script alone. */
	if (below(8) == 0)
		return;
	n = 1 + below(below(2) ? 2 : 4);
	for (k = 0; k < n; k++) {
		switch (below(20)) {
		case 0:		/* the boot sector (and FSInfo) */
			off = below(b->fatbits == 32 ? 1024 : 64);
			d[off] = below(2) ? (uint8_t)rnd() :
			    (uint8_t)(d[off] ^ (1u << below(8)));
			break;
		case 1:		/* any metadata byte */
			off = below((uint32_t)b->data +
			    (uint32_t)b->clbytes * 8);
			if ((size_t)off < b->used)
				d[off] = (uint8_t)rnd();
			break;
		case 2:
		case 3:
			mutate_fat(b, d, 0);
			break;
		case 4:
		case 5:
		case 6:
		case 7:
		case 8:
			mutate_fat(b, d, 1);
			break;
		case 9:
		case 10:
		case 11:
		case 12:
			mutate_slot(b, d, 0);
			break;
		default:
			mutate_slot(b, d, 1);
			break;
		}
	}
}

/* ---- the script ----------------------------------------------------------- */

#define NPATHS 64

static char files[NPATHS][96], dirs[NPATHS][96];
static int nfiles, ndirs;

static void
add_path(char (*tab)[96], int *n, const char *p)
{
	if (*n < NPATHS)
		snprintf(tab[(*n)++], 96, "%s", p);
	else
		snprintf(tab[below(NPATHS)], 96, "%s", p);
}

static const char *
pick(char (*tab)[96], int n)
{
	return n == 0 ? MNT : tab[below((uint32_t)n)];
}

static void
new_name(char *buf, size_t len, const char *dir)
{
	static const char *const names[] = {
		"NEW.TXT", "X.DAT", "a long file name.text", "lower.txt",
		"FILE.TXT", "Many", "SUB", "deeper", "Same Name", "f1",
		"A.TXT", "name with many dots...x", "UPPER~1.TXT",
		" lead", "  two.txt", " .x", "A B", "end .txt",
	};
	const char *nm = names[below(sizeof(names) / sizeof(names[0]))];

	if (below(3) == 0)
		snprintf(buf, len, "%s/%s%u", dir, nm, below(100));
	else
		snprintf(buf, len, "%s/%s", dir, nm);
}

static int
do_write(const char *path, int create)
{
	static uint8_t pat[40000];
	size_t done;
	uint32_t len = below(4) == 0 ? below(sizeof(pat)) : below(2000);
	int fd, error, flags = VK_O_WRONLY;

	if (create)
		flags |= VK_O_CREAT;
	if (below(3) == 0)
		flags |= VK_O_APPEND;
	if (pat[1] == 0)
		fvt_fill(pat, sizeof(pat), 7);
	error = vk_open(path, flags, 0644, &fd);
	if (error)
		return error;
	error = vk_write(fd, pat, len, &done);
	(void)vk_close(fd);
	return error;
}


static int
count_entry(const struct vk_dirent *d, void *ctx)
{
	(void)d;
	return ++*(int *)ctx > 500;
}

/*
 * Mounts the image and runs the script that the random numbers spell;
 * the result of every step goes into results.  Returns 0, or what went
 * wrong with the unmount (a finding).
 */
static int
run_script(int *results, int nmax, int *nres)
{
	static const char *const base_files[] = {
		MNT "/FILE.TXT", MNT "/FILE.BIN", MNT "/SUB/A.TXT",
		MNT "/Many/f1", MNT "/Many/f40", MNT "/Long Name Dir/deeper/x",
		MNT "/Long Name Dir/Some file.text",
	};
	static const char *const base_dirs[] = {
		MNT, MNT "/SUB", MNT "/Many", MNT "/Long Name Dir",
		MNT "/Long Name Dir/deeper",
	};
	char p[256], q[256];
	int nops, k, r, n, op;
	uint32_t tlen;
	size_t i;

	*nres = 0;
	nfiles = ndirs = 0;
	for (i = 0; i < sizeof(base_files) / sizeof(base_files[0]); i++)
		add_path(files, &nfiles, base_files[i]);
	for (i = 0; i < sizeof(base_dirs) / sizeof(base_dirs[0]); i++)
		add_path(dirs, &ndirs, base_dirs[i]);

	r = fvt_mount(DEV, IMG, MNT, 0, 0);
	results[(*nres)++] = r;
	if (r != 0)
		return 0;
	nops = 8 + (int)below(16);
	for (k = 0; k < nops && *nres < nmax; k++) {
		p[0] = q[0] = '\0';
		switch ((op = (int)below(12))) {
		case 0:
		case 1:
			new_name(p, sizeof(p), pick(dirs, ndirs));
			r = do_write(p, 1);
			if (r == 0)
				add_path(files, &nfiles, p);
			break;
		case 2:
			snprintf(p, sizeof(p), "%s", pick(files, nfiles));
			r = do_write(p, 0);
			break;
		case 3:
			/* One call at a time: the order of the numbers is fixed. */
			tlen = below(2) ? below(3000) : below(80000);
			snprintf(p, sizeof(p), "%s", pick(files, nfiles));
			r = vk_truncate(p, tlen);
			break;
		case 4:
		case 5:		/* a file into another directory */
			snprintf(q, sizeof(q), "%s", pick(files, nfiles));
			new_name(p, sizeof(p), pick(dirs, ndirs));
			if (below(4) == 0)
				snprintf(p, sizeof(p), "%s", pick(files, nfiles));
			r = vk_rename(q, p);
			if (r == 0)
				add_path(files, &nfiles, p);
			break;
		case 6:		/* a directory into another directory */
			snprintf(q, sizeof(q), "%s", pick(dirs, ndirs));
			new_name(p, sizeof(p), pick(dirs, ndirs));
			r = vk_rename(q, p);
			if (r == 0)
				add_path(dirs, &ndirs, p);
			break;
		case 7:
			new_name(p, sizeof(p), pick(dirs, ndirs));
			r = vk_mkdir(p, 0755);
			if (r == 0)
				add_path(dirs, &ndirs, p);
			break;
		case 8:
			snprintf(p, sizeof(p), "%s", pick(files, nfiles));
			r = vk_unlink(p);
			break;
		case 9:
			snprintf(p, sizeof(p), "%s", pick(dirs, ndirs));
			r = vk_rmdir(p);
			break;
		case 10:
			n = 0;
			snprintf(p, sizeof(p), "%s", pick(dirs, ndirs));
			r = vk_readdir(p, count_entry, &n);
			break;
		default:
			snprintf(p, sizeof(p), "%s", pick(files, nfiles));
			r = vkt_read_all(p);
			break;
		}
		results[(*nres)++] = r;
		if (verbose)
			printf("op %d: %s %s -> %d\n", op, q, p, r);
	}
	/* Damage may fail the final sync: then force the unmount. */
	r = vk_unmount(MNT, 0);
	if (r != 0 && r != VK_EBALANCE)
		r = vk_unmount(MNT, VK_MNT_FORCE);
	if (r != 0) {
		printf("unmount gave %d: %s\n", r, vk_report());
		return 3;
	}
	if (vk_dev_detach(DEV) != 0)
		return 4;
	if (vk_buf_held() != 0) {
		printf("%d buffers held\n", vk_buf_held());
		return 5;
	}
	return 0;
}

/* Mount and walk read-only: leaves the kernel's memory in another state. */
static void
stir(void)
{
	int n = 0;

	if (fvt_mount(DEV, IMG, MNT, VK_MNT_RDONLY, 0) == 0) {
		(void)vk_readdir(MNT "/Many", count_entry, &n);
		(void)vkt_read_all(MNT "/FILE.BIN");
		(void)vk_unmount(MNT, VK_MNT_FORCE);
		(void)vk_dev_detach(DEV);
	}
}

#define NRES 32

/*
 * A case takes milliseconds of processor time: one that spins uses up a
 * minute of it (SIGXCPU), however busy the machine, and one that blocks is
 * ended after four minutes (SIGALRM), far inside the test case's own
 * time-out, so that either hang is reported with its case number.
 */
static void
hang_limits(void)
{
	struct rlimit rl = { 60, 70 };

	(void)setrlimit(RLIMIT_CPU, &rl);
	alarm(240);
}

/*
 * Runs the script (with the random-number state rs) in a child; the
 * child's results and the image after it come back.  Returns how the
 * child ended: 0, or a text for the finding.
 */
static const char *
run_child(uint32_t rs, int stirred, int *results, int *nres, uint64_t *after)
{
	static char why[128];
	int fds[2], status, n, buf[NRES + 1];
	ssize_t got;
	pid_t pid;

	memset(buf, 0, sizeof(buf));
	if (pipe(fds) != 0)
		vup_tc_fail("pipe: %s", strerror(errno));
	fflush(stdout);
	fflush(stderr);
	pid = fork();
	if (pid < 0)
		vup_tc_fail("fork: %s", strerror(errno));
	if (pid == 0) {
		close(fds[0]);
		hang_limits();
		vk_clock_set(1700000000, 0);
		if (stirred)
			stir();
		rng = rs;
		status = run_script(buf + 1, NRES, &n);
		buf[0] = n;
		if (write(fds[1], buf, sizeof(buf)) != (ssize_t)sizeof(buf))
			status = 6;
		fflush(stdout);
		_exit(status);
	}
	close(fds[1]);
	got = read(fds[0], buf, sizeof(buf));
	close(fds[0]);
	if (waitpid(pid, &status, 0) != pid)
		vup_tc_fail("waitpid: %s", strerror(errno));
	if (WIFSIGNALED(status)) {
		snprintf(why, sizeof(why), "child killed by signal %d%s",
		    WTERMSIG(status), WTERMSIG(status) == SIGALRM ||
		    WTERMSIG(status) == SIGXCPU ? " (a hang)" : "");
		return why;
	}
	if (WEXITSTATUS(status) != 0) {
		snprintf(why, sizeof(why), "child exited %d",
		    WEXITSTATUS(status));
		return why;
	}
	if (got != (ssize_t)sizeof(buf))
		return "no results from the child";
	*nres = buf[0];
	memcpy(results, buf + 1, sizeof(int) * NRES);
	if (after != NULL)
		*after = image_digest(IMG);
	return NULL;
}

/* Counts of a run. */
struct tally {
	int cases, mounted, checked, twice, shared;
};

/*
 * Case n of a seed: the image mutated, the script run in a child (and,
 * for some cases, once more on the same bytes), the judge's word.
 * Returns NULL, or the finding; *fatbits names the image.
 */
static const char *
run_case(uint32_t seed, uint32_t n, int single, struct tally *t,
    unsigned *fatbits)
{
	struct fvt_verdict before, after_fsck;
	const char *v, *why;
	uint32_t cs, rs;
	uint64_t after = 0, after2 = 0;
	uint8_t *img;
	size_t len, used;
	int res[NRES], res2[NRES], nres, nres2, twice, i, k;

	cs = vkt_case_seed(seed, n);
	rng = cs;
	i = (int)below(3);
	*fatbits = bases[i].fatbits;
	len = bases[i].len;
	used = bases[i].used;
	img = malloc(used);
	if (img == NULL)
		vup_tc_fail("out of memory");
	memcpy(img, bases[i].d, used);
	mutate(&bases[i], img);
	write_image(IMG, img, used, len);
	if (single && (v = getenv("FATVOL_WFUZZ_IMAGE")) != NULL)
		write_image(v, img, used, len);
	fvt_fsck_verdict(IMG, &before);
	if (before.shared || before.cross > 0)
		t->shared++;
	rs = rnd();
	twice = single || below(4) == 0;
	t->cases++;

	why = run_child(rs, 0, res, &nres, twice ? &after : NULL);
	if (why == NULL && res[0] == 0)
		t->mounted++;
	if (why == NULL && verbose) {
		printf("case %u FAT%u fsck %d:", n, bases[i].fatbits,
		    before.status);
		for (k = 0; k < nres; k++)
			printf(" %d", res[k]);
		printf("\n");
	}
	if (single && (v = getenv("FATVOL_WFUZZ_IMAGE")) != NULL)
		fvt_sh("cp --sparse=always " IMG " '%s.after'", v);
	if (why == NULL) {
		if (before.status == 0)
			t->checked++;
		fvt_fsck_verdict(IMG, &after_fsck);
		why = fvt_fsck_worse(&before, &after_fsck);
		if (why != NULL)
			fvt_fsck_show();
	}
	if (why == NULL && twice) {
		/* The same bytes once more, the kernel stirred. */
		t->twice++;
		write_image(IMG, img, used, len);
		why = run_child(rs, 1, res2, &nres2, &after2);
		if (why == NULL) {
			if (nres != nres2 || memcmp(res, res2,
			    sizeof(int) * (size_t)nres) != 0)
				why = "a second run gave other results";
			else if (after != after2)
				why = "a second run left other bytes";
		}
	}
	free(img);
	return why;
}

static void
make_bases(void)
{
	int i;

	fvt_load_module();
	for (i = 0; i < 3; i++)
		make_base(i);
}

static void
free_bases(void)
{
	int i;

	for (i = 0; i < 3; i++)
		free(bases[i].d);
	fvt_unload_module();
}

VUP_TC(fuzz_write);
VUP_TC_HEAD(fuzz_write, tc)
{
	vup_tc_set_md_var(tc, "descr", "Creating, writing, renaming, "
	    "truncating and removing on mutated FAT12/16/32 images: no panic, "
	    "crash or sanitizer report, balance kept, fsck.fat's verdict "
	    "kept and no new lost, doubled or free-linked clusters or "
	    "entries, the same bytes give the same result (seeded)");
	const char *v = getenv("FATVOL_WFUZZ_SECONDS");
	long secs = v != NULL ? atol(v) : 4;
	char timeout[32];

	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy fsck.fat");
	/* A long run by hand is given the time it asks for. */
	snprintf(timeout, sizeof(timeout), "%ld", secs > 0 ? secs + 600 : 600);
	vup_tc_set_md_var(tc, "timeout", timeout);
}
VUP_TC_BODY(fuzz_write, tc)
{
	struct timespec t0, t;
	struct tally tl;
	const char *v, *why;
	uint32_t seed, n, only = 0;
	unsigned fatbits;
	int single = 0;
	double secs = 4.0;

	if ((why = vkt_knob_u32("FATVOL_WFUZZ_SEED", 1, &seed)) != NULL ||
	    (why = vkt_knob_seconds("FATVOL_WFUZZ_SECONDS", 4.0, &secs)) != NULL ||
	    (why = vkt_knob_u32("FATVOL_WFUZZ_CASE", 0, &only)) != NULL ||
	    (why = vkt_knob_flag("FATVOL_WFUZZ_VERBOSE", &verbose)) != NULL)
		vup_tc_fail("%s", why);
	v = getenv("FATVOL_WFUZZ_CASE");
	single = v != NULL && *v != '\0';
	v = getenv("FATVOL_WFUZZ_IMAGE");
	if (v != NULL && *v != '\0' && *v != '/')
		vup_tc_fail("bad FATVOL_WFUZZ_IMAGE \"%s\": not an absolute path", v);
	/* SIGTERM ends the run after the case in hand. */
	vkt_catch_stop();

	make_bases();
	memset(&tl, 0, sizeof(tl));
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (n = single ? only : 0;; n++) {
		clock_gettime(CLOCK_MONOTONIC, &t);
		/* At least one case runs, however short the time. */
		if (single ? n != only : n > 0 && ((double)(t.tv_sec -
		    t0.tv_sec) + (double)(t.tv_nsec - t0.tv_nsec) / 1e9 > secs ||
		    vkt_stopped()))
			break;
		why = run_case(seed, n, single, &tl, &fatbits);
		if (why != NULL)
			vup_tc_fail("FAT%u case %u: %s (repeat with "
			    "FATVOL_WFUZZ_SEED=%u FATVOL_WFUZZ_CASE=%u)",
			    fatbits, n, why, seed, n);
	}
	printf("seed %u: %d cases, %d mounted, %d with fsck.fat's verdict "
	    "checked, %d with clusters shared, %d run twice%s\n", seed,
	    tl.cases, tl.mounted, tl.checked, tl.shared, tl.twice,
	    vkt_stopped() ? " (stopped by SIGTERM)" : "");
	free_bases();
}

VUP_TC(found_cases);
VUP_TC_HEAD(found_cases, tc)
{
	vup_tc_set_md_var(tc, "descr", "Cases the fuzzer once found (a "
	    "directory emptied behind a misplaced end marker or holding a "
	    "volume label with a cluster, an entry "
	    "written over the marker or before it with live ones behind it, a "
	    "chain freed for a file of size 0 onto which another was renamed, "
	    "a damaged first FAT copy spread over the sound second) hold");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy fsck.fat");
	vup_tc_set_md_var(tc, "timeout", "300");
}
VUP_TC_BODY(found_cases, tc)
{
	static const struct {
		uint32_t seed, n;
	} found[] = {
		{ 61, 30493 }, { 202, 212 }, { 202, 445 },	/* rmdir */
		{ 1028, 377 },		/* a volume label in the directory */
		{ 62, 7037 }, { 202, 383 }, { 205, 65 },	/* marker */
		{ 201, 168 },
		{ 1005, 632 },		/* the name of one hidden behind it */
		{ 203, 211 },					/* size 0 */
		{ 1079, 573 },		/* the first FAT copy damaged */
	};
	struct tally tl;
	const char *why;
	unsigned fatbits;
	size_t k;
	int bad = 0;

	make_bases();
	memset(&tl, 0, sizeof(tl));
	for (k = 0; k < sizeof(found) / sizeof(found[0]); k++) {
		why = run_case(found[k].seed, found[k].n, 1, &tl, &fatbits);
		if (why != NULL) {
			printf("FAT%u seed %u case %u: %s\n", fatbits,
			    found[k].seed, found[k].n, why);
			bad++;
		}
	}
	free_bases();
	if (bad != 0)
		vup_tc_fail("%d of the cases found before fail again", bad);
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, fuzz_write);
	VUP_TP_ADD_TC(tp, found_cases);
	return vup_no_error();
}
