// doorway: the provider children, how many run at once and how long.
#ifndef DOORWAY_CHILDREN_H
#define DOORWAY_CHILDREN_H

#include <vudex.h>

#include <stdio.h>
#include <sys/types.h>

// An open runs one provider child, counted to the requester from its
// start until it is collected or ended: until it answers, or, for a
// filter, until the filter command ends.  Opens beyond the bounds fail with
// EAGAIN.
const unsigned children_max = 64;     // the whole server
const unsigned children_user_max = 8; // one user at most
// Kept for users who run no child: each may start one there.
const unsigned children_reserve = 8;

// portal_node_open within the bounds: a user may run its even part of
// what is not reserve, among the users that run children (at least one,
// at most children_user_max), and a user who runs none may start one in
// the reserve.
int bounded_node_open(struct vudex_usermount *pu, vudex_cookie_t opc,
                      int mode, const struct vudex_cred *cred);

// What a provider child serves once its open has its answer.
enum class child_serves {
    other,        // a file or a connection: the child ends by itself
    read_filter,  // a command whose output the node reads
    write_filter, // a command the node's writes feed
};

// A provider child of uid's open is to be started (its number, never 0,
// returned); its open has its answer (false when the child was ended to
// make room for another user's: the open then fails with EAGAIN); one was
// collected, or never started.
unsigned long child_started(uid_t uid);
bool child_answered(unsigned long serial);
void child_collected(unsigned long serial);
// The open succeeded: the child serves what, and a read filter's node is
// marked cut through *cut should the filter be ended to make room.
void child_serving(unsigned long serial, child_serves what, int *cut);

// The node the child serves is let go of (its descriptor closed): a read
// filter ends, as nobody takes its output; a write filter has the end of
// its input and runs to its end, counted to its user until then.
void child_let_go(unsigned long serial);
// Ends the child started as serial (child_started's number), its process
// group with it, unless it was collected already or is a write filter
// whose open succeeded: what a writer was told was written is never
// dropped.  Nothing waits for it: it is collected as it ends.
void child_end(unsigned long serial);
// Ends every child but the write filters, which run on to their end.
void children_end_all();

// The launcher, the small process that forks the provider children
// (launcher.cpp).  Started once, before the server serves anything: 0 or
// an error number.
int launcher_start();
// Asks it to start the child of the open numbered serial, which takes on
// pcr, runs the entry's words v for key and answers on reply: 0, or an
// error number (EAGAIN when more asks wait than it holds).
int launcher_spawn(unsigned long serial, const struct portal_request_cred *pcr,
                   const char *key, char **v, int reply);
// Asks it to end that child with its process group, unless it ended.
void launcher_end(unsigned long serial);
// Hands each child that the launcher has told ended to ended.
void launcher_collect(void (*ended)(unsigned long serial));
// Whether pid, collected by the server, was the launcher (then nothing
// more is started).
bool launcher_reaped(pid_t pid);

// In a provider child that has answered: waits for the filter command it
// started, if any, so that the command is counted as long as it runs.
void provider_child_linger();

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
