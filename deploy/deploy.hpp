// deploy: installs files, links and directories with owner, group, mode,
// flags and times, and logs each installed object to a metadata log.
//
// The option state below is set once by main() and read by the rest.

#ifndef DEPLOY_DEPLOY_HPP
#define DEPLOY_DEPLOY_HPP

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <signal.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include "held.hpp"

// Size of the name buffers: a name must fit with its terminator.
constexpr size_t name_buffer_size = 1024;

// Digest kinds.
enum { HASH_NONE = 0, HASH_MD5 = 1, HASH_RMD160 = 2, HASH_SHA1 = 3 };

// Link kinds (-l letters a, r, h, s, m).
enum {
    LINK_ABSOLUTE = 1,
    LINK_RELATIVE = 2,
    LINK_HARD = 4,
    LINK_SYMBOLIC = 8,
    LINK_MIXED = 16,
};

// Flags handed from main() to install() and install_dir().
enum {
    INSTALL_INTO_DIR = 1,
    INSTALL_SET_FLAGS = 2,
    INSTALL_HAVE_UID = 4,
    INSTALL_HAVE_GID = 8,
};

extern uint32_t mode;
extern int32_t uid, gid;
extern const char *owner, *group;
extern int haveopt_o, haveopt_g, haveopt_m, haveopt_f;
extern const char *fflags;
extern unsigned long fileflags;
extern const char *suffix;
extern int numberedbackup;
extern int dobackup, dodir, dopreserve, dorename, dostrip, dounpriv;
extern int dolink;
extern const char *stripArgs;
extern const char *afterinstallcmd;
extern const char *destdir;
extern const char *metafile;
extern FILE *metafp;
extern const char *tags;
extern const char *digest;
extern int digesttype;
extern char pathbuf[name_buffer_size];

// The immutable and append-only flags, cleared on a target before it is
// replaced, and the flag that is not copied from a source.
unsigned long immutable_mask();
unsigned long nodump_flag();

// Fatal error: the name that does not fit a name buffer.
[[noreturn]] void name_too_long(const std::string &name);

// Checks that a name fits a name buffer (fatal otherwise) and returns it.
const std::string &fit(const std::string &name);

// deploy.cpp
[[noreturn]] void usage();
bool parseid(const char *text, int32_t *id);

// install.cpp
// Makes every signal that would end the run, and the end of the run, remove
// a working file that is not complete.
void catch_signals();
// A link install whose source cannot serve the link kind (missing, or not
// resolvable for an absolute or relative link): fatal with the message the
// link step would give; one whose target is the source itself under
// another name: fatal "same file".  Called before the target is touched.
void check_link_operands(const char *from_name, const char *to_name);
void install(const char *from_name, const char *to_name, unsigned flags);
// The number of bytes copied (what the source had when it was read) goes
// to *copied when that is given.
char *copy(int from_fd, const char *from_name, int to_fd, const char *to_name,
           off_t size, off_t *copied = nullptr);
// The strip program and the after-install command, run on arg, a name that
// leads through the descriptor keep_fd (left open in the child).  strip
// tells whether it ran and exited 0; afterinstall gives the wait status (-1
// when it could not be waited for).  Neither removes anything.
bool strip(const char *arg, int keep_fd);
int afterinstall(const char *command, const char *arg, int keep_fd);
// Why a child with the wait status given failed.
std::string child_failure(int status);
int backup(const place &to, const char *to_name);
// backup(), ending the run when the backup cannot be made (after removing
// the working file when there is one).
void backup_or_fail(const place &to, const char *to_name);
void install_dir(const char *path, unsigned flags);

// links.cpp
// Makes ready, before the target is touched, what the log line of a hard
// link to from_name needs (the digest), ending the run when it cannot be
// had.  Nothing to do for other links, or without a log.
void prepare_link(const char *from_name, const place &to, const char *to_name);
void makelink(const char *from_name, const place &to, const char *to_name);
int do_link(const char *from_name, const place &to, const char *to_name);
void do_symlink(const char *link_text, const place &to, const char *to_name);
// Takes the log's lock (when there is a log and it is not held yet), ending
// the run when it cannot be had, and holds the signals that would end the
// run from then on: an object is not made without its line.
// metadata_log() releases both after the line, unlock_log() where no line
// is written.
void lock_log();
void unlock_log();
// Takes the log's lock as lock_log() does, but holds no signals: had before
// an old target is touched, so that a lock that cannot be had leaves every
// old target as it was, while the work up to the new object can still be
// ended by a signal.
void have_log_lock();
// Blocks the signals that end a run, until release_signals(); a child
// started meanwhile starts with the signals as they were.
void hold_signals();
void release_signals();
// Blocks the signals that end a run while it lives: while a file or
// directory is made and noted, or a temporary name is made and renamed
// into place, so that none can end the run between the two.
class signals_held {
public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

private:
    sigset_t old;
};
void metadata_log(const char *path, const char *type, const struct timeval *tv,
                  const char *link_target, const char *digest_hex, off_t size);
const char *xdirname(const char *path);
const char *xbasename(const char *path);
// Temporary names beside a target: the template "<dir>/inst.XXXXXX" for the
// directory of to_name (fatal when too long), and a candidate made from it.
std::string temp_template(const char *to_name);
std::string temp_candidate(const std::string &templ);
constexpr int temp_tries = 1000;
// make(name in at.dir) under a candidate name from templ, tried with new
// names while the one chosen is taken.  0 with tmp the name made (as the
// template shows it); -1 with errno and tmp the last name tried (EEXIST
// when temp_tries names were all taken).
int make_temp(const std::string &templ, std::string &tmp,
              const std::function<int(const char *)> &make);
// Renames tmp to to.base in to.dir; when that fails, removes tmp and
// returns -1 with the rename's errno.
int rename_or_drop(const place &to, const std::string &tmp, unsigned flags = 0);

// getid.cpp
bool setup_getid(const char *dir, const char **failed_file);

#endif
