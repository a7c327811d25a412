/*
 * Tests of the vkfs driver as a whole program: it runs as a child on FAT
 * images made by mkfs.fat, and its output and exit status are compared with
 * golden files; fsck.fat judges the images it leaves.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vup-c.h>

#include "golden.h"
#include "tcvar.h"

static const char *vkfs, *kmod;

static void
setup(const vup_tc_t *tc, const char *fat)
{
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
	const char *kib = strcmp(fat, "12") == 0 ? "2048" : strcmp(fat, "16") == 0 ? "16384" :
	    "65536";
	VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F %s -i 1234abcd img %s >/dev/null", fat, kib), 0);
}

/*
 * Runs cmd, its standard error to the file err; 1, after showing what came
 * and what was expected on standard error, when its status or the whole
 * of its standard error differs.
 */
static int
run_differs(const char *cmd, int status_want, const char *err_want)
{
	int status = tsg_sh("%s 2> err", cmd);
	char *err = tsg_slurp("err");
	int differs = status != status_want || strcmp(err, err_want) != 0;
	if (differs)
		fprintf(stderr, "%s: status %d, expected %d\n--- standard error:\n%s"
		    "--- expected:\n%s\n", cmd, status, status_want, err, err_want);
	free(err);
	return differs;
}

static void
head(vup_tc_t *tc, const char *descr)
{
	vup_tc_set_md_var(tc, "descr", "%s", descr);
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}

VUP_TC(script);
VUP_TC_HEAD(script, tc)
{
	head(tc, "A script on standard input makes, lists, renames, copies in and out "
	    "and removes; the image passes fsck.fat");
}
VUP_TC_BODY(script, tc)
{
	setup(tc, "12");
	VUP_CHECK_EQUAL(tsg_sh("printf 'hello, world\\n' > hello.txt && "
	    "seq 1 20000 > numbers.txt"), 0);
	VUP_CHECK_EQUAL(tsg_sh("cat > script <<'EOF'\n"
	    "# comment lines and blank lines are skipped\n"
	    "\n"
	    "mkdir /docs\n"
	    "put hello.txt \"/docs/Hello World.txt\"\n"
	    "put -b 777 numbers.txt /docs/numbers.txt\n"
	    "mkdir /docs/sub\n"
	    "mv \"/docs/Hello World.txt\" /docs/sub/greeting.txt\n"
	    "ls /docs\n"
	    "ls /docs/sub\n"
	    "cat /docs/sub/greeting.txt\n"
	    "truncate /docs/numbers.txt 10\n"
	    "cat /docs/numbers.txt\n"
	    "get /docs/sub/greeting.txt out.txt\n"
	    "rm /docs/numbers.txt\n"
	    "ls /docs\n"
	    "EOF\n"), 0);
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s -o longnames img < script > out 2> err", vkfs, kmod), 0);
	tsg_same_as_golden(tc, "out", "script.out");
	tsg_same_as_golden(tc, "err", "empty");
	VUP_CHECK_EQUAL(tsg_sh("cmp -s out.txt hello.txt"), 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

VUP_TC(errors);
VUP_TC_HEAD(errors, tc)
{
	head(tc, "A failing command stops the script with status 1 and a message; -k "
	    "goes on; a bad command line, an unknown command on it included, gives "
	    "status 2");
}
VUP_TC_BODY(errors, tc)
{
	setup(tc, "16");
	VUP_CHECK_EQUAL(tsg_sh("printf 'ls\\ncat /missing\\nmkdir /never\\n' > script"), 0);
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s img < script > out 2> err", vkfs, kmod), 1);
	tsg_same_as_golden(tc, "err", "errors.err");
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s img ls /never > out 2> err", vkfs, kmod), 1);
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s -k img < script > out 2> err", vkfs, kmod), 1);
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s img ls /never > out 2> err", vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s img bogus > out 2> err", vkfs, kmod), 2);
	tsg_same_as_golden(tc, "err", "bogus.err");
	VUP_CHECK_EQUAL(tsg_sh("%s > out 2> err", vkfs), 2);
	tsg_same_as_golden(tc, "err", "usage.err");
}

VUP_TC(readonly);
VUP_TC_HEAD(readonly, tc)
{
	head(tc, "With -r writes fail with EROFS and the image keeps its bytes");
}
VUP_TC_BODY(readonly, tc)
{
	setup(tc, "32");
	VUP_CHECK_EQUAL(tsg_sh("cp img before && printf 'x' > x.txt"), 0);
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s -r img put x.txt /x.txt > out 2> err", vkfs, kmod), 1);
	tsg_same_as_golden(tc, "err", "readonly.err");
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s -r img ls / > out 2> err", vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("cmp -s img before"), 0);
}

VUP_TC(readonly_image);
VUP_TC_HEAD(readonly_image, tc)
{
	head(tc, "An image on a read-only file system, mounted without -r, fails with "
	    "a message that points to -r; with -r it mounts");
	vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(readonly_image, tc)
{
	setup(tc, "12");
	if (tsg_sh("unshare -m true 2>/dev/null") != 0)
		vup_tc_skip("unshare -m cannot make a mount name space here");
	/* the work directory, bound read-only over itself in a name space */
#define RO_RUN "unshare -m sh -c 'mount --bind . . && " \
	    "mount -o remount,bind,ro . && cd \"$PWD\" && exec %s -m %s %s img ls /'"
	char cmd[4096];
	snprintf(cmd, sizeof(cmd), RO_RUN, vkfs, kmod, "");
	VUP_CHECK_EQUAL(tsg_sh("%s > out 2> err", cmd), 1);
	char *err = tsg_slurp("err");
	if (strcmp(err, "vkfs: attach: img: Read-only file system (-r opens it "
	    "read-only)\n") != 0)
		vup_tc_fail("standard error: %s", err);
	free(err);
	snprintf(cmd, sizeof(cmd), RO_RUN, vkfs, kmod, "-r");
#undef RO_RUN
	VUP_CHECK_EQUAL(tsg_sh("%s > out 2> err", cmd), 0);
}

VUP_TC(types);
VUP_TC_HEAD(types, tc)
{
	head(tc, "The type comes from -t or from the loaded module, -t alone finds its "
	    "module in the build tree, and a type without an argument builder gets a "
	    "record of the device only and takes only the common options");
}
VUP_TC_BODY(types, tc)
{
	setup(tc, "16");
	const char *ktestfs = tcvar_needed(tc, "ktestfs");
	static const struct {
		const char *args;	/* %1$s vkfs, %2$s fatvol, %3$s ktestfs */
		int status;
		const char *out, *err;	/* expected in the output, or NULL */
	} t[] = {
		{ "%1$s -m %2$s img df", 0, "type=fat", NULL },
		{ "%1$s -m %2$s -t fat img df", 0, "type=fat", NULL },
		{ "env -u VKFS_MODULE %1$s -t fat img df", 0, "type=fat", NULL },
		{ "VKFS_MODULE=%2$s %1$s img df", 0, "type=fat", NULL },
		{ "env -u VKFS_MODULE %1$s img df", 2, NULL, "no module given" },
		{ "env -u VKFS_MODULE %1$s -t nosuch img df", 2, NULL,
		  "no module is known for type nosuch" },
		{ "%1$s -m %2$s -o bogus img df", 2, NULL, "unknown option bogus" },
		{ "%1$s -m %3$s img df", 2, NULL, "no type known for module ktestfs" },
		{ "%1$s -m %3$s -t ktestfs -o uid=1 img df", 2, NULL, "unknown option uid" },
		/* The record holds no file count: ktestfs refuses it. */
		{ "%1$s -m %3$s -t ktestfs -o ro img df", 1, NULL, "mount img: Invalid argument" },
	};
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		char cmd[4096];
		snprintf(cmd, sizeof(cmd), t[i].args, vkfs, kmod, ktestfs);
		int status = tsg_sh("%s > out 2> err", cmd);
		char *out = tsg_slurp("out"), *err = tsg_slurp("err");
		if (status != t[i].status || (t[i].out && !strstr(out, t[i].out)) ||
		    (t[i].err && !strstr(err, t[i].err)))
			vup_tc_fail("%s: status %d\n%s%s", cmd, status, out, err);
		free(out);
		free(err);
	}
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

VUP_TC(help);
VUP_TC_HEAD(help, tc)
{
	vup_tc_set_md_var(tc, "descr", "-h prints the commands, options and known "
	    "types on standard output and exits 0; output that cannot be written "
	    "is reported, status 1 (vkfs and fcmkdisc)");
}
VUP_TC_BODY(help, tc)
{
	const char *vkfs = tcvar_needed(tc, "vkfs");
	VUP_CHECK_EQUAL(tsg_sh("%s -h > out 2> err", vkfs), 0);
	/* help.out is the text of help() in tool/vkfs.c, written out by hand. */
	tsg_same_as_golden(tc, "out", "help.out");
	tsg_same_as_golden(tc, "err", "empty");
	/* vkfs, and fcmkdisc, the disc maker the tests use */
	const char *const prog[] = { vkfs, tcvar_needed(tc, "fcmkdisc") };
	const char *const want[] = { "vkfs: standard output: No space left on device\n",
	    "fcmkdisc: standard output: No space left on device\n" };
	for (int i = 0; i < 2; i++) {
		VUP_CHECK_EQUAL(tsg_sh("%s -h > /dev/full 2> err", prog[i]), 1);
		char *err = tsg_slurp("err");
		if (strcmp(err, want[i]) != 0)
			vup_tc_fail("%s -h >/dev/full said \"%s\"", prog[i], err);
		free(err);
	}
}

VUP_TC(option_values);
VUP_TC_HEAD(option_values, tc)
{
	head(tc, "A bad option value is an error naming the option (status 2), "
	    "never a default; good values reach the mount; a bad number argument "
	    "of the command on the command line is a bad command line too "
	    "(status 2)");
}
VUP_TC_BODY(option_values, tc)
{
	setup(tc, "16");
	static const struct {
		const char *opts;
		int status;
		const char *expect;	/* in the output (status 0) or the errors */
		const char *cmd;
	} t[] = {
		{ "-o uid=abc", 2, "bad value \"abc\" for option uid", "stat /" },
		{ "-o gid=-1", 2, "bad value \"-1\" for option gid", "stat /" },
		{ "-o uid=4294967296", 2, "for option uid", "stat /" },
		{ "-o uid=", 2, "bad value \"\" for option uid", "stat /" },
		{ "-o uid", 2, "option uid needs a value", "stat /" },
		{ "-o mask=xyz", 2, "bad value \"xyz\" for option mask", "stat /" },
		{ "-o mask=0789", 2, "for option mask", "stat /" },
		{ "-o dirmask=17777", 2, "for option dirmask", "stat /" },
		{ "-o gmtoff=1h", 2, "for option gmtoff", "stat /" },
		{ "-o gmtoff=2147483648", 2, "for option gmtoff", "stat /" },
		{ "-o gmtoff=2147483647", 2, "for option gmtoff", "stat /" },
		{ "-o gmtoff=86401", 2, "bad value \"86401\" for option gmtoff", "stat /" },
		{ "-o gmtoff=-86401", 2, "for option gmtoff", "stat /" },
		{ "-o gmtoff=-86400", 0, "type=dir", "stat /" },
		{ "-o =", 2, "unknown option =\n", "stat /" },
		{ "-o uid=1,=2", 2, "unknown option =2\n", "stat /" },
		{ "-v 1048577", 2, "bad value \"1048577\" for option -v", "stat /" },
		{ "-v 2147483647", 2, "bad value \"2147483647\" for option -v", "stat /" },
		{ "-v 1048576", 0, "type=dir", "stat /" },
		{ "-o longnames=1", 2, "unknown option longnames", "stat /" },
		{ "-v 0", 2, "bad value \"0\" for option -v", "stat /" },
		{ "-v many", 2, "bad value \"many\" for option -v", "stat /" },
		{ "-o uid=0x10,gid=020,dirmask=750,gmtoff=-3600 -v 64", 0,
		  "type=dir mode=0750 size=", "stat /" },
		{ "-o uid=0x10,gid=020,dirmask=750", 0, "uid=16 gid=16", "stat /" },
		{ "", 2, "chmod: bad mode \"abc\"", "chmod abc /" },
		{ "", 2, "chmod: bad mode \"10000\"", "chmod 10000 /" },
		{ "", 2, "truncate: bad length \"-1\"", "truncate /x -1" },
		{ "", 2, "touch: bad mtime \"soon\"", "touch /x soon" },
		{ "", 2, "touch: bad mtime \"2030-01-01\" (seconds since 1970)\n",
		  "touch /x 2030-01-01" },
		{ "", 2, "put: bad size \"0\"", "put -b 0 img /x" },
		{ "", 2, "pwrite: bad offset \"1k\"", "pwrite /x 1k text" },
	};
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		int status = tsg_sh("%s -m %s %s img %s > out 2> err", vkfs, kmod, t[i].opts,
		    t[i].cmd);
		char *out = tsg_slurp("out"), *err = tsg_slurp("err");
		if (status != t[i].status || !strstr(status ? err : out, t[i].expect))
			vup_tc_fail("%s %s: status %d\n%s%s", t[i].opts, t[i].cmd,
			    status, out, err);
		free(out);
		free(err);
	}
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

VUP_TC(clock_seed);
VUP_TC_HEAD(clock_seed, tc)
{
	head(tc, "VKFS_CLOCK_SEED makes a run repeat: the same script under one seed "
	    "leaves byte-identical images (times and the places of clusters), "
	    "another seed does not; a seed that is not a number is a bad command line");
}
VUP_TC_BODY(clock_seed, tc)
{
	setup(tc, "16");
	VUP_CHECK_EQUAL(tsg_sh("seq 1 3000 > a && seq 1 9000 > b && cp img img1 && "
	    "cp img img2 && cp img img3 && printf 'put a /a\nmkdir /d\nput b /d/b\n"
	    "pwrite /a 90000 tail\ntruncate /d/b 70000\nput a /d/c\n' > script"), 0);
	static const struct { const char *img, *seed; } run[] = {
		{ "img1", "7" }, { "img2", "7" }, { "img3", "0x8" },
	};
	for (int i = 0; i < 3; i++)
		VUP_CHECK_EQUAL(tsg_sh("VKFS_CLOCK_SEED=%s %s -m %s %s < script", run[i].seed,
		    vkfs, kmod, run[i].img), 0);
	VUP_CHECK_EQUAL(tsg_sh("cmp -s img1 img2"), 0);
	VUP_CHECK(tsg_sh("cmp -s img1 img3") != 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img1 > /dev/null && fsck.fat -n img3 > /dev/null"), 0);
	VUP_CHECK_EQUAL(tsg_sh("VKFS_CLOCK_SEED=soon %s -m %s img stat / > out 2> err", vkfs,
	    kmod), 2);
	char *err = tsg_slurp("err");
	VUP_CHECK(strstr(err, "bad value \"soon\" for VKFS_CLOCK_SEED") != NULL);
	free(err);
}

VUP_TC(messages);
VUP_TC_HEAD(messages, tc)
{
	head(tc, "The messages a new user meets name what is wrong: a type without a "
	    "known module, an option after the image (a command-line error), a "
	    "FileCore disc mounted without -r, an image that is no volume of the "
	    "type or too short to hold a sector, a host directory given to put, "
	    "a directory of the volume written to, a command with wrong arguments "
	    "(with what it takes; status 2 on the command line), and the line of "
	    "a script's failing command");
}
VUP_TC_BODY(messages, tc)
{
	setup(tc, "12");
	const char *discvol = tcvar_needed(tc, "discvol");
	const char *fcmkdisc = tcvar_needed(tc, "fcmkdisc");
	VUP_CHECK_EQUAL(tsg_sh("%s demo disc.img && mkdir hostdir && "
	    "head -c 65536 /dev/zero > zero.img && : > empty.img && "
	    "echo hello > short.img && mkfs.fat -C -F 32 f32.img 65536 > /dev/null && "
	    "printf '# two failures\n\nls /\ncat /missing\n  \n"
	    "stat /\nrmdir /nothere\n' > script", fcmkdisc), 0);
	static const struct {
		const char *args;	/* %1$s vkfs, %2$s fatvol, %3$s discvol */
		int status;
		const char *err;	/* the whole of standard error */
	} t[] = {
		{ "env -u VKFS_MODULE %1$s -t ntfs img ls", 2,
		  "vkfs: no module is known for type ntfs (known types: fat, filecore, "
		  "portal, memfs); -m or VKFS_MODULE names a module\n" },
		{ "%1$s -m %2$s img -o x ls", 2,
		  "vkfs: -o: options go before the image\n"
		  "usage: vkfs [-h] [-m module.kmod] [-t type] [-o options] [-r] [-k] "
		  "[-v vnodes] image [command [arg ...]]\n" },
		{ "%1$s -m %2$s", 2,
		  "vkfs: no image given\n"
		  "usage: vkfs [-h] [-m module.kmod] [-t type] [-o options] [-r] [-k] "
		  "[-v vnodes] image [command [arg ...]]\n" },
		/* getopt's complaints name the program as "vkfs", wherever it is */
		{ "%1$s -Z img ls", 2,
		  "vkfs: invalid option -- 'Z'\n"
		  "usage: vkfs [-h] [-m module.kmod] [-t type] [-o options] [-r] [-k] "
		  "[-v vnodes] image [command [arg ...]]\n" },
		{ "%1$s -m", 2,
		  "vkfs: option requires an argument -- 'm'\n"
		  "usage: vkfs [-h] [-m module.kmod] [-t type] [-o options] [-r] [-k] "
		  "[-v vnodes] image [command [arg ...]]\n" },
		{ "%1$s -m %2$s img -r ls", 2,
		  "vkfs: -r: options go before the image\n"
		  "usage: vkfs [-h] [-m module.kmod] [-t type] [-o options] [-r] [-k] "
		  "[-v vnodes] image [command [arg ...]]\n" },
		{ "%1$s -m %3$s -t filecore disc.img ls /", 1,
		  "vkfs: mount disc.img: Read-only file system (FileCore discs need -r)\n" },
		{ "%1$s -m %2$s -t fat zero.img ls /", 1,
		  "vkfs: mount zero.img: Invalid argument (not a fat volume, or a damaged "
		  "one)\n" },
		{ "%1$s -m %2$s -t fat disc.img ls /", 1,
		  "vkfs: mount disc.img: Invalid argument (not a fat volume, or a damaged "
		  "one)\n" },
		{ "%1$s -m %2$s -t fat empty.img ls /", 1,
		  "vkfs: mount empty.img: Input/output error (the image holds 0 bytes, "
		  "less than one 512-byte sector)\n" },
		{ "%1$s -m %2$s -t fat short.img ls /", 1,
		  "vkfs: mount short.img: Input/output error (the image holds 6 bytes, "
		  "less than one 512-byte sector)\n" },
		{ "%1$s -m %3$s -t filecore -r img ls /", 1,
		  "vkfs: mount img: Invalid argument (not a filecore volume, or a damaged "
		  "one)\n" },
		{ "%1$s -m %2$s img put hostdir /hostdir", 1,
		  "vkfs: put: hostdir: Is a directory\n" },
		{ "%1$s -m %2$s img put nosuch /nosuch", 1,
		  "vkfs: put: nosuch: No such file or directory\n" },
		{ "%1$s -m %2$s img < script", 1,
		  "vkfs: line 4: cat: /missing: No such file or directory\n" },
		{ "%1$s -m %2$s -k img < script", 1,
		  "vkfs: line 4: cat: /missing: No such file or directory\n"
		  "vkfs: line 7: rmdir: /nothere: No such file or directory\n" },
		{ "printf 'ls\nbogus word\n' | %1$s -m %2$s img", 1,
		  "vkfs: line 2: bogus: unknown command (vkfs -h lists them)\n" },
		{ "printf 'ls\n\nmkdir\n' | %1$s -m %2$s img", 1,
		  "vkfs: line 3: mkdir: wrong arguments (usage: mkdir dir)\n" },
		{ "printf 'truncate /x -1\n' | %1$s -m %2$s img", 1,
		  "vkfs: line 1: truncate: bad length \"-1\"\n" },
		/* a script that cannot be read to its end fails */
		{ "%1$s -t memfs - < .", 1, "vkfs: standard input: Is a directory\n" },
		/* lines that cannot be read as words fail, naming the line */
		{ "printf 'ls\nrm \"/x\"y\n' | %1$s -m %2$s img", 1,
		  "vkfs: line 2: a character right after a closing quote\n" },
		{ "printf 'rm \"/x\nls\n' | %1$s -m %2$s img", 1,
		  "vkfs: line 1: a quote that is not closed\n" },
		{ "printf 'rm /a\\000 junk\n' | %1$s -m %2$s img", 1,
		  "vkfs: line 1: a NUL byte in the line\n" },
		{ "yes / | head -n 64 | xargs echo ls | %1$s -m %2$s img", 1,
		  "vkfs: line 1: more than 64 words\n" },
		{ "yes / | head -n 63 | xargs echo ls | %1$s -m %2$s img", 1,
		  "vkfs: line 1: ls: wrong arguments (usage: ls [-l] [dir])\n" },
		{ "printf '\"/x\"y\nrm \"/x\nmkdir /k\nrmdir /k\n' | %1$s -k -m %2$s img", 1,
		  "vkfs: line 1: a character right after a closing quote\n"
		  "vkfs: line 2: a quote that is not closed\n" },
		/* the command on the command line: a bad command line */
		{ "%1$s -m %2$s img rm", 2,
		  "vkfs: rm: wrong arguments (usage: rm file)\n" },
		{ "%1$s -m %2$s img mv /a", 2,
		  "vkfs: mv: wrong arguments (usage: mv from to)\n" },
		{ "%1$s -m %2$s img put -b 512 script", 2,
		  "vkfs: put: wrong arguments (usage: put [-b size] hostfile file)\n" },
		{ "%1$s -m %2$s img as 0:0 rm", 2,
		  "vkfs: rm: wrong arguments (usage: rm file)\n" },
		{ "%1$s -m %2$s img as 0 rm /x", 2,
		  "vkfs: as: bad uid:gid[:group,...] \"0\"\n" },
		{ "%1$s -m %2$s img as 0:0", 2,
		  "vkfs: as: wrong arguments (usage: as uid:gid[:group,...] command "
		  "[arg ...])\n" },
		/* the command under as is the one with wrong arguments */
		{ "%1$s -m %2$s img as 6:6 pwrite /x", 2,
		  "vkfs: pwrite: wrong arguments (usage: pwrite file offset text)\n" },
		/* each value that is no credential is named */
		{ "printf 'chown -1:0 /\nchown 4294967296:0 /\nchown a:b /\nchown 1::2 /\n"
		  "chown 1:2: /\nchown 1:2:3 /\nas 1::2 ls\n' | %1$s -k -t memfs -", 1,
		  "vkfs: line 1: chown: bad uid:gid \"-1:0\"\n"
		  "vkfs: line 2: chown: bad uid:gid \"4294967296:0\"\n"
		  "vkfs: line 3: chown: bad uid:gid \"a:b\"\n"
		  "vkfs: line 4: chown: bad uid:gid \"1::2\"\n"
		  "vkfs: line 5: chown: bad uid:gid \"1:2:\"\n"
		  "vkfs: line 6: chown: bad uid:gid \"1:2:3\"\n"
		  "vkfs: line 7: as: bad uid:gid[:group,...] \"1::2\"\n" },
		/* an empty operand is no name, not the root; extra operands are refused */
		{ "printf 'chmod 0 \"\"\nstat \"\"\nmkdir \"\"\nls \"\"\nls / /nonexistent\n"
		  "df x\nsync x\nstat / x\n' | %1$s -k -t memfs - > /dev/null", 1,
		  "vkfs: line 1: chmod: \"\": No such file or directory\n"
		  "vkfs: line 2: stat: \"\": No such file or directory\n"
		  "vkfs: line 3: mkdir: \"\": No such file or directory\n"
		  "vkfs: line 4: ls: \"\": No such file or directory\n"
		  "vkfs: line 5: ls: wrong arguments (usage: ls [-l] [dir])\n"
		  "vkfs: line 6: df: wrong arguments (usage: df)\n"
		  "vkfs: line 7: sync: wrong arguments (usage: sync)\n"
		  "vkfs: line 8: stat: wrong arguments (usage: stat path)\n" },
		/* mv names the operand at fault */
		{ "printf 'touch /f\nmv /f /g/\nmv /nof /d\nmkdir /d\nmv /f /d/x/y\n' | "
		  "%1$s -k -t memfs -", 1,
		  "vkfs: line 2: mv: /g/: No such file or directory\n"
		  "vkfs: line 3: mv: /nof: No such file or directory\n"
		  "vkfs: line 5: mv: /d/x/y: No such file or directory\n" },
		/* -1 is "no time" to the kernel: refused, and nothing made */
		{ "printf 'touch /g -1\nstat /g\n' | %1$s -k -t memfs -", 1,
		  "vkfs: line 1: touch: /g: mtime -1 cannot be set on a volume\n"
		  "vkfs: line 2: stat: /g: No such file or directory\n" },
		/* umount takes a layer, never the volume; the name taken is blamed */
		{ "printf 'mkdir /d\nmkdir /L\nmount idswap /d L\nmount idswap /d L\n"
		  "umount /\numount \"\"\numount /d\numount /L//\numount L\nmkdir /after\n' | "
		  "%1$s -k -t memfs -", 1,
		  "vkfs: line 4: mount: L: Device or resource busy\n"
		  "vkfs: line 5: umount: /: no layer is mounted there\n"
		  "vkfs: line 6: umount: \"\": no layer is mounted there\n"
		  "vkfs: line 7: umount: /d: no layer is mounted there\n"
		  "vkfs: line 9: umount: L: no layer is mounted there\n" },
		{ "{ echo 'mkdir /d'; for i in 1 2 3 4 5 6 7 8 9; do echo \"mkdir /m$i\"; "
		  "echo \"mount idswap /d m$i\"; done; } | %1$s -t memfs -", 1,
		  "vkfs: line 19: mount: m9: 8 layers are mounted, as many as can be\n" },
		/* a module that serves another type than the one asked for says which */
		{ "%1$s -t fat -m %3$s f32.img ls /", 1,
		  "vkfs: mount f32.img: No such device (module discvol serves filecore, "
		  "not fat)\n" },
		/* an option that makes the mount take only some volumes is named */
		{ "%1$s -m %2$s -o logical f32.img ls /", 1,
		  "vkfs: mount f32.img: Invalid argument (-o logical mounts only a FAT12 or "
		  "FAT16 volume whose boot sector counts logical sectors)\n" },
		/* a directory, the root or one below it, is no file to write */
		{ "%1$s -m %2$s img pwrite / 0 x", 1, "vkfs: pwrite: /: Is a directory\n" },
		{ "%1$s -m %2$s img put script /", 1, "vkfs: put: /: Is a directory\n" },
		{ "%1$s -m %2$s img truncate / 3", 1, "vkfs: truncate: /: Is a directory\n" },
		{ "printf 'mkdir /d\npwrite /d 0 x\nput script /d/\ntruncate /d 3\n"
		  "touch /d\nrmdir /d\n' | %1$s -k -m %2$s img", 1,
		  "vkfs: line 2: pwrite: /d: Is a directory\n"
		  "vkfs: line 3: put: /d/: Is a directory\n"
		  "vkfs: line 4: truncate: /d: Is a directory\n" },
	};
	int bad = 0;
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		char args[4096], cmd[4200];
		snprintf(args, sizeof(args), t[i].args, vkfs, kmod, discvol);
		snprintf(cmd, sizeof(cmd), "%s > out", args);
		bad += run_differs(cmd, t[i].status, t[i].err);
	}
	/* fcmkdisc's misuses name what is wrong before the usage; nothing made */
	static const char fc_usage[] = "usage: fcmkdisc demo IMAGE\n"
	    "       fcmkdisc big IMAGE HOSTFILE PIECES\n"
	    "  demo  a small disc of a few files and directories\n"
	    "  big   one file Big with HOSTFILE's bytes in PIECES pieces (1 to 255)\n"
	    "IMAGE is made anew: a file already there is written over.\n";
	static const struct {
		const char *args;
		const char *cause;
	} fc[] = {
		{ "", "missing the command (demo or big)" },
		{ "-Z demo fc.img", "unknown option \"-Z\"" },
		{ "disc fc.img", "unknown command \"disc\"" },
		{ "demo", "demo: missing IMAGE" },
		{ "demo fc.img x", "demo: extra operand \"x\"" },
		{ "big fc.img", "big: missing HOSTFILE PIECES" },
		{ "big fc.img script", "big: missing PIECES" },
		{ "big fc.img script 2 x", "big: extra operand \"x\"" },
	};
	for (size_t i = 0; i < sizeof(fc) / sizeof(fc[0]); i++) {
		char cmd[512], want[1024];
		snprintf(cmd, sizeof(cmd), "%s %s > out", fcmkdisc, fc[i].args);
		snprintf(want, sizeof(want), "fcmkdisc: %s\n%s", fc[i].cause, fc_usage);
		bad += run_differs(cmd, 2, want);
		if (access("fc.img", F_OK) == 0) {
			fprintf(stderr, "%s: fc.img was made\n", cmd);
			bad++;
		}
	}
	if (bad)
		vup_tc_fail("%d of %zu commands gave other messages (see standard error)",
		    bad, sizeof(t) / sizeof(t[0]) + sizeof(fc) / sizeof(fc[0]));
	/* a layer's name is mounted and reached up to the lengths the kernel
	 * keeps (1022 bytes as "/vol/..." and 511 a part); one past either is
	 * refused naming it, whatever the target */
	{
		static const struct {
			int a, c;		/* /A/A/C: A of a bytes, C of c */
			int fails;
		} t[] = {
			{ 400, 215, 0 }, { 400, 216, 1 }, { 400, 217, 1 }, { 400, 1100, 1 },
			{ 1, 511, 0 }, { 1, 512, 1 }, { 1, 1017, 1 },
		};
		for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
			int status = tsg_sh("A=$(printf %%0%dd 0) C=$(printf %%0%dd 0) && "
			    "printf 'mkdir /%%s\\nmkdir /%%s/%%s\\nmount idswap / %%s/%%s/%%s\\n"
			    "ls /%%s/%%s/%%s\\n' $A $A $A $A $A $C $A $A $C | %s -k -t memfs - "
			    "> out 2> err", t[i].a, t[i].c, vkfs);
			char want[8192] = "", name[2048];
			snprintf(name, sizeof(name), "%0*d/%0*d/%0*d", t[i].a, 0, t[i].a, 0,
			    t[i].c, 0);
			if (t[i].fails)
				snprintf(want, sizeof(want), "vkfs: line 3: mount: %s: File name "
				    "too long\nvkfs: line 4: ls: /%s: ", name, name);
			char *err = tsg_slurp("err");
			if (status != t[i].fails || strncmp(err, want, strlen(want)) != 0 ||
			    (!t[i].fails && *err != '\0'))
				vup_tc_fail("a layer's name of %d, %d and %d bytes: status %d: %.300s",
				    t[i].a, t[i].a, t[i].c, status, err);
			free(err);
		}
	}
	/* a time that no date can show is shown as its seconds */
	VUP_CHECK_EQUAL(tsg_sh("printf 'touch /f 9223372036854775807\nstat /f\nls -l /\n' | "
	    "%s -t memfs - > out && grep -q '^mtime=9223372036854775807s$' out && "
	    "grep -q ' 9223372036854775807s f$' out", vkfs), 0);
	/* neither put left a file behind */
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s img ls / > out && printf '.\\n..\\n' > want && "
	    "cmp -s out want", vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

VUP_TC(same_file);
VUP_TC_HEAD(same_file, tc)
{
	head(tc, "get, put and cat refuse a host file that is the image itself (by "
	    "name, through a link, read-only or not) before anything is written, "
	    "and a get that fails leaves its host file as it was (or makes none); "
	    "standard output or standard error on the image refuses the start");
}
VUP_TC_BODY(same_file, tc)
{
	setup(tc, "12");
	const char *discvol = tcvar_needed(tc, "discvol");
	const char *fcmkdisc = tcvar_needed(tc, "fcmkdisc");
	VUP_CHECK_EQUAL(tsg_sh("%s demo disc.img && echo hello > h.txt && "
	    "%s -m %s img put h.txt /h.txt && ln img link && "
	    "echo keep > keep.txt && cp img img.before && cp disc.img disc.before && "
	    "cp keep.txt keep.before", fcmkdisc, vkfs, kmod), 0);
	static const struct {
		const char *args;	/* %1$s vkfs, %2$s fatvol, %3$s discvol */
		const char *err;	/* the whole of standard error */
	} t[] = {
		{ "%1$s -m %2$s -r img get /h.txt img",
		  "vkfs: get: img: is the image of the volume\n" },
		{ "%1$s -m %2$s img get /h.txt img",
		  "vkfs: get: img: is the image of the volume\n" },
		{ "%1$s -m %2$s -r img get /h.txt link",
		  "vkfs: get: link: is the image of the volume\n" },
		{ "%1$s -m %2$s img put img /copy",
		  "vkfs: put: img: is the image of the volume\n" },
		{ "%1$s -m %2$s -r img cat /h.txt >> img",
		  "vkfs: standard output: img: is the image of the volume\n" },
		{ "%1$s -m %3$s -t filecore -r disc.img get /notes.txt disc.img",
		  "vkfs: get: disc.img: is the image of the volume\n" },
		{ "%1$s -m %2$s img get /missing keep.txt",
		  "vkfs: get: /missing: No such file or directory\n" },
		{ "%1$s -m %2$s img get / keep.txt", "vkfs: get: /: Is a directory\n" },
		{ "%1$s -m %2$s img get /missing new.txt",
		  "vkfs: get: /missing: No such file or directory\n" },
		{ "%1$s -m %2$s img get / new.txt", "vkfs: get: /: Is a directory\n" },
		{ "%1$s -m %2$s img stat /h.txt 1<>img",
		  "vkfs: standard output: img: is the image of the volume\n" },
		{ "%1$s -m %2$s -r img ls / 1<>link",
		  "vkfs: standard output: img: is the image of the volume\n" },
		/* the message would land on the image: there is none */
		{ "{ %1$s -m %2$s img stat /missing 2<>img; }", "" },
		{ "{ %1$s -m %2$s img stat /h.txt 1<>img 2>&1; }", "" },
	};
	int bad = 0;
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		char cmd[4096];
		snprintf(cmd, sizeof(cmd), t[i].args, vkfs, kmod, discvol);
		int differs = run_differs(cmd, 1, t[i].err);
		if (tsg_sh("cmp -s img img.before && cmp -s disc.img disc.before && "
		    "cmp -s keep.txt keep.before && ! test -e new.txt") != 0) {
			fprintf(stderr, "%s: a file was written\n", cmd);
			differs = 1;
		}
		bad += differs;
	}
	if (bad)
		vup_tc_fail("%d of %zu commands wrote a file or gave other messages "
		    "(see standard error)", bad, sizeof(t) / sizeof(t[0]));
	/* a get that works replaces the whole of a longer host file */
	VUP_CHECK_EQUAL(tsg_sh("seq 1 1000 > long.txt && %s -m %s img get /h.txt long.txt && "
	    "cmp -s long.txt h.txt", vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

/* A loop device of img, named in the file dev, and one over it, in dev2;
 * the test is skipped when they cannot be had. */
static void
loop_devices(void)
{
	if (tsg_sh("losetup -f --show img > dev 2> err") != 0) {
		char *err = tsg_slurp("err");
		vup_tc_skip("no loop device to be had: %s", err);
	}
	if (tsg_sh("losetup -f --show \"$(cat dev)\" > dev2 2> err") != 0) {
		char *err = tsg_slurp("err");
		(void)tsg_sh("losetup -d \"$(cat dev)\"");
		vup_tc_skip("no second loop device to be had: %s", err);
	}
}

static void
loop_devices_free(void)
{
	VUP_CHECK_EQUAL(tsg_sh("losetup -d \"$(cat dev2)\""), 0);
	VUP_CHECK_EQUAL(tsg_sh("losetup -d \"$(cat dev)\""), 0);
}

/*
 * A loop device backed by the image is the image by another name: output,
 * messages and host files of get and put on it are refused like the
 * image's own name.
 */
VUP_TC(loop_device);
VUP_TC_HEAD(loop_device, tc)
{
	head(tc, "Standard output, standard error and the host file of get and "
	    "put on a loop device backed by the image, or by a loop device of it, "
	    "are refused, and the image's file beside a loop device of a loop "
	    "device as the image; the image stays as it was; a loop device is "
	    "mounted at its own size");
	vup_tc_set_md_var(tc, "require.user", "root");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat losetup");
}
VUP_TC_BODY(loop_device, tc)
{
	setup(tc, "16");
	VUP_CHECK_EQUAL(tsg_sh("echo hello > h.txt && %s -m %s img put h.txt /h.txt && "
	    "cp img img.before", vkfs, kmod), 0);
	loop_devices();
	static const struct {
		const char *args;	/* %1$s vkfs, %2$s fatvol; $d the device,
					 * $e a loop device over it */
		const char *err;
	} t[] = {
		{ "%1$s -m %2$s img stat /h.txt 1<>$d",
		  "vkfs: standard output: img: is the device that holds the image "
		  "of the volume\n" },
		{ "%1$s -m %2$s -r img ls / >>$d",
		  "vkfs: standard output: img: is the device that holds the image "
		  "of the volume\n" },
		{ "{ %1$s -m %2$s img stat /missing 2<>$d; }", "" },
		{ "%1$s -m %2$s img get /h.txt $d",
		  "vkfs: get: /dev/loop: is the device that holds the image of the "
		  "volume\n" },
		{ "%1$s -m %2$s img put $d /copy",
		  "vkfs: put: /dev/loop: is the device that holds the image of the "
		  "volume\n" },
		/* a loop device over the loop device, and the other way round */
		{ "%1$s -m %2$s img get /h.txt $e",
		  "vkfs: get: /dev/loop: is the device that holds the image of the "
		  "volume\n" },
		{ "%1$s -m %2$s img stat /h.txt 1<>$e",
		  "vkfs: standard output: img: is the device that holds the image "
		  "of the volume\n" },
		{ "%1$s -m %2$s -r $e get /h.txt img",
		  "vkfs: get: img: is the device that holds the image of the "
		  "volume\n" },
		{ "%1$s -m %2$s -r $e get /h.txt $d",
		  "vkfs: get: /dev/loop: is the device that holds the image of the "
		  "volume\n" },
	};
	int bad = 0;
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		char cmd[4096];
		snprintf(cmd, sizeof(cmd), t[i].args, vkfs, kmod);
		/* the device's number varies: the messages name it /dev/loop */
		int status = tsg_sh("d=$(cat dev); e=$(cat dev2); %s 2> err.raw; st=$?; "
		    "sed 's|/dev/loop[0-9]*|/dev/loop|' err.raw > err; exit $st", cmd);
		char *err = tsg_slurp("err");
		if (status != 1 || strcmp(err, t[i].err) != 0) {
			fprintf(stderr, "%s: status %d\n%s", cmd, status, err);
			bad++;
		}
		free(err);
		if (tsg_sh("cmp -s img img.before") != 0) {
			fprintf(stderr, "%s: the image was written\n", cmd);
			bad++;
			(void)tsg_sh("cp img.before img");
		}
	}
	/* a block device as the image: its size is the device's */
	if (tsg_sh("test \"$(%s -m %s -r \"$(cat dev2)\" cat /h.txt 2>&1)\" = hello",
	    vkfs, kmod) != 0) {
		fprintf(stderr, "a loop device as the image: not mounted\n");
		bad++;
	}
	loop_devices_free();
	if (bad)
		vup_tc_fail("%d faults in %zu commands (see standard error)", bad,
		    sizeof(t) / sizeof(t[0]));
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

/*
 * One writer or any number of readers holds also through loop devices: a
 * vkfs that holds the image by one name (the file, a loop device of it, a
 * loop device of that one) keeps out a writer by every other name, and a
 * reader too while it writes.  The holder reads its script from a FIFO and
 * is known to hold the image once its first (failing) command is reported.
 */
VUP_TC(loop_device_lock);
VUP_TC_HEAD(loop_device_lock, tc)
{
	head(tc, "A vkfs holding the image, a loop device of it or a loop device "
	    "of that one keeps out a writer through every other of these names, "
	    "and a reader while it writes; readers share; the image stays whole");
	vup_tc_set_md_var(tc, "require.user", "root");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat losetup mkfifo");
}
VUP_TC_BODY(loop_device_lock, tc)
{
	setup(tc, "16");
	VUP_CHECK_EQUAL(tsg_sh("echo hello > h.txt && %s -m %s img put h.txt /h.txt",
	    vkfs, kmod), 0);
	loop_devices();
	static const struct {
		const char *holder;	/* -r or "", and $i, $d or $e */
		const char *other;	/* the same for the second vkfs */
		int status;		/* the second vkfs's */
		const char *err;
	} t[] = {
		{ "$i", "$e", 1, "vkfs: /dev/loop: the image is in use: another program "
		  "has it open\n" },
		{ "$i", "-r $d", 1, "vkfs: /dev/loop: the image is in use: another "
		  "program writes to it\n" },
		{ "$e", "$i", 1, "vkfs: img: the image is in use: another program has it "
		  "open\n" },
		{ "$e", "$d", 1, "vkfs: /dev/loop: the image is in use: another program "
		  "has it open\n" },
		{ "$d", "-r $i", 1, "vkfs: img: the image is in use: another program "
		  "writes to it\n" },
		{ "-r $e", "$i", 1, "vkfs: img: the image is in use: another program has "
		  "it open\n" },
		{ "-r $e", "-r $i", 0, "" },
		{ "-r $i", "-r $e", 0, "" },
	};
	int bad = 0;
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		int status = tsg_sh("i=img; d=$(cat dev); e=$(cat dev2); rm -f in held st; "
		    "mkfifo in; { %1$s -m %2$s -k %3$s < in > /dev/null 2> held; echo $? > st; } & "
		    "exec 3> in; echo 'stat /missing' >&3; "
		    "n=0; while [ ! -s held ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done; "
		    "%1$s -m %2$s %4$s ls / > /dev/null 2> err.raw; st=$?; "
		    "exec 3>&-; wait; "
		    "sed 's|/dev/loop[0-9]*|/dev/loop|' err.raw > err; exit $st",
		    vkfs, kmod, t[i].holder, t[i].other);
		char *err = tsg_slurp("err");
		if (status != t[i].status || strcmp(err, t[i].err) != 0) {
			fprintf(stderr, "holder %s, then %s: status %d\n%s", t[i].holder,
			    t[i].other, status, err);
			bad++;
		}
		free(err);
	}
	loop_devices_free();
	if (bad)
		vup_tc_fail("%d faults in %zu pairs (see standard error)", bad,
		    sizeof(t) / sizeof(t[0]));
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

/*
 * SIGTERM ends a wait on the host: the test waits until vkfs has loaded its
 * module, then sends the signal every 100 ms until vkfs ends, for 30 s at
 * most (a signal that comes before the wait ends vkfs too).
 */
VUP_TC(signal_waits);
VUP_TC_HEAD(signal_waits, tc)
{
	head(tc, "SIGTERM ends vkfs while it waits on the host: a put from a FIFO "
	    "whose writer is silent, a get to a FIFO nobody reads, an image that "
	    "is a FIFO nobody writes; the image stays sound, without the part put");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mkfifo");
	vup_tc_set_md_var(tc, "timeout", "300");
}
VUP_TC_BODY(signal_waits, tc)
{
	setup(tc, "16");
	VUP_CHECK_EQUAL(tsg_sh("mkfifo fifo && %s -m %s img mkdir /d", vkfs, kmod), 0);
	static const char *const t[] = {
		"img put fifo /d/p",
		"img get /d fifo",
		"-r fifo ls /",
	};
	int bad = 0;
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		/* a silent writer holds the FIFO open (for put); vkfs does not */
		int status = tsg_sh("%s"
		    "%s -m %s %s 3>&- 2> err & p=$!; "
		    "n=0; while kill -0 $p 2> /dev/null && ! grep -q fatvol /proc/$p/maps "
		    "2> /dev/null && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done; "
		    "n=0; while kill -0 $p 2> /dev/null && [ $n -lt 300 ]; do "
		    "kill -TERM $p 2> /dev/null; sleep 0.1; n=$((n + 1)); done; "
		    "if kill -0 $p 2> /dev/null; then kill -KILL $p; wait $p; exit 99; fi; "
		    "wait $p",
		    i == 0 ? "exec 3<>fifo; " : "", vkfs, kmod, t[i]);
		if (status != 128 + 15) {
			char *err = tsg_slurp("err");
			fprintf(stderr, "vkfs %s: status %d%s\n%s", t[i], status,
			    status == 99 ? " (still there 30 s after SIGTERM)" : "", err);
			free(err);
			bad++;
		}
	}
	if (bad)
		vup_tc_fail("%d of %zu waits not ended (see standard error)", bad,
		    sizeof(t) / sizeof(t[0]));
	VUP_CHECK_EQUAL(tsg_sh("test \"$(%s -m %s -r img ls /d)\" = \"$(printf '.\n..')\"",
	    vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

/* A put that fails leaves no part of the host file under a name it made. */
VUP_TC(put_fails);
VUP_TC_HEAD(put_fails, tc)
{
	head(tc, "A put that does not fit fails; a file it made goes again, with "
	    "the space it took, and a file that was there keeps the part written; "
	    "fsck.fat passes");
}
VUP_TC_BODY(put_fails, tc)
{
	setup(tc, "12");
	VUP_CHECK_EQUAL(tsg_sh("head -c 3000000 /dev/zero > big && echo old > old.txt && "
	    "%1$s -m %2$s img put old.txt /old && %1$s -m %2$s img df > df.before",
	    vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s img put big /new 2> err", vkfs, kmod), 1);
	char *err = tsg_slurp("err");
	VUP_CHECK(strcmp(err, "vkfs: put: /new: No space left on device\n") == 0);
	free(err);
	VUP_CHECK_EQUAL(tsg_sh("%1$s -m %2$s img ls / > ls.out && printf '.\n..\nold\n' | "
	    "cmp -s - ls.out && %1$s -m %2$s img df | cmp -s - df.before", vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s img put big /old 2> err", vkfs, kmod), 1);
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s img stat /old | grep -q '^type=file .* size=[1-9]'",
	    vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

/* -o ro opens the image as -r does: for reading, with a reader's lock. */
VUP_TC(ro_option);
VUP_TC_HEAD(ro_option, tc)
{
	head(tc, "With -o ro the image is opened for reading and locked as by a "
	    "reader: a mount beside another reader works, beside a writer it is "
	    "refused; a write through it fails and the image stays as it was");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat flock");
}
VUP_TC_BODY(ro_option, tc)
{
	setup(tc, "16");
	VUP_CHECK_EQUAL(tsg_sh("echo hello > h.txt && %s -m %s img put h.txt /h.txt && "
	    "cp img img.before", vkfs, kmod), 0);
	static const struct {
		const char *lock;	/* flock's option: the other holder */
		const char *args;
		int status;
		const char *out, *err;
	} t[] = {
		{ "-s", "-o ro img cat /h.txt", 0, "hello\n", "" },
		{ "-s", "-o uid=7,ro,gid=7 img cat /h.txt", 0, "hello\n", "" },
		{ "-s", "-o ro img mkdir /x", 1, "",
		  "vkfs: mkdir: /x: Read-only file system\n" },
		{ "-x", "-o ro img cat /h.txt", 1, "",
		  "vkfs: img: the image is in use: another program writes to it\n" },
		{ "-s", "img mkdir /x", 1, "",
		  "vkfs: img: the image is in use: another program has it open\n" },
	};
	int bad = 0;
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		int status = tsg_sh("flock %s img %s -m %s %s > out 2> err", t[i].lock,
		    vkfs, kmod, t[i].args);
		char *out = tsg_slurp("out"), *err = tsg_slurp("err");
		if (status != t[i].status || strcmp(out, t[i].out) != 0 ||
		    strcmp(err, t[i].err) != 0) {
			fprintf(stderr, "flock %s: vkfs %s: status %d\n%s%s", t[i].lock,
			    t[i].args, status, out, err);
			bad++;
		}
		free(out);
		free(err);
	}
	if (bad)
		vup_tc_fail("%d faults in %zu commands (see standard error)", bad,
		    sizeof(t) / sizeof(t[0]));
	VUP_CHECK_EQUAL(tsg_sh("cmp -s img img.before"), 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

VUP_TC(one_writer);
VUP_TC_HEAD(one_writer, tc)
{
	head(tc, "An image has one writer or any number of readers: while one vkfs "
	    "has it mounted for writing, another is refused, naming the image, for "
	    "writing and for reading; while one reads, another reads too but does "
	    "not write; the image stays sound");
	vup_tc_set_md_var(tc, "timeout", "300");
}
VUP_TC_BODY(one_writer, tc)
{
	setup(tc, "16");
	/* the first vkfs holds the image until its script ends: it has
	 * mounted once its first line's output is there */
	static const struct {
		const char *first;	/* options of the vkfs that holds it */
		const char *second;	/* options and command of the second */
		int status;
		const char *err;
	} t[] = {
		{ "", "mkdir /b", 1, "vkfs: img: the image is in use: another program "
		  "has it open\n" },
		{ "", "-r ls /", 1, "vkfs: img: the image is in use: another program "
		  "writes to it\n" },
		{ "-r", "-r ls /", 0, "" },
		{ "-r", "mkdir /b", 1, "vkfs: img: the image is in use: another program "
		  "has it open\n" },
	};
	VUP_CHECK_EQUAL(tsg_sh("mkfifo in"), 0);
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		char cmd[4096];
		VUP_CHECK_EQUAL(tsg_sh("rm -f first.out && { %s -m %s %s img < in > first.out "
		    "2> first.err; echo $? > first.status; } & exec 3> in; "
		    "echo 'ls /' >&3; while [ ! -s first.out ]; do sleep 0.1; done; "
		    "{ %s -m %s %s img %s; echo $? > second.status; } > /dev/null 2> err; "
		    "echo 'mkdir /a%zu' >&3; exec 3>&-; wait",
		    vkfs, kmod, t[i].first, vkfs, kmod,
		    strncmp(t[i].second, "-r", 2) == 0 ? "-r" : "",
		    t[i].second + (strncmp(t[i].second, "-r", 2) == 0 ? 3 : 0), i), 0);
		char *err = tsg_slurp("err");
		snprintf(cmd, sizeof(cmd), "test \"$(cat second.status)\" = %d && "
		    "test \"$(cat first.status)\" = %d", t[i].status, *t[i].first ? 1 : 0);
		if (tsg_sh("%s", cmd) != 0 || strcmp(err, t[i].err) != 0) {
			fprintf(stderr, "standard error of the second:\n%s", err);
			vup_tc_fail("vkfs %s, then vkfs %s: other status or messages (see "
			    "standard error)", t[i].first, t[i].second);
		}
		free(err);
	}
	VUP_CHECK_EQUAL(tsg_sh("test \"$(%s -m %s img ls /)\" = \"$(printf '.\n..\n"
	    "a0\na1\n')\"", vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

/*
 * Signals: each run waits for what it needs (the reader of a FIFO, a line
 * of output) before the signal is sent, so the signal always comes in the
 * middle of a command or of the wait for the next line.
 */
VUP_TC(signals);
VUP_TC_HEAD(signals, tc)
{
	head(tc, "A reader that goes (SIGPIPE) fails the writing command and the "
	    "script goes on with -k; SIGTERM in the middle of a put from a FIFO "
	    "ends it when the FIFO has no more to give; "
	    "SIGHUP while the script waits for a line ends it; each time the volume "
	    "is synced and unmounted, vkfs ends by the signal, and the image holds "
	    "every write");
	vup_tc_set_md_var(tc, "timeout", "300");
}
VUP_TC_BODY(signals, tc)
{
	setup(tc, "12");
	VUP_CHECK_EQUAL(tsg_sh("seq 1 100000 > big && printf 'hello world' > g && "
	    "%s -m %s img put g /g", vkfs, kmod), 0);
	/* head reads ten bytes and goes while cat's output fills the pipe */
	VUP_CHECK_EQUAL(tsg_sh("printf 'pwrite /g 0 CHANGED-DATA\nput big /big\n"
	    "cat /big\nls /\nmkdir /after\n' > script && "
	    "{ %s -m %s -k img < script 2> err; echo $? > status; } | head -c 10 > /dev/null",
	    vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("test \"$(cat status)\" = 1"), 0);
	char *err = tsg_slurp("err");
	if (strcmp(err, "vkfs: line 3: cat: standard output: Broken pipe\n"
	    "vkfs: line 4: ls: standard output: Broken pipe\n") != 0) {
		fprintf(stderr, "standard error after SIGPIPE:\n%s", err);
		vup_tc_fail("other messages after SIGPIPE (see standard error)");
	}
	free(err);
	VUP_CHECK_EQUAL(tsg_sh("%1$s -m %2$s img cat /big | cmp -s - big && "
	    "test \"$(%1$s -m %2$s img cat /g)\" = CHANGED-DATA && "
	    "%1$s -m %2$s img stat /after > /dev/null", vkfs, kmod), 0);
	/* SIGTERM while put reads a FIFO: the writer is open once put is; put
	 * takes what the FIFO holds, then its wait for more ends, it fails and
	 * the file it made goes */
	VUP_CHECK_EQUAL(tsg_sh("mkfifo fifo && printf 'put fifo /f\nstat /f\n' > script && "
	    "{ %s -m %s img < script > out 2> err & pid=$!; "
	    "exec 3> fifo; head -c 300000 big >&3; kill -TERM $pid; "
	    "wait $pid; echo $? > status; exec 3>&-; }",
	    vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("test \"$(cat status)\" = 143"), 0);
	VUP_CHECK_EQUAL(tsg_sh("test ! -s out && ! %s -m %s img stat /f 2> /dev/null",
	    vkfs, kmod), 0);
	err = tsg_slurp("err");
	VUP_CHECK(strcmp(err, "vkfs: line 1: put: fifo: Interrupted system call\n") == 0);
	free(err);
	/* SIGHUP while the script waits for its next line */
	VUP_CHECK_EQUAL(tsg_sh("mkfifo in && { %s -m %s img < in > out 2> err & pid=$!; "
	    "exec 4> in; printf 'pwrite /h 0 DATA\nstat /h\n' >&4; i=0; "
	    "while [ ! -s out ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done; "
	    "kill -HUP $pid; wait $pid; echo $? > status; exec 4>&-; }", vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("test \"$(cat status)\" = 129"), 0);
	VUP_CHECK_EQUAL(tsg_sh("test \"$(%s -m %s img cat /h)\" = DATA", vkfs, kmod), 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
}

VUP_TC(module_lookup);
VUP_TC_HEAD(module_lookup, tc)
{
	head(tc, "-t finds its module beside vkfs and, in an installed tree, in "
	    "../lib/velkor from vkfs's directory, also when vkfs is started through "
	    "PATH; without one it names the module it looked for (status 2), and "
	    "never loads one from where the build tree has its modules; a module "
	    "file or directory that others may write is not loaded (status 1); a "
	    "module that cannot be loaded is named with the cause");
}
VUP_TC_BODY(module_lookup, tc)
{
	setup(tc, "12");
	/* Each copy of vkfs finds the kernel's library where an installed
	 * tree has it, or beside itself. */
	VUP_CHECK_EQUAL(tsg_sh("mkdir -p inst/bin inst/lib/velkor beside/sub none/bin && "
	    "lib=\"$(dirname %s)\"/libvelkor-kernel.so && "
	    "cp %s inst/bin/vkfs && cp %s inst/lib/velkor/fatvol.kmod && "
	    "cp \"$lib\" inst/lib/velkor/ && "
	    "cp %s beside/vkfs && cp %s beside/fatvol.kmod && cp \"$lib\" beside/ && "
	    "cp %s none/bin/vkfs && cp \"$lib\" none/bin/ && cp \"$lib\" notmod.so && "
	    /* a module planted where the build tree would have it, outside
	     * an install without one; and modules others could change */
	    "mkdir -p x/pref x/modules/fatvol && cp -R none/bin x/pref/ && "
	    "cp %s x/modules/fatvol/ && cp -R inst open && chmod 666 open/lib/velkor/*.kmod && "
	    "cp -R inst opendir && chmod 777 opendir/lib/velkor && "
	    /* a directory above the modules' that others may write; a sticky
	     * one; a module reached through a link, in a directory of its own
	     * or in one others may write */
	    "cp -R inst openup && chmod 777 openup/lib && "
	    "cp -R inst sticky && chmod 1777 sticky/lib && "
	    "cp -R inst linked && mv linked/lib/velkor/fatvol.kmod linked/real.kmod && "
	    "ln -s ../../real.kmod linked/lib/velkor/fatvol.kmod && "
	    "cp -R linked linkopen && mkdir -m 777 linkopen/pub && "
	    "mv linkopen/real.kmod linkopen/pub/ && "
	    "ln -sf ../../pub/real.kmod linkopen/lib/velkor/fatvol.kmod",
	    vkfs, vkfs, kmod, vkfs, kmod, vkfs, kmod), 0);
	static const struct {
		const char *cmd;
		int status;
		const char *expect;	/* in the output (status 0) or the errors */
	} t[] = {
		{ "inst/bin/vkfs -t fat img df", 0, "type=fat" },
		{ "cd inst/bin && ./vkfs -t fat ../../img df", 0, "type=fat" },
		{ "PATH=$PWD/inst/bin:$PATH vkfs -t fat img df", 0, "type=fat" },
		{ "beside/vkfs -t fat img df", 0, "type=fat" },
		{ "none/bin/vkfs -t fat img df", 2, "no fatvol.kmod found for type fat" },
		{ "x/pref/bin/vkfs -t fat img df", 2, "no fatvol.kmod found for type fat" },
		/* the file, directory or link that failed is named */
		{ "open/bin/vkfs -t fat img df", 1, "open/bin/../lib/velkor/fatvol.kmod: not "
		  "loaded: $PWD/open/lib/velkor/fatvol.kmod: a file that other users may "
		  "write (a module, and every directory and link on the way to it, must "
		  "belong to root or the caller, and no other user may write them)\n" },
		{ "opendir/bin/vkfs -t fat img df", 1, "fatvol.kmod: not loaded: "
		  "$PWD/opendir/lib/velkor: a directory that other users may write (" },
		{ "openup/bin/vkfs -t fat img df", 1, "fatvol.kmod: not loaded: "
		  "$PWD/openup/lib: a directory that other users may write (" },
		{ "sticky/bin/vkfs -t fat img df", 0, "type=fat" },
		{ "linked/bin/vkfs -t fat img df", 0, "type=fat" },
		{ "linkopen/bin/vkfs -t fat img df", 1, "fatvol.kmod: not loaded: "
		  "$PWD/linkopen/pub: a directory that other users may write (" },
		{ "inst/bin/vkfs -m inst/lib/velkor img df", 1,
		  "inst/lib/velkor: not loaded: Is a directory\n" },
		/* a file that is no module, and no file */
		{ "inst/bin/vkfs -m img img df", 1,
		  "vkfs: load img: not a module that can be loaded\n" },
		{ "inst/bin/vkfs -m no.kmod img df", 1,
		  "vkfs: load no.kmod: No such file or directory\n" },
		{ "inst/bin/vkfs -m \"\" img df", 2, "vkfs: bad value \"\" for option -m\n" },
		/* a name without a directory is the file in the current one,
		 * even where the loader's search path has one of that name */
		{ "cd beside/sub && cp ../fatvol.kmod libvelkor-kernel.so && "
		  "../vkfs -m libvelkor-kernel.so ../../img df", 0, "type=fat" },
		/* a module that -m or VKFS_MODULE names is held to the same
		 * rule, a relative name from the current directory */
		{ "inst/bin/vkfs -m open/lib/velkor/fatvol.kmod img df", 1,
		  "open/lib/velkor/fatvol.kmod: not loaded: $PWD/open/lib/velkor/fatvol.kmod: "
		  "a file that other users may write (" },
		{ "VKFS_MODULE=$PWD/opendir/lib/velkor/fatvol.kmod inst/bin/vkfs img df",
		  1, "opendir/lib/velkor/fatvol.kmod: not loaded" },
		{ "cd opendir/lib/velkor && ../../../inst/bin/vkfs -m fatvol.kmod "
		  "../../../img df", 1, "opendir/lib/velkor/fatvol.kmod: not loaded" },
		{ "inst/bin/vkfs -m openup/lib/velkor/fatvol.kmod img df", 1,
		  "fatvol.kmod: not loaded" },
		{ "VKFS_MODULE=linkopen/lib/velkor/fatvol.kmod inst/bin/vkfs img df", 1,
		  "fatvol.kmod: not loaded" },
		{ "inst/bin/vkfs -m inst/lib/velkor/fatvol.kmod img df", 0, "type=fat" },
		{ "VKFS_MODULE=sticky/lib/velkor/fatvol.kmod inst/bin/vkfs img df", 0,
		  "type=fat" },
		{ "cd linked/lib/velkor && ../../../inst/bin/vkfs -m fatvol.kmod "
		  "../../../img df", 0, "type=fat" },
		/* a name that cannot be followed says why */
		{ "ln -s self.kmod inst/lib/velkor/self.kmod && "
		  "inst/bin/vkfs -m inst/lib/velkor/self.kmod img df", 1,
		  "self.kmod: not loaded: Too many levels of symbolic links\n" },
		{ "inst/bin/vkfs -m $(printf %05000d 0) img df", 1,
		  "0: not loaded: File name too long\n" },
		/* a second copy of the kernel's library: the sanitizers would
		 * take its globals for another definition of the first's */
		{ "ASAN_OPTIONS=$ASAN_OPTIONS:detect_odr_violation=0 "
		  "inst/bin/vkfs -m $PWD/notmod.so img df", 1,
		  "notmod.so: Inappropriate file type or format\n" },
	};
	int bad = 0;
	char cwd[4096];
	if (getcwd(cwd, sizeof(cwd)) == NULL)
		vup_tc_fail("getcwd: %s", strerror(errno));
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		int status = tsg_sh("(unset VKFS_MODULE; %s) > out 2> err", t[i].cmd);
		char *out = tsg_slurp("out"), *err = tsg_slurp("err");
		char expect[8500];	/* $PWD: the directory of the test */
		const char *pwd = strstr(t[i].expect, "$PWD");
		if (pwd != NULL)
			snprintf(expect, sizeof(expect), "%.*s%s%s", (int)(pwd - t[i].expect),
			    t[i].expect, cwd, pwd + 4);
		else
			snprintf(expect, sizeof(expect), "%s", t[i].expect);
		if (status != t[i].status || !strstr(status ? err : out, expect)) {
			fprintf(stderr, "%s: status %d\n%s%s\n", t[i].cmd, status, out, err);
			bad++;
		}
		free(out);
		free(err);
	}
	if (bad)
		vup_tc_fail("%d of %zu runs did not find the module as expected (see "
		    "standard error)", bad, sizeof(t) / sizeof(t[0]));
}

VUP_TC(module_owners);
VUP_TC_HEAD(module_owners, tc)
{
	head(tc, "A module reached through another user's entry in a sticky "
	    "directory, or through another user's link, is not loaded");
	vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(module_owners, tc)
{
	setup(tc, "12");
	VUP_CHECK_EQUAL(tsg_sh("mkdir -p a/bin a/lib/velkor && "
	    "cp %s a/bin/vkfs && cp \"$(dirname %s)\"/libvelkor-kernel.so a/bin/ && "
	    "cp %s a/real.kmod && cp -R a b && "
	    /* a: nobody's directory of modules in a sticky one */
	    "chmod 1777 a/lib && mv a/real.kmod a/lib/velkor/fatvol.kmod && "
	    "chown 65534 a/lib/velkor && "
	    /* b: nobody's link to root's module, in root's directory */
	    "ln -s ../../real.kmod b/lib/velkor/fatvol.kmod && "
	    "chown -h 65534 b/lib/velkor/fatvol.kmod", vkfs, vkfs, kmod), 0);
	/* the message names what failed: the entry of another user in the
	 * sticky directory (not the sticky directory), the link */
	static const char *const failed[] = {
		"a/lib/velkor: a directory of another user in a sticky directory",
		"b/lib/velkor/fatvol.kmod: a link of another user",
	};
	char cwd[4096], want[8192];
	if (getcwd(cwd, sizeof(cwd)) == NULL)
		vup_tc_fail("getcwd: %s", strerror(errno));
	for (int i = 0; i < 2; i++) {
		int status = tsg_sh("(unset VKFS_MODULE; %c/bin/vkfs -t fat img df) "
		    "> out 2> err", "ab"[i]);
		char *err = tsg_slurp("err");
		snprintf(want, sizeof(want), "fatvol.kmod: not loaded: %s/%s (", cwd,
		    failed[i]);
		if (status != 1 || strstr(err, want) == NULL)
			vup_tc_fail("%c: status %d: %s", "ab"[i], status, err);
		free(err);
	}
}

VUP_TC(module_groups);
VUP_TC_HEAD(module_groups, tc)
{
	head(tc, "A tree installed with umask 002 loads its module where the "
	    "group holds no other user (root's group), and is refused, naming the "
	    "highest directory that failed, where it holds others (nogroup)");
	vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(module_groups, tc)
{
	setup(tc, "12");
	char cwd[4096];
	if (getcwd(cwd, sizeof(cwd)) == NULL)
		vup_tc_fail("getcwd: %s", strerror(errno));
	VUP_CHECK_EQUAL(tsg_sh("(umask 002 && mkdir -p u/bin u/lib/velkor && cp %s u/bin/ && "
	    "cp \"$(dirname %s)\"/libvelkor-kernel.so u/bin/ && "
	    "cp %s u/lib/velkor/fatvol.kmod && chmod 664 u/lib/velkor/fatvol.kmod) && "
	    "chgrp -R 0 u && cp -a u g && chgrp -R 65534 g && "
	    "cp -a u f && chgrp 65534 f/lib/velkor/fatvol.kmod", vkfs, vkfs, kmod), 0);
	static const struct {
		const char *tree, *failed, *why;	/* failed: NULL when loaded */
	} t[] = {
		{ "u", NULL, NULL },
		{ "g", "g", "a directory" },
		{ "f", "f/lib/velkor/fatvol.kmod", "a file" },
	};
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++)
		for (int twice = 0; twice < 2; twice++) {
			int status = tsg_sh("(unset VKFS_MODULE; %s/bin/vkfs -t fat img "
			    "pwrite /f%d 0 x) > out 2> err", t[i].tree, twice);
			char *err = tsg_slurp("err"), want[12800];
			if (t[i].failed == NULL)
				snprintf(want, sizeof(want), "%s", "");
			else
				snprintf(want, sizeof(want), "vkfs: %s/%s/bin/../lib/velkor/fatvol.kmod: "
				    "not loaded: %s/%s: %s that other users may write (a module, "
				    "and every directory and link on the way to it, must belong "
				    "to root or the caller, and no other user may write them)\n"
				    "vkfs: fatvol.kmod for type fat is not loaded (-m or "
				    "VKFS_MODULE names another)\n",
				    cwd, t[i].tree, cwd, t[i].failed, t[i].why);
			if (status != (t[i].failed ? 1 : 0) || strcmp(err, want) != 0)
				vup_tc_fail("%s: status %d: %s", t[i].tree, status, err);
			free(err);
		}
	VUP_CHECK_EQUAL(tsg_sh("u/bin/vkfs -t fat img ls / > out && printf '.\\n..\\nf0\\nf1\\n' | "
	    "cmp -s - out"), 0);
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n img > /dev/null"), 0);
	/* a layer's module found and refused is not said to be missing */
	VUP_CHECK_EQUAL(tsg_sh("cp g/lib/velkor/fatvol.kmod g/lib/velkor/idswapfs.kmod && "
	    "printf 'mkdir /d\\nmount idswap /d /L\\n' | g/bin/vkfs -t memfs - > out 2> err"), 1);
	VUP_CHECK_EQUAL(tsg_sh("grep -q 'velkor/idswapfs.kmod: not loaded: .*/g: a "
	    "directory that other users may write' err && "
	    "grep -q 'mount: idswapfs.kmod is not loaded$' err && ! grep -q found err"), 0);
}

VUP_TC(host_full);
VUP_TC_HEAD(host_full, tc)
{
	head(tc, "A full host file system under the image fails each write that "
	    "reaches it with \"No space left on device\", not an I/O error: "
	    "mkdir, put, pwrite, truncate, sync and the unmount, which name the "
	    "file whose data did not reach the image; fsck.fat passes");
	vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(host_full, tc)
{
	setup(tc, "12");
	/* the tmpfs is gone with this process's mount name space */
	if (unshare(CLONE_NEWNS) == -1)
		vup_tc_skip("No mount name space of its own here: %s", strerror(errno));
	if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == -1)
		vup_tc_skip("Cannot make the mounts private: %s", strerror(errno));
	VUP_CHECK_EQUAL(tsg_sh("mkdir small"), 0);
	if (mount("tmpfs", "small", "tmpfs", 0, "size=640k") == -1)
		vup_tc_skip("Cannot mount a tmpfs here: %s", strerror(errno));
	VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F 12 small/img 4096 > /dev/null && "
	    "yes 0123456789 | head -c 2000000 > big && "
	    "{ cat /dev/zero > small/fill; } 2> /dev/null; test -s small/fill"), 0);
	static const struct {
		const char *script;
		const char *err;
	} t[] = {
		{ "mkdir /dd\nput big /big\npwrite /q 1500000 x\ntouch /t\n"
		  "truncate /t 2000000\n",
		  "vkfs: line 1: mkdir: /dd: No space left on device\n"
		  "vkfs: line 2: put: /big: No space left on device\n"
		  "vkfs: line 3: pwrite: /q: No space left on device\n"
		  "vkfs: line 5: truncate: /t: No space left on device\n" },
		/* written only when the data goes out */
		{ "pwrite /p 0 hello\nsync\n",
		  "vkfs: line 2: sync: No space left on device\n"
		  "vkfs: line 2: sync: the data of 1 file has not reached the image yet:\n/p\n"
		  "vkfs: unmount: No space left on device\n"
		  "vkfs: unmount: the data of 1 file did not reach the image and is lost:\n/p\n" },
		{ "pwrite /p 0 hello\n", "vkfs: unmount: No space left on device\n"
		  "vkfs: unmount: the data of 1 file did not reach the image and is lost:\n/p\n" },
	};
	int bad = 0;
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		char cmd[512];
		snprintf(cmd, sizeof(cmd), "printf '%s' | %s -k -m %s small/img > out",
		    t[i].script, vkfs, kmod);
		bad += run_differs(cmd, 1, t[i].err);
	}
	if (bad)
		vup_tc_fail("%d of %zu scripts gave other messages (see standard error)",
		    bad, sizeof(t) / sizeof(t[0]));
	VUP_CHECK_EQUAL(tsg_sh("fsck.fat -n small/img > /dev/null"), 0);
	/* with room again, the volume takes what failed */
	VUP_CHECK_EQUAL(tsg_sh("rm small/fill && head -c 100000 big > part && "
	    "printf 'mkdir /dd\nput part /dd/part\nget /dd/part back\n' | "
	    "%s -m %s small/img && cmp -s part back && fsck.fat -n small/img > /dev/null",
	    vkfs, kmod), 0);
	umount2("small", MNT_DETACH);
}

/*
 * A file-size limit (prlimit sets it for vkfs alone, in bytes) must be the
 * error EFBIG of the write that reaches it, never SIGXFSZ ending vkfs with
 * what it had accepted.
 */
VUP_TC(file_size_limit);
VUP_TC_HEAD(file_size_limit, tc)
{
	head(tc, "Under a file-size limit a get fails with \"File too large\" and "
	    "leaves no host file, a pwrite accepted before it stays; a write-back "
	    "that would cross the limit writes nothing of the block and names "
	    "the file that lost data; of 100 small puts and a big one, the big "
	    "one fails and every small file is kept or named as lost; fsck.fat "
	    "passes each time; the portal server gets SIGXFSZ's default back");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy mdel mdir prlimit");
	vup_tc_set_md_var(tc, "timeout", "600");
}
VUP_TC_BODY(file_size_limit, tc)
{
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
	/*
	 * mtools allocates from the start: a filler below the limit, then
	 * /big over the rest of the volume, then the filler goes, so every
	 * free cluster, and so the note's, lies below the limit.
	 */
	VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F 12 img 4000 > /dev/null && "
	    "head -c 900000 /dev/zero > low && mcopy -i img low ::low && "
	    "free=$(mdir -i img :: | sed -n 's/ bytes free//p' | tr -d ' ') && "
	    "yes 0123456789abcdef | head -c $free > big && mcopy -i img big ::big && "
	    "mdel -i img ::low"), 0);
	int bad = 0;
	char cmd[1024];
	snprintf(cmd, sizeof(cmd), "printf 'pwrite /note 0 accepted-before-get\\n"
	    "get /big out\\n' | prlimit --fsize=1000000 %s -k -m %s img", vkfs, kmod);
	bad += run_differs(cmd, 1, "vkfs: line 2: get: out: File too large\n");
	snprintf(cmd, sizeof(cmd), "prlimit --fsize=1000000 %s -m %s img get /big out",
	    vkfs, kmod);
	bad += run_differs(cmd, 1, "vkfs: get: out: File too large\n");
	snprintf(cmd, sizeof(cmd), "prlimit --fsize=1000000 %s -m %s img cat /big > catout",
	    vkfs, kmod);
	bad += run_differs(cmd, 1, "vkfs: cat: standard output: File too large\n");
	if (bad)
		vup_tc_fail("%d runs under the limit gave other messages (see standard error)",
		    bad);
	VUP_CHECK_EQUAL(tsg_sh("test ! -e out && test \"$(%s -m %s img cat /note)\" = "
	    "accepted-before-get && fsck.fat -n img > /dev/null", vkfs, kmod), 0);

	/*
	 * The limit in the middle of a file's first cluster: the write-back
	 * of the whole rewritten file fails, and its old bytes stay, also
	 * those below the limit.
	 */
	VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F 12 half 2048 > /dev/null && "
	    "{ printf MARK-START; yes S | tr -d '\\n' | head -c 4086; } > s && "
	    "mcopy -i half s ::s && "
	    "off=$(grep -obUa MARK-START half | cut -d: -f1) && "
	    "x=$(yes X | tr -d '\\n' | head -c 3000) && "
	    "{ prlimit --fsize=$((off + 1000)) %s -m %s half pwrite /s 0 $x 2> err; "
	    "test $? = 1; }", vkfs, kmod), 0);
	char *err = tsg_slurp("err");
	VUP_CHECK(strcmp(err, "vkfs: unmount: File too large\n"
	    "vkfs: unmount: the data of 1 file did not reach the image and is lost:\n/s\n")
	    == 0);
	free(err);
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s half cat /s | cmp -s - s && "
	    "fsck.fat -n half > /dev/null", vkfs, kmod), 0);

	/*
	 * 100 small puts and one past the 8 MiB that wait in memory, on a
	 * FAT16 volume of 16 MiB whose first 3 MB alone can be written: the
	 * big put fails where it is written back, and at the unmount every
	 * small file whose clusters lie past the limit is named; each other
	 * one holds its data.  The clock's seed fixes where files go.
	 */
	VUP_CHECK_EQUAL(tsg_sh(
	    "mkfs.fat -C -F 16 img16 16384 > /dev/null && mkdir s16 g16 && "
	    "yes 0123456789abcdef | head -c 9500000 > big16 && i=1 && "
	    "while [ $i -le 100 ]; do printf 'file %%d\\n' $i > s16/f$i; "
	    "  echo \"put s16/f$i /f$i\" >> script; echo \"get /f$i g16/f$i\" >> gets; "
	    "  i=$((i + 1)); done && echo 'put big16 /big' >> script && "
	    "{ VKFS_CLOCK_SEED=64 prlimit --fsize=3000000 %s -k -m %s img16 < script "
	    "  2> err; test $? = 1; } && "
	    "n=$(sed -n 's/^vkfs: unmount: the data of \\([0-9]*\\) files* did not reach "
	    "the image and is lost:$/\\1/p' err) && grep '^/' err > lost && "
	    "test \"$n\" = \"$(wc -l < lost)\" && "
	    "test \"$(grep -v '^vkfs: unmount: ' err | grep -v '^/')\" = "
	    "'vkfs: line 101: put: /big: File too large' && "
	    "%s -k -m %s img16 < gets 2> /dev/null; "
	    "kept=0 && i=1 && while [ $i -le 100 ]; do "
	    "  if grep -qx /f$i lost; then :; "
	    "  elif cmp -s s16/f$i g16/f$i; then kept=$((kept + 1)); "
	    "  else echo \"/f$i neither kept nor named\" >&2; exit 1; fi; "
	    "  i=$((i + 1)); done && "
	    "echo \"kept $kept, lost $n\" >&2 && test $kept -gt 0 && test $n -gt 0 && "
	    "test $((kept + n)) = 100 && ! %s -m %s img16 stat /big 2> /dev/null && "
	    "fsck.fat -n img16 > /dev/null",
	    vkfs, kmod, vkfs, kmod, vkfs, kmod), 0);

	/*
	 * A pwrite that makes a file and then fails (the gap it opens cannot
	 * be zeroed past the limit) removes the file it made, as put does; one
	 * that fails on a file that was there leaves it as it was.
	 */
	VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F 16 gap 16384 > /dev/null && "
	    "%s -m %s gap pwrite /old 0 kept && "
	    "{ prlimit --fsize=1000000 %s -m %s gap pwrite /new 3000000 x 2> err; "
	    "test $? = 1; } && test \"$(cat err)\" = 'vkfs: pwrite: /new: File too large' && "
	    "{ prlimit --fsize=1000000 %s -m %s gap pwrite /old 3000000 x 2> err; "
	    "test $? = 1; } && test \"$(head -n 1 err)\" = 'vkfs: pwrite: /old: File too large' && "
	    "! %s -m %s gap stat /new 2> /dev/null && "
	    "test \"$(%s -m %s gap cat /old)\" = kept && fsck.fat -n gap > /dev/null",
	    vkfs, kmod, vkfs, kmod, vkfs, kmod, vkfs, kmod, vkfs, kmod), 0);

	/*
	 * The lost files are named one a line: a name holding ", " stays one,
	 * a name holding a newline or a quote is quoted.
	 */
	VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F 16 names 16384 > /dev/null && "
	    "printf 'put s \"/a, b\"\\nput s /c\\n' | %s -m %s names && "
	    "%s -m %s names put s \"$(printf '/n\\nl')\" && "
	    "%s -m %s names put s '/q\"' && "
	    "off=$(grep -obUa MARK-START names | head -n 1 | cut -d: -f1) && "
	    "printf 'pwrite \"/a, b\" 0 x\\npwrite /c 0 y\\n' | "
	    "{ prlimit --fsize=$off %s -m %s names 2> err; test $? = 1; } && "
	    "printf '%%s\\n' 'vkfs: unmount: File too large' 'vkfs: unmount: the data of 2 "
	    "files did not reach the image and is lost:' '/a, b' /c | cmp - err && "
	    "{ prlimit --fsize=$off %s -m %s names pwrite \"$(printf '/n\\nl')\" 0 z 2> err; "
	    "test $? = 1; } && "
	    "printf '%%s\\n' 'vkfs: unmount: File too large' 'vkfs: unmount: the data of 1 "
	    "file did not reach the image and is lost:' '\"/n\\nl\"' | cmp - err && "
	    "{ prlimit --fsize=$off %s -m %s names pwrite '/q\"' 0 z 2> err; test $? = 1; } && "
	    "printf '%%s\\n' 'vkfs: unmount: File too large' 'vkfs: unmount: the data of 1 "
	    "file did not reach the image and is lost:' '\"/q\\\"\"' | cmp - err",
	    vkfs, kmod, vkfs, kmod, vkfs, kmod, vkfs, kmod, vkfs, kmod, vkfs, kmod), 0);

	/* the portal server vkfs starts is ended by SIGXFSZ, as vkfs was
	 * started: a write of its past the limit ends it by a signal */
	VUP_CHECK_EQUAL(tsg_sh("%s -m %s -t portal -o 'server=ulimit -f 1; "
	    "head -c 2000 /dev/zero > big; echo $? > st' s.sock cat key > /dev/null 2>&1; "
	    "while [ ! -s st ]; do sleep 0.1; done; test \"$(cat st)\" -gt 128",
	    vkfs, tcvar_needed(tc, "portal")), 0);
}

/*
 * A server that ends at once may end before vkfs has even learnt its
 * process id; however early it ends, the open must fail saying so instead
 * of waiting for ever.  The race is narrow: many short runs find it.
 */
VUP_TC(portal_server_ends);
VUP_TC_HEAD(portal_server_ends, tc)
{
	vup_tc_set_md_var(tc, "descr", "A portal server that ends at once makes "
	    "every run fail with \"the portal server has ended\" and remove its "
	    "socket, never wait for ever (many runs, for a race)");
	vup_tc_set_md_var(tc, "require.progs", "timeout");
	vup_tc_set_md_var(tc, "timeout", "1800");
}
VUP_TC_BODY(portal_server_ends, tc)
{
	const char *vkfs = tcvar_needed(tc, "vkfs");
	const char *portal = tcvar_needed(tc, "portal");
	const char *script = tcvar_needed(tc, "portal_ends");
	const char *runs = vup_tc_get_config_var_wd(tc, "portal_runs", "40");
	/* 8 loops of that many runs each */
	VUP_CHECK_EQUAL(tsg_sh("sh %s %s %s %s 8 >&2", script, vkfs, portal, runs), 0);
}

/*
 * Starts vkfs on a portal server that never answers (its shell runs
 * trap first, then writes its pid to spid), waits for the server's start
 * however long it takes, sends vkfs signal sig and waits for its end; then
 * runs then (vkfs's status in $st, the server's pid in $server, alive PID
 * tells whether a process still runs).  The shell's status.
 */
static int
portal_signalled(const vup_tc_t *tc, const char *trap, const char *sig, const char *then)
{
	return tsg_sh(
	    "alive() { [ -e /proc/$1 ] && ! grep -q '^[0-9]* (.*) Z' /proc/$1/stat; }\n"
	    "%s -m %s -t portal -o \"server=%s echo \\$\\$ >spid; exec sleep 3000\" "
	    "  s.sock cat key >/dev/null 2>err &\n"
	    "vk=$!\n"
	    "while [ ! -s spid ]; do sleep 0.1; done\n"
	    "kill -%s $vk; wait $vk; st=$?\n"
	    "server=$(cat spid)\n"
	    "%s\n", tcvar_needed(tc, "vkfs"), tcvar_needed(tc, "portal"),
	    trap, sig, then);
}

/*
 * vkfs killed outright (SIGKILL: no handler runs) must not leave the
 * server it started waiting for ever.
 */
VUP_TC(portal_killed);
VUP_TC_HEAD(portal_killed, tc)
{
	vup_tc_set_md_var(tc, "descr", "The portal server of a vkfs killed with "
	    "SIGKILL is told to end (waited for as long as the case's time-out)");
	vup_tc_set_md_var(tc, "timeout", "300");
}
VUP_TC_BODY(portal_killed, tc)
{
	/* the system tells the server; its end is waited for, however long */
	VUP_CHECK_EQUAL(portal_signalled(tc, "", "KILL",
	    "while alive $server; do sleep 0.1; done"), 0);
}

VUP_TC(long_lines);
VUP_TC_HEAD(long_lines, tc)
{
	vup_tc_set_md_var(tc, "descr", "A script line longer than 64 KiB (one of "
	    "300 MB) fails as over-long and the script reads on to the next line; "
	    "one of 64 KiB is read; endless input without a newline ends by "
	    "SIGTERM");
	vup_tc_set_md_var(tc, "timeout", "900");
}
VUP_TC_BODY(long_lines, tc)
{
	const char *vkfs = tcvar_needed(tc, "vkfs");
	VUP_CHECK_EQUAL(tsg_sh("{ printf 'mkdir /a\\n'; head -c 300000000 /dev/zero | tr '\\0' x; "
	    "printf '\\nmkdir /b\\n#'; head -c 65535 /dev/zero | tr '\\0' x; "
	    "printf '\\nls /\\n'; } | %s -k -t memfs - > out 2> err", vkfs), 1);
	char *out = tsg_slurp("out"), *err = tsg_slurp("err");
	VUP_CHECK(strcmp(out, ".\n..\na\nb\n") == 0);
	VUP_CHECK(strncmp(err, "vkfs: line 2: a line longer than 65536 bytes\n", 200) == 0);
	free(out);
	free(err);
	/* it reads on and on until the signal */
	VUP_CHECK_EQUAL(tsg_sh("%s -t memfs - < /dev/zero > out 2> err & pid=$!; "
	    "sleep 1; kill -TERM $pid; wait $pid; test $? = 143", vkfs), 0);
}

VUP_TC(portal_term_ignored);
VUP_TC_HEAD(portal_term_ignored, tc)
{
	vup_tc_set_md_var(tc, "descr", "SIGTERM ends a vkfs whose open waits for a "
	    "portal server that ignores SIGTERM: the server is killed after a "
	    "bounded wait, vkfs ends by the signal and leaves no socket");
	vup_tc_set_md_var(tc, "timeout", "300");
}
VUP_TC_BODY(portal_term_ignored, tc)
{
	/* vkfs has ended: the server must be gone already */
	VUP_CHECK_EQUAL(portal_signalled(tc, "trap '' TERM;", "TERM",
	    "if alive $server; then\n"
	    "  echo \"the server ($server) outlived vkfs\" >&2; kill -9 $server; exit 1\n"
	    "fi\n"
	    "[ \"$st\" = 143 ] && [ ! -e s.sock ]"), 0);
}

/*
 * A command that only reads changes nothing on the image, so it writes
 * nothing there: a file-size limit far below the image's size is no
 * failure for it.
 */
/*
 * A put over a file, with the image's writes failing from each sector the
 * put changes on (a file-size limit at that byte): status 0, the file holds
 * the new contents; status 1, the old ones exactly, or, on a volume with
 * no room for both, the put says that they are lost and names the file.  mtools reads the files, fsck.fat finds
 * nothing worse than lost clusters, and the file beside is untouched.
 */
static const char put_over_script[] =
    "set -u\n"
    "bad=0; runs=0\n"
    "fsck_ok() {\n"
    "  fsck.fat -n \"$1\" > fo 2>&1\n"
    "  ! grep -v -e '^fsck.fat ' -e '^Leaving filesystem unchanged' -e \"^$1:\" \\\n"
    "    -e ' unused clusters (' -e '^Free cluster summary' -e 'Auto-correcting' fo \\\n"
    "    | grep -q .\n"
    "}\n"
    "say() { echo \"$*\"; cat err; cat fo 2>/dev/null; bad=$((bad + 1)); }\n"
    "# fat, KiB, bytes left free beside /f and /g (0: all), old size, new size\n"
    "for row in '12 1440 0 30000 9000' '12 1440 0 9000 30000' '16 20000 0 30000 30000' \\\n"
    "    '32 70000 0 30000 9000' '32 70000 0 9000 70000' '12 1440 30000 40000 40000' \\\n"
    "    '16 9000 25000 9000 30000'; do\n"
    "  set -- $row\n"
    "  rm -f base; mkfs.fat -C -F $1 -i 1234abcd base $2 > /dev/null\n"
    "  head -c $4 /dev/urandom > old; head -c $5 /dev/urandom > new\n"
    "  head -c 5000 /dev/urandom > g\n"
    "  if [ $3 != 0 ]; then\n"
    "    free=$(mdir -i base :: | sed -n 's/ bytes free//p' | tr -d ' ')\n"
    "    head -c $((free - $3 - $4 - 5000)) /dev/zero > fill; mcopy -i base fill ::fill\n"
    "  fi\n"
    "  $VKFS -m $KMOD base put old /f && mcopy -i base g ::g || say \"$row: base\"\n"
    "  cp base after\n"
    "  if ! $VKFS -m $KMOD after put new /f 2> err; then say \"$row: fails without a limit\"; continue; fi\n"
    "  mcopy -n -i after ::f got && cmp -s got new || say \"$row: not the new contents without a limit\"\n"
    "  # each sector the put changes; of a run of sectors (file data), its\n"
    "  # first, its last and every eighth\n"
    "  cmp -l base after | awk '{ print int(($1 - 1) / 512) * 512 }' | uniq |\n"
    "    awk 'NR > 1 && $1 != p + 512 { if (!kept) print p; n = 0 }\n"
    "      { kept = n++ % 8 == 0; if (kept) print; p = $1 }\n"
    "      END { if (NR && !kept) print p }' > offs\n"
    "  for L in $(cat offs); do\n"
    "    runs=$((runs + 1))\n"
    "    cp base t; rm -f got gotg\n"
    "    prlimit --fsize=$L $VKFS -m $KMOD t put new /f 2> err; st=$?\n"
    "    mcopy -n -i t ::f got 2> /dev/null; mcopy -n -i t ::g gotg 2> /dev/null\n"
    "    fsck_ok t || say \"$row, limit $L: fsck.fat\"\n"
    "    cmp -s gotg g || say \"$row, limit $L: the file beside changed\"\n"
    "    if [ $st = 0 ]; then cmp -s got new || say \"$row, limit $L: status 0, not the new contents\"\n"
    "    elif [ $st = 1 ]; then\n"
    "      # with room for both, the old contents stay whole\n"
    "      cmp -s got old || { [ $3 != 0 ] &&\n"
    "        grep -q -e '^/f$' -e '^vkfs: put: /f: its old contents are lost' err; } ||\n"
    "        say \"$row, limit $L: status 1, not the old contents, and /f not named as lost\"\n"
    "    else say \"$row, limit $L: status $st\"; fi\n"
    "  done\n"
    "done\n"
    "echo \"$runs runs, $bad bad\"\n"
    "[ $bad = 0 ] && [ $runs -gt 60 ]\n";

VUP_TC(put_over_fails);
VUP_TC_HEAD(put_over_fails, tc)
{
	vup_tc_set_md_var(tc, "descr", "A put over a file on FAT12, FAT16 and FAT32 "
	    "(bigger, smaller, the same size; a volume with no room for both), with "
	    "the image's writes failing from each sector the put changes: status 0 "
	    "leaves the new contents, status 1 the old ones exactly (or, with no "
	    "room for both, names the file as lost); fsck.fat finds at most lost clusters; the file beside "
	    "is untouched");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy mdir prlimit cmp");
	vup_tc_set_md_var(tc, "timeout", "600");
}
VUP_TC_BODY(put_over_fails, tc)
{
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
	setenv("MTOOLS_SKIP_CHECK", "1", 1);
	FILE *f = fopen("put_over.sh", "w");
	if (f == NULL)
		vup_tc_fail("put_over.sh: %s", strerror(errno));
	fputs(put_over_script, f);
	VUP_CHECK_EQUAL(fclose(f), 0);
	VUP_CHECK_EQUAL(tsg_sh("VKFS=%s KMOD=%s sh put_over.sh", vkfs, kmod), 0);
}

/* fsck.fat -n on image $1 finds nothing worse than lost clusters */
#define FSCK_OK_SH \
    "fsck_ok() {\n" \
    "  fsck.fat -n \"$1\" > fo 2>&1\n" \
    "  ! grep -v -e '^fsck.fat ' -e '^Leaving filesystem unchanged' -e \"^$1:\" \\\n" \
    "    -e ' unused clusters (' -e '^Free cluster summary' -e 'Auto-correcting' fo \\\n" \
    "    | grep -q .\n" \
    "}\n"

/*
 * A put over a file where the host under the image fills up: the volume
 * has room, so the new contents go beside and the put fails keeping the
 * old file; and a put after a write-back that failed before it (a -k
 * script) fails the same way rather than writing in place.
 */
VUP_TC(put_over_host_full);
VUP_TC_HEAD(put_over_host_full, tc)
{
	vup_tc_set_md_var(tc, "descr", "On a host with 16 KiB left, a put of 70 KB "
	    "over a file of 50 KB on a FAT16 volume with room fails with \"No space "
	    "left on device\" and keeps the old file (named as listed); on a full "
	    "host, a -k script's put after a failed sync does the same; fsck.fat "
	    "finds nothing worse than lost clusters");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy fallocate df");
	vup_tc_set_md_var(tc, "require.user", "root");
}
VUP_TC_BODY(put_over_host_full, tc)
{
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
	setenv("MTOOLS_SKIP_CHECK", "1", 1);
	/* the tmpfs is gone with this process's mount name space */
	if (unshare(CLONE_NEWNS) == -1)
		vup_tc_skip("No mount name space of its own here: %s", strerror(errno));
	if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == -1)
		vup_tc_skip("Cannot make the mounts private: %s", strerror(errno));
	VUP_CHECK_EQUAL(tsg_sh("mkdir r"), 0);
	if (mount("tmpfs", "r", "tmpfs", 0, "size=40m") == -1)
		vup_tc_skip("Cannot mount a tmpfs here: %s", strerror(errno));
	VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F 16 -i 1234abcd v0 32768 > /dev/null && "
	    "head -c 50000 /dev/urandom > old && head -c 70000 /dev/urandom > new && "
	    "%s -m %s v0 put old /f", vkfs, kmod), 0);
	static const struct {
		const char *left;	/* bytes the host keeps free: "" for none */
		const char *run;	/* what runs on r/v.img */
		const char *err;
	} t[] = {
		{ "16384", "%s -m %s r/v.img put new /F",
		  "vkfs: put: /F: No space left on device\n"
		  "vkfs: put: /f: kept as it was\n"
		  "vkfs: unmount: No space left on device\n" },
		{ "", "printf 'pwrite /p 0 hello\\nsync\\nput new /f\\n' | %s -k -m %s r/v.img",
		  "vkfs: line 1: pwrite: /p: No space left on device\n"
		  "vkfs: line 2: sync: No space left on device\n"
		  "vkfs: line 3: put: /f: No space left on device\n"
		  "vkfs: line 3: put: /f: kept as it was\n"
		  "vkfs: unmount: No space left on device\n" },
	};
	int bad = 0;
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		VUP_CHECK_EQUAL(tsg_sh("rm -f r/fill && cp v0 r/v.img && "
		    "if [ -n '%s' ]; then "
		    "  avail=$(df -B1 --output=avail r | tail -n 1) && "
		    "  fallocate -l $((avail - %s)) r/fill; "
		    "else { cat /dev/zero > r/fill; } 2> /dev/null; fi; test -s r/fill",
		    t[i].left, t[i].left[0] ? t[i].left : "0"), 0);
		char run[512], cmd[600];
		snprintf(run, sizeof(run), t[i].run, vkfs, kmod);
		snprintf(cmd, sizeof(cmd), "%s > out", run);
		bad += run_differs(cmd, 1, t[i].err);
		/* a full host may have taken one copy of the FAT and not the other */
		if (tsg_sh("rm -f got; mcopy -n -i r/v.img ::f got && cmp -s got old && "
		    "{ fsck.fat -n r/v.img > fo 2>&1; ! grep -v -e '^fsck.fat ' "
		    "-e '^Leaving filesystem unchanged' -e '^r/v.img:' -e ' unused clusters (' "
		    "-e '^FATs differ but appear to be intact' -e 'Using first FAT' fo | "
		    "grep -q .; } || { echo 'row %zu: /f is not the old file, or fsck.fat:'; "
		    "cat fo; exit 1; } >&2", i) != 0)
			bad++;
	}
	if (bad)
		vup_tc_fail("%d runs differ (see standard error)", bad);
}

/*
 * A put over a file after a write-back that failed and fails again (a -k
 * script, the image limited at the data of another file): the put cannot
 * tell what its file's entry holds, and fails keeping the file rather than
 * writing it in its place.
 */
VUP_TC(put_over_sync_failed);
VUP_TC_HEAD(put_over_sync_failed, tc)
{
	vup_tc_set_md_var(tc, "descr", "In a -k script on FAT16 whose sync failed "
	    "(another file's data past a file-size limit), a put over a file fails "
	    "with the sync's error and keeps it as it was");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy prlimit cmp");
}
VUP_TC_BODY(put_over_sync_failed, tc)
{
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
	setenv("MTOOLS_SKIP_CHECK", "1", 1);
	setenv("VKFS_CLOCK_SEED", "1", 1);
	/* the limit: the sector of /p's data, where the seeded clock puts it */
	VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F 16 -i 1234abcd s0 32768 > /dev/null && "
	    "head -c 30000 /dev/urandom > old && head -c 70000 /dev/urandom > new && "
	    "%s -m %s s0 put old /f && cp s0 x && %s -m %s x pwrite /p 0 hello && "
	    "cmp -l s0 x | tail -n 1 | awk '{ print int(($1 - 1) / 512) * 512 }' > lim",
	    vkfs, kmod, vkfs, kmod), 0);
	char cmd[1024];
	snprintf(cmd, sizeof(cmd), "cp s0 s && printf 'pwrite /p 0 hello\\nsync\\nput new /f\\n' | "
	    "prlimit --fsize=$(cat lim) %s -k -m %s s", vkfs, kmod);
	VUP_CHECK_EQUAL(run_differs(cmd, 1,
	    "vkfs: line 2: sync: File too large\n"
	    "vkfs: line 2: sync: the data of 1 file has not reached the image yet:\n/p\n"
	    "vkfs: line 3: put: /f: File too large\n"
	    "vkfs: line 3: put: /f: kept as it was\n"
	    "vkfs: unmount: File too large\n"
	    "vkfs: unmount: the data of 1 file did not reach the image and is lost:\n/p\n"), 0);
	VUP_CHECK_EQUAL(tsg_sh("mcopy -n -i s ::f got && cmp -s got old && fsck.fat -n s > fo 2>&1 || "
	    "{ echo '/f is not the old file, or fsck.fat:'; cat fo; exit 1; } >&2"), 0);
}

/*
 * A put over a file, the disk failing at one write, or at every write from
 * some point on (a disk that dies), for each write the put makes.  What the
 * put says must be what the image shows: "kept as it was" with the old
 * contents exactly; else the new contents under the name it gives, where it
 * gives one.  A single failed write leaves nothing worse than lost clusters.
 */
static const char put_dies_script[] =
    "set -u\n"
    "# as fsck_ok, and a disk that died between the copies of the FAT, or\n"
    "# under a new file left beside (said so) whose size never reached it\n"
    "fsck_ok() {\n"
    "  fsck.fat -n \"$1\" 2>&1 | sed '/^\\/vkfs[0-9a-f]*\\.put$/{N;N;/cluster chain length is > .*Truncating file to/d}' > fo\n"
    "  ! grep -v -e '^fsck.fat ' -e '^Leaving filesystem unchanged' -e \"^$1:\" \\\n"
    "    -e ' unused clusters (' -e '^Free cluster summary' -e 'Auto-correcting' \\\n"
    "    -e '^FATs differ but appear to be intact' -e 'Using first FAT' fo | grep -q .\n"
    "}\n"
    "bad=0; runs=0\n"
    "say() { echo \"$*\"; cat err; cat fo 2>/dev/null; bad=$((bad + 1)); }\n"
    "for fat in '12 1440' '16 32768' '32 70000'; do\n"
    "  set -- $fat\n"
    "  rm -f base; mkfs.fat -C -F $1 -i 1234abcd base $2 > /dev/null\n"
    "  head -c 30000 /dev/urandom > old; head -c 70000 /dev/urandom > new\n"
    "  head -c 5000 /dev/urandom > g\n"
    "  $VKFS -m $KMOD base put old /a && mcopy -i base g ::g || say \"FAT$1: base\"\n"
    "  cp base t; WFAIL_COUNT=$PWD/count LD_PRELOAD=$WFAIL $VKFS -m $KMOD t put new /a \\\n"
    "    || say \"FAT$1: fails without a failing write\"\n"
    "  n=$(cat count); [ \"$n\" -gt 3 ] || say \"FAT$1: $n writes counted\"\n"
    "  for from in '' 1; do\n"
    "    k=1\n"
    "    while [ $k -le $n ]; do\n"
    "      runs=$((runs + 1)); row=\"FAT$1, write $k${from:+ on}\"\n"
    "      cp base t; rm -f got gotg gott; replaced=0\n"
    "      env WFAIL_AT=$k ${from:+WFAIL_FROM=1} LD_PRELOAD=$WFAIL $VKFS -m $KMOD t put new /a \\\n"
    "        > /dev/null 2> err; st=$?\n"
    "      mcopy -n -i t ::a got 2> /dev/null; mcopy -n -i t ::g gotg 2> /dev/null\n"
    "      fsck_ok t; fsck=$?\n"
    "      cmp -s gotg g || say \"$row: the file beside changed\"\n"
    "      tmp=$(sed -n 's/^vkfs: put: \\/a: the new contents are in \\(.*\\); \\/a may no longer be as it was$/\\1/p' err)\n"
    "      if [ $st = 0 ]; then\n"
    "        cmp -s got new || say \"$row: status 0, not the new contents\"\n"
    "        [ $fsck = 0 ] || say \"$row: status 0, fsck.fat\"\n"
    "      elif [ $st != 1 ]; then say \"$row: status $st\"\n"
    "      elif grep -q '^vkfs: put: /a: kept as it was$' err; then\n"
    "        cmp -s got old || say \"$row: kept as it was, but not the old contents\"\n"
    "        [ $fsck = 0 ] || say \"$row: kept as it was, fsck.fat\"\n"
    "      elif [ -n \"$from\" ] && [ -n \"$tmp\" ]; then\n"
    "        mcopy -n -i t \"::$tmp\" gott 2> /dev/null && cmp -s gott new ||\n"
    "          say \"$row: the new contents are not in $tmp\"\n"
    "      elif [ -n \"$from\" ] && grep -q '^vkfs: put: /a: may no longer be as it was$' err; then :\n"
    "      # the put done, the old clusters' freeing failed: said at the unmount\n"
    "      elif ! grep -q '^vkfs: put:' err && grep -q '^vkfs: unmount: ' err &&\n"
    "          cmp -s got new && [ $fsck = 0 ]; then replaced=1\n"
    "      else say \"$row: status 1, says neither kept nor what is left\"; fi\n"
    "      # one write that fails: the put is taken back whole, or done whole\n"
    "      [ -n \"$from\" ] || [ $st = 0 ] || [ $replaced = 1 ] || grep -q 'kept as it was$' err ||\n"
    "        say \"$row: one failed write, not kept\"\n"
    "      k=$((k + 1))\n"
    "    done\n"
    "  done\n"
    "done\n"
    "echo \"$runs runs, $bad bad\"\n"
    "[ $bad = 0 ] && [ $runs -gt 30 ]\n";

VUP_TC(put_over_dies);
VUP_TC_HEAD(put_over_dies, tc)
{
	vup_tc_set_md_var(tc, "descr", "A put over a file on FAT12, FAT16 and FAT32 "
	    "with the disk failing at each write the put makes, once or from then on: "
	    "\"kept as it was\" only with the old contents and a volume that fsck.fat "
	    "finds whole; where it names the file the new contents are in, they are "
	    "there; one failed write is taken back");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy cmp");
	vup_tc_set_md_var(tc, "timeout", "600");
}
VUP_TC_BODY(put_over_dies, tc)
{
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
	const char *wfail = tcvar_needed(tc, "wfail");
	setenv("MTOOLS_SKIP_CHECK", "1", 1);
	/* a sanitized vkfs takes the library loaded before its runtime */
	setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
	FILE *f = fopen("put_dies.sh", "w");
	if (f == NULL)
		vup_tc_fail("put_dies.sh: %s", strerror(errno));
	fputs(put_dies_script, f);
	VUP_CHECK_EQUAL(fclose(f), 0);
	VUP_CHECK_EQUAL(tsg_sh("VKFS=%s KMOD=%s WFAIL=%s sh put_dies.sh", vkfs, kmod,
	    wfail), 0);
}

/*
 * A put over a file keeps what its entry holds besides the name and the
 * contents: hidden and system marks, a long name of mixed case; a put
 * that has to write such a file in its place and fails names it as listed.
 */
VUP_TC(put_over_keeps);
VUP_TC_HEAD(put_over_keeps, tc)
{
	vup_tc_set_md_var(tc, "descr", "A put over a FAT16 file marked hidden, "
	    "system, both, read-only, or none, under its name or another case of it, "
	    "keeps the marks and the listed name; one that fails at any write and "
	    "says the old contents are lost names the file as listed");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mcopy mattrib mdir");
}
VUP_TC_BODY(put_over_keeps, tc)
{
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
	const char *wfail = tcvar_needed(tc, "wfail");
	setenv("MTOOLS_SKIP_CHECK", "1", 1);
	setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
	VUP_CHECK_EQUAL(tsg_sh("mkfs.fat -C -F 16 -i 1234abcd k0 32768 > /dev/null && "
	    "head -c 30000 /dev/urandom > old && head -c 70000 /dev/urandom > new"), 0);
	static const struct {
		const char *made, *typed, *marks;
	} t[] = {
		{ "a", "/a", "+h +s" }, { "a", "/A", "+h" }, { "a", "/a", "+s" },
		{ "a", "/a", "+r" }, { "a", "/a", "+a" },
		{ "MiXed Name.TxT", "/mixed name.txt", "+h +s" },
		{ "MiXed Name.TxT", "/MIXED NAME.TXT", "+a" },
	};
	int bad = 0;
	for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		bad += tsg_sh(FSCK_OK_SH "cp k0 k && mcopy -i k old '::%s' && "
		    "mattrib -i k %s '::%s' && mattrib -i k '::%s' > want && "
		    "mdir -b -i k :: > wantdir && "
		    "%s -m %s k put new '%s' && mattrib -i k '::%s' > got && "
		    "mdir -b -i k :: > gotdir && rm -f gotf && mcopy -n -i k '::%s' gotf && "
		    "cmp -s got want && cmp -s gotdir wantdir && cmp -s gotf new && fsck_ok k || "
		    "{ echo 'row %zu: marks, name or contents differ:'; cat want got wantdir "
		    "gotdir fo; exit 1; } >&2",
		    t[i].made, t[i].marks, t[i].made, t[i].made, vkfs, kmod, t[i].typed,
		    t[i].made, t[i].made, i) != 0;
	}
	/* written in its place (hidden), failing at each write: the name as
	 * the directory lists it, never as typed */
	bad += tsg_sh("cp k0 k && mcopy -i k old '::MiXed' && mattrib -i k +h '::MiXed' && "
	    "cp k t && WFAIL_COUNT=$PWD/count LD_PRELOAD=%s %s -m %s t put new /mixed && "
	    "n=$(cat count) && k=1 && lost=0 && while [ $k -le $n ]; do "
	    "  cp k t; WFAIL_AT=$k LD_PRELOAD=%s %s -m %s t put new /mixed 2> err; "
	    "  if grep -q 'put: /mixed: its old' err; then cat err; exit 1; fi; "
	    "  grep -q '^vkfs: put: /MiXed: its old contents are lost' err && lost=1; "
	    "  k=$((k + 1)); done; "
	    "[ $lost = 1 ] || { echo 'no run said the old contents are lost'; exit 1; } >&2",
	    wfail, vkfs, kmod, wfail, vkfs, kmod) != 0;
	if (bad)
		vup_tc_fail("%d rows differ (see standard error)", bad);
}

/* A touch that makes a file and fails leaves no file behind. */
VUP_TC(touch_fails);
VUP_TC_HEAD(touch_fails, tc)
{
	vup_tc_set_md_var(tc, "descr", "touch of a new file on FAT16 with the disk "
	    "failing at each write it makes: status 0 leaves the file, status 1 "
	    "leaves none and says why; fsck.fat finds nothing worse than lost "
	    "clusters");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mdir");
}
VUP_TC_BODY(touch_fails, tc)
{
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
	const char *wfail = tcvar_needed(tc, "wfail");
	setenv("MTOOLS_SKIP_CHECK", "1", 1);
	setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
	VUP_CHECK_EQUAL(tsg_sh(FSCK_OK_SH "mkfs.fat -C -F 16 -i 1234abcd t0 16384 > /dev/null && "
	    "cp t0 t && WFAIL_COUNT=$PWD/count LD_PRELOAD=%s %s -m %s t touch /n 0 && "
	    "n=$(cat count) && k=1 && failed=0 && while [ $k -le $n ]; do "
	    "  cp t0 t; WFAIL_AT=$k LD_PRELOAD=%s %s -m %s t touch /n 0 2> err; st=$?; "
	    "  mdir -b -i t :: > list 2> /dev/null; "
	    "  if [ $st = 0 ]; then grep -q '^::/n$' list; "
	    "  else failed=$((failed + 1)); grep -q '^vkfs: touch: /n: ' err && "
	    "    ! grep -q '^::/n$' list; fi && fsck_ok t || "
	    "  { echo \"write $k: status $st\"; cat err list fo; exit 1; } >&2; "
	    "  k=$((k + 1)); done; [ $failed -gt 0 ]",
	    wfail, vkfs, kmod, wfail, vkfs, kmod), 0);
}

/*
 * A file whose data lies below the limit and whose entry lies past it (in
 * a directory made after the data): the entry's update, written at the
 * unmount, fails.  The file is named, with what was lost; a read whose only
 * loss is the access date keeps its status 0.
 */
VUP_TC(entries_named);
VUP_TC_HEAD(entries_named, tc)
{
	vup_tc_set_md_var(tc, "descr", "On FAT16 and FAT32, with writes failing from "
	    "a directory's first cluster on: a cat of a file there says that its "
	    "access date was not updated and exits 0; a pwrite that changes its "
	    "mtime, or its size within its cluster, names it among the files whose "
	    "entry changes are lost and exits 1; an ls says nothing; the file "
	    "reads as before and fsck.fat is clean");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat prlimit");
}
VUP_TC_BODY(entries_named, tc)
{
	vkfs = tcvar_needed(tc, "vkfs");
	kmod = tcvar_needed(tc, "kmod");
	static const char atime[] = "vkfs: unmount: File too large\n"
	    "vkfs: unmount: the access date of 1 file was not updated:\n/far/f\n";
	static const char entry[] = "vkfs: unmount: File too large\n"
	    "vkfs: unmount: the changes to the entry of 1 file did not reach the "
	    "image and are lost (size, dates and attributes there as they were):\n/far/f\n";
	static const struct {
		const char *cmd;
		int status;
		const char *err, *contents;
	} rows[] = {
		{ "cat /far/f > /dev/null", 0, atime, "hello" },
		{ "pwrite /far/f 0 XY", 1, entry, "XYllo" },
		{ "pwrite /far/f 6 MORE", 1, entry, "hello" },
		{ "ls /far > /dev/null", 0, "", "hello" },
	};
	int bad = 0;
	for (int fat = 16; fat <= 32; fat += 16) {
		VUP_CHECK_EQUAL(tsg_sh("rm -f e0 && mkfs.fat -C -F %d -i 1234abcd e0 70000 > /dev/null && "
		    "echo hello > h && printf 'put h /t\\nmkdir /far\\nmv /t /far/f\\n"
		    "touch /far/f 1000000000\\n' | VKFS_CLOCK_SEED=1 %s -m %s e0 && "
		    "%s -m %s e0 stat /far | sed -n 's/.* ino=\\([0-9]*\\).*/\\1/p' > ino",
		    fat, vkfs, kmod, vkfs, kmod), 0);
		char *ino = tsg_slurp("ino");
		long long limit = atoll(ino) * 32;
		free(ino);
		for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			char cmd[1024];
			snprintf(cmd, sizeof(cmd), "cp e0 e && prlimit --fsize=%lld %s -m %s e %s",
			    limit, vkfs, kmod, rows[i].cmd);
			if (run_differs(cmd, rows[i].status, rows[i].err)) {
				bad++;
				continue;
			}
			if (tsg_sh("fsck.fat -n e > fsck.out 2>&1 && "
			    "test \"$(%s -m %s e cat /far/f)\" = %s", vkfs, kmod,
			    rows[i].contents) != 0) {
				fprintf(stderr, "FAT%d %s: fsck.fat or contents (want %s)\n",
				    fat, rows[i].cmd, rows[i].contents);
				bad++;
			}
		}
	}
	if (bad)
		vup_tc_fail("%d runs differ (see standard error)", bad);
}

VUP_TC(reads_write_nothing);
VUP_TC_HEAD(reads_write_nothing, tc)
{
	vup_tc_set_md_var(tc, "descr", "Commands that only read (ls, ls -l, stat, "
	    "cat, get, df, a script of them, -r, an idswap layer) on FAT12, FAT16 "
	    "and FAT32 images and a FileCore disc exit 0 with nothing on standard "
	    "error under a file-size limit of 1 KiB, and leave the image as it was");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat prlimit");
}
VUP_TC_BODY(reads_write_nothing, tc)
{
	setup(tc, "12");
	const char *discvol = tcvar_needed(tc, "discvol");
	VUP_CHECK_EQUAL(tsg_sh("%s demo disc.img && echo hello > a && "
	    "mkfs.fat -C -F 12 -i 1234abcd f12.img 2048 > /dev/null && "
	    "mkfs.fat -C -F 16 -i 1234abcd f16.img 16384 > /dev/null && "
	    "mkfs.fat -C -F 32 -i 1234abcd f32.img 71680 > /dev/null && "
	    "for i in f12 f16 f32; do printf 'put a /a\nmkdir /d\nput a /d/b\nmkdir /L\n' | "
	    "VKFS_CLOCK_SEED=1 %s -m %s $i.img || exit 1; done",
	    tcvar_needed(tc, "fcmkdisc"), vkfs, kmod), 0);
	static const char *const fat[] = {
		"IMG ls /", "IMG ls -l /d", "IMG stat /a", "IMG cat /a", "IMG cat /d/b",
		"IMG get /a got", "IMG df", "-r IMG cat /a",
		"IMG < reads",
	};
	VUP_CHECK_EQUAL(tsg_sh("printf 'ls /\ncat /a\nstat /d\nget /d/b got\n"
	    "mount idswap /d L\nls -l L\ncat L/b\numount L\ncat /d/b\n' > reads && "
	    "printf 'ls -l /\ncat /notes.txt\nstat /notes.txt\nget /notes.txt got\ndf\n' "
	    "> reads.disc"), 0);
	int failed = 0;
	static const char *const image[] = { "f12.img", "f16.img", "f32.img" };
	for (size_t i = 0; i < sizeof(image) / sizeof(image[0]); i++)
		for (size_t k = 0; k < sizeof(fat) / sizeof(fat[0]); k++) {
			char args[256];
			const char *at = strstr(fat[k], "IMG");
			snprintf(args, sizeof(args), "%.*s%s%s", (int)(at - fat[k]), fat[k],
			    image[i], at + 3);
			failed |= tsg_sh("cp %s before && { VKFS_CLOCK_SEED=1 prlimit "
			    "--fsize=1024 %s -m %s %s; echo $? > st; } 2> err | cat > /dev/null; "
			    "test \"$(cat st)\" = 0 && ! test -s err && cmp -s %s before || "
			    "{ echo \"%s: status $(cat st)\"; cat err; exit 1; } >&2",
			    image[i], vkfs, kmod, args, image[i], args) != 0;
		}
	failed |= tsg_sh("cp disc.img before && { prlimit --fsize=1024 %s -m %s -t filecore "
	    "-r disc.img < reads.disc; echo $? > st; } 2> err | cat > /dev/null; "
	    "test \"$(cat st)\" = 0 && ! test -s err && cmp -s disc.img before || "
	    "{ echo \"disc: status $(cat st)\"; cat err; exit 1; } >&2", vkfs, discvol) != 0;
	VUP_CHECK_EQUAL(failed, 0);
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, script);
	VUP_TP_ADD_TC(tp, errors);
	VUP_TP_ADD_TC(tp, readonly);
	VUP_TP_ADD_TC(tp, readonly_image);
	VUP_TP_ADD_TC(tp, types);
	VUP_TP_ADD_TC(tp, help);
	VUP_TP_ADD_TC(tp, option_values);
	VUP_TP_ADD_TC(tp, clock_seed);
	VUP_TP_ADD_TC(tp, messages);
	VUP_TP_ADD_TC(tp, same_file);
	VUP_TP_ADD_TC(tp, loop_device);
	VUP_TP_ADD_TC(tp, loop_device_lock);
	VUP_TP_ADD_TC(tp, signal_waits);
	VUP_TP_ADD_TC(tp, put_fails);
	VUP_TP_ADD_TC(tp, ro_option);
	VUP_TP_ADD_TC(tp, one_writer);
	VUP_TP_ADD_TC(tp, signals);
	VUP_TP_ADD_TC(tp, module_lookup);
	VUP_TP_ADD_TC(tp, module_owners);
	VUP_TP_ADD_TC(tp, module_groups);
	VUP_TP_ADD_TC(tp, host_full);
	VUP_TP_ADD_TC(tp, file_size_limit);
	VUP_TP_ADD_TC(tp, reads_write_nothing);
	VUP_TP_ADD_TC(tp, put_over_fails);
	VUP_TP_ADD_TC(tp, put_over_host_full);
	VUP_TP_ADD_TC(tp, put_over_sync_failed);
	VUP_TP_ADD_TC(tp, put_over_dies);
	VUP_TP_ADD_TC(tp, put_over_keeps);
	VUP_TP_ADD_TC(tp, touch_fails);
	VUP_TP_ADD_TC(tp, entries_named);
	VUP_TP_ADD_TC(tp, portal_server_ends);
	VUP_TP_ADD_TC(tp, portal_killed);
	VUP_TP_ADD_TC(tp, long_lines);
	VUP_TP_ADD_TC(tp, portal_term_ignored);
	return vup_no_error();
}
