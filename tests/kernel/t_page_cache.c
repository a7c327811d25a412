/*
 * The kernel stand-in's page cache stays bounded as vkfs is used: the peak
 * resident memory of a vkfs child (as wait4 reports it) that writes large
 * files after small ones, many files a few bytes at a time, or a file in
 * small blocks, stays near that of a run that holds little (the same
 * script with sync lines, or a run that writes nothing at all), and the
 * data comes back exactly, with fsck.fat clean.
 */
#define _DEFAULT_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vup-c.h>

#include "golden.h"
#include "tcvar.h"

/*
 * What the cache may hold: 1 MiB of clean chunks and 8 MiB of dirty ones.
 * A run may use a small multiple of that beyond one that writes nothing
 * (the buffer cache, vnodes, the heap's own steps).
 */
#define CACHE_KIB	(9 * 1024L)
#define EXCESS_KIB	(3 * CACHE_KIB)

/*
 * Sizes: the 32-bit build runs emulated and slower; its sizes still write
 * several times what the cache may hold.
 */
#define SMALL_TARGET	(sizeof(void *) == 4)
#define BIG_MIB		(SMALL_TARGET ? 20 : 32)	/* each of three large files */
#define PW_FILES	(SMALL_TARGET ? 500 : 2000)
#define PW_WRITES	12
#define PW_STRIDE	5003L
#define BLOCK_MIB	(SMALL_TARGET ? 32 : 48)

static const char *vkfs, *kmod;

/*
 * Runs cmd under sh; its peak resident memory in KiB.  Fails the case if
 * it does not exit with status 'want'.
 */
static long
vpeak_kib(int want, const char *fmt, va_list ap)
{
	char cmd[1024];
	int n = vsnprintf(cmd, sizeof(cmd), fmt, ap);
	VUP_CHECK(n > 0 && (size_t)n < sizeof(cmd));
	fflush(NULL);
	pid_t pid = fork();
	VUP_CHECK(pid >= 0);
	if (pid == 0) {
		/*
		 * Under the address sanitizer freed memory waits in a
		 * quarantine, resident: the child runs without one, so that
		 * what is measured is what it holds.
		 */
		const char *asan = getenv("ASAN_OPTIONS");
		char opts[512];
		snprintf(opts, sizeof(opts), "%s%squarantine_size_mb=0:"
		    "thread_local_quarantine_size_kb=0", asan ? asan : "", asan && *asan ? ":" : "");
		setenv("ASAN_OPTIONS", opts, 1);
		execl("/bin/sh", "sh", "-c", cmd, (char *)NULL);
		_exit(127);
	}
	int status;
	struct rusage ru;
	VUP_CHECK_EQUAL(wait4(pid, &status, 0, &ru), pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != want)
		vup_tc_fail("%s: status %#x", cmd, status);
	fprintf(stderr, "%s: peak %ld KiB\n", cmd, (long)ru.ru_maxrss);
	return ru.ru_maxrss;
}

/* Runs cmd under sh; its peak resident memory in KiB.  Fails the case if it fails. */
static long
peak_kib(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	long kib = vpeak_kib(0, fmt, ap);
	va_end(ap);
	return kib;
}

/* The same, for a command that is to exit with status 1. */
static long
peak_kib_failing(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	long kib = vpeak_kib(1, fmt, ap);
	va_end(ap);
	return kib;
}

static void
setup(const vup_tc_t *tc, const char *descr, vup_tc_t *head)
{
	if (head != NULL) {
		vup_tc_set_md_var(head, "descr", "%s", descr);
		vup_tc_set_md_var(head, "require.progs", "mkfs.fat fsck.fat");
		return;
	}
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
}

/* A fresh 1 GiB FAT32 image (sparse). */
static void
fresh_image(void)
{
	VUP_CHECK_EQUAL(tsg_sh("rm -f img && mkfs.fat -C -F 32 -i 1234abcd img 1048576 "
	    ">/dev/null"), 0);
}

/* The peak of a run that mounts the image and writes nothing. */
static long
idle_kib(void)
{
	return peak_kib("exec %s -m %s img ls / >/dev/null", vkfs, kmod);
}

static void
check_bound(long peak, long idle, long reference, const char *what)
{
	if (peak - idle > EXCESS_KIB || peak > 3 * reference)
		vup_tc_fail("%s: peak %ld KiB, against %ld KiB writing nothing (at most "
		    "%ld KiB more) and %ld KiB for the reference (at most 3 times)",
		    what, peak, idle, (long)EXCESS_KIB, reference);
}

VUP_TC(small_then_large);
VUP_TC_HEAD(small_then_large, tc)
{
	setup(NULL, "70 small files, then three large ones: the peak stays within a "
	    "small multiple of the same with a sync after the small files, and the "
	    "files read back exactly", tc);
}
VUP_TC_BODY(small_then_large, tc)
{
	setup(tc, NULL, NULL);
	VUP_CHECK_EQUAL(tsg_sh("i=1; while [ $i -le 70 ]; do echo \"small file $i\" > s$i; "
	    "i=$((i + 1)); done && head -c %ldM /dev/urandom > big", (long)BIG_MIB), 0);
	/* the same script, with a sync line after the small files and without */
	const char *script = "{ i=1; while [ $i -le 70 ]; do echo \"put s$i /s$i\"; "
	    "i=$((i + 1)); done; %s for j in 1 2 3; do echo \"put big /big$j\"; done; } > %s";
	VUP_CHECK_EQUAL(tsg_sh(script, "", "plain"), 0);
	VUP_CHECK_EQUAL(tsg_sh(script, "echo sync;", "synced"), 0);

	fresh_image();
	long idle = idle_kib();
	long synced = peak_kib("exec %s -m %s img < synced", vkfs, kmod);
	fresh_image();
	long plain = peak_kib("exec %s -m %s img < plain", vkfs, kmod);
	check_bound(plain, idle, synced, "small files, then large ones");

	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
	VUP_CHECK_EQUAL(tsg_sh("{ i=1; while [ $i -le 70 ]; do echo \"get /s$i o$i\"; "
	    "i=$((i + 1)); done; for j in 1 2 3; do echo \"get /big$j ob$j\"; done; } > back && "
	    "%s -m %s -r img < back", vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("i=1; while [ $i -le 70 ]; do cmp -s s$i o$i || exit 1; "
	    "i=$((i + 1)); done; for j in 1 2 3; do cmp -s big ob$j || exit 1; done"), 0);
}

/* The text of write k to file f, and where it goes. */
static void
pw_text(int f, int k, char *buf, size_t size, long *off)
{
	snprintf(buf, size, "file %d, write %d;", f, k);
	/* written last to first, so each write lands below the file's end too */
	*off = (long)(PW_WRITES - 1 - k) * PW_STRIDE + (long)f * 13;
}

/* Model m<f> and what vkfs got back, o<f>, hold the same bytes. */
static void
same_files(int f)
{
	char names[2][32];
	FILE *fp[2];
	snprintf(names[0], sizeof(names[0]), "m%d", f);
	snprintf(names[1], sizeof(names[1]), "o%d", f);
	for (int i = 0; i < 2; i++)
		if ((fp[i] = fopen(names[i], "rb")) == NULL)
			vup_tc_fail("%s: cannot be opened", names[i]);
	int a, b;
	do {
		a = getc(fp[0]);
		b = getc(fp[1]);
	} while (a == b && a != EOF);
	fclose(fp[0]);
	fclose(fp[1]);
	if (a != b)
		vup_tc_fail("file %d does not read back as written", f);
}

VUP_TC(many_small_writes);
VUP_TC_HEAD(many_small_writes, tc)
{
	setup(NULL, "Many files, each written a few bytes at a time at offsets far "
	    "apart, with vnodes recycled and with all of them kept: the peak stays "
	    "bounded and every file reads back as a model of it has it", tc);
}
VUP_TC_BODY(many_small_writes, tc)
{
	setup(tc, NULL, NULL);
	FILE *s = fopen("script", "w"), *y = fopen("synced", "w");
	VUP_CHECK(s != NULL && y != NULL);
	for (int f = 0; f < PW_FILES; f++) {
		for (int k = 0; k < PW_WRITES; k++) {
			char text[64];
			long off;
			pw_text(f, k, text, sizeof(text), &off);
			fprintf(s, "pwrite /f%d %ld \"%s\"\n", f, off, text);
			fprintf(y, "pwrite /f%d %ld \"%s\"\n", f, off, text);
		}
		if (f % 100 == 99)
			fprintf(y, "sync\n");
	}
	VUP_CHECK_EQUAL(fclose(s), 0);
	VUP_CHECK_EQUAL(fclose(y), 0);

	/* a model of every file, and a script that gets a sample of them back */
	FILE *b = fopen("back", "w");
	VUP_CHECK(b != NULL);
	for (int f = 0; f < PW_FILES; f += (f % 7) + 1) {
		char name[32];
		snprintf(name, sizeof(name), "m%d", f);
		FILE *m = fopen(name, "w");
		VUP_CHECK(m != NULL);
		for (int k = 0; k < PW_WRITES; k++) {
			char text[64];
			long off;
			pw_text(f, k, text, sizeof(text), &off);
			VUP_CHECK_EQUAL(fseek(m, off, SEEK_SET), 0);
			VUP_CHECK_EQUAL(fwrite(text, strlen(text), 1, m), 1);
		}
		VUP_CHECK_EQUAL(fclose(m), 0);
		fprintf(b, "get /f%d o%d\n", f, f);
	}
	VUP_CHECK_EQUAL(fclose(b), 0);

	static const char *const vnodes[] = { "", "-v 1048576" };
	for (size_t i = 0; i < sizeof(vnodes) / sizeof(vnodes[0]); i++) {
		fresh_image();
		long idle = idle_kib();
		long synced = peak_kib("exec %s -m %s %s img < synced", vkfs, kmod, vnodes[i]);
		fresh_image();
		long plain = peak_kib("exec %s -m %s %s img < script", vkfs, kmod, vnodes[i]);
		check_bound(plain, idle, synced, vnodes[i][0] ? "small writes, vnodes kept" :
		    "small writes");
		VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
		VUP_CHECK_EQUAL(tsg_sh("rm -f o* && %s -m %s -r img < back", vkfs, kmod), 0);
		for (int f = 0; f < PW_FILES; f += (f % 7) + 1)
			same_files(f);
	}
}

VUP_TC(small_blocks);
VUP_TC_HEAD(small_blocks, tc)
{
	setup(NULL, "A file put in 4 KiB blocks, and by a script of pwrite lines, holds "
	    "little more memory than in 64 KiB blocks, and reads back exactly", tc);
}
VUP_TC_BODY(small_blocks, tc)
{
	setup(tc, NULL, NULL);
	VUP_CHECK_EQUAL(tsg_sh("head -c %ldM /dev/urandom > big", (long)BLOCK_MIB), 0);
	fresh_image();
	long idle = idle_kib();
	long whole = peak_kib("exec %s -m %s img put -b 65536 big /y", vkfs, kmod);
	fresh_image();
	long small = peak_kib("exec %s -m %s img put -b 4096 big /y", vkfs, kmod);
	check_bound(small, idle, whole, "put -b 4096");
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null && "
	    "%s -m %s -r img get /y out && cmp -s big out", vkfs, kmod), 0);

	/* a script of pwrite lines, 3 KiB of text each, leaving no byte unwritten */
	long lines = (long)BLOCK_MIB * 1024 / 3;
	VUP_CHECK_EQUAL(tsg_sh("awk -v n=%ld 'BEGIN { t = sprintf(\"%%3072s\", \"\"); "
	    "gsub(/ /, \"v\", t); for (i = 0; i < n; i++) printf \"pwrite /p %%d %%s\\n\", "
	    "i * 3072, t }' > script", lines), 0);
	fresh_image();
	long pw = peak_kib("exec %s -m %s img < script", vkfs, kmod);
	check_bound(pw, idle, whole, "pwrite lines");
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null && "
	    "%s -m %s -r img get /p out && [ \"$(tr -d v < out | wc -c)\" -eq 0 ] && "
	    "[ \"$(wc -c < out)\" -eq %ld ]", vkfs, kmod, lines * 3072), 0);
}

VUP_TC(failed_writeback);
VUP_TC_HEAD(failed_writeback, tc)
{
	setup(NULL, "Under a file-size limit that fails every write-back, small "
	    "writes to many files fail with \"File too large\" once the dirty pages "
	    "reach their bound, the files are named lost, and the peak stays near "
	    "that of the same run without a limit; fsck.fat finds the image clean", tc);
}
VUP_TC_BODY(failed_writeback, tc)
{
	setup(tc, NULL, NULL);
	/* 300 files of 100 KB, then 22 bytes in each, 4 KiB apart: 26 MiB of pages */
	VUP_CHECK_EQUAL(tsg_sh("head -c 102400 /dev/urandom > d && "
	    "awk 'BEGIN { for (i = 0; i < 300; i++) printf \"put d /f%%d\\n\", i }' > fill && "
	    "awk 'BEGIN { for (j = 0; j < 22; j++) for (i = 0; i < 300; i++) "
	    "printf \"pwrite /f%%d %%d x\\n\", i, j * 4096 }' > script"), 0);
	VUP_CHECK_EQUAL(tsg_sh("rm -f img && mkfs.fat -C -F 32 -i 1234abcd img 204800 "
	    ">/dev/null && %s -m %s img < fill && cp img img0", vkfs, kmod), 0);
	long free_run = peak_kib("exec %s -m %s img < script", vkfs, kmod);
	VUP_CHECK_EQUAL(tsg_sh("cp img0 img"), 0);
	long limited = peak_kib_failing("exec prlimit --fsize=2000000 %s -k -m %s img "
	    "< script 2> err", vkfs, kmod);
	VUP_CHECK_EQUAL(tsg_sh("grep -q 'pwrite: /f[0-9]*: File too large' err && "
	    "grep -q 'did not reach the image and is lost' err"), 0);
	if (limited > free_run + 4096)
		vup_tc_fail("peak %ld KiB under the limit, against %ld KiB without one",
		    limited, free_run);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, small_then_large);
	VUP_TP_ADD_TC(tp, many_small_writes);
	VUP_TP_ADD_TC(tp, small_blocks);
	VUP_TP_ADD_TC(tp, failed_writeback);
	return vup_no_error();
}
