/*
 * fcmkdisc: makes FileCore disc images with the disc builder fcd, to try
 * discvol on; the shell test of discvol and bench/filecore use it too.
 *
 *   fcmkdisc demo IMAGE
 *       a small disc: a few files and directories (see below)
 *   fcmkdisc big IMAGE HOSTFILE PIECES
 *       one file "Big" holding HOSTFILE's bytes, in PIECES pieces spread
 *       over the zones (1: one piece), on 1024-byte sectors
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <velkor-fsize.h>
#include <velkor-stdfds.h>

#include "fcd.h"

_Noreturn static void
usage(FILE *f, int status)
{
	fprintf(f, "usage: fcmkdisc demo IMAGE\n"
	    "       fcmkdisc big IMAGE HOSTFILE PIECES\n"
	    "  demo  a small disc of a few files and directories\n"
	    "  big   one file Big with HOSTFILE's bytes in PIECES pieces "
	    "(1 to 255)\n"
	    "IMAGE is made anew: a file already there is written over.\n");
	/* Flushing before exiting makes a failed write to the stream show up here, so `-h` cannot exit
	   0 after a usage text that was never written. */
	if (fflush(f) != 0 || ferror(f)) {
		fprintf(stderr, "fcmkdisc: %s: %s\n",
		    f == stdout ? "standard output" : "standard error",
		    strerror(errno));
		exit(1);
	}
	exit(status);
}

/* Returns 1 so a caller can hand the result straight back as the exit status. */
static int
fail(const char *what, int error)
{
	fprintf(stderr, "fcmkdisc: %s: %s\n", what, strerror(error));
	return 1;
}

/* Builds a two-zone disc with 512-byte sectors and map bits; each entry given address 0 gets a
   fragment of its own from the builder, in the next zone in turn. */
static int
demo(const char *image)
{
	struct fcd_geom g;
	struct fcd *d;
	struct fcd_dir *docs, *deep;
	uint32_t load, exec;
	uint8_t big[5000];
	size_t i;
	int error;

	memset(&g, 0, sizeof(g));
	g.log2secsize = 9;
	g.log2bpmb = 9;
	g.nzones = 2;
	g.idlen = 15;
	g.zone_spare = 96;
	d = fcd_new(&g);
	for (i = 0; i < sizeof(big); i++)
		big[i] = (uint8_t)('a' + i % 26);
	/* One stamp, Unix second 1000000000 plus 50 centiseconds, is shared by most entries. */
	fcd_stamp(fcd_unix_cs(1000000000, 50), &load, &exec);
	fcd_file(d, fcd_root(d), "ReadMe", 0, "FileCore disc\n", 14, load,
	    exec, FCD_ATTR_R | FCD_ATTR_OR);
	/* The name keeps its '/' as stored; discvol shows it as '.' when it turns names into Unix
	   ones. */
	fcd_file(d, fcd_root(d), "notes/txt", 0, "a note\n", 7, 0xffffff33u,
	    0x6e996a00u, FCD_ATTR_R);
	fcd_file(d, fcd_root(d), "Letters", 0, big, sizeof(big), load, exec,
	    FCD_ATTR_R);
	docs = fcd_mkdir(d, fcd_root(d), "Docs", 0, load, exec, FCD_ATTR_R);
	/* Attribute 0 sets no read bit, so the mode this file gets depends on the mount flags discvol
	   uses to build modes. */
	fcd_file(d, docs, "Private", 0, "secret\n", 7, load, exec, 0);
	deep = fcd_mkdir(d, docs, "Deep", 0, load, exec, FCD_ATTR_R);
	fcd_file(d, deep, "End", 0, "the end\n", 8, load, exec, FCD_ATTR_OR);
	error = fcd_write(d, image);
	fcd_free(d);
	return error ? fail(image, error) : 0;
}

/* Each piece asks for ceil(size / pieces) bytes: 10 bytes in 3 pieces asks 4 each; an empty host
   file still asks 1 byte per piece. */
static int
bigdisc(const char *image, const char *host, int pieces)
{
	struct fcd_geom g;
	struct fcd *d;
	struct stat st;
	uint32_t zones[255], frag;
	uint64_t bytes[255], size, off = 0;
	/* Static, so the 1 MiB buffer is not on the stack. */
	static uint8_t buf[1 << 20];
	int fd, i, error;
	ssize_t n;

	if (stat(host, &st) != 0)
		return fail(host, errno);
	size = (uint64_t)st.st_size;
	/* An entry's length field has 32 bits, so a larger host file is refused with EFBIG. */
	if (size > 0xffffffffull)
		return fail(host, EFBIG);
	memset(&g, 0, sizeof(g));
	g.log2secsize = 10;
	g.log2bpmb = 16;	/* 64 KiB map bits: a zone holds 500 MiB */
	g.idlen = 15;
	g.zone_spare = 96;
	/* Pieces go round the zones as zones[i] = i % nzones: 6 pieces land in zones 0, 1, 2, 3, 0, 1. */
	g.nzones = pieces == 1 ? 1 : 4;
	d = fcd_new(&g);
	for (i = 0; i < pieces; i++) {
		uint64_t per = (size + (uint64_t)pieces - 1) / (uint64_t)pieces;

		zones[i] = (uint32_t)i % g.nzones;
		bytes[i] = per ? per : 1;
	}
	frag = fcd_frag(d, 0, pieces, zones, bytes);
	if (frag == 0) {
		fcd_free(d);
		return fail(image, ENOSPC);
	}
	/* Shifting the fragment id left 8 gives an indirect address with share byte 0, which discvol
	   splits back as addr >> 8 and addr & 0xff; the length field says size though no data is
	   passed here. */
	if (fcd_file_len(d, fcd_root(d), "Big", frag << 8, (uint32_t)size, NULL,
	    0, 0, 0, FCD_ATTR_R) == 0) {
		fcd_free(d);
		return fail(image, ENOSPC);
	}
	/* The image is written first; the host's bytes then go to it with fcd_obj_write, one buffer at
	   a time at rising offsets. */
	if ((error = fcd_write(d, image)) != 0) {
		fcd_free(d);
		return fail(image, error);
	}
	if ((fd = open(host, O_RDONLY)) < 0) {
		fcd_free(d);
		return fail(host, errno);
	}
	while ((n = read(fd, buf, sizeof(buf))) > 0) {
		error = fcd_obj_write(d, frag << 8, off, buf, (size_t)n);
		if (error) {
			close(fd);
			fcd_free(d);
			return fail(image, error);
		}
		off += (uint64_t)n;
	}
	close(fd);
	fcd_free(d);
	/* The loop stops on 0 at end of file or on -1 after a failed read, which is reported against
	   the host file. */
	return n < 0 ? fail(host, errno) : 0;
}

/* A misused command line: what is wrong, then the usage, status 2. */
_Noreturn static void
misuse(const char *what, const char *arg)
{
	if (arg != NULL)
		fprintf(stderr, "fcmkdisc: %s \"%s\"\n", what, arg);
	else
		fprintf(stderr, "fcmkdisc: %s\n", what);
	usage(stderr, 2);
}

/* The operands a command takes, named as its usage names them. */
static void
check_operands(const char *cmd, int argc, char **argv,
    const char *const *names, int n)
{
	int have = argc - 2;
	char what[128];

	if (have < n) {
		snprintf(what, sizeof(what), "%s: missing", cmd);
		/* Names every operand that is missing, in usage order: "big IMAGE" gives "big: missing
		   HOSTFILE PIECES". */
		for (int i = have; i < n; i++) {
			strncat(what, " ", sizeof(what) - strlen(what) - 1);
			strncat(what, names[i], sizeof(what) - strlen(what) - 1);
		}
		misuse(what, NULL);
	}
	if (have > n) {
		snprintf(what, sizeof(what), "%s: extra operand", cmd);
		/* Only the first extra operand is named. */
		misuse(what, argv[2 + n]);
	}
}

int
main(int argc, char **argv)
{
	char *end;
	long pieces;

	velkor_stdfds_or_exit("fcmkdisc", 1);
	/* An image past a file-size limit is an error (EFBIG) with its name. */
	if (velkor_fsize_as_error() == -1) {
		fprintf(stderr, "fcmkdisc: cannot ignore SIGXFSZ: %s\n",
		    strerror(errno));
		return 1;
	}
	/* `-h` is honoured only as the first argument. */
	if (argc >= 2 && strcmp(argv[1], "-h") == 0)
		usage(stdout, 0);
	if (argc < 2)
		misuse("missing the command (demo or big)", NULL);
	if (argv[1][0] == '-')
		misuse("unknown option", argv[1]);
	if (strcmp(argv[1], "demo") == 0) {
		static const char *const names[] = { "IMAGE" };
		check_operands("demo", argc, argv, names, 1);
		return demo(argv[2]);
	}
	if (strcmp(argv[1], "big") == 0) {
		static const char *const names[] = { "IMAGE", "HOSTFILE", "PIECES" };
		check_operands("big", argc, argv, names, 3);
		pieces = strtol(argv[4], &end, 10);
		/* The whole operand must be a decimal from 1 to 255, matching the 255-entry arrays in
		   bigdisc; "" or "3x" exits with status 2. */
		if (*argv[4] == '\0' || *end != '\0' || pieces < 1 ||
		    pieces > 255) {
			fprintf(stderr, "fcmkdisc: bad number of pieces: %s\n",
			    argv[4]);
			return 2;
		}
		return bigdisc(argv[2], argv[3], (int)pieces);
	}
	misuse("unknown command", argv[1]);
}
