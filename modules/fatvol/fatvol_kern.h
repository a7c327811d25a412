/*
 * The kernel interfaces fatvol uses, and small helpers over them that keep
 * the unit conversions (volume sectors to device blocks) in one place.
 */
#ifndef FATVOL_KERN_H
#define FATVOL_KERN_H

/* Declared early: the kernel headers name it in a prototype. */
struct lockf;

#include <sys/param.h>
#include <sys/systm.h>
#include <sys/buf.h>
#include <sys/vnode.h>
#include <sys/mount.h>
#include <sys/namei.h>
#include <sys/dirent.h>
#include <sys/malloc.h>
#include <sys/pool.h>
#include <sys/kauth.h>
#include <sys/module.h>
#include <sys/sysctl.h>
#include <sys/disklabel.h>
#include <miscfs/genfs/genfs.h>
#include <miscfs/genfs/genfs_node.h>
#include <uvm/uvm_extern.h>

/* Mount-argument record (140 bytes, the target's 32-bit layout). */
#define FATVOL_ARGSVERSION	3
struct fatvol_args {
	uaddr32_t	fspec;		/* user address of the device path */
	uint8_t		export_hack[108];	/* old export arguments */
	uint32_t	uid;
	uint32_t	gid;
	uint32_t	mask;
	uint32_t	flags;
	uint32_t	version;
	uint32_t	dirmask;
	int32_t		gmtoff;
};
CTASSERT(sizeof(struct fatvol_args) == 140);

/* File handle: the node identity. */
struct fatvol_fid {
	uint16_t	fid_len;
	uint16_t	fid_pad;
	uint32_t	fid_dirclust;
	uint32_t	fid_diroff;
};
CTASSERT(sizeof(struct fatvol_fid) == 12);

#define UPDATE_WAIT	1
#define UPDATE_DIROP	2

#endif /* FATVOL_KERN_H */
