// doorway: the provider children, how many run at once and how long.
#ifndef DOORWAY_CHILDREN_H
#define DOORWAY_CHILDREN_H

#include <vudex.h>

#include <stdio.h>
#include <sys/types.h>

// An open runs one provider child, counted to the requester from its
// start until it is collected or ended: until it answers, or, for a
// filter, until the filter command ends.  A write filter, written to or
// finishing, is held to bounds of its own and never takes the children
// that other opens need; root's children count in neither, as root is
// never refused.  An open beyond the bounds waits in the server, holding
// no child, until one of its user's children ends (in the order asked),
// and fails with EAGAIN once its wait time-out passes.
const unsigned children_max = 64;     // the whole server
const unsigned children_user_max = 8; // one user at most
// Kept for users who run no child: each may start one there.
const unsigned children_reserve = 8;
// Write filters, at work or finishing, shared the same way.
const unsigned wfilters_max = 128;
const unsigned wfilters_user_max = 16;
const unsigned wfilters_reserve = 16;

// What a provider child serves once its open has its answer.
enum class child_serves {
    other,        // a file or a connection: the child ends by itself
    read_filter,  // a command whose output the node reads
    write_filter, // a command the node's writes feed
};

// Admits an open of uid that a child serving kind is to serve: 0 with
// the child's number (never 0) in *serial, counted from now, or an error
// number (EAGAIN when its wait for a turn ran out, EINTR when the
// requester went, EIO at unmount).  *waited tells that it waited: the
// configuration may have been read again meanwhile.
int child_admit(struct vudex_usermount *pu, uid_t uid, child_serves kind,
                unsigned long *serial, bool *waited);
// Its open has its answer (false when the child was ended to make room for
// another user's: the open then fails with EAGAIN); one was collected, or
// never started.
bool child_answered(unsigned long serial);
void child_collected(unsigned long serial);
// The launcher tells that it ended with the wait status status (-1: it
// never ran; overdue: the launcher ended it as its time after its output
// ended ran out); a filter that failed is logged, and a read filter the
// server had to end.
void child_ended(unsigned long serial, int status, bool overdue);
// The open succeeded: the child serves what, for the key of gid's open;
// a read filter's node is marked cut through *cut should the filter be
// ended to make room.
void child_serving(unsigned long serial, child_serves what, int *cut,
                   const char *key, gid_t gid);

// A read of the node the child serves met the end of its output.
void child_output_ended(unsigned long serial);
// The node the child serves is let go of (its descriptor closed): a read
// filter whose output was read to its end is given linger_max_ms to end by
// itself and tell how, still counted to its user, and is ended (and that
// logged) should it run on; one let go of before that ends at once, and
// that is logged too.  A write filter has the end of its input and runs
// to its end, counted in its user's write filters until then.
const long long linger_max_ms = 10000;
void child_let_go(unsigned long serial);
// Ends the child started as serial (child_admit's number), its process
// group with it, unless it was collected already or is a write filter
// whose open succeeded: what a writer was told was written is never
// dropped.  Nothing waits for it: it is collected as it ends.
void child_end(unsigned long serial);
// Ends every child but the write filters, which run on to their end.
void children_end_all();
// The server ends: waits for the write filters that have the end of their
// input to end, and logs those that failed, until deadline_ms (on
// CLOCK_MONOTONIC, in ms); one still running then is logged as left
// running and is not ended.
void children_finish(long long deadline_ms);

// The launcher, the small process that forks the provider children
// (launcher.cpp).  Started once, before the server serves anything: 0 or
// an error number.
int launcher_start();
// Asks it to start the child of the open numbered serial, which takes on
// pcr, runs the entry's words v for key and answers on reply (closed
// here): 0, or an error number.  Asks the launcher cannot take yet wait in
// the server's own queue, root's first; nothing here waits for it.
int launcher_spawn(unsigned long serial, const struct portal_request_cred *pcr,
                   const char *key, char **v, int reply);
// Asks it to end that child with its process group, unless it ended: at
// once, or after_ms from when it takes the ask.
void launcher_end(unsigned long serial, long long after_ms = 0);
// Hands each child that ended to ended, with its wait status (-1: it was
// never started) and whether an end asked for later ended it, and sends
// the launcher what it can take of the asks waiting in the server.
void launcher_collect(void (*ended)(unsigned long serial, int status,
                                    bool overdue));
// The server ends: waits until the launcher has taken every ask, until
// deadline_ms (on CLOCK_MONOTONIC, in ms; drain_max_ms from the server's
// end); what it has not taken by then is dropped.
const long long drain_max_ms = 10000;
void launcher_drain(long long deadline_ms);
// Waits at most timeout_ms for the launcher to tell of a child that ended:
// false when it cannot any more (it ended).
bool launcher_wait(long long timeout_ms);
// Whether pid, collected by the server, was the launcher (then nothing
// more is started).
bool launcher_reaped(pid_t pid);

// In a provider child that has answered: waits for the filter command it
// started, if any, so that the command is counted as long as it runs, and
// ends as that command did (with 0 when it started none).
[[noreturn]] void provider_child_linger();

// Set once the server's standard error is its log: provider children
// then write theirs to /dev/null.
extern bool children_quiet;

// Readies a provider child whose answer goes out on reply: the child ends
// as soon as the server closes the other end.
void provider_child_tie(int reply);

// The stream of the filter command that this provider child started.
extern FILE *provider_filter;

// Whether doorway was started with SIGXFSZ ignored: what the filter
// commands get back (velkor-fsize.h).
extern int fsize_was_ignored;

#endif
