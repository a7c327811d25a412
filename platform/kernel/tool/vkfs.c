/*
 * vkfs: mounts a disk image through a kernel file-system module running on
 * the kernel stand-in and runs file commands on it, given on the command
 * line or, without one, read as a script from standard input.
 *
 *   vkfs [-m module.kmod] [-t type] [-o options] [-r] [-k] [-v vnodes] image
 *        [command [arg ...]]
 *
 * -m names the module file (else $VKFS_MODULE, else the module of the type
 * -t names, looked for next to vkfs and in the build tree); -t names the
 * file-system type (else the type of the loaded module); -o options build
 * the type's argument record (table fstypes).  -r mounts read-only on a
 * read-only device, -k goes on after a failed command of a script, -v sets
 * the number of vnodes kept before recycling.
 *
 * The type "portal" takes no image: the image argument is the server's
 * socket, made by vkfs and handed to the server -o server=COMMAND starts.
 *
 * Paths inside the volume are absolute ("/dir/file").  Commands:
 *   ls [-l] [dir]       cat file            get file hostfile
 *   put [-b size] hostfile file            mkdir dir        rmdir dir
 *   rm file             mv from to          stat path        df
 *   truncate file len   chmod mode path     touch path [mtime]
 *   pwrite file offset text                 sync
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/stat.h>

#include <vkern.h>

#define MNT "/vol"

static const char *prog = "vkfs";
static int stop_on_error = 1;

static const char *
errtext(int e)
{
	if (e == VK_EBALANCE)
		return "kernel balance check failed";
	return strerror(e);
}

static int reported;

static void
complain(const char *cmd, const char *what, int e)
{
	reported = 1;
	fprintf(stderr, "%s: %s: %s%s%s\n", prog, cmd, what ? what : "", what ? ": " : "",
	    errtext(e));
}

static char *
volpath(const char *p)
{
	static char buf[2][4096];
	static int which;
	which ^= 1;
	if (p == NULL || p[0] == '\0' || strcmp(p, "/") == 0)
		snprintf(buf[which], sizeof(buf[which]), "%s", MNT);
	else if (p[0] == '/')
		snprintf(buf[which], sizeof(buf[which]), "%s%s", MNT, p);
	else
		snprintf(buf[which], sizeof(buf[which]), "%s/%s", MNT, p);
	return buf[which];
}

/* ---- mount-argument records, per file-system type --------------------------- */

static void
put32(unsigned char *p, uint32_t v)
{
	memcpy(p, &v, 4);	/* the record is in the machine's own byte order */
}

/* The mount options every type takes: they set mount flags. */
static int
mount_flag_option(const char *tok, int *mflags)
{
	if (strcmp(tok, "ro") == 0) *mflags |= VK_MNT_RDONLY;
	else if (strcmp(tok, "sync") == 0) *mflags |= VK_MNT_SYNCHRONOUS;
	else if (strcmp(tok, "async") == 0) *mflags |= VK_MNT_ASYNC;
	else return 0;
	return 1;
}

/*
 * The record of a type without an argument builder: only the device's
 * user address, first; -o takes only the options of every type.
 */
static int
plain_args(const char *opts, uint32_t fspec, unsigned char *rec, size_t *len, int *mflags)
{
	char *copy = strdup(opts ? opts : "");
	for (char *tok = strtok(copy, ","); tok; tok = strtok(NULL, ",")) {
		if (!mount_flag_option(tok, mflags)) {
			fprintf(stderr, "%s: unknown option %s\n", prog, tok);
			free(copy);
			return EINVAL;
		}
	}
	free(copy);
	memset(rec, 0, *len);
	put32(rec, fspec);
	return 0;
}

/* "fat" (module fatvol). */
static int
fat_args(const char *opts, uint32_t fspec, unsigned char *rec, size_t *len, int *mflags)
{
	uint32_t uid = 0, gid = 0, mask = 0755, dirmask = 0755, flags = 0x10;
	int32_t gmtoff = 0;
	int have_dirmask = 0;
	char *copy = strdup(opts ? opts : "");
	for (char *tok = strtok(copy, ","); tok; tok = strtok(NULL, ",")) {
		char *eq = strchr(tok, '=');
		const char *val = eq ? eq + 1 : NULL;
		if (eq)
			*eq = '\0';
		if (strcmp(tok, "uid") == 0 && val) uid = (uint32_t)strtoul(val, NULL, 0);
		else if (strcmp(tok, "gid") == 0 && val) gid = (uint32_t)strtoul(val, NULL, 0);
		else if (strcmp(tok, "mask") == 0 && val) mask = (uint32_t)strtoul(val, NULL, 8);
		else if (strcmp(tok, "dirmask") == 0 && val) {
			dirmask = (uint32_t)strtoul(val, NULL, 8);
			have_dirmask = 1;
		} else if (strcmp(tok, "gmtoff") == 0 && val) gmtoff = (int32_t)strtol(val, NULL, 0);
		else if (strcmp(tok, "shortnames") == 0) flags |= 0x01;
		else if (strcmp(tok, "longnames") == 0) flags |= 0x02;
		else if (strcmp(tok, "nowin95") == 0) flags |= 0x04;
		else if (strcmp(tok, "logical") == 0) flags |= 0x08;
		else if (mount_flag_option(tok, mflags)) continue;
		else {
			fprintf(stderr, "%s: unknown option %s\n", prog, tok);
			free(copy);
			return EINVAL;
		}
	}
	free(copy);
	if (!have_dirmask)
		dirmask = mask;
	memset(rec, 0, 140);
	put32(rec + 0, fspec);
	put32(rec + 112, uid);
	put32(rec + 116, gid);
	put32(rec + 120, mask);
	put32(rec + 124, flags);
	put32(rec + 128, 3);
	put32(rec + 132, dirmask);
	put32(rec + 136, (uint32_t)gmtoff);
	*len = 140;
	return 0;
}

/*
 * "portal" (module portal): no image; the image argument is the path of
 * the server's socket.  vkfs makes it, a listening local socket, and starts
 * the server, -o server=COMMAND (run by sh), with that socket as its
 * descriptor 3; the kernel gets the socket as the mount's server.
 */
static const char *image_arg;
static char portal_sock[108];
static pid_t portal_pid = -1;
static int portal_kfd = -1;

static void
portal_cleanup(void)
{
	if (portal_kfd >= 0)
		vk_fd_close(portal_kfd);
	if (portal_pid > 0) {
		kill(portal_pid, SIGTERM);
		waitpid(portal_pid, NULL, 0);
	}
	if (portal_sock[0])
		unlink(portal_sock);
}

static int
portal_args(const char *opts, uint32_t fspec, unsigned char *rec, size_t *len, int *mflags)
{
	const char *server = NULL;
	char *copy = strdup(opts ? opts : "");
	(void)fspec;
	/* server= takes the rest of the options: a command has commas too */
	char *sv = strstr(copy, "server=");
	if (sv != NULL && (sv == copy || sv[-1] == ',')) {
		server = opts + (sv - copy) + 7;
		*sv = '\0';
	}
	for (char *tok = strtok(copy, ","); tok; tok = strtok(NULL, ",")) {
		if (!mount_flag_option(tok, mflags)) {
			fprintf(stderr, "%s: unknown option %s\n", prog, tok);
			free(copy);
			return EINVAL;
		}
	}
	free(copy);
	if (server == NULL || *server == '\0') {
		fprintf(stderr, "%s: portal needs -o server=COMMAND\n", prog);
		return EINVAL;
	}
	struct sockaddr_un sun;
	memset(&sun, 0, sizeof(sun));
	sun.sun_family = AF_UNIX;
	if (strlen(image_arg) >= sizeof(sun.sun_path)) {
		fprintf(stderr, "%s: %s: socket path too long\n", prog, image_arg);
		return EINVAL;
	}
	strcpy(sun.sun_path, image_arg);
	int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (lfd < 0 || bind(lfd, (struct sockaddr *)&sun, sizeof(sun)) != 0 ||
	    listen(lfd, 16) != 0) {
		fprintf(stderr, "%s: %s: %s\n", prog, image_arg, strerror(errno));
		if (lfd >= 0)
			close(lfd);
		return errno;
	}
	strcpy(portal_sock, image_arg);
	fflush(NULL);
	portal_pid = fork();
	if (portal_pid == 0) {
		if (lfd == 3)
			fcntl(3, F_SETFD, 0);
		else
			dup2(lfd, 3);
		execl("/bin/sh", "sh", "-c", server, (char *)NULL);
		_exit(127);
	}
	int e = vk_fd_import(lfd, &portal_kfd);
	if (e)
		return e;
	uint32_t conf;
	vk_user_put(server, strlen(server) + 1, &conf);
	memset(rec, 0, 8);
	put32(rec, conf);
	put32(rec + 4, (uint32_t)portal_kfd);
	*len = 8;
	return 0;
}

/*
 * The file-system types vkfs knows: the type's name for mount, the name of
 * its module (found as <module>.kmod when -m and VKFS_MODULE are not given),
 * and the builder of its argument record from -o.  A type missing here
 * mounts with plain_args.
 */
typedef int args_builder(const char *opts, uint32_t fspec, unsigned char *rec,
    size_t *len, int *mflags);
static const struct fstype {
	const char	*type;
	const char	*module;
	args_builder	*args;
	int		 noimage;	/* the image argument names something else */
	void		(*cleanup)(void);
} fstypes[] = {
	{ "fat", "fatvol", fat_args, 0, NULL },
	{ "portal", "portal", portal_args, 1, portal_cleanup },
};

static const struct fstype *
fstype_by(const char *type, const char *module)
{
	for (size_t i = 0; i < sizeof(fstypes) / sizeof(fstypes[0]); i++)
		if ((type && strcmp(fstypes[i].type, type) == 0) ||
		    (!type && module && strcmp(fstypes[i].module, module) == 0))
			return &fstypes[i];
	return NULL;
}

/* ---- commands ----------------------------------------------------------------- */

struct lsctx {
	int	 longfmt;
	char	 dir[4096];
};

static void
fmt_time(int64_t t, char *buf, size_t n)
{
	time_t tt = (time_t)t;
	struct tm tm;
	gmtime_r(&tt, &tm);
	strftime(buf, n, "%Y-%m-%d %H:%M:%S", &tm);
}

static int
ls_one(const struct vk_dirent *de, void *v)
{
	struct lsctx *c = v;
	if (!c->longfmt) {
		printf("%s\n", de->name);
		return 0;
	}
	char path[8192], tbuf[64];
	struct vk_stat st;
	snprintf(path, sizeof(path), "%s/%s", c->dir, de->name);
	int e = vk_stat(path, &st);
	if (e) {
		printf("? %10s %19s %s\n", "?", "?", de->name);
		return 0;
	}
	fmt_time(st.mtime_sec, tbuf, sizeof(tbuf));
	printf("%c %04o %10llu %s %s\n", (st.mode & VK_S_IFMT) == VK_S_IFDIR ? 'd' : '-',
	    st.mode & 07777, (unsigned long long)st.size, tbuf, de->name);
	return 0;
}

static int
cmd_ls(int argc, char **argv)
{
	struct lsctx c = { 0, "" };
	int i = 1;
	if (i < argc && strcmp(argv[i], "-l") == 0) {
		c.longfmt = 1;
		i++;
	}
	snprintf(c.dir, sizeof(c.dir), "%s", volpath(i < argc ? argv[i] : "/"));
	int e = vk_readdir(c.dir, ls_one, &c);
	if (e)
		complain("ls", i < argc ? argv[i] : "/", e);
	return e;
}

/* Opens hand over descriptors of the host (types without an image). */
static int handover;

static int
copy_out(const char *src, int outfd, const char *cmd)
{
	int fd, e;
	if (handover) {
		/* the file system hands over a descriptor of its own */
		int hfd;
		if ((e = vk_open_fd(volpath(src), VK_O_RDONLY, &hfd)) != 0) {
			complain(cmd, src, e);
			return e;
		}
		static char hbuf[65536];
		ssize_t n;
		while ((n = read(hfd, hbuf, sizeof(hbuf))) > 0)
			if (write(outfd, hbuf, (size_t)n) != n) {
				n = -1;
				break;
			}
		e = n < 0 ? errno : 0;
		close(hfd);
		if (e)
			complain(cmd, src, e);
		return e;
	}
	e = vk_open(volpath(src), VK_O_RDONLY, 0, &fd);
	if (e) {
		complain(cmd, src, e);
		return e;
	}
	static char buf[1 << 20];
	for (;;) {
		size_t n;
		e = vk_read(fd, buf, sizeof(buf), &n);
		if (e || n == 0)
			break;
		size_t off = 0;
		while (off < n) {
			ssize_t w = write(outfd, buf + off, n - off);
			if (w < 0) {
				e = errno;
				break;
			}
			off += (size_t)w;
		}
		if (e)
			break;
	}
	int e2 = vk_close(fd);
	if (!e)
		e = e2;
	if (e)
		complain(cmd, src, e);
	return e;
}

static int
cmd_cat(int argc, char **argv)
{
	if (argc != 2)
		return EINVAL;
	fflush(stdout);
	return copy_out(argv[1], 1, "cat");
}

static int
cmd_get(int argc, char **argv)
{
	if (argc != 3)
		return EINVAL;
	int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (out < 0) {
		complain("get", argv[2], errno);
		return errno;
	}
	int e = copy_out(argv[1], out, "get");
	close(out);
	return e;
}

static int
cmd_put(int argc, char **argv)
{
	size_t bs = 1 << 20;
	int i = 1;
	if (i + 1 < argc && strcmp(argv[i], "-b") == 0) {
		bs = (size_t)strtoul(argv[i + 1], NULL, 0);
		if (bs == 0)
			return EINVAL;
		i += 2;
	}
	if (argc - i != 2)
		return EINVAL;
	int in = open(argv[i], O_RDONLY);
	if (in < 0) {
		complain("put", argv[i], errno);
		return errno;
	}
	int fd, e = vk_open(volpath(argv[i + 1]), VK_O_WRONLY | VK_O_CREAT | VK_O_TRUNC, 0644, &fd);
	if (e) {
		close(in);
		complain("put", argv[i + 1], e);
		return e;
	}
	char *buf = malloc(bs);
	for (;;) {
		ssize_t n = read(in, buf, bs);
		if (n < 0) {
			e = errno;
			break;
		}
		if (n == 0)
			break;
		size_t done;
		e = vk_write(fd, buf, (size_t)n, &done);
		if (!e && done != (size_t)n)
			e = ENOSPC;
		if (e)
			break;
	}
	free(buf);
	close(in);
	int e2 = vk_close(fd);
	if (!e)
		e = e2;
	if (e)
		complain("put", argv[i + 1], e);
	return e;
}

static int
cmd_pwrite(int argc, char **argv)
{
	if (argc != 4)
		return EINVAL;
	int fd, e = vk_open(volpath(argv[1]), VK_O_WRONLY | VK_O_CREAT, 0644, &fd);
	if (e) {
		complain("pwrite", argv[1], e);
		return e;
	}
	size_t done;
	e = vk_pwrite(fd, argv[3], strlen(argv[3]), strtoull(argv[2], NULL, 0), &done);
	int e2 = vk_close(fd);
	if (!e)
		e = e2;
	if (e)
		complain("pwrite", argv[1], e);
	return e;
}

static int
simple(const char *cmd, const char *arg, int e)
{
	if (e)
		complain(cmd, arg, e);
	return e;
}

static int
cmd_stat(int argc, char **argv)
{
	if (argc != 2)
		return EINVAL;
	struct vk_stat st;
	int e = vk_stat(volpath(argv[1]), &st);
	if (e)
		return simple("stat", argv[1], e);
	char a[64], m[64], c[64];
	fmt_time(st.atime_sec, a, sizeof(a));
	fmt_time(st.mtime_sec, m, sizeof(m));
	fmt_time(st.ctime_sec, c, sizeof(c));
	printf("type=%s mode=%04o size=%llu bytes=%llu blksize=%u uid=%u gid=%u ino=%llu "
	    "flags=%#x\natime=%s\nmtime=%s\nctime=%s\n",
	    (st.mode & VK_S_IFMT) == VK_S_IFDIR ? "dir" : "file", st.mode & 07777,
	    (unsigned long long)st.size, (unsigned long long)st.bytes, st.blksize, st.uid,
	    st.gid, (unsigned long long)st.ino, st.flags, a, m, c);
	return 0;
}

static int
cmd_df(int argc, char **argv)
{
	(void)argc; (void)argv;
	struct vk_statvfs sv;
	int e = vk_statvfs(MNT, &sv);
	if (e)
		return simple("df", NULL, e);
	printf("bsize=%llu blocks=%llu bfree=%llu bavail=%llu files=%llu namemax=%llu type=%s\n",
	    (unsigned long long)sv.bsize, (unsigned long long)sv.blocks,
	    (unsigned long long)sv.bfree, (unsigned long long)sv.bavail,
	    (unsigned long long)sv.files, (unsigned long long)sv.namemax, sv.fstypename);
	return 0;
}

static int dispatch(int, char **);

static int
run(int argc, char **argv)
{
	const char *c = argv[0];
	int e = dispatch(argc, argv);
	if (e == EINVAL && !reported)
		fprintf(stderr, "%s: %s: wrong arguments\n", prog, c);
	reported = 0;
	return e;
}

static int
dispatch(int argc, char **argv)
{
	const char *c = argv[0];
	if (strcmp(c, "ls") == 0) return cmd_ls(argc, argv);
	if (strcmp(c, "cat") == 0) return cmd_cat(argc, argv);
	if (strcmp(c, "get") == 0) return cmd_get(argc, argv);
	if (strcmp(c, "put") == 0) return cmd_put(argc, argv);
	if (strcmp(c, "pwrite") == 0) return cmd_pwrite(argc, argv);
	if (strcmp(c, "stat") == 0) return cmd_stat(argc, argv);
	if (strcmp(c, "df") == 0) return cmd_df(argc, argv);
	if (strcmp(c, "sync") == 0) return simple("sync", NULL, vk_sync());
	if (argc == 2 && strcmp(c, "mkdir") == 0)
		return simple(c, argv[1], vk_mkdir(volpath(argv[1]), 0755));
	if (argc == 2 && strcmp(c, "rmdir") == 0)
		return simple(c, argv[1], vk_rmdir(volpath(argv[1])));
	if (argc == 2 && strcmp(c, "rm") == 0)
		return simple(c, argv[1], vk_unlink(volpath(argv[1])));
	if (argc == 3 && strcmp(c, "mv") == 0)
		return simple(c, argv[1], vk_rename(volpath(argv[1]), volpath(argv[2])));
	if (argc == 3 && strcmp(c, "truncate") == 0)
		return simple(c, argv[1], vk_truncate(volpath(argv[1]), strtoull(argv[2], NULL, 0)));
	if (argc == 3 && strcmp(c, "chmod") == 0)
		return simple(c, argv[2], vk_chmod(volpath(argv[2]),
		    (uint32_t)strtoul(argv[1], NULL, 8)));
	if ((argc == 2 || argc == 3) && strcmp(c, "touch") == 0) {
		const char *p = volpath(argv[1]);
		struct vk_stat st;
		if (vk_stat(p, &st) == ENOENT) {
			int fd, e = vk_open(p, VK_O_WRONLY | VK_O_CREAT, 0644, &fd);
			if (e)
				return simple(c, argv[1], e);
			vk_close(fd);
		}
		if (argc == 3) {
			int64_t t = strtoll(argv[2], NULL, 0);
			return simple(c, argv[1], vk_utimes(p, &t, &t));
		}
		return simple(c, argv[1], vk_utimes(p, NULL, NULL));
	}
	fprintf(stderr, "%s: %s: unknown command or wrong arguments\n", prog, c);
	reported = 1;
	return EINVAL;
}

/* Splits a script line into words; "..." quotes, # starts a comment. */
static int
split(char *line, char **words, int max)
{
	int n = 0;
	char *p = line;
	for (;;) {
		while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
			p++;
		if (*p == '\0' || *p == '#' || n == max)
			break;
		char *w = p, *o = p;
		if (*p == '"') {
			p++;
			while (*p && *p != '"')
				*o++ = *p++;
			if (*p == '"')
				p++;
		} else {
			while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
				*o++ = *p++;
		}
		if (*p)
			p++;
		*o = '\0';
		words[n++] = w;
	}
	return n;
}

/* The file of module 'name': next to vkfs, or where the build tree puts it. */
static const char *
find_module(const char *argv0, const char *name)
{
	static char buf[8192];
	const char *slash = strrchr(argv0, '/');
	size_t dlen = slash ? (size_t)(slash - argv0) : 1;
	const char *dir = slash ? argv0 : ".";
	if (dlen > 4096 || strlen(name) > 256)
		return NULL;
	for (int i = 0; i < 2; i++) {
		memcpy(buf, dir, dlen);
		if (i == 0)
			snprintf(buf + dlen, sizeof(buf) - dlen, "/%s.kmod", name);
		else
			snprintf(buf + dlen, sizeof(buf) - dlen, "/../../modules/%s/%s.kmod",
			    name, name);
		if (access(buf, R_OK) == 0)
			return buf;
	}
	return NULL;
}

static void
usage(void)
{
	fprintf(stderr, "usage: %s [-m module.kmod] [-t type] [-o options] [-r] [-k] "
	    "[-v vnodes] image [command [arg ...]]\n", prog);
	exit(2);
}

int
main(int argc, char **argv)
{
	const char *module = NULL, *type = NULL, *opts = NULL;
	int rdonly = 0, ch, vnodes = 0;
	while ((ch = getopt(argc, argv, "+m:t:o:rkv:")) != -1) {
		switch (ch) {
		case 'm': module = optarg; break;
		case 't': type = optarg; break;
		case 'o': opts = optarg; break;
		case 'r': rdonly = 1; break;
		case 'k': stop_on_error = 0; break;
		case 'v': vnodes = atoi(optarg); if (vnodes <= 0) usage(); break;
		default: usage();
		}
	}
	if (optind >= argc)
		usage();
	const char *image = argv[optind++];
	const struct fstype *fst = type ? fstype_by(type, NULL) : NULL;
	if (module == NULL && getenv("VKFS_MODULE") && *getenv("VKFS_MODULE"))
		module = getenv("VKFS_MODULE");
	if (module == NULL && fst != NULL && (module = find_module(argv[0], fst->module)) == NULL) {
		fprintf(stderr, "%s: no %s.kmod found for type %s (-m or VKFS_MODULE)\n", prog,
		    fst->module, type);
		return 2;
	}
	if (module == NULL) {
		fprintf(stderr, "%s: no module given (-m, VKFS_MODULE or -t)\n", prog);
		return 2;
	}
	vk_init();
	char modname[64];
	int e = vk_modload_name(module, modname, sizeof(modname));
	if (e) {
		fprintf(stderr, "%s: load %s: %s\n%s", prog, module, errtext(e), vk_console());
		return 1;
	}
	/* Without -t, the type whose module was loaded. */
	if (type == NULL) {
		fst = fstype_by(NULL, modname);
		if (fst == NULL) {
			fprintf(stderr, "%s: no type known for module %s (-t)\n", prog, modname);
			vk_modunload(modname);
			return 2;
		}
		type = fst->type;
	}
	if (vnodes > 0)
		vk_set_desiredvnodes(vnodes);
	int noimage = fst != NULL && fst->noimage;
	image_arg = image;
	handover = noimage;
	e = noimage ? 0 : vk_dev_attach("vd0", image, rdonly ? VK_DEV_RDONLY : 0);
	if (e) {
		complain("attach", image, e);
		return 1;
	}
	uint32_t fspec;
	vk_user_put("/dev/vd0", 9, &fspec);
	unsigned char rec[256];
	size_t len = sizeof(rec);
	int mflags = rdonly ? VK_MNT_RDONLY : 0;
	if ((fst ? fst->args : plain_args)(opts, fspec, rec, &len, &mflags)) {
		if (fst && fst->cleanup)
			fst->cleanup();
		return 2;
	}
	e = vk_mount(type, MNT, mflags, rec, &len);
	if (e) {
		fprintf(stderr, "%s: mount %s: %s\n", prog, image, errtext(e));
		fputs(vk_console(), stderr);
		if (fst && fst->cleanup)
			fst->cleanup();
		return 1;
	}
	int status = 0;
	if (optind < argc) {
		if (run(argc - optind, argv + optind))
			status = 1;
	} else {
		char *line = NULL;
		size_t cap = 0;
		char *words[64];
		while (getline(&line, &cap, stdin) > 0) {
			int n = split(line, words, 64);
			if (n == 0)
				continue;
			if (run(n, words)) {
				status = 1;
				if (stop_on_error)
					break;
			}
		}
		free(line);
	}
	e = vk_unmount(MNT, 0);
	if (e) {
		fprintf(stderr, "%s: unmount: %s\n", prog, errtext(e));
		status = 1;
	}
	e = vk_modunload(modname);
	if (e) {
		fprintf(stderr, "%s: unload %s: %s\n", prog, modname, errtext(e));
		status = 1;
	}
	if (fst && fst->cleanup)
		fst->cleanup();
	if (!noimage)
		vk_dev_detach("vd0");
	const char *con = vk_console();
	if (con && *con && getenv("VKFS_CONSOLE"))
		fputs(con, stderr);
	return status;
}
