/*
 * sysctl: a tree of named nodes, created and torn down through a log that
 * belongs to the module that made it.
 */
#include "kern.h"

/* Root of the tree: a create with no rnode, or one pointing to NULL, starts its path here, and
   k_sysctl_find starts its walk here. */
static struct sysctlnode sysctl_root = { 0, CTLTYPE_NODE, CTLFLAG_PERMANENT, "", NULL,
	NULL, NULL, NULL, 1, 0, NULL, 0 };

/* Records each node a create returned, new or reused, and one reference per entry; owner is the
   module current when the log was first made. */
struct sysctllog {
	struct kmodule	*owner;
	int		 n, cap;
	struct sysctlnode **nodes;
	struct sysctllog *next;
};
static struct sysctllog *logs;

/* Returns the first child that matches by number (num >= 0) or by name (non-NULL name); -1 and
   NULL turn that test off. */
static struct sysctlnode *
sysctl_child(struct sysctlnode *parent, int num, const char *name)
{
	for (struct sysctlnode *c = parent->sysctl_child; c; c = c->sysctl_sibling)
		if ((num >= 0 && c->sysctl_num == num) ||
		    (name != NULL && strcmp(c->sysctl_name, name) == 0))
			return c;
	return NULL;
}

int
sysctl_createv(struct sysctllog **logp, int cflags, const struct sysctlnode **rnode,
    const struct sysctlnode **cnode, int flags, int type, const char *namep,
    const char *desc, sysctlfn func, u_quad_t qv, void *newp, size_t newlen, ...)
{
	(void)cflags; (void)func;
	int path[CTL_MAXNAME_K];
	int n = 0;
	va_list ap;
	va_start(ap, newlen);
	/* Reads path components up to CTL_EOL; more than CTL_MAXNAME_K of them fails with EINVAL. */
	for (;;) {
		int v = va_arg(ap, int);
		if (v == CTL_EOL)
			break;
		if (n == CTL_MAXNAME_K) {
			va_end(ap);
			return EINVAL;
		}
		path[n++] = v;
	}
	va_end(ap);
	if (n == 0 || namep == NULL || strlen(namep) >= SYSCTL_NAMELEN)
		return EINVAL;
	struct sysctlnode *parent = rnode && *rnode ? __UNCONST(*rnode) : &sysctl_root;
	/* Every component but the last must name an existing CTLTYPE_NODE child, else ENOENT. */
	for (int i = 0; i < n - 1; i++) {
		parent = sysctl_child(parent, path[i], NULL);
		if (parent == NULL || parent->sysctl_type != CTLTYPE_NODE)
			return ENOENT;
	}
	int num = path[n - 1];
	/* Looks up by name first, then by number. A match is shared only when both are nodes with the
	   same name and the number agrees; otherwise EEXIST. Creating the same node twice leaves refs
	   at 2. */
	struct sysctlnode *node = sysctl_child(parent, -1, namep);
	if (node == NULL && num >= 0)
		node = sysctl_child(parent, num, NULL);
	if (node != NULL) {
		if (type != CTLTYPE_NODE || node->sysctl_type != CTLTYPE_NODE ||
		    strcmp(node->sysctl_name, namep) != 0 ||
		    (num >= 0 && node->sysctl_num != num))
			return EEXIST;
		node->sysctl_refs++;
	} else {
		/* Picks the first free number from 1000 up: with children 1000 and 1001, the new node gets
		   1002. */
		if (num == CTL_CREATE) {
			num = 1000;
			while (sysctl_child(parent, num, NULL))
				num++;
		} else if (num < 0)
			return EINVAL;
		node = k_zalloc(sizeof(*node));
		node->sysctl_num = num;
		node->sysctl_type = type;
		node->sysctl_flags = flags;
		k_strlcpy(node->sysctl_name, namep, sizeof(node->sysctl_name));
		node->sysctl_desc = desc;
		node->sysctl_parent = parent;
		node->sysctl_refs = 1;
		node->sysctl_qdata = (int64_t)qv;
		node->sysctl_data = newp;
		node->sysctl_size = newlen;
		node->sysctl_sibling = parent->sysctl_child;
		parent->sysctl_child = node;
	}
	if (logp != NULL) {
		struct sysctllog *log = *logp;
		if (log == NULL) {
			log = k_zalloc(sizeof(*log));
			log->owner = k_current_module;
			log->next = logs;
			logs = log;
			*logp = log;
		}
		/* Capacity goes 8, 16, 32 and so on. */
		if (log->n == log->cap) {
			log->cap = log->cap ? log->cap * 2 : 8;
			log->nodes = vkh_realloc(log->nodes, (size_t)log->cap * sizeof(*log->nodes));
		}
		log->nodes[log->n++] = node;
	}
	if (cnode)
		*cnode = node;
	return 0;
}

static void
sysctl_unref(struct sysctlnode *node)
{
	if (--node->sysctl_refs > 0)
		return;
	/* A node that still has children is kept with one reference instead of being unlinked. */
	if (node->sysctl_child != NULL) {
		node->sysctl_refs = 1;	/* still a parent: keep it */
		return;
	}
	struct sysctlnode **pp = &node->sysctl_parent->sysctl_child;
	while (*pp != node)
		pp = &(*pp)->sysctl_sibling;
	*pp = node->sysctl_sibling;
	k_release(node);
}

void
sysctl_teardown(struct sysctllog **logp)
{
	struct sysctllog *log = *logp;
	if (log == NULL)
		return;
	/* Goes newest first, so children logged after their parent are released before it. */
	for (int i = log->n - 1; i >= 0; i--)
		sysctl_unref(log->nodes[i]);
	for (struct sysctllog **pp = &logs; *pp; pp = &(*pp)->next)
		if (*pp == log) {
			*pp = log->next;
			break;
		}
	vkh_release(log->nodes);
	k_release(log);
	*logp = NULL;
}

int
k_sysctl_check_owner(struct kmodule *m)
{
	int bad = 0;
	struct sysctllog *l;
	/* Each teardown unlinks the log it was given, so the scan restarts from the head. The result
	   counts this module's logs. */
	for (;;) {
		for (l = logs; l; l = l->next)
			if (l->owner == m)
				break;
		if (l == NULL)
			break;
		k_violation("sysctl nodes of the module not torn down (%d)", l->n);
		sysctl_teardown(&l);
		bad++;
	}
	return bad;
}

/* Matches names only. An empty or too-long component, a missing node, or an empty string gives 0. */
int
k_sysctl_find(const char *dotted)
{
	struct sysctlnode *node = &sysctl_root;
	char name[SYSCTL_NAMELEN];
	const char *p = dotted;
	while (*p) {
		size_t n = 0;
		while (p[n] && p[n] != '.')
			n++;
		if (n == 0 || n >= sizeof(name))
			return 0;
		memcpy(name, p, n);
		name[n] = '\0';
		node = sysctl_child(node, -1, name);
		if (node == NULL)
			return 0;
		p += n;
		if (*p == '.')
			p++;
	}
	return node != &sysctl_root;
}
