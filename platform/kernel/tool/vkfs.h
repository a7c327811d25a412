/*
 * vkfs: what its parts share.  vkfs.c holds main, the options, -h and the
 * helpers every command uses; types.c the file-system types and their
 * argument records; commands.c the command table and the commands that
 * work on names (layers included); transfer.c the commands that move file
 * data between the host and the volume; script.c the script reader;
 * portal.c the portal server and its socket; signals.c the signal
 * handling.
 */
#ifndef VKFS_H
#define VKFS_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define MNT "/vol"

/* ---- vkfs.c ------------------------------------------------------------------- */

extern const char *prog;	/* the messages' prefix: "vkfs", "vkfs: line N" */
extern int stop_on_error;
extern const char *image_arg;

/*
 * Set when a command has printed its message: what is left to say of a
 * failed command with wrong arguments is said only when nothing was.
 */
extern int reported;

/*
 * Set when a command cannot run as written (unknown, wrong arguments, an
 * argument that is not a number of its kind): given on vkfs's command
 * line, that is a bad command line (status 2); in a script, a failed
 * command.
 */
extern int miswritten;

const char *errtext(int e);
void complain(const char *cmd, const char *what, int e);
int simple(const char *cmd, const char *arg, int e);
char *volpath(const char *p);
int parse_unsigned(const char *s, int base, unsigned long long max, unsigned long long *out);
int parse_signed(const char *s, long long min, long long max, long long *out);
int bad_value(const char *opt, const char *val);
int bad_argument(const char *cmd, const char *what, const char *val);
const char *find_module(const char *name);
extern int module_refused;	/* find_module found one it did not trust */

/* ---- types.c ------------------------------------------------------------------ */

typedef int args_builder(const char *opts, uint32_t devpath, void *rec, size_t *len,
    int *mflags);

/*
 * The file-system types vkfs knows: the type's name for mount, the name of
 * its module (found as <module>.kmod when -m and VKFS_MODULE are not given),
 * the builder of its argument record from -o, and the options it takes.  A
 * type missing here mounts with plain_args.
 */
struct fstype {
	const char	*type;
	const char	*module;
	args_builder	*args;
	const char	*options;
	int		 noimage;	/* the image argument names something else */
	void		(*cleanup)(void);
	const char	*rofs_hint;	/* added to a mount's "Read-only file system" */
	const char	*notes;		/* -h: how the type behaves, or NULL */
};
extern const struct fstype fstypes[];
extern const size_t nfstypes;

const struct fstype *fstype_by(const char *type, const char *module);
int mount_flag_option(const char *tok, int *mflags);
int common_options(const char *opts, int *mflags);
args_builder plain_args;
extern const char *mount_einval_hint;

#define GMTOFF_MAX 86400	/* -o gmtoff: at most a day either way */

/* ---- commands.c --------------------------------------------------------------- */

struct command {
	const char	*name;
	const char	*args;
	const char	*note;
};
extern const struct command commands[];
extern const size_t ncommands;

#define MAXLAYERS 8	/* layers mounted at once */

int run(int argc, char **argv);
int miswritten_command(const char *c);
int layers_down(void);
void report_unwritten(const char *cmd, int lost);
int report_entries(const char *cmd);
extern const char *mounted_type;	/* the type mounted */

/* ---- transfer.c --------------------------------------------------------------- */

/*
 * Opens hand over descriptors of the host (types without an image): every
 * command that opens a file works through the descriptor handed over.
 */
extern int handover;

int cmd_cat(int argc, char **argv);
int cmd_get(int argc, char **argv);
int cmd_put(int argc, char **argv);
int cmd_pwrite(int argc, char **argv);
int open_handed(const char *cmd, const char *file, int flags, int *hfd);
int close_handed(int hfd, int e);
void transfer_image(const char *image);
struct stat;
int image_reach(int fd, const struct stat *st);

/* ---- script.c ----------------------------------------------------------------- */

int run_script(void);

/* ---- portal.c ----------------------------------------------------------------- */

extern pid_t portal_pid;
extern volatile sig_atomic_t portal_server_ended;

args_builder portal_args;
void portal_cleanup(void);
void portal_remove_socket(void);
void portal_stop_server(void);

/* ---- signals.c ---------------------------------------------------------------- */

void signals_catch(void);
int signals_ending(void);
int signals_wait_readable(int fd);
int signals_wait_writable(int fd);
void signals_end(void);
void portal_signals_hold(sigset_t *oldmask);
void portal_signals_default(void);
void portal_signals_off(void);

#endif
