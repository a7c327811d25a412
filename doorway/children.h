// doorway: the provider children, how many run at once and how long.
#ifndef DOORWAY_CHILDREN_H
#define DOORWAY_CHILDREN_H

#include <vudex.h>

#include <stdio.h>
#include <sys/types.h>

// An open runs one provider child, counted to the requester from its
// start until it is collected: until it answers, or, for a filter, until
// the filter command ends.  Opens beyond the bounds fail with EAGAIN.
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

// A provider child of uid's open was started (its number returned); its
// open has its answer (false when the child was ended to make room for
// another user's); one was collected.  A user within its part who finds all children running
// takes the place of the newest open in progress of the user running the
// most, beyond its part: that open fails with EAGAIN.
unsigned long child_started(pid_t pid, uid_t uid);
bool child_answered(pid_t pid);
void child_collected(pid_t pid);

// Ends the child started as serial (child_started's number), its process
// group with it, unless it was collected already; ends every child.
void child_end(pid_t pid, unsigned long serial);
void children_end_all();
// The node that a write filter's child serves was let go of: the command
// has its input's end and may finish its work, counted to nobody, and is
// the first ended when a user within its part needs a child.
void child_let_go(pid_t pid, unsigned long serial);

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

#endif
