/*
 * Times after 2038-01-19 03:14:07 and error numbers that the host and the
 * kernel number apart: the same output on every build, the 32-bit target
 * included.  vkfs runs as a child on FAT, FileCore and portal volumes and
 * its output is compared with golden files; the framework reads the times
 * back from host files.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fcd.h>
#include <vup-c.h>

#include "golden.h"
#include "tcvar.h"

/* 2^31 - 1, 2^31, 2100-01-01, and one before 1970. */
#define SEC_LAST32	INT64_C(2147483647)
#define SEC_FIRST33	INT64_C(2147483648)
#define SEC_2100	INT64_C(4102444800)
#define SEC_1938	INT64_C(-1000000000)

static const char *
var(const vup_tc_t *tc, const char *name)
{
	return tcvar_needed(tc, name);
}

static void
head(vup_tc_t *tc, const char *descr, const char *progs)
{
	vup_tc_set_md_var(tc, "descr", "%s", descr);
	if (progs != NULL)
		vup_tc_set_md_var(tc, "require.progs", "%s", progs);
}

VUP_TC(host_time);
VUP_TC_HEAD(host_time, tc)
{
	head(tc, "time_t and the framework's status record hold times past 2038: "
	    "a host file's time set and read back through the framework", NULL);
}
VUP_TC_BODY(host_time, tc)
{
	/* Checked first: the casts of the int64_t constants to time_t below keep every value, past
	   2038 and before 1970, only when time_t is 8 bytes wide. */
	VUP_CHECK(sizeof(time_t) == 8);
	static const int64_t t[] = { SEC_LAST32, SEC_FIRST33, SEC_2100, SEC_1938 };
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		/* Each pass makes a new empty f and unlinks it at the end, so nothing from one timestamp
		   carries over into the next. */
		FILE *f = fopen("f", "w");
		VUP_CHECK(f != NULL);
		fclose(f);
		/* Access and modification times both get t[i] with zero nanoseconds, so the later check on
		   mtime does not depend on which of the two a reader picks. */
		struct timespec ts[2] = { { (time_t)t[i], 0 }, { (time_t)t[i], 0 } };
		VUP_CHECK_EQUAL(utimensat(AT_FDCWD, "f", ts, 0), 0);
		/* a host tool reads the same time */
		VUP_CHECK_EQUAL(tsg_sh("[ \"$(stat -c %%Y f)\" = %lld ]", (long long)t[i]), 0);

		vup_fs_path_t p;
		vup_fs_stat_t st;
		struct stat sb;
		/* The framework's path and stat constructors return NULL on success; its status record is
		   then compared with the C library's stat of the same file, so inode and type come from
		   two separate readers. */
		VUP_CHECK(vup_fs_path_init_fmt(&p, "f") == NULL);
		VUP_CHECK(vup_fs_stat_init(&st, &p) == NULL);
		VUP_CHECK_EQUAL(stat("f", &sb), 0);
		/* m_sb is the framework's embedded struct stat; its mtime seconds must equal t[i] exactly,
		   the negative SEC_1938 included. */
		VUP_CHECK_EQUAL((long long)st.m_sb.st_mtim.tv_sec, (long long)t[i]);
		VUP_CHECK_EQUAL(vup_fs_stat_get_inode(&st), (uint64_t)sb.st_ino);
		VUP_CHECK(vup_fs_stat_get_type(&st) == vup_fs_stat_reg_type);
		/* The stat record is finished before the path it was made from, and both go before unlink
		   removes f. */
		vup_fs_stat_fini(&st);
		vup_fs_path_fini(&p);
		VUP_CHECK_EQUAL(unlink("f"), 0);
	}
	/* the broken-down time of the host's C library */
	time_t after = (time_t)SEC_2100;
	struct tm tm;
	char buf[64];
	/* gmtime_r works in UTC whatever TZ says, so the expected text is fixed; SEC_2100 falls on
	   midnight, so all time fields print as zeros. */
	VUP_CHECK(gmtime_r(&after, &tm) != NULL);
	strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
	VUP_CHECK(strcmp(buf, "2100-01-01 00:00:00") == 0);
}

VUP_TC(fat);
VUP_TC_HEAD(fat, tc)
{
	head(tc, "vkfs sets, lists and reads back FAT times from 2038 to 2107",
	    "mkfs.fat fsck.fat mdir");
}
VUP_TC_BODY(fat, tc)
{
	/* -C creates the image file, 16384 blocks of 1 KiB, and -i fixes the volume ID so every run
	   starts from the same image. */
	VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F 16 -i 1234abcd img 16384 >/dev/null"), 0);
	/* One vkfs command per line: four touches with explicit seconds, then a listing and two stats;
	   %% is doubled because tsg_sh formats its text first. */
	VUP_CHECK_EQUAL(tsg_sh("printf '%%s\\n' 'touch /a 2147483647' "
	    "'touch /b 2147483648' 'touch /c 4102444800' 'touch /d 4354819198' "
	    "'ls -l /' 'stat /b' 'stat /d' > script"), 0);
	/* the seeded clock gives the times a change sets besides the one asked */
	VUP_CHECK_EQUAL(tsg_sh("TZ=UTC VKFS_CLOCK_SEED=1 %s -m %s -o longnames img "
	    "< script > out 2> err",
	    var(tc, "vkfs"), var(tc, "fatvol")), 0);
	/* err is compared with the empty golden file, so any diagnostic vkfs writes to stderr fails
	   the case. */
	tsg_same_as_golden(tc, "out", "wide_time_fat.out");
	tsg_same_as_golden(tc, "err", "empty");
	/* a second run reads what the first one left */
	VUP_CHECK_EQUAL(tsg_sh("TZ=UTC %s -m %s -r img ls -l / > again 2> err",
	    var(tc, "vkfs"), var(tc, "fatvol")), 0);
	/* head -n 6 | tail -n 4 takes the third to sixth lines of out, taken to be the four entries of
	   ls -l, and compares them with the last four lines of the second, separate run; putting more
	   script commands before ls -l shifts this range. */
	VUP_CHECK_EQUAL(tsg_sh("head -n 6 out | tail -n 4 > listed && "
	    "tail -n 4 again | diff listed -"), 0);
	/* -n only checks and repairs nothing, so the image left by the two runs must already be
	   consistent. */
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
	/* mtools reads the same dates and minutes */
	VUP_CHECK_EQUAL(tsg_sh("MTOOLS_SKIP_CHECK=1 mdir -i img :: | "
	    "awk '$NF ~ /^[abcd]$/ { print $3, $4, $5 }' > mdir.out && "
	    "printf '%%s\\n' '2038-01-19 3:14 a' '2038-01-19 3:14 b' "
	    "'2100-01-01 0:00 c' '2107-12-31 23:59 d' | diff - mdir.out"), 0);
}

VUP_TC(filecore);
VUP_TC_HEAD(filecore, tc)
{
	head(tc, "vkfs lists FileCore times after 2038, to the last one the disc "
	    "can hold (2248)", NULL);
}
VUP_TC_BODY(filecore, tc)
{
	/* 512-byte sectors (log2 9) and a map of two zones; the other geometry fields go to fcd_new as
	   they stand. */
	const struct fcd_geom g = { .log2secsize = 9, .log2bpmb = 9, .nzones = 2,
	    .idlen = 15, .zone_spare = 96 };
	struct fcd *d = fcd_new(&g);
	/* the last stamp, 2^40 - 1 centiseconds after 1900, is in 2248 */
	const struct {
		const char *name;
		uint64_t cs;
	} files[] = {
		{ "Last32", fcd_unix_cs(SEC_LAST32, 0) },
		{ "First33", fcd_unix_cs(SEC_FIRST33, 0) },
		{ "Y2100", fcd_unix_cs(SEC_2100, 0) },
		{ "Y2248", UINT64_C(0xffffffffff) },
	};
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		uint32_t load, exec;
		/* fcd_stamp derives the catalogue's load and exec words from the centisecond count; each
		   file gets the same two bytes of contents. */
		fcd_stamp(files[i].cs, &load, &exec);
		fcd_file(d, fcd_root(d), files[i].name, 0, "x\n", 2, load, exec, FCD_ATTR_R);
	}
	/* The disc is written and freed before vkfs starts, so the child sees only what is in
	   disc.img. */
	VUP_CHECK_EQUAL(fcd_write(d, "disc.img"), 0);
	fcd_free(d);
	/* ls -l lists all four files; only First33 and Y2248 get a full stat in the golden output. */
	VUP_CHECK_EQUAL(tsg_sh("printf '%%s\\n' 'ls -l /' 'stat /First33' 'stat /Y2248' | "
	    "TZ=UTC %s -m %s -t filecore -r disc.img > out 2> err",
	    var(tc, "vkfs"), var(tc, "discvol")), 0);
	tsg_same_as_golden(tc, "out", "wide_time_filecore.out");
	tsg_same_as_golden(tc, "err", "empty");
}

/* Runs a vkfs script on a portal mount served by doorway's file provider
 * in the current directory; its output, the directory named WORK. */
static int
portal_run(const vup_tc_t *tc, const char *script)
{
	char cwd[4096];
	/* cwd replaces WORK in the script, so okWORK/a becomes ok followed by the absolute path, and
	   WORK replaces cwd in err afterwards, so the golden files hold no machine-specific directory. */
	VUP_CHECK(getcwd(cwd, sizeof(cwd)) != NULL);
	VUP_CHECK_EQUAL(tsg_sh("printf 'ok/ file ok/\\n' > c.conf && "
	    "printf '%%s\\n' %s | sed 's|WORK|%s|g' > script", script, cwd), 0);
	/* The status is handed back unchecked because portal_errors expects vkfs to exit with 1. */
	int status = tsg_sh("%s -k -m %s -t portal -o 'server=exec %s %s/c.conf' s.sock "
	    "< script > out 2> err.raw", var(tc, "vkfs"), var(tc, "portal"),
	    var(tc, "server"), cwd);
	/* err is rewritten even when vkfs failed, since the callers compare it in both cases. */
	VUP_CHECK_EQUAL(tsg_sh("sed 's|%s|WORK|g' err.raw > err", cwd), 0);
	return status;
}

VUP_TC(portal);
VUP_TC_HEAD(portal, tc)
{
	head(tc, "vkfs touch through a portal sets times after 2038 (and before "
	    "1970) on the file the server hands over", NULL);
}
VUP_TC_BODY(portal, tc)
{
	/* The seconds go through as written; the last one is negative, so the portal path must carry
	   times before 1970 as well. */
	VUP_CHECK_EQUAL(portal_run(tc, "'touch okWORK/a 2147483647' "
	    "'touch okWORK/b 2147483648' 'touch okWORK/c 4102444800' "
	    "'touch okWORK/d -1000000000'"), 0);
	tsg_same_as_golden(tc, "err", "empty");
	/* The host's stat reads a to d in the work directory, the files the server handed over, and
	   prints their mtime seconds. */
	VUP_CHECK_EQUAL(tsg_sh("for f in a b c d; do echo \"$f $(stat -c %%Y $f)\"; done "
	    "> times"), 0);
	tsg_same_as_golden(tc, "times", "wide_time_portal.out");
}

VUP_TC(portal_errors);
VUP_TC_HEAD(portal_errors, tc)
{
	head(tc, "A portal server's error whose number the host and the kernel give "
	    "to different errors keeps its name", NULL);
}
VUP_TC_BODY(portal_errors, tc)
{
	/* A symbolic link that points to itself, so any open of loop fails with ELOOP. */
	VUP_CHECK_EQUAL(tsg_sh("ln -s loop loop"), 0);
	/* ELOOP, ENAMETOOLONG and ENOTDIR from the server's open */
	VUP_CHECK_EQUAL(portal_run(tc, "'cat okWORK/loop' "
	    "\"cat okWORK/$(printf %0300d 0)\" 'cat okWORK/c.conf/x'"), 1);
	/* The expected exit status 1 is vkfs's own; err already has the work directory replaced by
	   WORK. */
	tsg_same_as_golden(tc, "err", "wide_time_errors.err");
}

VUP_TC(module_errors);
VUP_TC_HEAD(module_errors, tc)
{
	head(tc, "A file that is no module gives the kernel's own error, which the "
	    "host has no number for, by its name", NULL);
}
VUP_TC_BODY(module_errors, tc)
{
	/* A copy of the kernel library is a shared object that is no module; x.img only has to exist. */
	VUP_CHECK_EQUAL(tsg_sh("cp %s notmod.so && printf 'x' > x.img",
	    var(tc, "libkernel")), 0);
	/* detect_odr_violation=0 keeps AddressSanitizer from reporting symbols of the library loaded a
	   second time; only the first line of err is compared. */
	VUP_CHECK_EQUAL(tsg_sh("ASAN_OPTIONS=$ASAN_OPTIONS:detect_odr_violation=0 "
	    "%s -m ./notmod.so x.img ls / > out 2> err.raw", var(tc, "vkfs")), 1);
	VUP_CHECK_EQUAL(tsg_sh("head -n 1 err.raw > err"), 0);
	tsg_same_as_golden(tc, "err", "wide_time_module.err");
}

VUP_TC(image_errors);
VUP_TC_HEAD(image_errors, tc)
{
	head(tc, "An image that cannot be opened is named with the host's error, "
	    "also one whose number the host and the kernel give to different errors",
	    NULL);
}
/* Every path in the loop is expected to fail, yet the status checked is sed's, the last command of
   the pipeline; the 300 zeros become LONG so the golden file stays short. */
VUP_TC_BODY(image_errors, tc)
{
	/* ELOOP, ENAMETOOLONG, ENOTDIR and ENOENT from the image's open */
	VUP_CHECK_EQUAL(tsg_sh("ln -s loop loop && : > img && for i in loop "
	    "$(printf %%0300d 0) img/x no/x; do %s -m %s \"$i\" ls /; done 2>&1 | "
	    "sed 's/0\\{300\\}/LONG/' > err", var(tc, "vkfs"), var(tc, "fatvol")), 0);
	tsg_same_as_golden(tc, "err", "wide_time_image.err");
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, host_time);
	VUP_TP_ADD_TC(tp, fat);
	VUP_TP_ADD_TC(tp, filecore);
	VUP_TP_ADD_TC(tp, portal);
	VUP_TP_ADD_TC(tp, portal_errors);
	VUP_TP_ADD_TC(tp, module_errors);
	VUP_TP_ADD_TC(tp, image_errors);
	return vup_no_error();
}
