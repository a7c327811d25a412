/*
 * Tests of the kernel stand-in: buffer cache balance, overlap detection and
 * injected errors, 32-bit user memory for argument records, memory blocks
 * freed and allocated again, vnode recycling under a small limit,
 * lock-contract checks of VOP calls, and the balance checks at unmount and
 * unload (with ktestfs, a small test file system).
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/wait.h>

#include <vup-c.h>
#include <vkern.h>

#include "kglue.h"
#include "ktestfs.h"
#include "tcvar.h"

/* The image file is made in the working directory; attach and page_cache_failed_bound rebuild it
   from scratch, so a test never sees another test's writes. */
#define IMG "disk.img"
#define BLOCKS 256	/* 512-byte blocks; byte k of block b is b & 0xff */

/* Writes BLOCKS blocks of 512 bytes, each filled with its own number mod 256, so every byte's
   expected value follows from its offset: offset 5*512+7 lies in block 5 and holds 5. O_TRUNC
   drops whatever an earlier run left, including the zero tail page_cache_failed_bound adds. */
static void
make_image(void)
{
	unsigned char blk[512];
	int fd = open(IMG, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	VUP_CHECK(fd >= 0);
	for (int b = 0; b < BLOCKS; b++) {
		memset(blk, b & 0xff, sizeof(blk));
		VUP_CHECK(write(fd, blk, sizeof(blk)) == (ssize_t)sizeof(blk));
	}
	close(fd);
}

static int
image_byte(long off)
{
	unsigned char c;
	int fd = open(IMG, O_RDONLY);
	if (fd < 0 || pread(fd, &c, 1, off) != 1)
		vup_tc_fail("cannot read the image");
	close(fd);
	return c;
}

/* Target of panic_hook's longjmp; set by setjmp in EXPECT_PANIC or in the lock_contract child
   before the call that should panic. */
static jmp_buf panic_jmp;
/* Keeps the last panic text for the caller to search after the jump; callers empty it before each
   expected panic, so a stale message cannot satisfy the check. */
static char panic_msg[512];

/* Installed with vk_set_panic_hook: copies the message, cut to fit panic_msg by snprintf, then
   longjmps out of the panicking call, so control never returns into the kernel code that panicked.
   EXPECT_PANIC removes the hook afterwards so a later panic is not sent to a dead jump buffer. */
static void
panic_hook(const char *msg)
{
	snprintf(panic_msg, sizeof(panic_msg), "%s", msg);
	longjmp(panic_jmp, 1);
}

/* Runs stmt and expects a kernel panic whose message contains text. */
#define EXPECT_PANIC(stmt, text) do {					\
	panic_msg[0] = '\0';						\
	vk_set_panic_hook(panic_hook);					\
	if (setjmp(panic_jmp) == 0) {					\
		stmt;							\
		vup_tc_fail("Line %d: no panic", __LINE__);		\
	}								\
	vk_set_panic_hook(NULL);					\
	if (strstr(panic_msg, text) == NULL)				\
		vup_tc_fail("Line %d: panic \"%s\" lacks \"%s\"", __LINE__, \
		    panic_msg, text);					\
} while (0)

/* Common start of the device tests: a fresh numbered image, then vk_init, then the image attached
   writable as "kd0". The image is written before the attach, so the device starts with the
   block-number contents. */
static void
attach(void)
{
	make_image();
	VUP_CHECK_EQUAL(vk_init(), 0);
	VUP_CHECK_EQUAL(vk_dev_attach("kd0", IMG, 0), 0);
}

/* ---- buffer cache ----------------------------------------------------------- */

VUP_TC(buf_balance);
VUP_TC_HEAD(buf_balance, tc)
{
	vup_tc_set_md_var(tc, "descr", "Reads, delayed and synchronous writes keep the "
	    "held count at zero and the cached bytes coherent with the device");
}
VUP_TC_BODY(buf_balance, tc)
{
	/* A fourth kg_bread argument of 0 releases the buffer before return, so the held count must
	   stay 0; first receives the buffer's first byte, block 3's number. */
	uint8_t first = 0;
	attach();
	VUP_CHECK_EQUAL(kg_bread("kd0", 3, 512, 0, &first), 0);
	VUP_CHECK_EQUAL(first, 3);
	VUP_CHECK_EQUAL(vk_buf_held(), 0);

	/* a delayed write stays in the cache until the device is synced */
	VUP_CHECK_EQUAL(kg_bwrite("kd0", 5, 512, 0xaa, 1), 0);
	/* A fifth argument of 1 makes the write delayed: one dirty buffer, the device byte still 5,
	   and a re-read of block 5 that returns the cached 0xaa. */
	VUP_CHECK_EQUAL(vk_buf_held(), 0);
	VUP_CHECK_EQUAL(vk_buf_dirty(), 1);
	VUP_CHECK_EQUAL(image_byte(5 * 512), 5);
	VUP_CHECK_EQUAL(kg_bread("kd0", 5, 512, 0, &first), 0);
	VUP_CHECK_EQUAL(first, 0xaa);

	/* a larger buffer over it sees the delayed bytes */
	VUP_CHECK_EQUAL(kg_bread("kd0", 4, 1024, 0, &first), 0);
	/* The 1024-byte read covers blocks 4 and 5, overlapping the dirty block; afterwards the image
	   holds 0xaa at 5*512+7 and nothing is dirty, so the delayed write was pushed before the
	   larger buffer was read. Its first byte is block 4's, 4. */
	VUP_CHECK_EQUAL(first, 4);
	VUP_CHECK_EQUAL(image_byte(5 * 512 + 7), 0xaa);
	VUP_CHECK_EQUAL(vk_buf_dirty(), 0);

	/* kg_fsync_dev pushes the delayed block 9; its last byte, offset 9*512+511, shows the whole
	   block arrived. */
	VUP_CHECK_EQUAL(kg_bwrite("kd0", 9, 512, 0x55, 1), 0);
	VUP_CHECK_EQUAL(kg_fsync_dev("kd0"), 0);
	VUP_CHECK_EQUAL(image_byte(9 * 512 + 511), 0x55);
	/* A fifth argument of 0 makes the write synchronous, so the image changes at once. */
	VUP_CHECK_EQUAL(kg_bwrite("kd0", 10, 512, 0x66, 0), 0);
	VUP_CHECK_EQUAL(image_byte(10 * 512), 0x66);

	/* a delayed write across the 64 KiB mark is seen from past it */
	VUP_CHECK_EQUAL(kg_bwrite("kd0", 127, 1024, 0x77, 1), 0);
	/* Block 127 at size 1024 spans bytes 65024 to 66047, crossing 65536 = 128*512; reading block
	   128 alone must find 0x77, and the image byte at the end of block 128 shows the delayed bytes
	   reached the device by then. */
	VUP_CHECK_EQUAL(kg_bread("kd0", 128, 512, 0, &first), 0);
	VUP_CHECK_EQUAL(first, 0x77);
	VUP_CHECK_EQUAL(image_byte(128 * 512 + 511), 0x77);
	/* The balance check passes only when no buffer is left held, and no violation may be counted
	   by the end. */
	VUP_CHECK_EQUAL(vk_check_balance(), 0);
	VUP_CHECK_EQUAL(vk_dev_detach("kd0"), 0);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(buf_overlap);
VUP_TC_HEAD(buf_overlap, tc)
{
	vup_tc_set_md_var(tc, "descr", "Holding two buffers whose bytes overlap, or one "
	    "block twice, is refused; a held buffer is seen by the balance check");
}
VUP_TC_BODY(buf_overlap, tc)
{
	attach();
	/* A fourth argument of 1 keeps the buffer held after return, so the held count is 1 and the
	   balance check fails with VK_EBALANCE and a report naming the count. */
	VUP_CHECK_EQUAL(kg_bread("kd0", 0, 1024, 1, NULL), 0);
	VUP_CHECK_EQUAL(vk_buf_held(), 1);
	VUP_CHECK_EQUAL(vk_check_balance(), VK_EBALANCE);
	VUP_CHECK(strstr(vk_report(), "1 buffers still held") != NULL);
	/* disjoint buffers may be held together */
	VUP_CHECK_EQUAL(kg_bread("kd0", 2, 512, 1, NULL), 0);
	/* kg_release_held returns how many buffers it let go: the 1024-byte one over blocks 0-1 and
	   the one over block 2. */
	VUP_CHECK_EQUAL(kg_release_held(), 2);
	VUP_CHECK_EQUAL(kg_bread("kd0", 0, 1024, 1, NULL), 0);
	/* Blocks 0-1 are held again; block 1 lies inside them, so even a read that would not hold it
	   must panic, which EXPECT_PANIC turns into a checked message. */
	EXPECT_PANIC(kg_bread("kd0", 1, 512, 0, NULL), "overlap held buffer");
}

VUP_TC(buf_same_block);
VUP_TC_HEAD(buf_same_block, tc)
{
	vup_tc_set_md_var(tc, "descr", "Holding one block twice is refused");
}
VUP_TC_BODY(buf_same_block, tc)
{
	attach();
	/* Block 8 is held, then asked for again at the same size; the second request must panic with
	   "already held" instead of waiting or returning the held buffer. */
	VUP_CHECK_EQUAL(kg_bread("kd0", 8, 512, 1, NULL), 0);
	EXPECT_PANIC(kg_bread("kd0", 8, 512, 0, NULL), "already held");
}

VUP_TC(io_errors);
VUP_TC_HEAD(io_errors, tc)
{
	vup_tc_set_md_var(tc, "descr", "Injected read and write errors and transfers "
	    "past the end of the device give EIO and leave no buffer held");
}
VUP_TC_BODY(io_errors, tc)
{
	uint8_t first;
	attach();
	/* A count of 2 makes the second read after arming fail: block 20 reads, block 21 gets EIO, and
	   a retry of 21 succeeds with its real byte, so the failure happens once and the failed buffer
	   was not kept. */
	VUP_CHECK_EQUAL(vk_dev_fail("kd0", VK_IO_READ, 2, 0), 0);
	VUP_CHECK_EQUAL(kg_bread("kd0", 20, 512, 0, &first), 0);
	VUP_CHECK_EQUAL(kg_bread("kd0", 21, 512, 0, &first), EIO);
	VUP_CHECK_EQUAL(vk_buf_held(), 0);
	VUP_CHECK_EQUAL(kg_bread("kd0", 21, 512, 0, &first), 0);
	VUP_CHECK_EQUAL(first, 21);

	VUP_CHECK_EQUAL(vk_dev_fail("kd0", VK_IO_WRITE, 1, 0), 0);
	/* A count of 1 fails the very next write; the image byte still being 30 shows nothing reached
	   the device, and the same write then lands. */
	VUP_CHECK_EQUAL(kg_bwrite("kd0", 30, 512, 0x77, 0), EIO);
	VUP_CHECK_EQUAL(image_byte(30 * 512), 30);
	VUP_CHECK_EQUAL(kg_bwrite("kd0", 30, 512, 0x77, 0), 0);
	VUP_CHECK_EQUAL(image_byte(30 * 512), 0x77);

	/* a delayed write fails when it is pushed */
	VUP_CHECK_EQUAL(vk_dev_fail("kd0", VK_IO_WRITE, 1, 1), 0);
	/* The delayed write is accepted; its failure appears only when kg_fsync_dev pushes it.
	   Afterwards nothing is dirty and the image keeps 31, so the failed block was dropped, not
	   kept for a retry, and the fourth argument 1 keeps later writes failing until a count of 0
	   turns failures off. */
	VUP_CHECK_EQUAL(kg_bwrite("kd0", 31, 512, 0x78, 1), 0);
	VUP_CHECK_EQUAL(kg_fsync_dev("kd0"), EIO);
	VUP_CHECK_EQUAL(vk_buf_dirty(), 0);
	VUP_CHECK_EQUAL(image_byte(31 * 512), 31);
	VUP_CHECK_EQUAL(kg_bwrite("kd0", 32, 512, 0x79, 0), EIO);	/* sticky */
	VUP_CHECK_EQUAL(vk_dev_fail("kd0", VK_IO_WRITE, 0, 0), 0);

	/* Block BLOCKS starts just past the end of the device, and 1024 bytes from block BLOCKS-1 run
	   one block past it; both give EIO, and the balance check shows neither left a buffer held. */
	VUP_CHECK_EQUAL(kg_bread("kd0", BLOCKS, 512, 0, NULL), EIO);
	VUP_CHECK_EQUAL(kg_bread("kd0", BLOCKS - 1, 1024, 0, NULL), EIO);
	VUP_CHECK_EQUAL(vk_check_balance(), 0);
}

VUP_TC(disk_label);
VUP_TC_HEAD(disk_label, tc)
{
	vup_tc_set_md_var(tc, "descr", "The partition and wedge queries answer from the "
	    "device's settings, the wedge's partition type included; a read-only device "
	    "refuses opening for writing; a second writable device of one image is "
	    "refused");
}
VUP_TC_BODY(disk_label, tc)
{
	/* Each case sets a label on kd0, then kg_label asks with which 0, the partition query, or 1,
	   the wedge query; each query answers only its own label kind and gives ENOTTY otherwise, and
	   a VK_LABEL_FAIL label returns its stored error. */
	static const struct {
		struct vk_label l;
		int which;
		int error;
		/* A label sector size of 0 is expected to read back as 512, as the first case shows. */
		uint32_t secsize, dtype;
		/* The expected size in sectors: a label size of 0 means the whole device, 256 blocks of
		   512 bytes, which at 2048-byte sectors is BLOCKS/4 = 64. */
		uint64_t size;
		const char *ptype;
	} cases[] = {
		{ { VK_LABEL_PART, 0, 0, 0, 0, 0, "" }, 0, 0, 512, 0, BLOCKS, "" },
		{ { VK_LABEL_PART, 1024, 10, 2, 40, 0, "" }, 0, 0, 1024, 10, 40, "" },
		{ { VK_LABEL_PART, 2048, 12, 1, 0, 0, "" }, 0, 0, 2048, 12, BLOCKS / 4, "" },
		{ { VK_LABEL_PART, 512, 4, 255, 0, 0, "fat" }, 1, ENOTTY, 0, 0, 0, "" },
		{ { VK_LABEL_WEDGE, 512, 0, 0, 0, 0, "fat" }, 0, ENOTTY, 0, 0, 0, "" },
		{ { VK_LABEL_WEDGE, 512, 0, 0, 0, 0, "" }, 1, 0, 512, 0, BLOCKS, "" },
		{ { VK_LABEL_WEDGE, 512, 0, 0, 0, 0, "fat" }, 1, 0, 512, 0, BLOCKS, "fat" },
		{ { VK_LABEL_WEDGE, 512, 0, 0, 24, 0, "cd9660" }, 1, 0, 512, 0, 24, "cd9660" },
		{ { VK_LABEL_NONE, 512, 0, 0, 0, 0, "" }, 0, ENOTTY, 0, 0, 0, "" },
		{ { VK_LABEL_NONE, 512, 0, 0, 0, 0, "" }, 1, ENOTTY, 0, 0, 0, "" },
		{ { VK_LABEL_FAIL, 512, 0, 0, 0, EIO, "" }, 0, EIO, 0, 0, 0, "" },
	};
	attach();
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		uint32_t secsize = 0, dtype = 0;
		uint64_t size = 0;
		/* ptype starts as "unset", so a wedge query that leaves it alone cannot pass the
		   empty-type case. */
		char ptype[32] = "unset";
		VUP_CHECK_EQUAL(vk_dev_label("kd0", &cases[i].l), 0);
		int error = kg_label("kd0", cases[i].which, &secsize, &dtype, &size, ptype);
		if (error != cases[i].error)
			vup_tc_fail("case %zu: error %d, expected %d", i, error, cases[i].error);
		/* The outputs are compared only on success, and ptype only for the wedge query. */
		if (error == 0 && (secsize != cases[i].secsize || dtype != cases[i].dtype ||
		    size != cases[i].size ||
		    (cases[i].which == 1 && strcmp(ptype, cases[i].ptype) != 0)))
			vup_tc_fail("case %zu: %u/%u/%llu/\"%s\"", i, secsize, dtype,
			    (unsigned long long)size, cases[i].which == 1 ? ptype : "");
	}
	/* kd0 is now open for writing; a read-only ro0 of the same image may still be attached beside
	   it, but it can be neither opened for writing nor written through. */
	VUP_CHECK_EQUAL(kg_open_dev("kd0", 1), 0);
	VUP_CHECK_EQUAL(vk_dev_attach("ro0", IMG, VK_DEV_RDONLY), 0);
	VUP_CHECK_EQUAL(kg_open_dev("ro0", 1), EROFS);
	VUP_CHECK_EQUAL(kg_open_dev("ro0", 0), 0);
	VUP_CHECK_EQUAL(kg_bwrite("ro0", 1, 512, 0, 0), EROFS);
	/* The name ro0 is taken, whatever the flags. */
	VUP_CHECK_EQUAL(vk_dev_attach("ro0", IMG, 0), EEXIST);
	/* a second writable device of the image, by any name, is refused */
	VUP_CHECK_EQUAL(vk_dev_attach("rw1", IMG, 0), EBUSY);
	/* A hard link names the same file by another path; a writable attach through it is still
	   EBUSY, so the check goes by the file and not by the path string, while a read-only attach
	   through the link is allowed. */
	VUP_CHECK_EQUAL(link(IMG, "img.link"), 0);
	VUP_CHECK_EQUAL(vk_dev_attach("rw1", "img.link", 0), EBUSY);
	VUP_CHECK_EQUAL(vk_dev_attach("ro1", "img.link", VK_DEV_RDONLY), 0);
	VUP_CHECK_EQUAL(vk_dev_attach("x1", "no/such/image", 0), ENOENT);
	VUP_CHECK_EQUAL(vk_check_balance(), 0);
}

/* ---- user memory --------------------------------------------------------------- */

VUP_TC(copyin_records);
VUP_TC_HEAD(copyin_records, tc)
{
	vup_tc_set_md_var(tc, "descr", "A record with a 32-bit user pointer and its "
	    "string are copied in byte for byte; bad addresses give EFAULT");
}
VUP_TC_BODY(copyin_records, tc)
{
	uint32_t path_ua, rec_ua, nfiles = 0;
	char path[64];
	/* Only vk_init is needed: this test uses user memory and no device. */
	VUP_CHECK_EQUAL(vk_init(), 0);
	/* Nine bytes are the eight characters of "/dev/kd0" and the closing NUL; path_ua receives the
	   32-bit user address the string was placed at. */
	VUP_CHECK_EQUAL(vk_user_put("/dev/kd0", 9, &path_ua), 0);
	struct ktestfs_args a = { path_ua, 7, 512, 0 };
	/* 16 bytes confirms four uint32_t fields with no padding, the target layout kg_copyin_args
	   reads. */
	VUP_CHECK_EQUAL(sizeof(a), 16);
	VUP_CHECK_EQUAL(vk_user_put(&a, sizeof(a), &rec_ua), 0);
	/* The record is placed after the string, at a higher user address. */
	VUP_CHECK(rec_ua > path_ua);
	/* kg_copyin_args copies the record, then follows its devpath to copy the string into path;
	   nfiles comes from the record as 7. */
	VUP_CHECK_EQUAL(kg_copyin_args(rec_ua, &nfiles, path, sizeof(path)), 0);
	VUP_CHECK_EQUAL(nfiles, 7);
	VUP_CHECK(strcmp(path, "/dev/kd0") == 0);

	/* Copying the raw record back must give the host struct byte for byte, so no field was
	   reordered or converted on the way in. */
	unsigned char back[16];
	VUP_CHECK_EQUAL(kg_copyin(rec_ua, back, sizeof(back)), 0);
	VUP_CHECK(memcmp(back, &a, sizeof(a)) == 0);

	/* a string without its end inside the given length */
	VUP_CHECK_EQUAL(kg_copyin_args(rec_ua, &nfiles, path, 4), ENAMETOOLONG);

	/* Ranges that must fail: address 0, the low address 16, 64 MiB starting inside the record, and
	   4 bytes just below the top of the 32-bit space. */
	struct { uint32_t ua; size_t len; } bad[] = {
		{ 0, 1 }, { 16, 4 }, { rec_ua + 8, 64 * 1024 * 1024 }, { 0xfffffff0u, 4 },
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		char buf[64];
		/* len is clamped to buf's 64 bytes; only the 64 MiB entry exceeds it, and that one goes to
		   vk_user_get with a NULL destination so that only the range is checked. */
		size_t len = bad[i].len < sizeof(buf) ? bad[i].len : sizeof(buf);
		if (bad[i].len > sizeof(buf)) {
			/* too long for the buffer: only ask for the range */
			VUP_CHECK_EQUAL(vk_user_get(bad[i].ua, NULL, bad[i].len), EFAULT);
			continue;
		}
		VUP_CHECK_EQUAL(kg_copyin(bad[i].ua, buf, len), EFAULT);
	}
	/* a pointer inside the record that leads nowhere */
	struct ktestfs_args b = { 0x7ff00000u, 1, 512, 0 };
	/* The second record is itself readable; only the address in its devpath leads nowhere, so the
	   EFAULT must come from following that pointer. */
	VUP_CHECK_EQUAL(vk_user_put(&b, sizeof(b), &rec_ua), 0);
	VUP_CHECK_EQUAL(kg_copyin_args(rec_ua, &nfiles, path, sizeof(path)), EFAULT);
}

/* ---- file systems ----------------------------------------------------------------- */

static void
load(const vup_tc_t *tc)
{
	/* Reads the module path from the test variable "kmod" and loads it, after the device is
	   attached. */
	const char *kmod = tcvar_needed(tc, "kmod");
	VUP_CHECK_EQUAL(vk_modload(kmod), 0);
}

/* Puts the device path /dev/kd0 in user memory, builds a ktestfs_args around its address and
   mounts ktestfs at /k with the record and its length. The error is returned, not checked, so
   callers can expect a failing mount. */
static int
mount_kt(uint32_t nfiles, uint32_t bsize, uint32_t flags, int mflags)
{
	uint32_t ua;
	VUP_CHECK_EQUAL(vk_user_put("/dev/kd0", 9, &ua), 0);
	struct ktestfs_args a = { ua, nfiles, bsize, flags };
	size_t len = sizeof(a);
	return vk_mount("ktestfs", "/k", mflags, &a, &len);
}

/* Gathers a directory's entry names as one string. */
struct names {
	char	list[4096];
};

/* vk_readdir callback: appends each entry's name and a space to the names record passed as v, so
   four files read back as ". .. f0 f1 f2 f3 " with a trailing space; it returns 0 for each entry. */
static int
collect(const struct vk_dirent *de, void *v)
{
	struct names *n = v;
	strcat(n->list, de->name);
	strcat(n->list, " ");
	return 0;
}

VUP_TC(mount_cycle);
VUP_TC_HEAD(mount_cycle, tc)
{
	vup_tc_set_md_var(tc, "descr", "Load, mount, list, read, unmount and unload with "
	    "every balance check holding; unload is refused while mounted");
}
VUP_TC_BODY(mount_cycle, tc)
{
	attach();
	load(tc);
	/* Loading adds the vfs.ktestfs sysctl node, which must be gone again after unload. */
	VUP_CHECK_EQUAL(vk_sysctl_exists("vfs.ktestfs"), 1);
	/* A second load of the same module is EEXIST, and a second mount on /k is EBUSY. */
	VUP_CHECK_EQUAL(vk_modload(tcvar_needed(tc, "kmod")), EEXIST);
	VUP_CHECK_EQUAL(mount_kt(4, 1024, 0, VK_MNT_RDONLY), 0);
	VUP_CHECK_EQUAL(mount_kt(4, 1024, 0, VK_MNT_RDONLY), EBUSY);

	struct names n = { "" };
	VUP_CHECK_EQUAL(vk_readdir("/k", collect, &n), 0);
	VUP_CHECK(strcmp(n.list, ". .. f0 f1 f2 f3 ") == 0);

	char buf[2048];
	size_t got;
	int fd;
	VUP_CHECK_EQUAL(vk_open("/k/f3", VK_O_RDONLY, 0, &fd), 0);
	/* The 2048-byte read returns 1024 because each file is one blocksize long. With blocksize
	   1024, file 3 covers device bytes 3072 to 4095, 512-byte blocks 6 and 7, so its first byte is
	   6 and its last 7. */
	VUP_CHECK_EQUAL(vk_read(fd, buf, sizeof(buf), &got), 0);
	VUP_CHECK_EQUAL(got, 1024);
	VUP_CHECK_EQUAL((unsigned char)buf[0], 6);	/* file 3 = device blocks 6 and 7 */
	VUP_CHECK_EQUAL((unsigned char)buf[1023], 7);
	/* On the read-only mount an open for writing succeeds; the write itself gives EROFS. */
	VUP_CHECK_EQUAL(vk_open("/k/f3", VK_O_RDWR, 0, &fd), 0);
	size_t done;
	VUP_CHECK_EQUAL(vk_write(fd, "x", 1, &done), EROFS);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	/* Descriptor 0 is expected still open here; the only other open so far is the first one of f3. */
	VUP_CHECK_EQUAL(vk_close(0), 0);
	/* Only f0 to f3 exist; a path through a regular file is ENOTDIR, while ".." of the mount root
	   opens. */
	VUP_CHECK_EQUAL(vk_open("/k/f4", VK_O_RDONLY, 0, &fd), ENOENT);
	VUP_CHECK_EQUAL(vk_open("/k/f1/x", VK_O_RDONLY, 0, &fd), ENOTDIR);
	VUP_CHECK_EQUAL(vk_open("/k/..", VK_O_RDONLY, 0, &fd), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);

	/* While mounted, module unload and device detach are both EBUSY; after the unmount both
	   succeed. */
	VUP_CHECK_EQUAL(vk_modunload("ktestfs"), EBUSY);
	VUP_CHECK_EQUAL(vk_dev_detach("kd0"), EBUSY);
	VUP_CHECK_EQUAL(vk_unmount("/k", 0), 0);
	VUP_CHECK_EQUAL(vk_modunload("ktestfs"), 0);
	VUP_CHECK_EQUAL(vk_sysctl_exists("vfs.ktestfs"), 0);
	VUP_CHECK_EQUAL(vk_dev_detach("kd0"), 0);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(open_directory);
VUP_TC_HEAD(open_directory, tc)
{
	vup_tc_set_md_var(tc, "descr", "An open of a directory, the root of a mount "
	    "or one below it, for writing or with O_CREAT fails with EISDIR (with "
	    "O_EXCL, EEXIST); for reading it opens, and a new file is still made");
}
VUP_TC_BODY(open_directory, tc)
{
	static const struct {
		int flags;
		int error;
	} t[] = {
		{ VK_O_WRONLY, EISDIR },
		{ VK_O_RDWR, EISDIR },
		{ VK_O_WRONLY | VK_O_TRUNC, EISDIR },
		{ VK_O_WRONLY | VK_O_CREAT, EISDIR },
		{ VK_O_WRONLY | VK_O_CREAT | VK_O_TRUNC, EISDIR },
		{ VK_O_RDWR | VK_O_CREAT | VK_O_APPEND, EISDIR },
		{ VK_O_RDONLY | VK_O_CREAT, EISDIR },
		{ VK_O_RDONLY | VK_O_CREAT | VK_O_DIRECTORY, EISDIR },
		{ VK_O_WRONLY | VK_O_CREAT | VK_O_EXCL, EEXIST },
		{ VK_O_RDONLY, 0 },
		{ VK_O_RDONLY | VK_O_DIRECTORY, 0 },
	};
	/* The directories in several spellings: the mount root and a subdirectory, each plain, with a
	   trailing slash, and through ".". */
	static const char *const dirs[] = { "/m", "/m/", "/m/d", "/m/d/", "/m/d/." };
	VUP_CHECK_EQUAL(vk_init(), 0);
	VUP_CHECK_EQUAL(vk_mount_memfs("/m", 0), 0);
	VUP_CHECK_EQUAL(vk_mkdir("/m/d", 0755), 0);
	/* Every spelling is tried with every flag set; an open that succeeds is closed at once so
	   descriptors do not pile up. */
	for (size_t d = 0; d < sizeof(dirs) / sizeof(dirs[0]); d++)
		for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
			int fd = -1, e = vk_open(dirs[d], t[i].flags, 0644, &fd);
			if (e != t[i].error)
				vup_tc_fail("open %s with flags %#x: %d, expected %d", dirs[d],
				    t[i].flags, e, t[i].error);
			if (e == 0)
				VUP_CHECK_EQUAL(vk_close(fd), 0);
		}
	/* the paths that fail above still take a new file below them */
	int fd;
	size_t done;
	VUP_CHECK_EQUAL(vk_open("/m/d/f", VK_O_WRONLY | VK_O_CREAT, 0644, &fd), 0);
	VUP_CHECK_EQUAL(vk_write(fd, "x", 1, &done), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	/* O_CREAT on an existing regular file just opens it; only O_EXCL turns an existing name into
	   EEXIST. */
	VUP_CHECK_EQUAL(vk_open("/m/d/f", VK_O_WRONLY | VK_O_CREAT, 0644, &fd), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_open("/m/d/f", VK_O_WRONLY | VK_O_CREAT | VK_O_EXCL, 0644, &fd),
	    EEXIST);
	VUP_CHECK_EQUAL(vk_mkdir("/m", 0755), EEXIST);
	VUP_CHECK_EQUAL(vk_unlink("/m/d/f"), 0);
	VUP_CHECK_EQUAL(vk_rmdir("/m/d"), 0);
	VUP_CHECK_EQUAL(vk_unmount("/m", 0), 0);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(memfs_size);
VUP_TC_HEAD(memfs_size, tc)
{
	vup_tc_set_md_var(tc, "descr", "An in-memory file system holds the size "
	    "that statvfs reports: a write, a growing truncation (a huge one "
	    "at once) or a new node past it fails with ENOSPC and changes "
	    "nothing; what is freed is free again; another user still reads "
	    "and removes");
}
/* Compares the free blocks, the blocks available to users and the free nodes from statvfs; bavail
   must equal bfree, so no reserve is held back. line names the caller in the message. */
static void
memfs_free(uint64_t bfree, uint64_t ffree, int line)
{
	struct vk_statvfs sv;
	VUP_CHECK_EQUAL(vk_statvfs("/m", &sv), 0);
	if (sv.bfree != bfree || sv.bavail != bfree || sv.ffree != ffree)
		vup_tc_fail("Line %d: bfree %llu, bavail %llu, ffree %llu; expected %llu, "
		    "%llu", line, (unsigned long long)sv.bfree,
		    (unsigned long long)sv.bavail, (unsigned long long)sv.ffree,
		    (unsigned long long)bfree, (unsigned long long)ffree);
}
VUP_TC_BODY(memfs_size, tc)
{
	static char page[4096];
	struct vk_statvfs sv;
	struct vk_stat st;
	size_t done;
	int fd;

	memset(page, 'x', sizeof(page));
	VUP_CHECK_EQUAL(vk_init(), 0);
	/* Sets 16 pages of 4096 bytes and 5 nodes before the mount, so the mount takes these limits. */
	vk_memfs_size(16 * 4096, 5);
	VUP_CHECK_EQUAL(vk_mount_memfs("/m", 0), 0);
	/* Mode 0777 lets user 5 remove /m/f further down. */
	VUP_CHECK_EQUAL(vk_chmod("/m", 0777), 0);
	VUP_CHECK_EQUAL(vk_statvfs("/m", &sv), 0);
	VUP_CHECK_EQUAL(sv.bsize, 4096);
	VUP_CHECK_EQUAL(sv.blocks, 16);
	VUP_CHECK_EQUAL(sv.files, 5);
	/* The root directory takes one of the 5 nodes, leaving 4 free and all 16 pages. */
	memfs_free(16, 4, __LINE__);

	/* writes until the volume is full: the last one fails whole */
	VUP_CHECK_EQUAL(vk_open("/m/f", VK_O_WRONLY | VK_O_CREAT, 0644, &fd), 0);
	/* 15 whole pages and 100 bytes touch all 16 pages, so bfree is already 0 though 3996 bytes of
	   the last page are unused; the file took a node, leaving 3. */
	for (int i = 0; i < 15; i++)
		VUP_CHECK_EQUAL(vk_write(fd, page, sizeof(page), &done), 0);
	VUP_CHECK_EQUAL(vk_write(fd, page, 100, &done), 0);
	memfs_free(0, 3, __LINE__);
	/* 100 + 3996 = 4096 fills the 16th page exactly, so it fits; one byte more needs a 17th page
	   and is ENOSPC, as is a 1-byte pwrite at 1 GiB. The size stays 16 pages, so neither failed
	   write changed the file. */
	VUP_CHECK_EQUAL(vk_write(fd, page, 3996, &done), 0);	/* the last page's rest */
	VUP_CHECK_EQUAL(vk_write(fd, page, 1, &done), ENOSPC);
	VUP_CHECK_EQUAL(vk_pwrite(fd, page, 1, 1u << 30, &done), ENOSPC);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_stat("/m/f", &st), 0);
	VUP_CHECK_EQUAL(st.size, 16 * 4096);
	/* Growing by even one byte needs a 17th page, so ENOSPC; 2^40 bytes is refused with EFBIG
	   instead. */
	VUP_CHECK_EQUAL(vk_truncate("/m/f", 2000000000), ENOSPC);
	VUP_CHECK_EQUAL(vk_truncate("/m/f", 16 * 4096 + 1), ENOSPC);
	VUP_CHECK_EQUAL(vk_truncate("/m/f", (uint64_t)1 << 40), EFBIG);
	VUP_CHECK_EQUAL(vk_stat("/m/f", &st), 0);
	VUP_CHECK_EQUAL(st.size, 16 * 4096);
	/* another file cannot grow, but is made; then the nodes run out */
	VUP_CHECK_EQUAL(vk_open("/m/g", VK_O_WRONLY | VK_O_CREAT, 0644, &fd), 0);
	VUP_CHECK_EQUAL(vk_write(fd, page, 1, &done), ENOSPC);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_mkdir("/m/d", 0777), 0);
	VUP_CHECK_EQUAL(vk_mkdir("/m/d/e", 0777), 0);
	memfs_free(0, 0, __LINE__);
	VUP_CHECK_EQUAL(vk_mkdir("/m/d/x", 0777), ENOSPC);
	VUP_CHECK_EQUAL(vk_open("/m/h", VK_O_WRONLY | VK_O_CREAT, 0644, &fd), ENOSPC);

	/* another user still reads, and frees room by removing */
	vk_cred_set(5, 5, NULL, 0);
	/* User 5 reads 10 bytes from the second page of root's file and unlinks it, as /m's mode 0777
	   allows; all 16 pages and one node come back, while g, d and e keep the rest. */
	VUP_CHECK_EQUAL(vk_open("/m/f", VK_O_RDONLY, 0, &fd), 0);
	VUP_CHECK_EQUAL(vk_pread(fd, page, 10, 4096, &done), 0);
	VUP_CHECK_EQUAL(done, 10);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_unlink("/m/f"), 0);
	memfs_free(16, 1, __LINE__);
	vk_cred_set(0, 0, NULL, 0);
	/* 5*4096+1 bytes need 6 pages, so bfree is 16 - 6 = 10; shrinking to 4096 keeps one page and
	   frees five, giving 15. */
	VUP_CHECK_EQUAL(vk_truncate("/m/g", 5 * 4096 + 1), 0);
	memfs_free(10, 1, __LINE__);
	VUP_CHECK_EQUAL(vk_truncate("/m/g", 4096), 0);
	memfs_free(15, 1, __LINE__);
	VUP_CHECK_EQUAL(vk_unlink("/m/g"), 0);
	VUP_CHECK_EQUAL(vk_rmdir("/m/d/e"), 0);
	VUP_CHECK_EQUAL(vk_rmdir("/m/d"), 0);
	/* With every entry removed the counts are back to 16 and 4, and after unmount no memfs node is
	   left. */
	memfs_free(16, 4, __LINE__);
	VUP_CHECK_EQUAL(vk_unmount("/m", 0), 0);
	VUP_CHECK_EQUAL(vk_memfs_nodes(), 0);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(memfs_sticky);
VUP_TC_HEAD(memfs_sticky, tc)
{
	vup_tc_set_md_var(tc, "descr", "In a sticky directory of an in-memory "
	    "file system another user may neither remove nor rename nor "
	    "replace an entry it does not own; the owner of the entry or of "
	    "the directory may; setting a file's time to now needs write "
	    "access, to another time ownership");
}
VUP_TC_BODY(memfs_sticky, tc)
{
	struct vk_stat st;
	int fd;

	VUP_CHECK_EQUAL(vk_init(), 0);
	VUP_CHECK_EQUAL(vk_mount_memfs("/m", 0), 0);
	/* /m/t gets the sticky bit and all permissions and belongs to user 7; the chmod sets the mode
	   exactly whatever mkdir kept. */
	VUP_CHECK_EQUAL(vk_mkdir("/m/t", 01777), 0);
	VUP_CHECK_EQUAL(vk_chmod("/m/t", 01777), 0);
	VUP_CHECK_EQUAL(vk_chown("/m/t", 7, 7), 0);
	/* r (0666) and ro (0644) are root's files and rd root's directory, so to user 5 they are
	   another's entries; everyone may write r, but not ro. */
	VUP_CHECK_EQUAL(vk_open("/m/t/r", VK_O_WRONLY | VK_O_CREAT, 0666, &fd), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_mkdir("/m/t/rd", 0777), 0);
	VUP_CHECK_EQUAL(vk_open("/m/t/ro", VK_O_WRONLY | VK_O_CREAT, 0644, &fd), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_chmod("/m/t/r", 0666), 0);
	/* As user 5, owner of neither /m/t nor the entries, creating u works, but removing, renaming
	   or replacing root's entries is EPERM; the stats show r still root's and rd still there. */
	vk_cred_set(5, 5, NULL, 0);
	VUP_CHECK_EQUAL(vk_open("/m/t/u", VK_O_WRONLY | VK_O_CREAT, 0666, &fd), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_unlink("/m/t/r"), EPERM);
	VUP_CHECK_EQUAL(vk_rmdir("/m/t/rd"), EPERM);
	VUP_CHECK_EQUAL(vk_rename("/m/t/r", "/m/t/x"), EPERM);
	VUP_CHECK_EQUAL(vk_rename("/m/t/u", "/m/t/r"), EPERM);
	VUP_CHECK_EQUAL(vk_stat("/m/t/r", &st), 0);
	VUP_CHECK_EQUAL(st.uid, 0);
	VUP_CHECK_EQUAL(vk_stat("/m/t/rd", &st), 0);
	/* the time of another's file: "now" where it may write, else
	 * refused for want of access; a time of its choice never */
	int64_t t = 1000000000;
	/* Setting r's times to now is allowed because user 5 may write r; a chosen time needs
	   ownership, so EPERM; ro is not writable, so even "now" is EACCES. */
	VUP_CHECK_EQUAL(vk_utimes("/m/t/r", NULL, NULL), 0);
	VUP_CHECK_EQUAL(vk_utimes("/m/t/r", &t, &t), EPERM);
	VUP_CHECK_EQUAL(vk_utimes("/m/t/ro", NULL, NULL), EACCES);
	/* its own entry, it may */
	VUP_CHECK_EQUAL(vk_rename("/m/t/u", "/m/t/v"), 0);
	VUP_CHECK_EQUAL(vk_unlink("/m/t/v"), 0);
	/* the directory's owner may */
	vk_cred_set(7, 7, NULL, 0);
	/* User 7 owns /m/t, so it may remove root's entries there, the 0644 file included. */
	VUP_CHECK_EQUAL(vk_unlink("/m/t/r"), 0);
	VUP_CHECK_EQUAL(vk_rmdir("/m/t/rd"), 0);
	VUP_CHECK_EQUAL(vk_unlink("/m/t/ro"), 0);
	vk_cred_set(0, 0, NULL, 0);
	VUP_CHECK_EQUAL(vk_rmdir("/m/t"), 0);
	VUP_CHECK_EQUAL(vk_unmount("/m", 0), 0);
	VUP_CHECK_EQUAL(vk_memfs_nodes(), 0);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(memfs_setid);
VUP_TC_HEAD(memfs_setid, tc)
{
	vup_tc_set_md_var(tc, "descr", "memfs keeps set-id bits as file systems do: "
	    "an owner outside the file's group cannot set set-group-id, a write, a "
	    "truncation or a change of owner by anyone but the superuser clears "
	    "both; a file's bytes are the pages it takes");
}
VUP_TC_BODY(memfs_setid, tc)
{
	/* The one-element supplementary group list; in7 is passed as its count, so the user has group
	   7 only when in7 is 1. */
	static const uint32_t g7[] = { 7 };
	struct vk_stat st;
	size_t done;
	int fd;

	VUP_CHECK_EQUAL(vk_init(), 0);
	VUP_CHECK_EQUAL(vk_mount_memfs("/m", 0), 0);
	VUP_CHECK_EQUAL(vk_open("/m/f", VK_O_WRONLY | VK_O_CREAT, 0644, &fd), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_chown("/m/f", 5, 7), 0);
	/* Each row starts from owner 5, group 7 and its mode, set as root, then runs op as root or as
	   user 5 and compares the mode. chmod by a non-member loses only set-group-id (04755); write,
	   chown and truncate by user 5 clear both bits, while root's keep them. */
	const struct {
		int as_root;		/* else user 5, group 5, with group 7 if in7 */
		int in7;
		const char *op;		/* chmod 06755, write, chown to 5:5, truncate to 1 */
		uint32_t mode;		/* before (set as root), and after */
		uint32_t after;
	} t[] = {
		{ 0, 0, "chmod", 0644, 04755 },
		{ 0, 1, "chmod", 0644, 06755 },
		{ 1, 0, "chmod", 0644, 06755 },
		{ 0, 0, "write", 06755, 0755 },
		{ 1, 0, "write", 06755, 06755 },
		{ 0, 0, "chown", 06755, 0755 },
		{ 0, 0, "truncate", 06755, 0755 },
		{ 1, 0, "truncate", 06755, 06755 },
	};
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		/* Reset as root at the start of each row, so no row depends on the one before. */
		VUP_CHECK_EQUAL(vk_chown("/m/f", 5, 7), 0);
		VUP_CHECK_EQUAL(vk_chmod("/m/f", t[i].mode), 0);
		if (!t[i].as_root)
			VUP_CHECK_EQUAL(vk_cred_set(5, 5, g7, t[i].in7), 0);
		int e;
		if (strcmp(t[i].op, "chmod") == 0)
			e = vk_chmod("/m/f", 06755);
		else if (strcmp(t[i].op, "chown") == 0)
			e = vk_chown("/m/f", 5, 5);
		else if (strcmp(t[i].op, "truncate") == 0)
			e = vk_truncate("/m/f", 1);
		else if ((e = vk_open("/m/f", VK_O_WRONLY, 0, &fd)) == 0) {
			e = vk_write(fd, "x", 1, &done);
			VUP_CHECK_EQUAL(vk_close(fd), 0);
		}
		/* Back to root before the stat, so the next row's chown and chmod run as the superuser. */
		VUP_CHECK_EQUAL(vk_cred_set(0, 0, NULL, 0), 0);
		VUP_CHECK_EQUAL(vk_stat("/m/f", &st), 0);
		if (e != 0 || (st.mode & 07777) != t[i].after)
			vup_tc_fail("%s as %s: error %d, mode %04o, expected %04o", t[i].op,
			    t[i].as_root ? "root" : "5", e, st.mode & 07777, t[i].after);
	}
	/* 10000001 bytes need 2442 pages, since 2441 pages hold only 9998336; st.bytes counts whole
	   pages, not the size. */
	VUP_CHECK_EQUAL(vk_truncate("/m/f", 10000001), 0);
	VUP_CHECK_EQUAL(vk_stat("/m/f", &st), 0);
	VUP_CHECK_EQUAL(st.bytes, 2442 * 4096);
	VUP_CHECK_EQUAL(vk_unlink("/m/f"), 0);
	VUP_CHECK_EQUAL(vk_unmount("/m", 0), 0);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(hostile_calls);
VUP_TC_HEAD(hostile_calls, tc)
{
	vup_tc_set_md_var(tc, "descr", "Facade calls with hostile arguments of the "
	    "right types are refused with an error, change nothing and break no "
	    "check (run under the sanitizers too): too many groups, lengths and "
	    "offsets at the edges of their types, missing pointers; the mount "
	    "table and the modules change only for the superuser, a mount also "
	    "for its maker; no group of a credential is ever dropped");
}
VUP_TC_BODY(hostile_calls, tc)
{
	uint32_t groups[VK_NGROUPS + 1], ua;
	char buf[256];
	size_t done, len = 0;
	uint64_t pos;
	struct vk_stat st;
	int fd, dfd;
	/* Static, so its last byte stays NUL after the memset of the first 1099; with '/' first it is
	   a 1099-byte absolute path. */
	static char longname[1100];	/* past the length a mount's name keeps */
	memset(longname, 'n', sizeof(longname) - 1);
	longname[0] = '/';

	VUP_CHECK_EQUAL(vk_init(), 0);
	VUP_CHECK_EQUAL(vk_mount_memfs("/m", 0), 0);
	VUP_CHECK_EQUAL(vk_chmod("/m", 0777), 0);
	/* readable by all but group 999 */
	VUP_CHECK_EQUAL(vk_open("/m/f", VK_O_WRONLY | VK_O_CREAT, 0604, &fd), 0);
	VUP_CHECK_EQUAL(vk_write(fd, "0123456789", 10, &done), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_chmod("/m/f", 0604), 0);
	VUP_CHECK_EQUAL(vk_chown("/m/f", 0, 999), 0);
	/* fd sits at offset 5 of a 10-byte file; the checks after the table confirm both unchanged, so
	   no refused call moved the offset or changed the size. */
	VUP_CHECK_EQUAL(vk_open("/m/f", VK_O_RDWR, 0, &fd), 0);
	VUP_CHECK_EQUAL(vk_open("/m", VK_O_RDONLY | VK_O_DIRECTORY, 0, &dfd), 0);
	VUP_CHECK_EQUAL(vk_seek(fd, 5, SEEK_SET, &pos), 0);
	size_t len8 = 8;

	/* each call on its own: none depends on another's effect */
	const struct {
		const char *what;
		int got, want;
	} t[] = {
		{ "ftruncate UINT64_MAX", vk_ftruncate(fd, UINT64_MAX), EINVAL },
		{ "ftruncate INT64_MAX + 1", vk_ftruncate(fd, (uint64_t)INT64_MAX + 1), EINVAL },
		{ "truncate UINT64_MAX", vk_truncate("/m/f", UINT64_MAX), EINVAL },
		{ "user_put SIZE_MAX", vk_user_put(buf, SIZE_MAX, &ua), ENOMEM },
		{ "user_put SIZE_MAX - 3", vk_user_put(buf, SIZE_MAX - 3, &ua), ENOMEM },
		{ "user_put 1 GiB + 1", vk_user_put(buf, (1u << 30) + 1, &ua), ENOMEM },
		{ "user_put NULL", vk_user_put(NULL, 5, &ua), EFAULT },
		{ "seek INT64_MAX on", vk_seek(fd, INT64_MAX, SEEK_CUR, &pos), EOVERFLOW },
		{ "seek INT64_MIN on", vk_seek(fd, INT64_MIN, SEEK_CUR, &pos), EINVAL },
		{ "seek INT64_MAX past the end", vk_seek(fd, INT64_MAX, SEEK_END, &pos),
		    EOVERFLOW },
		{ "getdents no count", vk_getdents(dfd, buf, sizeof(buf), NULL, 0), EINVAL },
		{ "getdents no buffer", vk_getdents(dfd, NULL, 64, &done, 0), EINVAL },
		/* too short for the next entry: not the end */
		{ "getdents 3 bytes", vk_getdents(dfd, buf, 3, &done, 0), EINVAL },
		{ "mount no type", vk_mount(NULL, "/x", 0, NULL, &len), EINVAL },
		{ "mount no point", vk_mount("memfs", NULL, 0, NULL, &len), EINVAL },
		{ "mount no record", vk_mount("memfs", "/x", 0, NULL, &len8), EINVAL },
		{ "mount a name too long", vk_mount("memfs", longname, 0, NULL, NULL),
		    ENAMETOOLONG },
		{ "stat no path", vk_stat(NULL, &st), EINVAL },
		{ "stat no record", vk_stat("/m/f", NULL), EINVAL },
		{ "fstat no record", vk_fstat(fd, NULL), EINVAL },
		{ "open no descriptor", vk_open("/m/f", VK_O_RDONLY, 0, NULL), EINVAL },
		{ "read no buffer", vk_read(fd, NULL, 5, &done), EFAULT },
		{ "pwrite no buffer", vk_pwrite(fd, NULL, 5, 0, &done), EFAULT },
		{ "read SIZE_MAX", vk_read(fd, buf, SIZE_MAX, &done), EINVAL },
		{ "statvfs no path", vk_statvfs(NULL, &(struct vk_statvfs){ 0 }), EINVAL },
		{ "unmount no point", vk_unmount(NULL, 0), EINVAL },
		{ "modload no path", vk_modload(NULL), EINVAL },
		{ "modload a searched name", vk_modload("libvelkor-kernel.so"), EINVAL },
		{ "modunload no name", vk_modunload(NULL), EINVAL },
		{ "cred -1 groups", vk_cred_set(5, 5, groups, -1), EINVAL },
		{ "cred no group list", vk_cred_set(5, 5, NULL, 2), EINVAL },
		{ "dev_attach no name", vk_dev_attach(NULL, "img", 0), EINVAL },
		{ "dev_attach no image", vk_dev_attach("kx", NULL, 0), EINVAL },
		{ "pathconf no value", vk_pathconf("/m/f", 1, NULL), EINVAL },
		{ "readdir no function", vk_readdir("/m", NULL, NULL), EINVAL },
		{ "getfh no handle", vk_getfh("/m/f", NULL, &len), EINVAL },
		{ "getfh no length", vk_getfh("/m/f", buf, NULL), EINVAL },
		{ "fhstat no handle", vk_fhstat("/m", NULL, 8, &st), EINVAL },
		{ "fhstat no record", vk_fhstat("/m", buf, 8, NULL), EINVAL },
		/* memfs makes no handles: a forged one is not looked at */
		{ "fhstat forged", vk_fhstat("/m", memset(buf, 0xff, 64), 64, &st),
		    EOPNOTSUPP },
		{ "fd_import no descriptor", vk_fd_import(0, NULL), EINVAL },
		{ "open_fd no descriptor", vk_open_fd("/m/f", VK_O_RDONLY, NULL), EINVAL },
		{ "sysctl no name", vk_sysctl_exists(NULL), 0 },
		{ "utimens -1 ns", vk_utimens("/m/f", 1, -1, 1, 0), EINVAL },
		{ "utimens 10^9 ns", vk_utimens("/m/f", 1, 0, 1, 1000000000), EINVAL },
	};
	/* The calls all ran while t was initialized, in an order C leaves unspecified, which is why
	   none may depend on another; only their results are compared here. */
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++)
		if (t[i].got != t[i].want)
			vup_tc_fail("%s: %d, expected %d", t[i].what, t[i].got, t[i].want);
	VUP_CHECK_EQUAL(vk_seek(fd, 0, SEEK_CUR, &pos), 0);
	VUP_CHECK_EQUAL(pos, 5);
	/* file systems size tables by the vnode limit: one past the largest
	 * changes nothing */
	int vnodes = vk_set_desiredvnodes(0);
	/* Each call returns the limit in force before it; 0 only reads it, and INT_MAX and
	   VK_MAXVNODES + 1 must leave it as it was, so every call returns the same value. */
	VUP_CHECK_EQUAL(vk_set_desiredvnodes(INT_MAX), vnodes);
	VUP_CHECK_EQUAL(vk_set_desiredvnodes(VK_MAXVNODES + 1), vnodes);
	VUP_CHECK_EQUAL(vk_set_desiredvnodes(0), vnodes);
	VUP_CHECK_EQUAL(vk_stat("/m/f", &st), 0);
	VUP_CHECK_EQUAL(st.size, 10);
	VUP_CHECK_EQUAL(vk_close(dfd), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);

	/* the group a file denies, last of as many as a credential holds:
	 * denied; one group more is refused, and the credential stays */
	for (int i = 0; i <= VK_NGROUPS; i++)
		groups[i] = 100 + (uint32_t)i;
	/* groups holds 100, 101, ... with both the last of the first VK_NGROUPS entries and the extra
	   entry set to 999. With exactly VK_NGROUPS groups, 999 is the last, and the open is EACCES,
	   so that last group counts. */
	groups[VK_NGROUPS - 1] = groups[VK_NGROUPS] = 999;
	VUP_CHECK_EQUAL(vk_cred_set(5, 5, groups, VK_NGROUPS), 0);
	VUP_CHECK_EQUAL(vk_open("/m/f", VK_O_RDONLY, 0, &fd), EACCES);
	/* Now 999 is only in the extra slot; the call with VK_NGROUPS + 1 is refused, and the open is
	   still EACCES, so the credential holding 999 was kept. */
	groups[VK_NGROUPS - 1] = 100;
	VUP_CHECK_EQUAL(vk_cred_set(5, 5, groups, VK_NGROUPS + 1), EINVAL);
	VUP_CHECK_EQUAL(vk_open("/m/f", VK_O_RDONLY, 0, &fd), EACCES);

	/* the mount table and the modules are not an ordinary user's, nor
	 * are file handles, which pass every directory's permissions */
	len = sizeof(buf);
	/* As user 5, file handles, unmount (forced too), a mount update, a module load and a new mount
	   are all EPERM; /m/f still stats afterwards. */
	VUP_CHECK_EQUAL(vk_getfh("/m/f", buf, &len), EPERM);
	VUP_CHECK_EQUAL(vk_fhstat("/m", buf, 8, &st), EPERM);
	VUP_CHECK_EQUAL(vk_unmount("/m", 0), EPERM);
	VUP_CHECK_EQUAL(vk_unmount("/m", VK_MNT_FORCE), EPERM);
	len = 0;
	VUP_CHECK_EQUAL(vk_mount("memfs", "/m", VK_MNT_UPDATE, NULL, &len), EPERM);
	VUP_CHECK_EQUAL(vk_modload(tcvar_needed(tc, "kmod")), EPERM);
	VUP_CHECK_EQUAL(vk_mount_memfs("/u", 0), EPERM);
	VUP_CHECK_EQUAL(vk_stat("/m/f", &st), 0);
	VUP_CHECK_EQUAL(vk_cred_set(0, 0, NULL, 0), 0);
	/* Root loads ktestfs so that user 5 can be shown unable to unload it or send it a module
	   command. */
	VUP_CHECK_EQUAL(vk_modload(tcvar_needed(tc, "kmod")), 0);
	VUP_CHECK_EQUAL(vk_cred_set(5, 5, NULL, 0), 0);
	VUP_CHECK_EQUAL(vk_modunload("ktestfs"), EPERM);
	VUP_CHECK_EQUAL(vk_modcmd("ktestfs", 0, NULL), EPERM);
	VUP_CHECK_EQUAL(vk_cred_set(0, 0, NULL, 0), 0);
	VUP_CHECK_EQUAL(vk_modunload("ktestfs"), 0);
	VUP_CHECK_EQUAL(vk_unlink("/m/f"), 0);
	VUP_CHECK_EQUAL(vk_unmount("/m", 0), 0);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(mountroot);
VUP_TC_HEAD(mountroot, tc)
{
	vup_tc_set_md_var(tc, "descr", "The root file system is mounted from the root "
	    "disk, which the kernel opens for reading; without a disk, ENODEV");
}
VUP_TC_BODY(mountroot, tc)
{
	struct vk_stat st;
	struct vk_dev_stats ds;
	attach();
	load(tc);
	/* Without a disk name, or with a file system type that is not loaded, the root mount is
	   ENODEV. */
	VUP_CHECK_EQUAL(vk_mountroot("ktestfs", NULL, "/r"), ENODEV);
	VUP_CHECK_EQUAL(vk_mountroot("nosuchfs", "kd0", "/r"), ENODEV);
	VUP_CHECK_EQUAL(vk_mountroot("ktestfs", "kd0", "/r"), 0);
	/* The mounted root keeps one open of kd0, none of them for writing; after unmount the open
	   count is back to 0. */
	VUP_CHECK_EQUAL(vk_dev_stats("kd0", &ds), 0);
	VUP_CHECK_EQUAL(ds.opens, 1);
	VUP_CHECK_EQUAL(ds.writeopens, 0);
	VUP_CHECK_EQUAL(vk_stat("/r/f3", &st), 0);
	VUP_CHECK_EQUAL(st.size, 512);
	/* A second root mount on /r is EBUSY while the first stands. */
	VUP_CHECK_EQUAL(vk_mountroot("ktestfs", "kd0", "/r"), EBUSY);
	VUP_CHECK_EQUAL(vk_unmount("/r", 0), 0);
	VUP_CHECK_EQUAL(vk_dev_stats("kd0", &ds), 0);
	VUP_CHECK_EQUAL(ds.opens, 0);
	VUP_CHECK_EQUAL(vk_modunload("ktestfs"), 0);
	VUP_CHECK_EQUAL(vk_dev_detach("kd0"), 0);
}

VUP_TC(malloc_reuse);
VUP_TC_HEAD(malloc_reuse, tc)
{
	vup_tc_set_md_var(tc, "descr", "A block freed and allocated again comes back "
	    "cleared when asked (else filled), and the live count balances");
}
VUP_TC_BODY(malloc_reuse, tc)
{
	/* The sizes run from one byte to a 4096-byte page, with both sides of 256. */
	const size_t sizes[] = { 1, 40, 256, 257, 4096 };
	VUP_CHECK_EQUAL(vk_init(), 0);
	for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
		/* twice: the second round may get the first round's blocks */
		for (int round = 0; round < 2; round++) {
			/* kg_malloc_again returns how many of its checks went wrong for one free-and-allocate
			   cycle of the size; any nonzero count fails the test with the size and round. */
			int faults = kg_malloc_again(sizes[i]);
			if (faults != 0)
				vup_tc_fail("size %zu, round %d: faults %d", sizes[i], round,
				    faults);
		}
	}
}

VUP_TC(vnode_recycling);
VUP_TC_HEAD(vnode_recycling, tc)
{
	vup_tc_set_md_var(tc, "descr", "With a small vnode limit, walking many files "
	    "recycles vnodes (reclaim) and every file still reads right");
}
VUP_TC_BODY(vnode_recycling, tc)
{
	attach();
	load(tc);
	/* With at most 5 vnodes, walking 100 files twice forces vnodes to be reclaimed and reused;
	   after each file the number in use must be at most 5. */
	vk_set_desiredvnodes(5);
	VUP_CHECK_EQUAL(mount_kt(100, 512, 0, 0), 0);
	for (int pass = 0; pass < 2; pass++)
		for (int i = 0; i < 100; i++) {
			char p[32];
			struct vk_stat st;
			unsigned char c;
			size_t got;
			int fd;
			snprintf(p, sizeof(p), "/k/f%d", i);
			VUP_CHECK_EQUAL(vk_stat(p, &st), 0);
			/* File i is expected to have inode number i + 2 on both passes, so a reused vnode must
			   not keep another file's identity. */
			VUP_CHECK_EQUAL(st.ino, (uint64_t)i + 2);
			VUP_CHECK_EQUAL(vk_open(p, VK_O_RDONLY, 0, &fd), 0);
			/* With blocksize 512 file i is device block i, so its byte at offset 100 holds i,
			   below 256 for all 100 files. */
			VUP_CHECK_EQUAL(vk_pread(fd, &c, 1, 100, &got), 0);
			VUP_CHECK_EQUAL(c, i);
			VUP_CHECK_EQUAL(vk_close(fd), 0);
			VUP_CHECK(vk_numvnodes() <= 5);
		}
	VUP_CHECK_EQUAL(vk_unmount("/k", 0), 0);
	VUP_CHECK_EQUAL(vk_modunload("ktestfs"), 0);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(page_cache);
VUP_TC_HEAD(page_cache, tc)
{
	vup_tc_set_md_var(tc, "descr", "Writes stay in the page cache until fsync, sync or "
	    "unmount push them through the block map; a failed push is reported");
}
VUP_TC_BODY(page_cache, tc)
{
	attach();
	load(tc);
	/* Blocksize 4096 puts file 2 at device bytes 8192 to 12287; offset 4090 is device byte 12282,
	   in 512-byte block 23, so the image holds 23 there until the write is pushed. */
	VUP_CHECK_EQUAL(mount_kt(8, 4096, 0, 0), 0);
	int fd;
	size_t done;
	VUP_CHECK_EQUAL(vk_open("/k/f2", VK_O_RDWR, 0, &fd), 0);
	VUP_CHECK_EQUAL(vk_pwrite(fd, "hello", 5, 4090, &done), 0);
	VUP_CHECK_EQUAL(done, 5);
	/* Files cannot grow past one block: a write at offset 4096 is EFBIG. */
	VUP_CHECK_EQUAL(vk_pwrite(fd, "x", 1, 4096, &done), EFBIG);
	VUP_CHECK_EQUAL(image_byte(2 * 4096 + 4090), 23);
	VUP_CHECK_EQUAL(vk_fsync(fd), 0);
	VUP_CHECK_EQUAL(image_byte(2 * 4096 + 4090), 'h');
	VUP_CHECK_EQUAL(image_byte(2 * 4096 + 4094), 'o');
	/* Bytes 4089 and 4095 still hold 23, so fsync wrote the five bytes without touching their
	   neighbours. */
	VUP_CHECK_EQUAL(image_byte(2 * 4096 + 4095), 23);
	VUP_CHECK_EQUAL(image_byte(2 * 4096 + 4089), 23);

	VUP_CHECK_EQUAL(vk_pwrite(fd, "A", 1, 0, &done), 0);
	/* The next device write fails once: fsync gives EIO and the file's start still holds 16, block
	   8192 / 512. The page stayed dirty, so vk_sync then writes the 'A'. */
	VUP_CHECK_EQUAL(vk_dev_fail("kd0", VK_IO_WRITE, 1, 0), 0);
	VUP_CHECK_EQUAL(vk_fsync(fd), EIO);
	VUP_CHECK_EQUAL(image_byte(2 * 4096), 16);
	VUP_CHECK_EQUAL(vk_sync(), 0);		/* the page stayed dirty */
	VUP_CHECK_EQUAL(image_byte(2 * 4096), 'A');

	/* A byte written just before close reaches the image by the unmount. */
	VUP_CHECK_EQUAL(vk_pwrite(fd, "B", 1, 1, &done), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_unmount("/k", 0), 0);
	VUP_CHECK_EQUAL(image_byte(2 * 4096 + 1), 'B');
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(page_cache_recycled_vnode);
VUP_TC_HEAD(page_cache_recycled_vnode, tc)
{
	vup_tc_set_md_var(tc, "descr", "A vnode recycled while the device refuses "
	    "writes keeps its dirty pages: sync reports the error, and once the "
	    "device takes writes again a sync writes every file's bytes");
}
VUP_TC_BODY(page_cache_recycled_vnode, tc)
{
	attach();
	load(tc);
	/* Three vnodes for 19 written files means most vnodes are recycled with their pages still
	   dirty, since every device write fails from here until cleared. */
	vk_set_desiredvnodes(3);
	VUP_CHECK_EQUAL(mount_kt(20, 4096, 0, 0), 0);
	VUP_CHECK_EQUAL(vk_dev_fail("kd0", VK_IO_WRITE, 1, 1), 0);
	for (int i = 1; i < 20; i++) {
		char p[32], c = (char)('a' + i);
		size_t done;
		int fd;
		snprintf(p, sizeof(p), "/k/f%d", i);
		VUP_CHECK_EQUAL(vk_open(p, VK_O_RDWR, 0, &fd), 0);
		/* File i gets 'a' + i at offset 7, device byte i*4096 + 7. */
		VUP_CHECK_EQUAL(vk_pwrite(fd, &c, 1, 7, &done), 0);
		VUP_CHECK_EQUAL(vk_close(fd), 0);
	}
	/* sync reports the failure; once writes are allowed again a second sync must write each file's
	   byte, those of recycled vnodes included. */
	VUP_CHECK_EQUAL(vk_sync(), EIO);
	VUP_CHECK_EQUAL(vk_dev_fail("kd0", VK_IO_WRITE, 0, 0), 0);
	VUP_CHECK_EQUAL(vk_sync(), 0);
	for (int i = 1; i < 20; i++)
		if (image_byte(i * 4096L + 7) != 'a' + i)
			vup_tc_fail("f%d: the byte written is lost", i);
	VUP_CHECK_EQUAL(vk_unmount("/k", 0), 0);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(page_cache_failed_bound);
VUP_TC_HEAD(page_cache_failed_bound, tc)
{
	vup_tc_set_md_var(tc, "descr", "Once write-back has failed, a write that would "
	    "take the dirty pages past their bound of 8 MiB fails with the write-back's "
	    "error and the dirty pages stay within it, while a write into pages already "
	    "dirty goes on; once the device takes writes again, sync writes every byte "
	    "accepted, and later writes are accepted again");
}
VUP_TC_BODY(page_cache_failed_bound, tc)
{
	/* 256 files of 64 KiB make a 16 MiB device; bound is the 8 MiB limit on dirty pages, and
	   window allows one file and 1 KiB of slack above it. */
	enum { NFILES = 256, FSIZE = 65536 };
	const long bound = 8L << 20, window = FSIZE + 1024;
	static uint8_t buf[FSIZE];
	/* make_image writes only the first 128 KiB with block numbers; truncate extends the image with
	   zeros to 16 MiB, so refused files read back as 0. */
	make_image();
	VUP_CHECK_EQUAL(truncate(IMG, (off_t)NFILES * FSIZE), 0);
	VUP_CHECK_EQUAL(vk_init(), 0);
	VUP_CHECK_EQUAL(vk_dev_attach("kd0", IMG, 0), 0);
	load(tc);
	VUP_CHECK_EQUAL(mount_kt(NFILES, FSIZE, 0, 0), 0);
	/* Every device write fails from here on, so nothing can be written back and the dirty pages
	   only grow. */
	VUP_CHECK_EQUAL(vk_dev_fail("kd0", VK_IO_WRITE, 1, 1), 0);
	int accepted = 0, refused = 0;
	for (int i = 0; i < NFILES; i++) {
		char p[32];
		size_t done;
		int fd, error;
		snprintf(p, sizeof(p), "/k/f%d", i);
		memset(buf, 'a' + i % 26, sizeof(buf));
		VUP_CHECK_EQUAL(vk_open(p, VK_O_RDWR, 0, &fd), 0);
		error = vk_pwrite(fd, buf, sizeof(buf), 0, &done);
		VUP_CHECK_EQUAL(vk_close(fd), 0);
		/* Files count as accepted until the first refusal; after it each write must be EIO, and
		   any other result, a later success included, fails the test. */
		if (error == 0 && refused == 0)
			accepted++;
		else if (error == EIO)
			refused++;
		else
			vup_tc_fail("f%d: pwrite gives %d after %d refused", i, error, refused);
		/* Dirty bytes may pass the bound by at most one window. */
		if (vk_pages_dirty() > bound + window)
			vup_tc_fail("f%d: %ld bytes dirty, past the bound of %ld", i,
			    vk_pages_dirty(), bound);
	}
	/* 8388608 / 66560 is 126 windows, so at least 125 files must be accepted before refusals
	   begin, and at least one refusal must happen. */
	VUP_CHECK(accepted >= (int)(bound / window) - 1 && refused > 0);

	/* pages already dirty take more */
	int fd;
	size_t done;
	VUP_CHECK_EQUAL(vk_open("/k/f0", VK_O_RDWR, 0, &fd), 0);
	/* f0's pages are already dirty, so a 1-byte write into them is accepted while new dirty pages
	   are refused. */
	VUP_CHECK_EQUAL(vk_pwrite(fd, "Z", 1, 5, &done), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);

	VUP_CHECK_EQUAL(vk_sync(), EIO);
	VUP_CHECK_EQUAL(vk_dev_fail("kd0", VK_IO_WRITE, 0, 0), 0);
	VUP_CHECK_EQUAL(vk_sync(), 0);
	VUP_CHECK_EQUAL(vk_pages_dirty(), 0);
	/* Device byte 5 is f0's offset 5. An accepted file's last byte holds its letter; a refused
	   file's holds the zero of the extended image. */
	VUP_CHECK_EQUAL(image_byte(5), 'Z');
	for (int i = 0; i < NFILES; i++) {
		int want = i < accepted ? 'a' + i % 26 : 0;
		if (image_byte((long)i * FSIZE + FSIZE - 1) != want)
			vup_tc_fail("f%d: last byte %d, not %d", i,
			    image_byte((long)i * FSIZE + FSIZE - 1), want);
	}
	/* the device writes again: so does the file refused first */
	char p[32];
	/* The first refused file, f<accepted>, now takes a whole write; buf still holds the last
	   loop's letter, and the unmount pushes it to the device. */
	snprintf(p, sizeof(p), "/k/f%d", accepted);
	VUP_CHECK_EQUAL(vk_open(p, VK_O_RDWR, 0, &fd), 0);
	VUP_CHECK_EQUAL(vk_pwrite(fd, buf, sizeof(buf), 0, &done), 0);
	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_unmount("/k", 0), 0);
	VUP_CHECK_EQUAL(image_byte((long)accepted * FSIZE), buf[0]);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(page_cache_whole_windows);
VUP_TC_HEAD(page_cache_whole_windows, tc)
{
	vup_tc_set_md_var(tc, "descr", "Reads of whole 64 KiB windows that go straight "
	    "from the device to the caller return the device's bytes, see bytes still "
	    "in the page cache, and fail with EIO on a device error, leaving nothing held");
}
VUP_TC_BODY(page_cache_whole_windows, tc)
{
	static uint8_t buf[65536];
	attach();
	load(tc);
	/* Two files of 64 KiB: f1 is device bytes 65536 to 131071, blocks 128 to 255. */
	VUP_CHECK_EQUAL(mount_kt(2, 65536, 0, 0), 0);
	int fd;
	size_t done;
	VUP_CHECK_EQUAL(vk_open("/k/f1", VK_O_RDWR, 0, &fd), 0);

	/* f1 is bytes 65536-131071: byte k holds the number of its 512-byte block */
	VUP_CHECK_EQUAL(vk_pread(fd, buf, sizeof(buf), 0, &done), 0);
	VUP_CHECK_EQUAL(done, sizeof(buf));
	int bad = 0;
	/* Byte k of f1 lies in device block 128 + k/512: byte 70 in block 128, byte 65535 in block
	   255. */
	for (size_t k = 0; k < sizeof(buf); k++)
		bad += buf[k] != (uint8_t)(128 + k / 512);
	VUP_CHECK_EQUAL(bad, 0);

	/* One failing read makes the whole-window read EIO, and no buffer stays held after it. */
	VUP_CHECK_EQUAL(vk_dev_fail("kd0", VK_IO_READ, 1, 0), 0);
	VUP_CHECK_EQUAL(vk_pread(fd, buf, sizeof(buf), 0, &done), EIO);
	VUP_CHECK_EQUAL(vk_buf_held(), 0);

	/* a byte written but not yet pushed is what a whole read returns */
	VUP_CHECK_EQUAL(vk_pwrite(fd, "Z", 1, 70, &done), 0);
	/* The whole read returns the unpushed 'Z' at 70 while byte 71 and the last byte still come
	   from the device; the image has 128 there until the unmount writes the page. */
	VUP_CHECK_EQUAL(vk_pread(fd, buf, sizeof(buf), 0, &done), 0);
	VUP_CHECK_EQUAL(done, sizeof(buf));
	VUP_CHECK_EQUAL(buf[70], 'Z');
	VUP_CHECK_EQUAL(buf[71], 128);
	VUP_CHECK_EQUAL(buf[65535], 255);
	VUP_CHECK_EQUAL(image_byte(65536 + 70), 128);

	VUP_CHECK_EQUAL(vk_close(fd), 0);
	VUP_CHECK_EQUAL(vk_unmount("/k", 0), 0);
	VUP_CHECK_EQUAL(image_byte(65536 + 70), 'Z');
	VUP_CHECK_EQUAL(vk_check_balance(), 0);
	VUP_CHECK_EQUAL(vk_violations(), 0);
}

VUP_TC(lock_contract);
VUP_TC_HEAD(lock_contract, tc)
{
	vup_tc_set_md_var(tc, "descr", "Operations that break their lock contract are "
	    "caught on return by the VOP_* checks");
}
VUP_TC_BODY(lock_contract, tc)
{
	/* Each flag makes ktestfs break one lock rule; panic is text the VOP check's panic message
	   must contain. */
	static const struct {
		uint32_t bug;
		const char *panic;
	} cases[] = {
		{ KTESTFS_BUG_UNLOCKED_LOOKUP, "vop_lookup: *vpp" },
		{ KTESTFS_BUG_INACTIVE_LOCKED, "vop_inactive: vp" },
		{ KTESTFS_BUG_READ_UNLOCKS, "vop_read: vp" },
	};
	/* each case breaks the kernel's state: run it in a child of its own */
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		pid_t pid = fork();
		VUP_CHECK(pid >= 0);
		if (pid == 0) {
			/* Static storage keeps want and bug valid in the child after the longjmp back to
			   setjmp. */
			static const char *want;
			static uint32_t bug;
			want = cases[i].panic;
			bug = cases[i].bug;
			struct vk_stat st;
			char c;
			size_t got;
			int fd;
			attach();
			load(tc);
			if (mount_kt(4, 512, bug, 0) != 0)
				_exit(2);
			panic_msg[0] = '\0';
			vk_set_panic_hook(panic_hook);
			/* The stat, open, one-byte read and close between them call the operations the flags
			   break; their results past the open are ignored because only the panic counts. */
			if (setjmp(panic_jmp) == 0) {
				if (vk_stat("/k", &st) != 0)
					_exit(3);
				if (vk_open("/k/f1", VK_O_RDONLY, 0, &fd) == 0) {
					vk_read(fd, &c, 1, &got);
					vk_close(fd);
				}
				_exit(4);
			}
			_exit(strstr(panic_msg, want) != NULL ? 0 : 5);
		}
		int status;
		VUP_CHECK(waitpid(pid, &status, 0) == pid);
		/* The case fails unless the child exited normally with 0. */
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
			vup_tc_fail("case %zu (\"%s\"): child status %#x", i, cases[i].panic,
			    status);
	}
}

VUP_TC(balance_failures);
VUP_TC_HEAD(balance_failures, tc)
{
	vup_tc_set_md_var(tc, "descr", "Leaked allocations, kept name buffers, a reclaim "
	    "that keeps its node and held buffers are reported by the call that saw them");
}
VUP_TC_BODY(balance_failures, tc)
{
	struct vk_stat st;
	attach();
	load(tc);

	/* Each mount turns on one flag. With KTESTFS_BUG_LEAK_NAME the root's stat passes, but the
	   stat of /k/f1, which looks up a name, is VK_EBALANCE with a report of unreturned name
	   buffers. */
	VUP_CHECK_EQUAL(mount_kt(4, 512, KTESTFS_BUG_LEAK_NAME, 0), 0);
	VUP_CHECK_EQUAL(vk_stat("/k", &st), 0);
	VUP_CHECK_EQUAL(vk_stat("/k/f1", &st), VK_EBALANCE);
	VUP_CHECK(strstr(vk_report(), "name buffers not given back") != NULL);
	/* This unmount still succeeds. */
	VUP_CHECK_EQUAL(vk_unmount("/k", 0), 0);

	VUP_CHECK_EQUAL(mount_kt(4, 512, KTESTFS_BUG_KEEP_DATA, 0), 0);
	VUP_CHECK_EQUAL(vk_stat("/k/f2", &st), 0);
	/* Reclaim at unmount leaves v_data set, so the unmount itself reports VK_EBALANCE; the next
	   mount on /k succeeds, so the mount was removed all the same. */
	VUP_CHECK_EQUAL(vk_unmount("/k", 0), VK_EBALANCE);
	VUP_CHECK(strstr(vk_report(), "reclaim left") != NULL);

	VUP_CHECK_EQUAL(mount_kt(4, 512, KTESTFS_BUG_LEAK, 0), 0);
	VUP_CHECK_EQUAL(vk_stat("/k/f1", &st), 0);
	/* The M_TEMP block leaked at mount shows at unmount as one live block of malloc type "temp". */
	VUP_CHECK_EQUAL(vk_unmount("/k", 0), VK_EBALANCE);
	VUP_CHECK(strstr(vk_report(), "malloc type \"temp\": 1 live") != NULL);

	VUP_CHECK_EQUAL(mount_kt(4, 512, KTESTFS_BUG_HOLD_BUFFER, 0), 0);
	/* getattr keeps a buffer held, so the stat that ran it reports the held buffers; this mount is
	   left in place. */
	VUP_CHECK_EQUAL(vk_stat("/k", &st), VK_EBALANCE);
	VUP_CHECK(strstr(vk_report(), "buffers still held") != NULL);
}

/* Registers the cases in the order listed; a new case needs both its definitions and a line here. */
VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, buf_balance);
	VUP_TP_ADD_TC(tp, buf_overlap);
	VUP_TP_ADD_TC(tp, buf_same_block);
	VUP_TP_ADD_TC(tp, io_errors);
	VUP_TP_ADD_TC(tp, disk_label);
	VUP_TP_ADD_TC(tp, copyin_records);
	VUP_TP_ADD_TC(tp, mount_cycle);
	VUP_TP_ADD_TC(tp, open_directory);
	VUP_TP_ADD_TC(tp, memfs_size);
	VUP_TP_ADD_TC(tp, memfs_sticky);
	VUP_TP_ADD_TC(tp, memfs_setid);
	VUP_TP_ADD_TC(tp, hostile_calls);
	VUP_TP_ADD_TC(tp, mountroot);
	VUP_TP_ADD_TC(tp, malloc_reuse);
	VUP_TP_ADD_TC(tp, vnode_recycling);
	VUP_TP_ADD_TC(tp, page_cache);
	VUP_TP_ADD_TC(tp, page_cache_recycled_vnode);
	VUP_TP_ADD_TC(tp, page_cache_failed_bound);
	VUP_TP_ADD_TC(tp, page_cache_whole_windows);
	VUP_TP_ADD_TC(tp, lock_contract);
	VUP_TP_ADD_TC(tp, balance_failures);
	return vup_no_error();
}
