/*
 * Path look-up.  A path is "/dev/<device>" or lies below the name a file
 * system was mounted at ("/mnt/a/b"); look-up walks it one component at a
 * time through VOP_LOOKUP from the mount's root, following the classic
 * create, delete and rename protocols, and crosses into a mount made at a
 * name it reaches, or out of one at "..".  The name cache always misses.
 */
#include "kern.h"

pool_cache_t pnbuf_cache;

void
k_namei_init(void)
{
	pnbuf_cache = pool_cache_init(MAXPATHLEN, 0, 0, 0, "pnbufpl", NULL, IPL_NONE,
	    NULL, NULL, NULL);
}

int
cache_lookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp)
{
	(void)dvp; (void)cnp;
	*vpp = NULL;
	return -1;
}

void
cache_enter(struct vnode *dvp, struct vnode *vp, struct componentname *cnp)
{
	(void)dvp; (void)vp; (void)cnp;
}

void
cache_purge1(struct vnode *vp, const struct componentname *cnp, int flags)
{
	(void)vp; (void)cnp; (void)flags;
}

/* Squeezes every run of slashes in path to one, in place. */
void
k_path_squeeze(char *path)
{
	char *o = path;
	for (const char *p = path; *p; p++)
		if (*p != '/' || o == path || o[-1] != '/')
			*o++ = *p;
	*o = '\0';
}

/* The mount made at the name of n bytes at name, or NULL. */
static struct mount *
mount_named(const char *name, size_t n)
{
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		const char *mn = mp->mnt_private;
		if (mn != NULL && strlen(mn) == n && strncmp(mn, name, n) == 0)
			return mp;
	}
	return NULL;
}

/*
 * The bytes of path that the mount name (slashes squeezed) takes, where
 * any run of slashes in path counts as one and the name ends at a '/' or
 * the end of path; 0 when it is not path's leading part.
 */
static size_t
name_leads(const char *path, const char *name)
{
	const char *p = path;
	for (const char *n = name; *n; n++) {
		if (*p != *n)
			return 0;
		if (*p++ == '/')
			while (*p == '/')
				p++;
	}
	return *p == '\0' || *p == '/' ? (size_t)(p - path) : 0;
}

/*
 * The mount a look-up of path starts from: the one whose name is the
 * shortest leading part of path.  Mounts below it are crossed on the
 * way, by the names the walk reaches.
 */
static struct mount *
top_mount(const char *path, size_t *skip)
{
	struct mount *mp, *best = NULL;
	size_t bestlen = 0, bestskip = 0;
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		const char *name = mp->mnt_private;
		if (name == NULL)
			continue;
		size_t n = strlen(name), k = name_leads(path, name);
		if (k > 0 && (best == NULL || n < bestlen)) {
			best = mp;
			bestlen = n;
			bestskip = k;
		}
	}
	if (skip)
		*skip = bestskip;
	return best;
}

/*
 * Rewrites path, in place, as the name a look-up of it reaches: runs of
 * slashes as one, no "." and no trailing slash, and a ".." takes away the
 * name before it but never goes above the name of the mount the look-up
 * starts from (as ".." at that mount's root stays there).  "/vol/./up",
 * "/vol/d/../up/" and "/vol/../up" are all "/vol/up".
 */
void
k_path_logical(char *path)
{
	k_path_squeeze(path);
	size_t skip = 0, floor = 0;
	struct mount *mp = top_mount(path, &skip);
	if (mp != NULL)
		floor = skip;	/* the mount's name, as path writes it */
	char *o = path + floor;
	const char *p = path + floor;
	while (*p != '\0') {
		while (*p == '/')
			p++;
		const char *end = p;
		while (*end != '\0' && *end != '/')
			end++;
		size_t n = (size_t)(end - p);
		if (n == 0 || (n == 1 && p[0] == '.')) {
			/* nothing */
		} else if (n == 2 && p[0] == '.' && p[1] == '.') {
			while (o > path + floor && *--o != '/')
				continue;
		} else {
			*o++ = '/';
			for (size_t i = 0; i < n; i++)
				*o++ = p[i];	/* o never passes p */
		}
		p = end;
	}
	if (o == path)
		*o++ = '/';
	*o = '\0';
}

/*
 * The path a ".." at the root of mount mp leads to: the directory that
 * holds the name mp was mounted at, followed by rest, the path after the
 * "..".  Written over buf (MAXPATHLEN bytes, which rest lies in); 0 when
 * no mount holds that directory: the ".." stays at mp's root.
 */
static int
above_mount(struct mount *mp, char *buf, const char *rest)
{
	const char *name = mp->mnt_private;
	if (name == NULL)
		return 0;
	size_t n = strlen(name);
	while (n > 0 && name[n - 1] != '/')
		n--;
	if (n <= 1)
		return 0;
	n--;	/* the name of the directory, without the '/' */
	if (top_mount(name, NULL) == mp)
		return 0;	/* mp is not below another mount */
	char *tmp = PNBUF_GET();
	memcpy(tmp, name, n);
	k_strlcpy(tmp + n, rest, MAXPATHLEN - n);
	k_strlcpy(buf, tmp, MAXPATHLEN);
	PNBUF_PUT(tmp);
	return 1;
}

/*
 * A mount is to be made at name (slashes squeezed): where the directory
 * that would hold the name lies in another mount, it must be there and be
 * a directory, or the new mount could never be reached, and a file of that
 * name there must be a directory too.  0, or the error.
 */
int
k_mount_point_check(const char *name)
{
	size_t n = strlen(name);
	while (n > 0 && name[n - 1] != '/')
		n--;
	if (n <= 1)
		return 0;	/* a name at the top */
	char *parent = PNBUF_GET();
	memcpy(parent, name, n - 1);
	parent[n - 1] = '\0';
	int error = 0;
	if (top_mount(parent, NULL) != NULL) {
		struct nameidata nd;
		memset(&nd, 0, sizeof(nd));
		NDINIT(&nd, LOOKUP, 0, UIO_SYSSPACE, parent);
		error = namei(&nd);
		if (error == 0) {
			if (nd.ni_vp->v_type != VDIR)
				error = ENOTDIR;
			vrele(nd.ni_vp);
		}
		/* a name taken by a file other than a directory is no place
		 * for a mount either */
		if (error == 0) {
			NDINIT(&nd, LOOKUP, 0, UIO_SYSSPACE, name);
			if (namei(&nd) == 0) {
				if (nd.ni_vp->v_type != VDIR)
					error = ENOTDIR;
				vrele(nd.ni_vp);
			}
		}
	}
	PNBUF_PUT(parent);
	return error;
}

static void
free_pnbuf(struct componentname *cnp)
{
	if (cnp->cn_pnbuf != NULL) {
		PNBUF_PUT(cnp->cn_pnbuf);
		cnp->cn_pnbuf = NULL;
	}
	cnp->cn_flags &= ~HASBUF;
}

/* Ends a look-up that fails while it holds dp locked. */
static int
put_fail(struct vnode *dp, struct componentname *cnp, int error)
{
	vput(dp);
	free_pnbuf(cnp);
	return error;
}

/* Hands out or gives back the name buffer at the end of a look-up. */
static void
finish_pnbuf(struct componentname *cnp)
{
	if ((cnp->cn_flags & (SAVENAME | SAVESTART)) == 0)
		free_pnbuf(cnp);
	else
		cnp->cn_flags |= HASBUF;
}

/* Releases the results of a successful last step as the flags ask. */
static void
settle(struct nameidata *ndp, struct vnode *dp, struct vnode *vp)
{
	struct componentname *cnp = &ndp->ni_cnd;
	int flags = cnp->cn_flags;
	bool keep_parent = (flags & (LOCKPARENT | WANTPARENT)) != 0;
	ndp->ni_vp = vp;
	ndp->ni_dvp = keep_parent ? dp : NULL;
	if (vp == dp) {
		/* one vnode, one lock, two references */
		if (!keep_parent)
			vrele(dp);
		if (!(flags & (LOCKLEAF | LOCKPARENT)))
			VOP_UNLOCK(vp, 0);
	} else {
		if (!keep_parent)
			vput(dp);
		else if (!(flags & LOCKPARENT))
			VOP_UNLOCK(dp, 0);
		if (vp != NULL && !(flags & LOCKLEAF))
			VOP_UNLOCK(vp, 0);
	}
	if ((flags & SAVESTART) && ndp->ni_dvp != NULL) {
		ndp->ni_startdir = ndp->ni_dvp;
		vref(ndp->ni_startdir);
	}
}

int
namei(struct nameidata *ndp)
{
	struct componentname *cnp = &ndp->ni_cnd;
	int error;
	size_t len;

	ndp->ni_vp = ndp->ni_dvp = ndp->ni_startdir = NULL;
	cnp->cn_flags &= ~(HASBUF | ISLASTCN | ISDOTDOT | MAKEENTRY | REQUIREDIR);
	if (cnp->cn_cred == NULL)
		cnp->cn_cred = kauth_cred_get();
	if (ndp->ni_dirp == NULL)
		return EINVAL;	/* no name at all */
	cnp->cn_pnbuf = PNBUF_GET();
	if (ndp->ni_segflg == UIO_SYSSPACE)
		error = copystr(ndp->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &len);
	else
		error = copyinstr(ndp->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &len);
	if (error == 0 && len <= 1)
		error = ENOENT;
	if (error == 0 && cnp->cn_pnbuf[0] != '/')
		error = ENOENT;
	if (error) {
		free_pnbuf(cnp);
		return error;
	}
	char *path = cnp->cn_pnbuf;

	/* devices */
	if (strncmp(path, "/dev/", 5) == 0) {
		struct kdev *d = k_dev_byname(path + 5);
		if (d == NULL || (cnp->cn_nameiop != LOOKUP)) {
			free_pnbuf(cnp);
			return d == NULL ? ENOENT : EPERM;
		}
		struct vnode *vp = k_dev_vnode(d);
		vref(vp);
		if (cnp->cn_flags & LOCKLEAF)
			vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
		ndp->ni_vp = vp;
		cnp->cn_nameptr = path + 5;
		cnp->cn_namelen = strlen(path + 5);
		cnp->cn_flags |= ISLASTCN;
		finish_pnbuf(cnp);
		return 0;
	}

	/*
	 * The walk goes by what each name reaches: any number of slashes is
	 * one, a name that a mount was made at leads to that mount's root,
	 * and ".." at a mount's root leads to the directory holding the name
	 * the mount was made at.  logical is the path of the directory in
	 * hand, with squeezed slashes and without "." or "..".
	 */
	char logical[MAXPATHLEN];
	size_t loglen;
	size_t skip;
	struct mount *mp;
	struct vnode *dp;
	const char *cp;
restart:
	mp = top_mount(path, &skip);
	if (mp == NULL) {
		free_pnbuf(cnp);
		return ENOENT;
	}
	error = VFS_ROOT(mp, &dp);
	if (error) {
		free_pnbuf(cnp);
		return error;
	}
	loglen = k_strlcpy(logical, mp->mnt_private, sizeof(logical));
	cp = path + skip;
	for (;;) {
		while (*cp == '/')
			cp++;
		if (*cp == '\0') {
			/* the path names the root of the mount itself */
			if (cnp->cn_nameiop != LOOKUP)
				return put_fail(dp, cnp,
				    cnp->cn_nameiop == CREATE ? EEXIST : EBUSY);
			cnp->cn_nameptr = cp;
			cnp->cn_namelen = 0;
			cnp->cn_flags |= ISLASTCN;
			ndp->ni_vp = dp;
			ndp->ni_dvp = NULL;
			if (!(cnp->cn_flags & LOCKLEAF))
				VOP_UNLOCK(dp, 0);
			finish_pnbuf(cnp);
			return 0;
		}
		const char *end = cp;
		while (*end && *end != '/')
			end++;
		cnp->cn_nameptr = cp;
		cnp->cn_namelen = (size_t)(end - cp);
		if (cnp->cn_namelen > NAME_MAX)
			return put_fail(dp, cnp, ENAMETOOLONG);
		cnp->cn_hash = hash32_buf(cp, cnp->cn_namelen, HASH32_BUF_INIT);
		const char *rest = end;
		while (*rest == '/')
			rest++;
		bool last = *rest == '\0';
		cnp->cn_flags &= ~(ISLASTCN | ISDOTDOT | MAKEENTRY | REQUIREDIR);
		if (last) {
			cnp->cn_flags |= ISLASTCN;
			if (*end == '/')
				cnp->cn_flags |= REQUIREDIR;
		}
		if (cnp->cn_namelen == 2 && cp[0] == '.' && cp[1] == '.')
			cnp->cn_flags |= ISDOTDOT;
		if (!(cnp->cn_flags & NOCACHE) &&
		    !(last && (cnp->cn_nameiop == DELETE || cnp->cn_nameiop == RENAME)))
			cnp->cn_flags |= MAKEENTRY;
		cnp->cn_consume = 0;
		ndp->ni_next = end;
		ndp->ni_pathlen = strlen(cp) + 1;

		if (dp->v_type == VBAD)
			return put_fail(dp, cnp, EIO);	/* its file system is gone */
		if (dp->v_type != VDIR)
			return put_fail(dp, cnp, ENOTDIR);
		bool atroot = (dp->v_vflag & VV_ROOT) && dp->v_mount == mp;
		if ((cnp->cn_flags & ISDOTDOT) && atroot && above_mount(mp, path, end)) {
			/* out of the mount: on from the directory holding its name */
			vput(dp);
			goto restart;
		}
		bool dot = cnp->cn_namelen == 1 && cp[0] == '.';
		if (!dot && !(cnp->cn_flags & ISDOTDOT)) {
			if (loglen + 1 + cnp->cn_namelen >= sizeof(logical))
				return put_fail(dp, cnp, ENAMETOOLONG);
			struct mount *below;
			logical[loglen] = '/';
			memcpy(logical + loglen + 1, cp, cnp->cn_namelen);
			below = mount_named(logical, loglen + 1 + cnp->cn_namelen);
			if (below != NULL && below != mp) {
				/* a mount made at this name: on from its root,
				 * once the directory holding the name may be
				 * searched, as for any name in it */
				if ((error = VOP_ACCESS(dp, VEXEC, cnp->cn_cred)) != 0)
					return put_fail(dp, cnp, error);
				vput(dp);
				mp = below;
				loglen += 1 + cnp->cn_namelen;
				logical[loglen] = '\0';
				if ((error = VFS_ROOT(mp, &dp)) != 0) {
					free_pnbuf(cnp);
					return error;
				}
				cp = end;
				continue;
			}
		}
		struct vnode *vp;
		if ((cnp->cn_flags & ISDOTDOT) && atroot) {
			/* ".." of the topmost mount's root is the root itself */
			vref(dp);
			vp = dp;
			error = 0;
		} else
			error = VOP_LOOKUP(dp, &vp, cnp);
		if (error) {
			if (error == EJUSTRETURN && last &&
			    (cnp->cn_nameiop == CREATE || cnp->cn_nameiop == RENAME)) {
				/* the name is free: the caller creates it in dp */
				if (cnp->cn_flags & REQUIREDIR && !(cnp->cn_flags & CREATEDIR))
					return put_fail(dp, cnp, ENOENT);
				settle(ndp, dp, NULL);
				finish_pnbuf(cnp);
				return 0;
			}
			if (error == EJUSTRETURN)
				error = ENOENT;
			return put_fail(dp, cnp, error);
		}
		if (cnp->cn_consume > 0) {
			/* the file system took further components too */
			end += MIN(cnp->cn_consume, strlen(end));
			for (rest = end; *rest == '/'; rest++)
				continue;
			last = *rest == '\0';
		}
		if (last) {
			if ((cnp->cn_flags & REQUIREDIR) && vp->v_type != VDIR) {
				if (vp == dp)
					vrele(vp);
				else
					vput(vp);
				return put_fail(dp, cnp, ENOTDIR);
			}
			settle(ndp, dp, vp);
			finish_pnbuf(cnp);
			return 0;
		}
		if (vp == dp)
			vrele(vp);
		else {
			vput(dp);
			dp = vp;
		}
		if (cnp->cn_flags & ISDOTDOT) {
			if (!atroot)
				while (loglen > 0 && logical[--loglen] != '/')
					continue;
		} else if (!dot) {
			/* the name, and what the file system took with it */
			size_t n = (size_t)(end - cp);
			if (loglen + 1 + n >= sizeof(logical))
				return put_fail(dp, cnp, ENAMETOOLONG);
			logical[loglen] = '/';
			memcpy(logical + loglen + 1, cp, n);
			loglen += 1 + n;
		}
		logical[loglen] = '\0';
		cp = end;
	}
}

int
relookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp)
{
	*vpp = NULL;
	if (cnp->cn_flags & ISDOTDOT)
		panic("relookup: lookup on dot-dot");
	if (cnp->cn_namelen == 0) {
		vref(dvp);
		*vpp = dvp;
		return 0;
	}
	cnp->cn_flags |= ISLASTCN;
	cnp->cn_flags &= ~MAKEENTRY;
	int error = VOP_LOOKUP(dvp, vpp, cnp);
	if (error) {
		*vpp = NULL;
		return error == EJUSTRETURN ? 0 : error;
	}
	if (!(cnp->cn_flags & LOCKLEAF) && *vpp != dvp)
		VOP_UNLOCK(*vpp, 0);
	return 0;
}
