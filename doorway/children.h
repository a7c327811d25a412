// doorway: the provider children, how many run at once and how long.
#ifndef DOORWAY_CHILDREN_H
#define DOORWAY_CHILDREN_H

#include <vudex.h>

// An open runs one provider child from its start until the child answers
// or the requester has gone.  Opens beyond these bounds fail with EAGAIN.
// One connection has at most as many as it may have requests in progress.
const unsigned children_max = 64;     // the whole server
const unsigned children_user_max = 8; // the opens of one user

// portal_node_open within the bounds.
int bounded_node_open(struct vudex_usermount *pu, vudex_cookie_t opc,
                      int mode, const struct vudex_cred *cred);

// Set once the server's standard error is its log: provider children
// then write theirs to /dev/null.
extern bool children_quiet;

// Readies a provider child whose answer goes out on reply: the child ends
// as soon as the server closes the other end.
void provider_child_tie(int reply);

#endif
