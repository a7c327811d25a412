/*
 * idswapfs through the facade over the in-memory file system: ids mapped
 * down in credentials and back up in attributes, access decided below with
 * the mapped ids, the mount's checks and failures, unmount, and the
 * module's own operations; every test case ends with the balance checks.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ist.h"
#include "istglue.h"
#include "tcvar.h"

/* All ones. In the tables, a lower id of all ones marks its pair as absent. In the expected
   results it means no pair matched, so a pair mapping to NONE acts as if it were missing. */
#define NONE 0xffffffffu
/* Builds an idswap_id_pair initializer with the upper id first and the lower id second. A forward
   look-up matches the upper id and yields the lower one; a reverse look-up matches the lower id
   and yields the upper one. */
#define P(u, l) { (u), (l) }

/* ---- mapping functions and credentials, called directly ------------------ */

VUP_TC(findid);
VUP_TC_HEAD(findid, tc)
{
	vup_tc_set_md_var(tc, "descr", "Forward and reverse look-ups take the first "
	    "matching pair; an empty or negative count finds nothing");
}
/* Each case searches only the first `count` pairs of the one table. For example, a forward look-up
   of 20 with count 2 sees only P(10, 100) and P(10, 200) and gets NONE, while count 5 reaches
   P(20, 100). A reverse look-up of 5 needs count 4 or more, since P(0, 5) is the fourth pair. */
VUP_TC_BODY(findid, tc)
{
	static const struct idswap_id_pair t[] = {
		P(10, 100), P(10, 200), P(20, 100), P(0, 5), P(30, NONE),
	};
	/* `id` is the value looked up, `count` the number of leading pairs searched, `reverse` picks
	   the direction, and `want` the expected result. */
	static const struct {
		uint32_t id;
		int32_t count;
		int reverse;
		uint32_t want;
	} cases[] = {
		{ 10, 5, 0, 100 },	/* duplicate upper ids: the first wins */
		{ 20, 5, 0, 100 },
		{ 0, 5, 0, 5 },		/* id 0 like any other */
		{ 99, 5, 0, NONE },
		{ 30, 5, 0, NONE },	/* a lower id of all ones is "absent" */
		{ 20, 2, 0, NONE },	/* only the first count pairs count */
		{ 10, 0, 0, NONE },
		{ 10, -1, 0, NONE },
		{ 100, 5, 1, 10 },	/* duplicate lower ids: the first wins */
		{ 200, 5, 1, 10 },
		{ 5, 5, 1, 0 },
		{ 5, 3, 1, NONE },
		{ 100, -7, 1, NONE },
	};
	(void)tc;
	/* Only vk_init is run here, not ist_start, so this case mounts nothing. */
	IST_OK(vk_init());
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* The results are printed in hex on failure, so NONE shows as 0xffffffff. */
		uint32_t got = ist_findid(cases[i].id, t, cases[i].count, cases[i].reverse);
		if (got != cases[i].want)
			vup_tc_fail("case %zu: %s(%u, count %d) = %#x, expected %#x", i,
			    cases[i].reverse ? "reverse" : "forward", cases[i].id,
			    cases[i].count, got, cases[i].want);
	}
}

VUP_TC(mapids);
VUP_TC_HEAD(mapids, tc)
{
	vup_tc_set_md_var(tc, "descr", "A mapped credential copy: effective ids and "
	    "every supplementary group translated in order, real ids and the "
	    "original untouched, NOCRED and FSCRED left alone");
}
/* Each case maps `in` into `out` with tables cut to the given counts. In both records, the first
   two numbers are the real ids, which stay as they are, and the next two are the effective uid and
   gid, which are mapped. After them come the group count and the groups, each mapped in place. A
   uid without a pair becomes 32767 and a gid without a pair becomes 65534. */
VUP_TC_BODY(mapids, tc)
{
	/* Upper uid 1000 appears twice, so 2000 wins over 3000. Upper 1001 maps to NONE and counts as
	   having no pair. */
	static const struct idswap_id_pair uids[] = { P(1000, 2000), P(1000, 3000),
		P(0, 7), P(1001, NONE) };
	/* Upper gid 100 maps to 500 (the later 600 is never used), 0 maps to 8, and 102 counts as
	   absent. In the sixteen-group case, 100, 101, 0, 102, 9 map to 500, 501, 8, 65534, 65534. */
	static const struct idswap_id_pair gids[] = { P(100, 500), P(101, 501),
		P(100, 600), P(0, 8), P(102, NONE) };
	static const struct {
		const char *what;
		int32_t nu, ng;
		struct ist_cred in, want;
	} cases[] = {
		{ "empty tables", 0, 0,
		  { 1000, 100, 1000, 100, 3, { 100, 101, 0 } },
		  { 1000, 100, 32767, 65534, 3, { 65534, 65534, 65534 } } },
		{ "first pair wins", 4, 5,
		  { 5, 6, 1000, 100, 2, { 101, 100 } },
		  { 5, 6, 2000, 500, 2, { 501, 500 } } },
		{ "id 0 mapped", 4, 5,
		  { 0, 0, 0, 0, 1, { 0 } },
		  { 0, 0, 7, 8, 1, { 8 } } },
		{ "id 0 without a pair", 2, 3,
		  { 0, 0, 0, 0, 0, { 0 } },
		  { 0, 0, 32767, 65534, 0, { 0 } } },
		{ "lower all ones is absent", 4, 5,
		  { 1001, 102, 1001, 102, 1, { 102 } },
		  { 1001, 102, 32767, 65534, 1, { 65534 } } },
		{ "sixteen groups", 4, 5,
		  { 1, 2, 1000, 101, 16, { 100, 101, 0, 102, 9, 100, 101, 0,
		    102, 9, 100, 101, 0, 102, 9, 100 } },
		  { 1, 2, 2000, 501, 16, { 500, 501, 8, 65534, 65534, 500, 501, 8,
		    65534, 65534, 500, 501, 8, 65534, 65534, 500 } } },
	};
	(void)tc;
	IST_OK(vk_init());
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct ist_cred out;
		/* ist_mapids writes the mapped copy to `out` and returns a nonzero value if the input
		   credential differs afterwards. */
		int changed = ist_mapids(uids, cases[i].nu, gids, cases[i].ng,
		    &cases[i].in, &out);
		if (changed != 0)
			vup_tc_fail("%s: the original credential changed (%d)",
			    cases[i].what, changed);
		/* The whole record is compared byte for byte, so every field must equal `want`, including
		   the group slots past ngroups. */
		if (memcmp(&out, &cases[i].want, sizeof(out)) != 0)
			vup_tc_fail("%s: mapped to uid %u/%u gid %u/%u, %u groups "
			    "(first %u, last %u)", cases[i].what, out.uid, out.euid,
			    out.gid, out.egid, out.ngroups, out.groups[0],
			    out.ngroups ? out.groups[out.ngroups - 1] : 0);
	}
	/* These check the two special credentials, selected by 0 and 1, which per the description are
	   left alone. */
	VUP_CHECK(ist_map_special(0));
	VUP_CHECK(ist_map_special(1));
	/* No credential made by the mapping calls may still be allocated. */
	VUP_CHECK_EQUAL(vk_cred_live(), 0);
}

/* ---- through the layer ----------------------------------------------------- */

VUP_TC(empty_tables);
VUP_TC_HEAD(empty_tables, tc)
{
	vup_tc_set_md_var(tc, "descr", "With both tables empty every caller works "
	    "below as 32767:65534 and every file shows that owner");
}
/* The file is written below before the mount, so it is owned 0:0 there. Zero has no reverse pair,
   so the layer shows it as 32767:65534. */
VUP_TC_BODY(empty_tables, tc)
{
	char buf[64];
	ist_start(tc);
	IST_OK(ist_put(TARGET "/rootfile", 0644, "below"));
	IST_OK(ist_mount(UP, TARGET, 0, NULL, 0, NULL, 0));
	IST_OWNER(UP "/rootfile", 32767, 65534);
	IST_OWNER(UP, 32767, 65534);

	/* The caller is uid 1000 and gid 100, with two supplementary groups, 100 and 200. */
	ist_as(1000, 100, 2, 100, 200);
	IST_OK(ist_put(UP "/new", 0600, "made above"));
	ist_root();
	/* With no pairs, the caller works below as 32767:65534. Those ids have no reverse pair either,
	   so the same owner shows above. */
	IST_OWNER(TARGET "/new", 32767, 65534);
	IST_OWNER(UP "/new", 32767, 65534);
	/* root is mapped too: 32767 below may read its own file only */
	IST_OK(ist_get(UP "/new", buf, sizeof(buf)));
	VUP_CHECK(strcmp(buf, "made above") == 0);
	/* Below, the file belongs to 32767, whose owner bits are now zero, so the mapped root is
	   refused. Root going to TARGET directly is not mapped and may still read. */
	IST_OK(vk_chmod(TARGET "/new", 0000));
	IST_ERR(ist_get(UP "/new", buf, sizeof(buf)), EACCES);
	IST_OK(ist_get(TARGET "/new", buf, sizeof(buf)));
	ist_finish();
}

VUP_TC(table_sizes);
VUP_TC_HEAD(table_sizes, tc)
{
	vup_tc_set_md_var(tc, "descr", "Tables of exactly 64 and 16 pairs mount; "
	    "65, 17 and negative counts give EINVAL and leave nothing behind");
}
/* The six refused mounts come first, and each must leave no layer node. The last case succeeds and
   leaves its root node, and later steps rely on that mount. */
VUP_TC_BODY(table_sizes, tc)
{
	/* One pair more than each limit allows, so a count of 65 or 17 can point at real data. */
	static struct idswap_id_pair uids[65], gids[17];
	static const struct { int32_t nu, ng; int error; } cases[] = {
		{ 65, 0, EINVAL }, { 0, 17, EINVAL }, { -1, 0, EINVAL },
		{ 0, -1, EINVAL }, { 65, 17, EINVAL }, { INT32_MIN, 0, EINVAL },
		{ 64, 16, 0 },
	};
	ist_start(tc);
	/* Upper uid 5000+i maps to 6000+i, and upper gid 700+i maps to 800+i. */
	for (int i = 0; i < 65; i++)
		uids[i] = (struct idswap_id_pair)P((uint32_t)(5000 + i), (uint32_t)(6000 + i));
	for (int i = 0; i < 17; i++)
		gids[i] = (struct idswap_id_pair)P((uint32_t)(700 + i), (uint32_t)(800 + i));
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int error = ist_mount(UP, TARGET, 0, uids, cases[i].nu, gids, cases[i].ng);
		if (error != cases[i].error)
			vup_tc_fail("counts %d/%d: mount gave %d, expected %d", cases[i].nu,
			    cases[i].ng, error, cases[i].error);
		/* A successful mount leaves exactly one layer node (its root). A refused mount leaves
		   none. */
		VUP_CHECK_EQUAL(vk_layer_nodes(), cases[i].error ? 0 : 1);
		VUP_CHECK_EQUAL(vk_cred_live(), 0);
	}
	/* the last pair of each full table is in force */
	ist_as(5063, 715, 1, 715);
	IST_OK(ist_put(UP "/last", 0644, "x"));
	ist_root();
	IST_OWNER(TARGET "/last", 6063, 815);
	ist_finish();
}

/* Shared tables in which 0 maps to itself, 1000 maps to 2000 and 1001 maps to 2001. Gid 50 maps to
   500 and gid 80 maps to 3000. Some mounts pass a group count of 2, which drops the 80→3000 pair. */
static const struct idswap_id_pair std_uids[] = { P(0, 0), P(1000, 2000), P(1001, 2001) };
static const struct idswap_id_pair std_gids[] = { P(0, 0), P(50, 500), P(80, 3000) };

VUP_TC(access_mapped);
VUP_TC_HEAD(access_mapped, tc)
{
	vup_tc_set_md_var(tc, "descr", "The lower file system decides access with "
	    "the mapped user and groups; new files are owned below by the mapped "
	    "ids and show the caller's ids above");
}
VUP_TC_BODY(access_mapped, tc)
{
	char buf[64];
	ist_start(tc);
	/* Below, /mine is 0600 owned by 2000:0 and /group is 0060 owned by 0:3000. Through the layer
	   they show as 1000:0 and 0:80. */
	IST_OK(ist_put(TARGET "/mine", 0600, "secret"));
	IST_OK(vk_chown(TARGET "/mine", 2000, 0));
	IST_OK(ist_put(TARGET "/group", 0060, "club"));
	IST_OK(vk_chown(TARGET "/group", 0, 3000));
	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 3));

	IST_OWNER(UP "/mine", 1000, 0);
	IST_OWNER(UP "/group", 0, 80);
	static const struct {
		const char *path;
		uint32_t uid, gid;
		int ngroups;
		uint32_t group;
		int error;
	} cases[] = {
		{ UP "/mine", 1000, 7, 0, 0, 0 },	/* mapped to the owner */
		{ UP "/mine", 1001, 7, 0, 0, EACCES },	/* mapped elsewhere */
		{ UP "/mine", 2000, 7, 0, 0, EACCES },	/* the lower id itself */
		{ UP "/group", 1001, 7, 1, 80, 0 },	/* supplementary group */
		{ UP "/group", 1001, 80, 0, 0, 0 },	/* effective group */
		{ UP "/group", 1001, 7, 1, 3000, EACCES },
		{ TARGET "/group", 1001, 7, 1, 80, EACCES },	/* unmapped below */
	};
	/* Uid 1000 maps to the owner 2000. Uid 1001 maps to 2001, and uid 2000 has no pair, so it
	   works below as 32767. Group 80 maps to 3000 and gains the group bits, whether it is
	   effective or supplementary. Group 3000 has no upper pair, and going to TARGET directly skips
	   the mapping, so 80 is not 3000 there. */
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		ist_as(cases[i].uid, cases[i].gid, cases[i].ngroups, cases[i].group);
		int error = ist_get(cases[i].path, buf, sizeof(buf));
		/* Root is restored before the result is checked, so each case starts from the same caller. */
		ist_root();
		if (error != cases[i].error)
			vup_tc_fail("case %zu: %s as %u:%u gave %d, expected %d", i,
			    cases[i].path, cases[i].uid, cases[i].gid, error,
			    cases[i].error);
	}

	/* New files take the mapped effective ids 2000:500. The supplementary group 80 does not become
	   their group. */
	ist_as(1000, 50, 1, 80);
	IST_OK(ist_put(UP "/made", 0640, "new"));
	IST_OK(vk_mkdir(UP "/dir", 0750));
	IST_OK(ist_put(UP "/dir/inner", 0600, "deep"));
	ist_root();
	IST_OWNER(TARGET "/made", 2000, 500);
	IST_OWNER(TARGET "/dir", 2000, 500);
	IST_OWNER(TARGET "/dir/inner", 2000, 500);
	IST_OWNER(UP "/made", 1000, 50);
	IST_OWNER(UP "/dir/inner", 1000, 50);
	/* the directory below is 0750 for 2000:500, so 1001 is kept out */
	ist_as(1001, 50, 0);
	/* As 1001:50, the mapped 2001:500 is in the directory's group and may search it, so it is the
	   file's own 0600 that refuses the read. */
	IST_ERR(ist_get(UP "/dir/inner", buf, sizeof(buf)), EACCES);
	ist_as(1001, 80, 0);
	/* As 1001:80, the mapped 2001:3000 is neither owner nor group of the 0750 directory, so even
	   stat is refused. */
	IST_ERR(vk_stat(UP "/dir/inner", &(struct vk_stat){ 0 }), EACCES);
	ist_finish();
}

VUP_TC(chown_mapped);
VUP_TC_HEAD(chown_mapped, tc)
{
	vup_tc_set_md_var(tc, "descr", "A new owner or group given through the layer "
	    "is mapped down; an id without a pair gives EPERM and changes nothing");
}
VUP_TC_BODY(chown_mapped, tc)
{
	ist_start(tc);
	/* The file is made as root, and 0 maps to 0, so it is owned 0:0 below. */
	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 3));
	IST_OK(ist_put(UP "/f", 0644, "x"));
	IST_OWNER(TARGET "/f", 0, 0);

	IST_OK(vk_chown(UP "/f", 1000, 50));
	IST_OWNER(TARGET "/f", 2000, 500);
	IST_OWNER(UP "/f", 1000, 50);
	/* An id of all ones leaves that part of the owner unchanged, so only the group moves, from 80
	   to 3000 below. */
	IST_OK(vk_chown(UP "/f", 0xffffffffu, 80));
	IST_OWNER(TARGET "/f", 2000, 3000);
	IST_OWNER(UP "/f", 1000, 80);

	/* Uid 1234 and gid 1234 have no pairs. 2000:500 are lower ids with no reverse role here, so
	   they are refused too. */
	static const struct { uint32_t uid, gid; } refused[] = {
		{ 1234, 0xffffffffu }, { 0xffffffffu, 1234 }, { 1001, 1234 },
		{ 2000, 500 },		/* lower ids are not upper ones */
	};
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		int error = vk_chown(UP "/f", refused[i].uid, refused[i].gid);
		if (error != EPERM)
			vup_tc_fail("chown %u:%u gave %d", refused[i].uid, refused[i].gid,
			    error);
		/* After each refusal, the lower owner must still be 2000:3000. */
		IST_OWNER(TARGET "/f", 2000, 3000);
	}
	/* the new owner below is what the lower file system checks */
	ist_as(1000, 7, 0);
	IST_OK(vk_chmod(UP "/f", 0600));
	ist_as(1001, 7, 0);
	IST_ERR(vk_chmod(UP "/f", 0644), EPERM);
	ist_finish();
}

VUP_TC(names);
VUP_TC_HEAD(names, tc)
{
	vup_tc_set_md_var(tc, "descr", "\".\" is the layer directory with one more "
	    "reference; a file replaced by rename or removed is reclaimed at once; "
	    "listing, rename and rmdir pass through");
}
/* Counts every entry the listing passes and returns 0, so the listing goes on to the end. */
static int
count_entry(const struct vk_dirent *d, void *ctx)
{
	(void)d;
	++*(int *)ctx;
	return 0;
}
VUP_TC_BODY(names, tc)
{
	int same = 0, delta = 0, n = 0;
	char buf[64];
	ist_start(tc);
	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 3));
	/* Looking up "." at the layer's root must yield the same vnode with exactly one more
	   reference. */
	IST_OK(ist_dot_lookup(UP, &same, &delta));
	VUP_CHECK(same);
	VUP_CHECK_EQUAL(delta, 1);
	IST_OK(vk_check_balance());

	IST_OK(ist_put(UP "/a", 0644, "from a"));
	IST_OK(ist_put(UP "/b", 0644, "old b"));
	IST_OK(vk_mkdir(UP "/sub", 0755));
	/* Node counts are taken before /a replaces /b, so the old /b can be seen to be freed. */
	long nodes = vk_memfs_nodes(), layer = vk_layer_nodes();
	IST_OK(vk_rename(UP "/a", UP "/b"));
	/* b's old node and its lower file are gone, not parked (with a
	 * small vnode cache no node that nobody holds stays anyway) */
	VUP_CHECK_EQUAL(vk_memfs_nodes(), nodes - 1);
	if (!vup_tc_has_config_var(tc, "vnodes"))
		VUP_CHECK(vk_layer_nodes() < layer);
	IST_OK(ist_get(UP "/b", buf, sizeof(buf)));
	VUP_CHECK(strcmp(buf, "from a") == 0);
	IST_ERR(vk_stat(TARGET "/a", &(struct vk_stat){ 0 }), ENOENT);

	IST_OK(vk_rename(UP "/b", UP "/sub/c"));
	IST_OK(ist_get(TARGET "/sub/c", buf, sizeof(buf)));
	IST_OK(vk_readdir(UP "/sub", count_entry, &n));
	/* /sub holds only c, so the other two entries counted are the directory's own. */
	VUP_CHECK_EQUAL(n, 3);
	nodes = vk_memfs_nodes();
	IST_OK(vk_unlink(UP "/sub/c"));
	/* Unlinking frees one memfs node, and the rmdir after it frees another. */
	VUP_CHECK_EQUAL(vk_memfs_nodes(), nodes - 1);
	IST_OK(vk_rmdir(UP "/sub"));
	VUP_CHECK_EQUAL(vk_memfs_nodes(), nodes - 2);
	/* The directory is gone, so a second rmdir finds no name. */
	IST_ERR(vk_rmdir(UP "/sub"), ENOENT);
	ist_finish();
}

VUP_TC(small_cache);
VUP_TC_HEAD(small_cache, tc)
{
	vup_tc_set_md_var(tc, "descr", "With a cache of a few vnodes, files "
	    "and directories made in directories below the layer's root "
	    "come back as layer vnodes while the directory they were made in is "
	    "still held, and nothing is left over");
}
VUP_TC_BODY(small_cache, tc)
{
	char path[128], buf[64];
	struct vk_stat st;

	ist_start(tc);
	(void)vk_set_desiredvnodes(4);
	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 3));
	ist_as(1000, 50, 0);
	strcpy(path, UP);
	/* Each round appends "/d" to the path, makes that directory and a file f in it, and checks
	   that the directory is shown with the caller's own ids. After six rounds, the deepest file is
	   UP/d/d/d/d/d/d/f. */
	for (int depth = 0; depth < 6; depth++) {
		char file[160];

		strcat(path, "/d");
		IST_OK(vk_mkdir(path, 0755));
		snprintf(file, sizeof(file), "%s/f", path);
		IST_OK(ist_put(file, 0644, "deep"));
		IST_OWNER(path, 1000, 50);
	}
	IST_OK(ist_get(UP "/d/d/d/d/d/d/f", buf, sizeof(buf)));
	VUP_CHECK(strcmp(buf, "deep") == 0);
	ist_root();
	IST_OK(vk_stat(TARGET "/d/d/d/d/d/d/f", &st));
	/* The file was made as 1000, which maps to 2000 below. */
	VUP_CHECK_EQUAL(st.uid, 2000);
	IST_OK(vk_check_balance());
	ist_finish();
}

VUP_TC(special_creds);
VUP_TC_HEAD(special_creds, tc)
{
	vup_tc_set_md_var(tc, "descr", "Operations with NOCRED or FSCRED pass them "
	    "down unmapped");
}
VUP_TC_BODY(special_creds, tc)
{
	ist_start(tc);
	/* The file is 0000 and owned by 4321:4321 below, so only a caller that reaches the lower file
	   system as root gets in. */
	IST_OK(ist_put(TARGET "/closed", 0000, ""));
	IST_OK(vk_chown(TARGET "/closed", 4321, 4321));
	/* root would be 32767 below after mapping and be refused */
	IST_OK(ist_mount(UP, TARGET, 0, NULL, 0, NULL, 0));
	/* The calling root is mapped to 32767 below and is refused. */
	IST_ERR(vk_access(UP "/closed", 4), EACCES);
	/* With either special credential the call goes down unmapped and is allowed. */
	IST_OK(ist_access_special(UP "/closed", 0));
	IST_OK(ist_access_special(UP "/closed", 1));
	IST_OK(vk_check_balance());
	VUP_CHECK_EQUAL(vk_cred_live(), 0);
	ist_finish();
}

/* Looks for the text anywhere in the console output gathered since the last vk_console_clear. */
static int
has(const char *text)
{
	return strstr(vk_console(), text) != NULL;
}

VUP_TC(trace);
VUP_TC_HEAD(trace, tc)
{
	vup_tc_set_md_var(tc, "descr", "Trace lines appear only with the mount's "
	    "debug flag, and the credential lines only for callers other than 0");
}
VUP_TC_BODY(trace, tc)
{
	ist_start(tc);
	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 3));
	IST_OK(ist_put(UP "/f", 0644, "x"));
	/* The console is cleared so only the output of the next stat is searched. */
	vk_console_clear();
	ist_as(1000, 50, 0);
	IST_OK(vk_stat(UP "/f", &(struct vk_stat){ 0 }));
	VUP_CHECK(!has("idswap"));

	/* the flag is the superuser's to set */
	VUP_CHECK_EQUAL(vk_layer_debug(UP, 1), EPERM);
	ist_as(0, 0, 0);
	IST_OK(vk_layer_debug(UP, 1));
	ist_as(1000, 50, 0);
	IST_OK(vk_stat(UP "/f", &(struct vk_stat){ 0 }));
	/* Each entry must appear as one unbroken block. Look-up maps 1000:50 to 2000:500 and then
	   back. The file was made by root and 0 maps to 0 both ways, so getattr reports 0 for its ids. */
	static const char *const lines[] = {
		"idswap_lookup\n",
		"idswap_lookup: component credit user was 1000, group 50\n"
		"idswap_lookup: component credit user now 2000, group 500\n",
		"idswap_lookup: returning-component-user was 2000\n"
		"idswap_lookup: returning-component-user now 1000\n",
		"idswap_bypass: vop_getattr\n"
		"idswap_bypass: user was 1000, group 50\n"
		"idswap_bypass: user now 2000, group 500\n"
		"idswap_bypass: returning-user was 2000\n"
		"idswap_bypass: returning-user now 1000\n\n"
		"idswap_getattr: mapped uid = 0, mapped gid = 0\n"
		"idswap_getattr: original uid = 0\n"
		"idswap_getattr: original gid = 0\n",
	};
	for (size_t i = 0; i < sizeof(lines) / sizeof(lines[0]); i++)
		if (!has(lines[i]))
			vup_tc_fail("no trace \"%s\" in:\n%s", lines[i], vk_console());

	/* As root, the bypass line still appears, but no credential lines do. */
	ist_root();
	vk_console_clear();
	IST_OK(vk_stat(UP "/f", &(struct vk_stat){ 0 }));
	VUP_CHECK(has("idswap_bypass: vop_getattr\n"));
	VUP_CHECK(!has("user was") && !has("user now"));

	vk_console_clear();
	ist_as(1001, 50, 0);
	/* Uid 1001 maps to 2001 and gid 50 maps to 500 in the rename's own trace lines. */
	IST_OK(vk_rename(UP "/f", UP "/g"));
	VUP_CHECK(has("idswap_rename: rename component credit user was 1001, group 50\n"
	    "idswap_rename: rename component credit user now 2001, group 500\n"));
	VUP_CHECK(has("idswap_bypass: component credit user was 1001, group 50\n"));
	ist_root();
	/* With the flag cleared, no trace output appears at all. */
	IST_OK(vk_layer_debug(UP, 0));
	vk_console_clear();
	IST_OK(vk_stat(UP "/g", &(struct vk_stat){ 0 }));
	VUP_CHECK(!has("idswap"));
	ist_finish();
}

/* ---- mount and unmount ------------------------------------------------------- */

VUP_TC(mount_errors);
VUP_TC_HEAD(mount_errors, tc)
{
	vup_tc_set_md_var(tc, "descr", "Every refused or failed mount returns its "
	    "error and leaves no vnode, node, credential or allocation behind");
}
VUP_TC_BODY(mount_errors, tc)
{
	static const struct idswap_id_pair one[] = { P(1, 2) };
	static char longpath[1100];
	uint32_t table;
	ist_start(tc);
	IST_OK(ist_put(TARGET "/file", 0644, "x"));
	/* Copies the one-pair table into user memory and returns its user address in `table`. Cases
	   with address 0 use it. */
	IST_OK(vk_user_put(one, sizeof(one), &table));

	/* a target path of 1023 bytes looks up but is too long to record */
	strcpy(longpath, TARGET);
	/* Each round adds a slash and at most 400 letters, then makes that directory. The last round
	   takes exactly enough letters to end at 1023 bytes. For a prefix of 10 bytes, the lengths go
	   10, 411, 812 and then 1023, with 210 letters in the last round. */
	for (size_t len = strlen(longpath); len < 1023;) {
		size_t n = 1023 - len - 1 > 400 ? 400 : 1023 - len - 1;
		longpath[len++] = '/';
		memset(longpath + len, 'n', n);
		len += n;
		longpath[len] = '\0';
		IST_OK(vk_mkdir(longpath, 0755));
	}

	/* Only root may mount. */
	ist_as(1000, 50, 0);
	IST_ERR(ist_mount(UP, TARGET, 0, NULL, 0, NULL, 0), EPERM);
	ist_root();
	/* A `ua` or `ga` of 0 stands for the real table address. Other values are addresses with no
	   table at them. */
	static const struct {
		const char *what, *target;
		int32_t nu, ng;
		uint32_t ua, ga;
		/* The count check comes before any table is read, so a bad address with a count of 65
		   still gives EINVAL. Sixty-four pairs from a one-pair table run past user memory and give
		   EFAULT. A NULL target selects the 1023-byte path. */
		int error;
	} cases[] = {
		{ "missing target", TARGET "/none", 0, 0, 0, 0, ENOENT },
		{ "file target", TARGET "/file", 0, 0, 0, 0, EINVAL },
		{ "user count", TARGET, 65, 0, 0, 0, EINVAL },
		{ "bad user count, bad table", TARGET, 65, 1, 0x10, 0x10, EINVAL },
		{ "bad user table", TARGET, 1, 0, 0x10, 0, EFAULT },
		{ "bad group table", TARGET, 1, 1, 0, 0x7ffffff0, EFAULT },
		{ "table past user memory", TARGET, 64, 0, 0, 0, EFAULT },
		{ "target name too long", NULL, 0, 0, 0, 0, ENAMETOOLONG },
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		uint32_t ua = cases[i].ua ? cases[i].ua : table;
		uint32_t ga = cases[i].ga ? cases[i].ga : table;
		int error = ist_mount_raw(UP, cases[i].target ? cases[i].target : longpath,
		    0, cases[i].nu, cases[i].ng, ua, ga);
		if (error != cases[i].error)
			vup_tc_fail("%s: mount gave %d, expected %d", cases[i].what, error,
			    cases[i].error);
		/* Every failure must leave no layer node, no credential and no unbalanced allocation. */
		VUP_CHECK_EQUAL(vk_layer_nodes(), 0);
		VUP_CHECK_EQUAL(vk_cred_live(), 0);
		IST_OK(vk_check_balance());
	}
	/* the root node cannot be made */
	vk_layer_fail(1);
	IST_ERR(ist_mount(UP, TARGET, 0, NULL, 0, NULL, 0), ENOMEM);
	VUP_CHECK_EQUAL(vk_layer_nodes(), 0);

	/* short data */
	struct idswap_mount_args a;
	memset(&a, 0, sizeof(a));
	/* One byte short of the 128-byte argument record that the query in getargs reports. */
	size_t short_len = 127;
	IST_ERR(vk_mount_layer("idswap", UP, TARGET, 0, &a, short_len), EINVAL);

	/* a working mount refuses updates and keeps its tables */
	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 2));
	/* The update is refused. The uid 1000 and gid 7 below show the first tables are still in
	   force: 1000 maps to 2000, and 7 has no pair, so it becomes 65534. */
	IST_ERR(ist_mount(UP, TARGET, VK_MNT_UPDATE, one, 1, NULL, 0), EOPNOTSUPP);
	ist_as(1000, 7, 0);
	IST_OK(ist_put(UP "/after", 0644, "x"));
	ist_root();
	IST_OWNER(TARGET "/after", 2000, 65534);
	ist_finish();
}

VUP_TC(getargs);
VUP_TC_HEAD(getargs, tc)
{
	vup_tc_set_md_var(tc, "descr", "The argument query gives the counts, target "
	    "address 0 and length 128, writes nothing else and needs no privilege");
}
VUP_TC_BODY(getargs, tc)
{
	/* The buffer is filled with 0xab first, so any byte the query writes shows as a change. */
	struct idswap_mount_args a;
	uint8_t raw[200];
	size_t len = sizeof(raw);
	ist_start(tc);
	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 2));
	memset(raw, 0xab, sizeof(raw));
	/* An unprivileged caller may make the query. */
	ist_as(1000, 50, 0);
	IST_OK(vk_mount("idswap", UP, VK_MNT_GETARGS, raw, &len));
	ist_root();
	VUP_CHECK_EQUAL(len, 128);
	memcpy(&a, raw, sizeof(a));
	VUP_CHECK_EQUAL(a.ima_target, 0);
	VUP_CHECK_EQUAL(a.ima_nuidpairs, 3);
	VUP_CHECK_EQUAL(a.ima_ngidpairs, 2);
	VUP_CHECK_EQUAL(a.ima_uidpairs, 0xababababu);
	VUP_CHECK_EQUAL(a.ima_gidpairs, 0xababababu);
	/* The failure message gives the byte's offset in the record, with the layer block starting
	   after the four-byte target field. */
	for (size_t i = 0; i < sizeof(a.ima_layer); i++)
		if (a.ima_layer[i] != 0xab)
			vup_tc_fail("byte %zu of the layer block written", 4 + i);
	/* A buffer shorter than 128 bytes is refused. */
	len = 100;
	IST_ERR(vk_mount("idswap", UP, VK_MNT_GETARGS, raw, &len), EINVAL);
	ist_finish();
}

VUP_TC(unmount);
VUP_TC_HEAD(unmount, tc)
{
	vup_tc_set_md_var(tc, "descr", "Unmount refuses while the root or a file is "
	    "in use, forced unmount goes anyway; the lower mount stays busy while "
	    "the layer is on it");
}
VUP_TC_BODY(unmount, tc)
{
	int dfd, ffd;
	ist_start(tc);
	IST_OK(ist_put(TARGET "/f", 0644, "x"));
	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 3));
	/* The lower mount stays busy while the layer is on it. */
	IST_ERR(vk_unmount(LOW, 0), EBUSY);

	/* An open root directory, and then an open file, each keep a plain unmount from going. */
	IST_OK(vk_open(UP, VK_O_RDONLY | VK_O_DIRECTORY, 0, &dfd));
	IST_ERR(vk_unmount(UP, 0), EBUSY);
	IST_OK(vk_close(dfd));
	IST_OK(vk_open(UP "/f", VK_O_RDONLY, 0, &ffd));
	IST_ERR(vk_unmount(UP, 0), EBUSY);
	IST_OK(vk_close(ffd));
	IST_OK(vk_unmount(UP, 0));
	VUP_CHECK_EQUAL(vk_layer_nodes(), 0);

	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 3));
	IST_OK(vk_open(UP, VK_O_RDONLY | VK_O_DIRECTORY, 0, &dfd));
	IST_OK(vk_open(UP "/f", VK_O_RDONLY, 0, &ffd));
	/* A forced unmount goes even with both descriptors open, and takes every layer node with it. */
	IST_OK(vk_unmount(UP, VK_MNT_FORCE));
	VUP_CHECK_EQUAL(vk_layer_nodes(), 0);
	/* After the forced unmount, closing may succeed or report EBADF, and either is accepted. */
	VUP_CHECK(vk_close(ffd) == 0 || vk_close(ffd) == EBADF);
	VUP_CHECK(vk_close(dfd) == 0 || vk_close(dfd) == EBADF);

	/* a layer whose lower layer was forced away answers EIO, not that
	 * its directories are none */
	IST_OK(vk_mkdir(TARGET "/d", 0777));
	/* /up2 is a second layer stacked on the first. Forcing the first away leaves /up2 over
	   nothing, which must answer EIO for files, new names and existing directories alike. */
	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 3));
	IST_OK(ist_mount("/up2", UP, 0, std_uids, 3, std_gids, 3));
	IST_OK(vk_unmount(UP, VK_MNT_FORCE));
	IST_ERR(vk_stat("/up2/f", &(struct vk_stat){ 0 }), EIO);
	IST_ERR(vk_mkdir("/up2/d/e", 0777), EIO);
	IST_ERR(vk_stat("/up2/d", &(struct vk_stat){ 0 }), EIO);
	IST_OK(vk_unmount("/up2", VK_MNT_FORCE));
	ist_finish();
}

VUP_TC(wrap_failure);
VUP_TC_HEAD(wrap_failure, tc)
{
	vup_tc_set_md_var(tc, "descr", "A lower vnode that cannot be wrapped is "
	    "released and its error returned, from look-up and from creation");
}
VUP_TC_BODY(wrap_failure, tc)
{
	ist_start(tc);
	IST_OK(ist_put(TARGET "/f", 0644, "x"));
	IST_OK(ist_mount(UP, TARGET, 0, std_uids, 3, std_gids, 3));
	/* One armed failure makes the look-up fail with ENOMEM. The next stat wraps the node normally. */
	vk_layer_fail(1);
	IST_ERR(vk_stat(UP "/f", &(struct vk_stat){ 0 }), ENOMEM);
	IST_OK(vk_stat(UP "/f", &(struct vk_stat){ 0 }));
	vk_layer_fail(1);
	/* The directory is made below before wrapping it fails, so it exists in TARGET afterwards and
	   is removed through the layer. */
	IST_ERR(vk_mkdir(UP "/d", 0755), ENOMEM);
	IST_OK(vk_stat(TARGET "/d", &(struct vk_stat){ 0 }));
	IST_OK(vk_rmdir(UP "/d"));
	VUP_CHECK_EQUAL(vk_cred_live(), 0);
	ist_finish();
}

VUP_TC(module);
VUP_TC_HEAD(module, tc)
{
	vup_tc_set_md_var(tc, "descr", "The module registers the type and the sysctl "
	    "nodes, refuses other commands with ENOTTY and cannot go while mounted");
}
VUP_TC_BODY(module, tc)
{
	struct vk_statvfs sv;
	ist_start(tc);
	/* The sysctl node exists once ist_start has run. */
	VUP_CHECK(vk_sysctl_exists("vfs.idswap"));
	/* Both module commands are refused with ENOTTY. */
	IST_ERR(vk_modcmd("idswapfs", 2, NULL), ENOTTY);
	IST_ERR(vk_modcmd("idswapfs", 7, NULL), ENOTTY);
	IST_OK(ist_mount(UP, TARGET, 0, NULL, 0, NULL, 0));
	/* Unload is refused while a mount of the type exists. */
	IST_ERR(vk_modunload("idswapfs"), EBUSY);
	IST_OK(vk_statvfs(UP, &sv));
	VUP_CHECK(strcmp(sv.fstypename, "idswap") == 0);
	VUP_CHECK(strcmp(sv.mntonname, UP) == 0);
	VUP_CHECK(strcmp(sv.mntfromname, TARGET) == 0);
	/* After ist_finish the sysctl node is gone. */
	ist_finish();
	VUP_CHECK(!vk_sysctl_exists("vfs.idswap"));
}

/* The fatvol module's argument record, as a user program lays it out. */
struct fat_args {
	/* The user address of the device path string. */
	uint32_t devpath;
	uint8_t layer[108];
	/* Owner, masks, flags and the version of the record. Zeroed fields give uid 0 and gid 0. */
	uint32_t uid, gid, mask, flags, version, dirmask;
	int32_t gmtoff;
};

/* Loads fatvol and mounts a new FAT volume (files and directories 0777) at
 * /fat; the layer module is loaded already. */
static void
mount_fat(const vup_tc_t *tc)
{
	struct fat_args a;
	size_t len = sizeof(a);
	uint32_t ua;

	/* Makes a fresh volume image named img in the working directory. */
	if (system("mkfs.fat -C img 4096 >/dev/null") != 0)
		vup_tc_fail("mkfs.fat failed");
	/* The module path comes from the test's "fatvol" configuration variable. */
	IST_OK(vk_modload(tcvar_needed(tc, "fatvol")));
	IST_OK(vk_dev_attach("vk0", "img", 0));
	/* Copies the device path into user memory: eight characters plus the terminating NUL make 9
	   bytes. */
	IST_OK(vk_user_put("/dev/vk0", 9, &ua));
	memset(&a, 0, sizeof(a));
	a.devpath = ua;
	a.mask = a.dirmask = 0777;
	a.flags = 0x10;		/* versioned record */
	a.version = 3;
	/* The mount is given the record's full size. */
	IST_OK(vk_mount("fat", "/fat", 0, &a, &len));
}

/* Undoes mount_fat in reverse order: unmount, then detach the device, then unload the module. */
static void
unmount_fat(void)
{
	IST_OK(vk_unmount("/fat", 0));
	IST_OK(vk_dev_detach("vk0"));
	IST_OK(vk_modunload("fatvol"));
}

VUP_TC(over_fatvol);
VUP_TC_HEAD(over_fatvol, tc)
{
	vup_tc_set_md_var(tc, "descr", "The layer over a directory of a fatvol "
	    "volume reads and writes through, with the volume's owner mapped up");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat");
}
VUP_TC_BODY(over_fatvol, tc)
{
	/* The volume's files are owned by 0:0, so through the layer they show as 1000:50. Writes by
	   1000:50 reach the volume as 0:0. */
	static const struct idswap_id_pair uids[] = { P(1000, 0) };
	static const struct idswap_id_pair gids[] = { P(50, 0) };
	char buf[64];

	/* No ist_start here. The layer module is loaded by hand so it can be unloaded before fatvol at
	   the end. */
	IST_OK(vk_init());
	ist_vnode_cache(tc);
	IST_OK(vk_modload(tcvar_needed(tc, "kmod")));
	mount_fat(tc);
	IST_OK(vk_mkdir("/fat/d", 0777));
	IST_OK(ist_put("/fat/d/below.txt", 0644, "written below"));
	IST_OK(ist_mount(UP, "/fat/d", 0, uids, 1, gids, 1));

	ist_as(1000, 50, 0);
	IST_OK(ist_put(UP "/above.txt", 0644, "written above"));
	IST_OK(ist_get(UP "/below.txt", buf, sizeof(buf)));
	VUP_CHECK(strcmp(buf, "written below") == 0);
	IST_OWNER(UP "/above.txt", 1000, 50);
	IST_OK(vk_rename(UP "/above.txt", UP "/moved.txt"));
	ist_root();
	IST_OK(ist_get("/fat/d/moved.txt", buf, sizeof(buf)));
	VUP_CHECK(strcmp(buf, "written above") == 0);
	/* The owner shown comes from the volume, which maps back to 1000:50, whoever did the rename. */
	IST_OWNER(UP "/moved.txt", 1000, 50);

	/* The order matters: the layer comes off before /fat, and idswapfs is unloaded while fatvol is
	   still loaded. After that, the balance check counts what is left. */
	IST_OK(vk_unmount(UP, 0));
	VUP_CHECK_EQUAL(vk_layer_nodes(), 0);
	/* with no mount left, the layer's module answers for its own
	 * allocations, not for what fatvol holds while it is loaded */
	IST_OK(vk_unmount("/fat", 0));
	IST_OK(vk_modunload("idswapfs"));
	IST_OK(vk_dev_detach("vk0"));
	IST_OK(vk_modunload("fatvol"));
	VUP_CHECK_EQUAL(vk_cred_live(), 0);
	if (vk_violations() != 0)
		vup_tc_fail("balance: %s", vk_report());
}

/*
 * A mount is kept under the name its mount point reaches, so that it is
 * reached and unmounted by every spelling; a spelling with "." or ".."
 * used to make a mount nothing could reach, with the base volume's name
 * left free under it.
 */
VUP_TC(mount_names);
VUP_TC_HEAD(mount_names, tc)
{
	vup_tc_set_md_var(tc, "descr", "A layer mounted at a name written with "
	    "\".\", \"..\", runs of slashes or a trailing slash is reached, "
	    "found taken and unmounted by the plain name, and leaves nothing in "
	    "the volume below; \"..\" at the top stays at the top mount");
}
VUP_TC_BODY(mount_names, tc)
{
	/* Seven spellings of the one name LOW "/in", using ".", "..", doubled slashes and trailing
	   slashes. */
	static const char *const spellings[] = { LOW "/./in", LOW "/g/../in",
	    LOW "/in/", "/" LOW "//in/.", LOW "/../in", LOW "/in/x/..",
	    LOW "/g/./../in//" };
	static const struct idswap_id_pair ids[] = { P(0, 0) };
	char name[64];
	struct vk_stat st;
	int bad = 0;

	ist_start(tc);
	IST_OK(ist_put(TARGET "/f", 0644, "f"));
	IST_OK(vk_mkdir(LOW "/g", 0755));
	for (size_t i = 0; i < sizeof(spellings) / sizeof(spellings[0]); i++) {
		const char *s = spellings[i];
		/* The six steps are: resolve the name; compare it with the plain name; reach the target's
		   file by the plain name; find the name taken by mkdir; find it busy for a second mount;
		   and unmount by the plain name. */
		int e[6];
		IST_OK(ist_mount(s, TARGET, 0, ids, 1, ids, 1));
		e[0] = vk_mount_name(s, name, sizeof(name));
		e[1] = strcmp(name, LOW "/in") == 0 ? 0 : -1;
		e[2] = vk_stat(LOW "/in/f", &st);
		e[3] = vk_mkdir(LOW "/in", 0755) == EEXIST ? 0 : -1;
		e[4] = ist_mount(LOW "/in", TARGET, 0, ids, 1, ids, 1) == EBUSY ? 0 : -1;
		e[5] = vk_unmount(LOW "/in", 0);
		/* If the plain name cannot unmount, the spelling itself is used, so the next spelling
		   starts with no layer. */
		if (e[5] != 0)
			IST_OK(vk_unmount(s, 0));
		for (int k = 0; k < 6; k++)
			if (e[k] != 0) {
				fprintf(stderr, "%s: step %d gave %d (name \"%s\")\n", s, k,
				    e[k], name);
				bad++;
			}
		/* nothing was made in the volume under the layer */
		IST_ERR(vk_stat(LOW "/in", &st), ENOENT);
	}
	if (bad)
		vup_tc_fail("%d steps failed (see standard error)", bad);
	/* ".." at the top mount's root stays there: the name is taken */
	IST_ERR(ist_mount(LOW "/..", TARGET, 0, ids, 1, ids, 1), EBUSY);
	/* /a, then "." stays, then b, then ".." drops b, ".." drops a, then c, and the trailing
	   slashes vanish, leaving "/c". */
	IST_OK(vk_mount_name("/a/./b/../../c//", name, sizeof(name)));
	VUP_CHECK(strcmp(name, "/c") == 0);
	/* Seven bytes cannot hold the resolved name and its terminator. */
	IST_ERR(vk_mount_name(LOW "/in", name, 7), ENAMETOOLONG);
	IST_ERR(vk_mount_name(NULL, name, sizeof(name)), EINVAL);
}

VUP_TC(mount_search);
VUP_TC_HEAD(mount_search, tc)
{
	vup_tc_set_md_var(tc, "descr", "A layer mounted at a name in a directory "
	    "the caller may not search is not reached through that name");
}
VUP_TC_BODY(mount_search, tc)
{
	static const struct idswap_id_pair ids[] = { P(0, 0), P(5, 5) };
	struct vk_stat st;
	ist_start(tc);
	IST_OK(ist_put(TARGET "/f", 0644, "f"));
	IST_OK(vk_mkdir(LOW "/priv", 0700));
	IST_OK(ist_mount(LOW "/priv/up", TARGET, 0, ids, 2, ids, 2));
	static const uint32_t modes[] = { 0700, 0755, 0766, 0711 };
	for (size_t i = 0; i < sizeof(modes) / sizeof(modes[0]); i++) {
		/* The caller 5:5 is neither owner nor group of /priv, so only the others' execute bit
		   decides. 0755 and 0711 let it through; 0700 and 0766 do not. */
		int want = modes[i] & 1 ? 0 : EACCES;
		IST_OK(vk_chmod(LOW "/priv", modes[i]));
		IST_OK(vk_cred_set(5, 5, NULL, 0));
		/* The file through the layer and the layer's root itself must give the same answer. */
		int e1 = vk_stat(LOW "/priv/up/f", &st), e2 = vk_stat(LOW "/priv/up", &st);
		IST_OK(vk_cred_set(0, 0, NULL, 0));
		if (e1 != want || e2 != want)
			vup_tc_fail("mode %04o: %d and %d, expected %d", modes[i], e1, e2, want);
	}
	IST_OK(vk_unmount(LOW "/priv/up", 0));
}

VUP_TC(parent_names);
VUP_TC_HEAD(parent_names, tc)
{
	vup_tc_set_md_var(tc, "descr", "A path whose last name is \".\" or \"..\", "
	    "or the root of a mount, on memfs, on FAT and at and below the layer's "
	    "root, as root and as an ordinary user: mkdir answers EEXIST, removal "
	    "and rename EINVAL (EBUSY for the root), an open to create EISDIR; "
	    "no panic, no lock or reference left, nothing changed.  Runs of "
	    "slashes are one, and \"..\" at the root of a layer mounted inside a "
	    "volume is the volume's directory that holds the layer's name");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat fsck.fat");
}
enum parent_op { PO_MKDIR, PO_RMDIR, PO_UNLINK, PO_MV_FROM, PO_MV_TO, PO_CREATE,
	PO_CREATE_EXCL, PO_COUNT };
/* Runs one operation on `path`. The rename ops use `root`/e as the new name, or `root`/g as the
   source. A created file is closed at once. An unknown op gives -1. */
static int
parent_op(enum parent_op op, const char *root, const char *path)
{
	char other[160];
	int fd, error;
	switch (op) {
	case PO_MKDIR:
		return vk_mkdir(path, 0755);
	case PO_RMDIR:
		return vk_rmdir(path);
	case PO_UNLINK:
		return vk_unlink(path);
	case PO_MV_FROM:
		snprintf(other, sizeof(other), "%s/e", root);
		return vk_rename(path, other);
	case PO_MV_TO:
		snprintf(other, sizeof(other), "%s/g", root);
		return vk_rename(other, path);
	case PO_CREATE:
	case PO_CREATE_EXCL:
		error = vk_open(path, VK_O_WRONLY | VK_O_CREAT |
		    (op == PO_CREATE_EXCL ? VK_O_EXCL : 0), 0644, &fd);
		if (error == 0)
			(void)vk_close(fd);
		return error;
	default:
		return -1;
	}
}
VUP_TC_BODY(parent_names, tc)
{
	static const char *const op_names[PO_COUNT] = { "mkdir", "rmdir", "unlink",
	    "rename from", "rename to", "create", "create exclusive" };
	/* A row entry of ANY accepts any nonzero error. */
	enum { ANY = -1 };	/* fails, whatever the error */
	/* The answers expected when the path resolves to the root of a mount. */
	static const int at_root[PO_COUNT] = { EEXIST, EBUSY, EBUSY, EBUSY, ANY, EISDIR,
	    EEXIST };
	/* `out` marks rows that climb above the root they start from. At a layer mounted inside a
	   volume, such a row lands on the volume's root and takes the at_root answers. */
	static const struct {
		const char *path;	/* below the root of the mount */
		int want[PO_COUNT];
		int out;		/* at a layer inside a volume: the volume's root */
	} t[] = {
		{ "/.", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 0 },
		{ "/..", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 1 },
		{ "/..//", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 1 },
		{ "//d//.", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 0 },
		{ "//", { EEXIST, EBUSY, EBUSY, EBUSY, ANY, EISDIR, EEXIST }, 0 },
		{ "/d/.", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 0 },
		{ "/d/..", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 0 },
		{ "/d/./", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 0 },
		{ "/d//.", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 0 },
		{ "/d/../d/.", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 0 },
		{ "/d/../..", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 1 },
		{ "/g/../d/..", { EEXIST, EINVAL, EINVAL, EINVAL, ANY, EISDIR, EEXIST }, 0 },
		{ "", { EEXIST, EBUSY, EBUSY, EBUSY, ANY, EISDIR, EEXIST }, 0 },
		{ "/", { EEXIST, EBUSY, EBUSY, EBUSY, ANY, EISDIR, EEXIST }, 0 },
		{ "/f/.", { ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR, ENOTDIR,
		    ENOTDIR }, 0 },
	};
	static const struct idswap_id_pair ids[] = { P(0, 0), P(5, 5) };
	/* the last two: layers mounted at a name inside a volume, over its /g */
	static const char *const roots[] = { LOW, "/fat", UP, UP "/d", LOW "/in",
	    "/fat/in" };
	static const char *const made[] = { "/d", "/g", "/f" };
	char path[128];
	struct vk_stat st;

	ist_start(tc);
	mount_fat(tc);
	IST_OK(ist_mount(UP, TARGET, 0, ids, 2, ids, 2));
	IST_OK(vk_chmod(LOW, 0777));
	for (size_t r = 0; r < sizeof(roots) / sizeof(roots[0]); r++) {
		/* Roots 0 and 1 are handled before 4 and 5, so their g already exists when these layers
		   are mounted over it. */
		if (r >= 4) {
			snprintf(path, sizeof(path), "%s/g", roots[r - 4]);
			IST_OK(ist_mount(roots[r], path, 0, ids, 2, ids, 2));
		}
		/* UP/d is made 0777 by the mkdir below in the round for UP. */
		if (r != 3)
			IST_OK(vk_chmod(roots[r], 0777));
		for (size_t m = 0; m < sizeof(made) / sizeof(made[0]); m++) {
			snprintf(path, sizeof(path), "%s%s", roots[r], made[m]);
			/* A made path equal to TARGET is not made again, because that directory already exists
			   and the layer at UP is mounted over it. */
			if (strcmp(path, TARGET) != 0)
				IST_OK(m < 2 ? vk_mkdir(path, 0777) :
				    ist_put(path, 0666, "f"));
		}
	}
	int bad = 0;
	char root[48];
	/* pass 1 and 3 as 5:5; 2 and 3 with every slash of the root doubled */
	for (int pass = 0; pass < 4; pass++)
		for (size_t r = 0; r < sizeof(roots) / sizeof(roots[0]); r++)
			for (size_t i = 0; i < sizeof(t) / sizeof(t[0]); i++)
				for (int op = 0; op < PO_COUNT; op++) {
					size_t k = 0;
					/* In passes 2 and 3, every slash of the root is doubled, so "/fat/in" becomes
					   "//fat//in". */
					for (const char *c = roots[r]; *c; c++) {
						if (pass >= 2 && *c == '/')
							root[k++] = '/';
						root[k++] = *c;
					}
					root[k] = '\0';
					int want = r >= 4 && t[i].out ? at_root[op] :
					    t[i].want[op];
					/* below the layer's root, the rows of a mount's
					 * root name an ordinary directory */
					if (r == 3 &&
					    strspn(t[i].path, "/") == strlen(t[i].path))
						continue;
					snprintf(path, sizeof(path), "%s%s", root, t[i].path);
					if (pass % 2)
						ist_as(5, 5, 0);
					int e = parent_op(op, root, path);
					ist_root();
					if (want == ANY ? e == 0 : e != want) {
						fprintf(stderr, "%s %s as %s: %d, expected %d\n",
						    op_names[op], path,
						    pass % 2 ? "5:5" : "root",
						    e, want);
						bad++;
					}
					/* After every call, no lock or reference may be left over. */
					if (vk_violations() != 0)
						vup_tc_fail("%s %s: %s", op_names[op], path,
						    vk_report());
					/* Whatever the call answered, d, g and f must all still exist under the root. */
					for (size_t m = 0; m < sizeof(made) / sizeof(made[0]);
					    m++) {
						snprintf(path, sizeof(path), "%s%s", roots[r],
						    made[m]);
						if (vk_stat(path, &st) != 0)
							vup_tc_fail("%s %s%s removed %s",
							    op_names[op], roots[r], t[i].path,
							    path);
					}
				}
	if (bad)
		vup_tc_fail("%d calls gave other answers (see standard error)", bad);
	/* Inner layers come off before the volumes under them, and the doubled-slash spelling must
	   unmount too. */
	IST_OK(vk_unmount("//fat//in", 0));
	IST_OK(vk_unmount(LOW "/in", 0));
	IST_OK(vk_unmount(UP, 0));
	unmount_fat();
	ist_finish();
	/* Checks the volume without changing it, after it is unmounted. */
	if (system("fsck.fat -n img >/dev/null") != 0)
		vup_tc_fail("fsck.fat finds the volume damaged");
}

/* Registers every test case of the program. */
VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, findid);
	VUP_TP_ADD_TC(tp, mapids);
	VUP_TP_ADD_TC(tp, empty_tables);
	VUP_TP_ADD_TC(tp, table_sizes);
	VUP_TP_ADD_TC(tp, access_mapped);
	VUP_TP_ADD_TC(tp, chown_mapped);
	VUP_TP_ADD_TC(tp, names);
	VUP_TP_ADD_TC(tp, small_cache);
	VUP_TP_ADD_TC(tp, special_creds);
	VUP_TP_ADD_TC(tp, trace);
	VUP_TP_ADD_TC(tp, mount_errors);
	VUP_TP_ADD_TC(tp, getargs);
	VUP_TP_ADD_TC(tp, unmount);
	VUP_TP_ADD_TC(tp, wrap_failure);
	VUP_TP_ADD_TC(tp, module);
	VUP_TP_ADD_TC(tp, over_fatvol);
	VUP_TP_ADD_TC(tp, parent_names);
	VUP_TP_ADD_TC(tp, mount_names);
	VUP_TP_ADD_TC(tp, mount_search);
	return vup_no_error();
}
