/*
 * The id-mapping layer from the shell: vkfs mounts it over a directory of
 * an in-memory volume with the tables on its command line and runs
 * commands under chosen credentials; output and exit status are compared
 * with golden files.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <vup-c.h>

#include "golden.h"
#include "tcvar.h"

/* Runs vkfs on a memfs volume with 'script' as standard input (with the
 * vnode cache of the "vnodes" configuration variable when it is set; with
 * -k, going on after a failed command, when keep_going is set); the
 * output without its time lines goes to "out", standard error to "err". */
static int
vkfs_run(const vup_tc_t *tc, const char *script, const char *vnodes, int keep_going)
{
	/* The script goes to a file so the shell command can take it as standard input; failing to
	   write or close it fails the test case. */
	FILE *f = fopen("script", "w");
	if (f == NULL || fputs(script, f) < 0 || fclose(f) != 0)
		vup_tc_fail("cannot write the script");
	/* With vnodes "4" and keep_going set, the command is the vkfs path followed by " -t memfs -v 4
	   -k - < script > raw 2> err"; with vnodes NULL both -v parts are empty strings. */
	int st = tsg_sh("%s%s%s%s -t memfs - < script > raw 2> err",
	    tcvar_needed(tc, "vkfs"), vnodes != NULL ? " -v " : "",
	    vnodes != NULL ? vnodes : "", keep_going ? " -k" : "");
	/* Lines beginning atime=, mtime= or ctime= are dropped so the golden files hold no times; the
	   trailing true keeps the status 0 when grep selects no line. */
	VUP_CHECK_EQUAL(tsg_sh("grep -v '^[amc]time=' raw > out; true"), 0);
	/* The status returned is that of the vkfs run, not of grep; the tests expect 0 when every
	   command worked and 1 when one failed. */
	return st;
}

static int
vkfs_script_cache(const vup_tc_t *tc, const char *script, const char *vnodes)
{
	/* No -k here, so vkfs does not go on after a failed command. */
	return vkfs_run(tc, script, vnodes, 0);
}

static const char *
vnodes_of(const vup_tc_t *tc)
{
	/* NULL when the variable is unset, so vkfs_run gives no -v option at all. */
	return vup_tc_has_config_var(tc, "vnodes") ? tcvar_needed(tc, "vnodes") :
	    NULL;
}

static int
vkfs_script(const vup_tc_t *tc, const char *script)
{
	/* Ordinary scripts stop at a failed command and take the vnode cache from the configuration
	   variable. */
	return vkfs_script_cache(tc, script, vnodes_of(tc));
}

VUP_TC(script);
VUP_TC_HEAD(script, tc)
{
	vup_tc_set_md_var(tc, "descr", "A script mounts the layer with both tables, "
	    "makes and changes files under chosen credentials and sees the ids "
	    "mapped below and back above");
}
VUP_TC_BODY(script, tc)
{
	/* Every command must succeed for status 0; the mount line gives both tables as pairs, and
	   files are made and changed through /up, under credentials given to as, and under root. */
	VUP_CHECK_EQUAL(vkfs_script(tc,
	    "mkdir /d\n"
	    "chmod 777 /d\n"
	    "pwrite /d/byroot 0 \"made below\"\n"
	    "mount idswap -u 1000:2000,0:0,1001:2001 -g 50:500,0:0 /d /up\n"
	    "as 1000:50 pwrite /up/mine 0 \"made above\"\n"
	    "as 1000:50 chmod 600 /up/mine\n"
	    "stat /d/mine\n"
	    "as 1000:50 stat /up/mine\n"
	    "as 1000:7:50 cat /up/mine\n"
	    "chown 1001:50 /up/byroot\n"
	    "stat /d/byroot\n"
	    "stat /up/byroot\n"
	    "ls /up\n"
	    "umount /up\n"
	    "ls /d\n"), 0);
	/* The output without time lines must match script.out, and standard error must match the
	   golden file empty. */
	tsg_same_as_golden(tc, "out", "script.out");
	tsg_same_as_golden(tc, "err", "empty");
}

VUP_TC(nested);
VUP_TC_HEAD(nested, tc)
{
	vup_tc_set_md_var(tc, "descr", "With a cache of 4 vnodes, directories "
	    "and files made below a directory of the layer");
}
VUP_TC_BODY(nested, tc)
{
	/* The cache is 4 vnodes whatever the configuration variable says, and the run must still
	   succeed with the deep paths. */
	VUP_CHECK_EQUAL(vkfs_script_cache(tc,
	    "mkdir /d\n"
	    "mount idswap -u 0:0 /d /up\n"
	    "mkdir /up/a\n"
	    "mkdir /up/a/b\n"
	    "mkdir /up/a/b/c\n"
	    "pwrite /up/a/b/f 0 \"deep\"\n"
	    "pwrite /up/a/b/c/g 0 \"deeper\"\n"
	    "cat /up/a/b/f\n"
	    "cat /up/a/b/c/g\n"
	    "ls /d/a/b\n"
	    "umount /up\n", "4"), 0);
	tsg_same_as_golden(tc, "out", "nested.out");
	tsg_same_as_golden(tc, "err", "empty");
}

VUP_TC(errors);
VUP_TC_HEAD(errors, tc)
{
	vup_tc_set_md_var(tc, "descr", "Access refused below, a change of owner "
	    "without a pair, bad tables and credentials fail with a message and "
	    "status 1; the layer is unmounted at the end all the same");
}
VUP_TC_BODY(errors, tc)
{
	/* Every case starts from this base: a lower directory and a layer at /up whose uid table is
	   the single pair 1000:2000. */
	const char *const base =
	    "mkdir /d\n"
	    "mount idswap -u 1000:2000 /d /up\n";
	/* Each line must end its run with status 1 and with the standard error held in its golden
	   file. */
	static const struct { const char *line, *golden; } cases[] = {
		{ "as 1000:50 pwrite /up/f 0 x\n", "denied.err" },
		{ "chown 1234:0 /up\n", "chown.err" },
		{ "mount idswap -u 1000 /d /up2\n", "table.err" },
		{ "mount idswap -g 1:2,3:x /d /up2\n", "table2.err" },
		{ "mount idswap -u 1:1 -g 1:1 -u 2:2 /d /up2\n", "table3.err" },
		{ "as 1000 ls /up\n", "cred.err" },
		{ "mount nolayer /d /up2\n", "type.err" },
		/* the volume's root, however written, is taken */
		{ "mount idswap /d /d/../..\n", "atroot.err" },
	};
	/* Each case is a separate vkfs run from its own script, so no case sees what an earlier one
	   made; out and err are written anew each time. */
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char script[512];
		/* The buffer holds the base and the longest case line with room to spare. */
		snprintf(script, sizeof(script), "%s%s", base, cases[i].line);
		if (vkfs_script(tc, script) != 1)
			vup_tc_fail("%s: status is not 1", cases[i].line);
		/* Only standard error is compared here; out is not checked. */
		tsg_same_as_golden(tc, "err", cases[i].golden);
	}
}

VUP_TC(parent_names);
VUP_TC_HEAD(parent_names, tc)
{
	vup_tc_set_md_var(tc, "descr", "mkdir, rmdir and mv of a name that is its "
	    "own parent or its parent's parent, at the layer's root and below "
	    "it, also as an ordinary user, fail and leave no lock held: the "
	    "commands after them work");
}
VUP_TC_BODY(parent_names, tc)
{
	/* keep_going is set so every line after a refused one still runs, and the commands after the
	   refusals show their effect in out. */
	int st = vkfs_run(tc,
	    "mkdir /d\n"
	    "chmod 777 /d\n"
	    "mount idswap -u 0:0,5:5 -g 0:0,5:5 /d /up\n"
	    "mkdir /up/.\n"
	    "mkdir /up/..\n"
	    "as 5:5 mkdir /up/.\n"
	    "as 5:5 mkdir /up/..\n"
	    "mkdir /up/s\n"
	    "mkdir /up/s/.\n"
	    "mkdir /up/s/..\n"
	    "rmdir /up/..\n"
	    "rmdir /up/s/.\n"
	    "mv /up/s/.. /up/t\n"
	    "as 5:5 mkdir /up/u\n"
	    "ls /up\n"
	    "umount /up\n"
	    "mkdir /.\n"
	    "mkdir /d/.\n"
	    "ls /d\n", vnodes_of(tc), 1);
	/* The status is 1 because some lines fail on purpose even though vkfs went on. */
	VUP_CHECK_EQUAL(st, 1);
	tsg_same_as_golden(tc, "out", "parent_names.out");
	tsg_same_as_golden(tc, "err", "parent_names.err");
}

VUP_TC(names_reach);
VUP_TC_HEAD(names_reach, tc)
{
	vup_tc_set_md_var(tc, "descr", "A path names what it reaches: \"..\" at "
	    "the root of a layer mounted inside the volume is the volume's root "
	    "(read, removed, renamed across with EXDEV, made in under the root's "
	    "permissions), and any run of slashes is one (the layer is found, "
	    "nothing is made in the volume under it, umount finds it; so too for "
	    "\".\" and \"..\" in the name a layer is mounted at); a layer is "
	    "not mounted where no directory could hold its name");
}
VUP_TC_BODY(names_reach, tc)
{
	/* Also run with -k: refused lines are mixed with lines that must work, and both out and err
	   are compared. */
	int st = vkfs_run(tc,
	    "mkdir /L\n"
	    "chmod 777 /L\n"
	    "pwrite /L/f 0 lower\n"
	    "pwrite /f 0 root\n"
	    "mount idswap -u 0:0,1000:1000 -g 0:0,1000:1000 /L /up\n"
	    "cat /up/../f\n"
	    "cat //up/f\n"
	    "ls //up\n"
	    "ls /up/..\n"
	    "mv /up/../f /up/x\n"
	    "as 1000:1000 mkdir /up/../n\n"
	    "as 1000:1000 mkdir /up/n\n"
	    "mkdir //up\n"
	    "pwrite //up/hidden 0 x\n"
	    "rm /up/../f\n"
	    "stat /up/../up/./f\n"
	    "umount //up/\n"
	    "mount idswap /L /x/y\n"
	    "mount idswap /L /L/f/y\n"
	    "ls /\n"
	    "ls /L\n"
	    "mount idswap /L /./d/../up2/.\n"
	    "ls /up2\n"
	    "mkdir /up2\n"
	    "umount /up2\n"
	    "ls /up2\n", vnodes_of(tc), 1);
	/* The failures on purpose make the status 1; out and err must both match their golden files. */
	VUP_CHECK_EQUAL(st, 1);
	tsg_same_as_golden(tc, "out", "names_reach.out");
	tsg_same_as_golden(tc, "err", "names_reach.err");
}

VUP_TC(mount_points);
VUP_TC_HEAD(mount_points, tc)
{
	vup_tc_set_md_var(tc, "descr", "A directory that holds a mount point is "
	    "neither renamed nor removed nor replaced, by any name, until the mount "
	    "goes (the directory a layer is mounted over may move: the layer "
	    "follows it); a layer with a mount below its name is not unmounted "
	    "first, nor at the end; a file is no mount point; the ordinary forms "
	    "still work");
}
VUP_TC_BODY(mount_points, tc)
{
	/* Run with -k as well: renames, removals and mounts that must be refused are mixed with forms
	   that must still work. */
	int st = vkfs_run(tc,
	    "mkdir /d\n"
	    "mkdir /m\n"
	    "mkdir /e\n"
	    "mkdir /e/x\n"
	    "touch /f\n"
	    "mount idswap -u 0:0 -g 0:0 /d f\n"
	    "stat /f\n"
	    "mount idswap -u 0:0 -g 0:0 /d /m/L\n"
	    "mv /m /m2\n"
	    "rmdir /m\n"
	    "mkdir /z\n"
	    "mv /z /m\n"
	    "mount idswap -u 0:0 -g 0:0 /d A\n"
	    "mount idswap -u 0:0 -g 0:0 /e A/x\n"
	    "umount A\n"
	    "ls /A/x\n"
	    "mkdir /d/t\n"
	    "mkdir /d/t/u\n"
	    "mount idswap -u 0:0 -g 0:0 /e A/t/u/y\n"
	    "mv /d/t /d/t2\n"
	    "mv /A/t /A/t2\n"
	    "rmdir /A/t/u\n"
	    "mv /d /d2\n"
	    "ls /A/t/u/y\n"
	    "mv /d2 /d\n"
	    "umount A/t/u/y\n"
	    "mv /d/t /d/t2\n"
	    "mv /d/t2/u /d/u\n"
	    "umount /m/L\n"
	    "mv /m /m2\n"
	    "mv /z /m2\n"
	    "umount A/x\n"
	    "umount A\n"
	    "mount idswap -u 0:0 -g 0:0 /d /m2/L\n"
	    "rmdir /m2\n"
	    "mkdir /q\n"
	    "mount idswap -u 0:0 -g 0:0 /d /q/x\n"
	    "mount idswap -u 0:0 -g 0:0 /d /q\n"
	    "ls /\n"
	    "ls /d\n", vnodes_of(tc), 1);
	/* The refused lines make the status 1; the golden files hold the listings and messages the run
	   must give. */
	VUP_CHECK_EQUAL(st, 1);
	tsg_same_as_golden(tc, "out", "mount_points.out");
	tsg_same_as_golden(tc, "err", "mount_points.err");
}

VUP_TC(mount_cycle);
VUP_TC_HEAD(mount_cycle, tc)
{
	vup_tc_set_md_var(tc, "descr", "A layer is not mounted where it and the "
	    "layers it needs gone first would wait for each other (at a name on the "
	    "way to another layer's, over that layer, directly or through others): "
	    "every layer still unmounts, by hand and at the end");
}
VUP_TC_BODY(mount_cycle, tc)
{
	/* Run with -k: mounts that would wait on each other must be refused, while the read and the
	   unmounts after them must work. */
	int st = vkfs_run(tc,
	    "mkdir /A\n"
	    "mkdir /d\n"
	    "mkdir /e\n"
	    "pwrite /d/keep 0 kept\n"
	    "mount idswap -u 0:0 -g 0:0 /d A/s\n"
	    "mount idswap -u 0:0 -g 0:0 /A/s A\n"
	    "mount idswap -u 0:0 -g 0:0 /A/s B\n"
	    "mount idswap -u 0:0 -g 0:0 /e B/q\n"
	    "mount idswap -u 0:0 -g 0:0 /B/q A\n"
	    "mount idswap -u 0:0 -g 0:0 /e A\n"
	    "mount idswap -u 0:0 -g 0:0 /d /A/s/x\n"
	    "cat /A/s/keep\n"
	    "umount A\n"
	    "umount A/s/x\n"
	    "umount B/q\n", vnodes_of(tc), 1);
	/* The refused mounts make the status 1; out and err must match their golden files. */
	VUP_CHECK_EQUAL(st, 1);
	tsg_same_as_golden(tc, "out", "mount_cycle.out");
	tsg_same_as_golden(tc, "err", "mount_cycle.err");
}

/* Registers the seven test cases of this program and returns no error. */
VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, script);
	VUP_TP_ADD_TC(tp, nested);
	VUP_TP_ADD_TC(tp, errors);
	VUP_TP_ADD_TC(tp, parent_names);
	VUP_TP_ADD_TC(tp, names_reach);
	VUP_TP_ADD_TC(tp, mount_points);
	VUP_TP_ADD_TC(tp, mount_cycle);
	return vup_no_error();
}
