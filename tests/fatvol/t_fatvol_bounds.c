/*
 * What the module and the stand-in hold as volumes grow: the memory of a
 * file grown by a gap or written whole, measured through vkfs as its peak
 * resident set at two sizes, and a directory filled to the most entries
 * a FAT directory may have.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fvt.h"
#include "tcvar.h"

/* A child process, the standard streams flushed first. */
static pid_t
start_child(void)
{
	pid_t pid;

	fflush(stdout);
	fflush(stderr);
	pid = fork();
	if (pid < 0)
		vup_tc_fail("fork: %s", strerror(errno));
	return pid;
}

/* How the child ended, with what it used. */
static int
end_of_child(pid_t pid, struct rusage *ru)
{
	int st;

	while (wait4(pid, &st, 0, ru) < 0)
		if (errno != EINTR)
			vup_tc_fail("wait4: %s", strerror(errno));
	return st;
}

/* Runs a shell command as a child; its peak resident set in KiB. */
static long
peak_kib(const char *fmt, ...)
{
	char cmd[4096];
	struct rusage ru;
	va_list ap;
	pid_t pid;
	int st;

	va_start(ap, fmt);
	vsnprintf(cmd, sizeof(cmd), fmt, ap);
	va_end(ap);
	pid = start_child();
	if (pid == 0) {
		execl("/bin/sh", "sh", "-c", cmd, (char *)NULL);
		_exit(127);
	}
	st = end_of_child(pid, &ru);
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
		vup_tc_fail("command failed (%d): %s", st, cmd);
	return ru.ru_maxrss;
}

/*
 * The ways to make a file of n MiB: grow it by a gap (pwrite past its end,
 * truncate up) or write it whole on an asynchronous mount, where the
 * module itself never pushes pages and only the stand-in's bound on dirty
 * pages holds.
 */
static const struct form {
	const char *name;
	const char *opts;
	const char *script;	/* %1$lu: bytes */
} forms[] = {
	{ "pwrite past the end", "", "pwrite /f.bin %lu x\n" },
	{ "truncate up", "", "touch /f.bin\ntruncate /f.bin %lu\n" },
	{ "put, asynchronous mount", "-o async", "put zeroes /f.bin\n" },
};

VUP_TC(memory_flat);
VUP_TC_HEAD(memory_flat, tc)
{
	vup_tc_set_md_var(tc, "descr", "A file grown by a gap (pwrite, "
	    "truncate) or written on an asynchronous mount holds about as much "
	    "memory at 192 MiB as at 24 MiB: the peak resident set of vkfs "
	    "grows by less than a quarter of what the file grows by; over "
	    "free clusters of old bytes the gap reads as zeroes, and fsck.fat "
	    "is content");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat cmp tr");
}
VUP_TC_BODY(memory_flat, tc)
{
	const char *vkfs = tcvar_needed(tc, "vkfs");
	static const unsigned long mib[2] = { 24, 192 };

	for (size_t f = 0; f < sizeof(forms) / sizeof(forms[0]); f++) {
		long kib[2];

		for (int i = 0; i < 2; i++) {
			unsigned long bytes = mib[i] << 20;

			fvt_sh("rm -f img zeroes script && truncate -s %lu zeroes",
			    bytes);
			/*
			 * The small volume's free clusters hold old bytes,
			 * which the gap must not show.
			 */
			if (i == 0)
				fvt_sh("head -c %lu /dev/zero | tr '\\0' '\\252' > img && "
				    "mkfs.fat -F 32 -s 1 img > /dev/null",
				    (mib[0] + 40) << 20);
			else
				fvt_sh("mkfs.fat -C -F 32 img %lu > /dev/null",
				    (mib[1] + 64) * 1024);
			FILE *s = fopen("script", "w");
			if (s == NULL)
				vup_tc_fail("script: %s", strerror(errno));
			fprintf(s, forms[f].script, bytes);
			fclose(s);
			kib[i] = peak_kib("%s -m %s %s img < script", vkfs,
			    FATVOL_KMOD, forms[f].opts);
			fvt_fsck_clean("img");
			if (i == 0) {
				/* what the file should read: zeroes, then the x */
				if (forms[f].script[0] == 'p' && forms[f].script[1] == 'w')
					fvt_sh("printf x >> zeroes");
				fvt_sh("rm -f got && %s -m %s -r img get /f.bin got && "
				    "cmp zeroes got", vkfs, FATVOL_KMOD);
			}
		}
		printf("%s: peak %ld KiB at %lu MiB, %ld KiB at %lu MiB\n",
		    forms[f].name, kib[0], mib[0], kib[1], mib[1]);
		if ((kib[1] - kib[0]) * 4 > (long)((mib[1] - mib[0]) << 10))
			vup_tc_fail("%s: peak resident set %ld KiB at %lu MiB, "
			    "%ld KiB at %lu MiB", forms[f].name, kib[0], mib[0],
			    kib[1], mib[1]);
	}
	fvt_sh("rm -f img zeroes got");
}

VUP_TC(directory_full);
VUP_TC_HEAD(directory_full, tc)
{
	vup_tc_set_md_var(tc, "descr", "A directory takes 65536 entries and "
	    "no more (\".\" and \"..\" and long-name slots count): in one "
	    "vkfs script, 65533 files, a long name that needs two slots "
	    "refused with ENOSPC, one more file, then a file, a directory and "
	    "a rename (its new entry) refused; each name is found again, and "
	    "fsck.fat and mtools agree; the directory's index keeps this from "
	    "reading the whole directory for each name");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat mdir seq");
}
VUP_TC_BODY(directory_full, tc)
{
	const char *vkfs = tcvar_needed(tc, "vkfs");
	char *out;

	fvt_sh("rm -f img && mkfs.fat -C -F 32 -s 1 img 100000 > /dev/null");
	/* -k: the refused commands are reported and the script goes on */
	fvt_sh("{ echo 'mkdir /D' && seq -f 'touch /D/F%%05g.TXT' 65533 && "
	    "echo 'touch \"/D/two slots\"' && echo 'touch /D/LAST.TXT' && "
	    "echo 'touch /D/MORE.TXT' && echo 'mkdir /D/SUB' && "
	    "echo 'mv /D/F00001.TXT /D/RENAMED.TXT' && "
	    "seq -f 'stat /D/F%%05g.TXT' 2 65533; } > script");
	int status = fvt_sh_status("%s -k -m %s img < script > out 2> err",
	    vkfs, FATVOL_KMOD);
	out = fvt_sh_out("cat err");
	if (status != 1 || strcmp(out,
	    "vkfs: line 65535: touch: /D/two slots: No space left on device\n"
	    "vkfs: line 65537: touch: /D/MORE.TXT: No space left on device\n"
	    "vkfs: line 65538: mkdir: /D/SUB: No space left on device\n"
	    "vkfs: line 65539: mv: /D/F00001.TXT: No space left on device\n") != 0)
		vup_tc_fail("status %d, errors: %s", status, out);
	free(out);
	fvt_fsck_clean("img");
	out = fvt_sh_out("%s -m %s -r img ls /D | wc -l && "
	    "%s -m %s -r img stat /D | sed -n 's/.* size=\\([0-9]*\\) .*/\\1/p' && "
	    "%s -m %s -r img stat /D/LAST.TXT | sed -n '1s/ .*//p' && "
	    "%s -m %s -r img stat /D/F00001.TXT | sed -n '1s/ .*//p' && "
	    "mdir -b -i img ::/D | wc -l",
	    vkfs, FATVOL_KMOD, vkfs, FATVOL_KMOD, vkfs, FATVOL_KMOD, vkfs,
	    FATVOL_KMOD);
	if (strcmp(out, "65536\n2097152\ntype=file\ntype=file\n65534\n") != 0)
		vup_tc_fail("entries, size, the last file and the one not renamed, "
		    "mtools' count: %s", out);
	free(out);
	fvt_sh("rm -f img script out err");
}

/*
 * The child: on an asynchronous mount (nothing written before it must
 * be), put a file, then ask for more memory than the host has left.
 */
static void __attribute__((__noreturn__))
run_out(const uint8_t *keep, size_t len)
{
	static uint8_t big[64 << 20];
	uint32_t uaddr;

	fvt_kernel();
	fvt_load_module();
	if (fvt_mount("vk0", "img", "/mnt", VK_MNT_ASYNC, 0) != 0)
		_exit(10);
	fvt_put("/mnt/keep", keep, len);
	vk_memory_limit(0);
	(void)vk_user_put(big, sizeof(big), &uaddr);
	_exit(11);	/* the host gave what it said it did not have */
}

VUP_TC(out_of_memory);
VUP_TC_HEAD(out_of_memory, tc)
{
	vup_tc_set_md_var(tc, "descr", "When the host has no memory left "
	    "for the kernel, the stand-in writes what waits to be written "
	    "before it ends: a file put on an asynchronous mount before the "
	    "memory ran out reads back whole, and fsck.fat is content");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
VUP_TC_BODY(out_of_memory, tc)
{
	size_t len = 300000, got;
	uint8_t *keep = malloc(len), *back;
	struct rusage ru;
	pid_t pid;
	int st;

	if (keep == NULL)
		vup_tc_fail("out of memory");
	fvt_fill(keep, len, 47);
	fvt_sh("rm -f img && mkfs.fat -C -F 32 img 100000 > /dev/null");
	pid = start_child();
	if (pid == 0)
		run_out(keep, len);
	st = end_of_child(pid, &ru);
	if (!WIFSIGNALED(st) || WTERMSIG(st) != SIGABRT)
		vup_tc_fail("the child was not ended by SIGABRT: status %#x", st);
	fvt_fsck_clean("img");
	fvt_kernel();
	fvt_load_module();
	FVT_REQUIRE_OK(fvt_mount("vk0", "img", "/mnt", VK_MNT_RDONLY, 0));
	back = fvt_get("/mnt/keep", &got);
	if (got != len || memcmp(back, keep, len) != 0)
		vup_tc_fail("keep: %zu bytes read back, %zu put, or other bytes",
		    got, len);
	free(back);
	fvt_unmount("vk0", "/mnt");
	fvt_unload_module();
	free(keep);
	fvt_sh("rm -f img");
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, out_of_memory);
	VUP_TP_ADD_TC(tp, memory_flat);
	VUP_TP_ADD_TC(tp, directory_full);
	return vup_no_error();
}
