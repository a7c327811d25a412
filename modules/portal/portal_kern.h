/*
 * portal: a one-level name space whose files are opened by a server
 * process.  Private declarations of the module.
 */
#ifndef PORTAL_KERN_H
#define PORTAL_KERN_H

#include <velkor/kernel.h>
#include "portal_args.h"

/* Per mount: the root and the open file of the server's listening socket. */
struct portal_mount_state {
	struct vnode	*pm_root;
	file_t		*pm_server;	/* the mount holds one reference */
};

/* Per vnode: the key (with its NUL) and the file id. */
struct portal_keynode {
	int32_t		 pt_size;	/* key length with the NUL; 0 for the root */
	char		*pt_arg;	/* the key; NULL for the root */
	int32_t		 pt_fileid;
};

#define VFSTOPORTAL(mp)	((struct portal_mount_state *)((mp)->mnt_data))
#define VTOPORTAL(vp)	((struct portal_keynode *)(vp)->v_data)

#define PORTAL_ROOTFILEID	2

extern int (**portal_vnodeop_p)(void *);
extern const struct vnodeopv_desc portal_vnodeop_opv_desc;
extern struct vfsops portal_vfsops;
extern int32_t portal_fileid;

int	portal_root(struct mount *, struct vnode **);
void	portal_closefd(struct lwp *, int);

/*
 * The request exchange with the server (portal_request.c): connects to the
 * server socket of fp, sends the credential record and the key, and
 * returns the descriptor the server sent (in the opener's table) or an
 * error number.
 */
int	portal_request(struct lwp *, file_t *, const char *, size_t, int,
	    kauth_cred_t, int *);
/* Fills the credential record from an open's mode and credential. */
void	portal_fill_cred(struct portal_request_cred *, int, kauth_cred_t);
/* Takes the outcome of a reply that carried the control message cm
 * (consumed): its first descriptor, checked against the open's mode, or an
 * error.  An error number sent along with it is not looked at. */
int	portal_take_reply(struct lwp *, int, struct mbuf *, int *);

#endif
