/*
 * The FileCore format layer of discvol called directly: boot-block
 * checksums, disc records, names, time stamps, modes, and the statistics
 * of look-ups that start at a remembered place.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dvt.h"
#include "dvf_glue.h"

VUP_TC(bootblock_checksum);
VUP_TC_HEAD(bootblock_checksum, tc)
{
	vup_tc_set_md_var(tc, "descr", "The check byte rule: sums of 255 k "
	    "need 255, a sum of 1 needs 1, a block of equal bytes is refused");
}
VUP_TC_BODY(bootblock_checksum, tc)
{
	uint8_t bb[512];

	/* sum 1 */
	memset(bb, 0, sizeof(bb));
	bb[7] = 1;
	bb[511] = 1;
	VUP_CHECK_EQUAL(dvf_bbchecksum(bb), 0);
	bb[511] = 2;
	VUP_CHECK_EQUAL(dvf_bbchecksum(bb), -1);
	/* sum 510 = 255 * 2 */
	bb[7] = 255;
	bb[8] = 255;
	bb[511] = 255;
	VUP_CHECK_EQUAL(dvf_bbchecksum(bb), 0);
	bb[511] = 0;
	VUP_CHECK_EQUAL(dvf_bbchecksum(bb), -1);
	/* sum 256: check byte 1 */
	memset(bb, 0, sizeof(bb));
	bb[0] = 200;
	bb[1] = 56;
	bb[511] = 1;
	VUP_CHECK_EQUAL(dvf_bbchecksum(bb), 0);
	/* 512 equal bytes are refused even when the rule holds: 511 * 0 */
	memset(bb, 0, sizeof(bb));
	VUP_CHECK_EQUAL(dvf_bbchecksum(bb), -1);
	/* 511 bytes of 1 sum to 511, check byte 1 (511 = 2 * 255 + 1) */
	memset(bb, 1, sizeof(bb));
	VUP_CHECK_EQUAL(dvf_bbchecksum(bb), -1);
	bb[0] = 2;
	bb[511] = 2;
	VUP_CHECK_EQUAL(dvf_bbchecksum(bb), 0);
}

VUP_TC(names);
VUP_TC_HEAD(names, tc)
{
	vup_tc_set_md_var(tc, "descr", "Entry names shown with '.' for '/', "
	    "ended by a control byte or one of 0x80 and above or after 10 "
	    "bytes; comparison ignores ASCII case and orders as signed bytes");
}
VUP_TC_BODY(names, tc)
{
	static const struct {
		const char *entry;	/* 10 bytes as on the disc */
		const char *shown;
	} shown[] = {
		{ "ABC/DEF\r\0\0", "ABC.DEF" },
		{ "TenCharNam", "TenCharNam" },
		{ "Hi\xa0there\0", "Hi" },
		{ "a\x1f" "bcdefgh\0", "a" },
		{ "x\x7f" "y\0\0\0\0\0\0\0", "x\x7fy" },
	};
	static const struct {
		const char *entry, *sought;
		int want;
	} cmp[] = {
		{ "ABC/DEF\r\0\0", "abc.def", 0 },
		{ "ABC/DEF\r\0\0", "ABC/DEF", 0 },
		{ "ABC/DEF\r\0\0", "abc.de", -1 },	/* entry longer */
		{ "ABC/DEF\r\0\0", "abc.defg", 1 },	/* entry ended */
		{ "ABC/DEF\r\0\0", "abd", 1 },
		{ "ABC/DEF\r\0\0", "abb", -1 },
		{ "TenCharNam", "tencharnam", 0 },
		{ "TenCharNam", "tencharnamx", -1 },	/* 11 characters */
		{ "Hi\xa0there\0", "hi", 0 },
		{ "Hi\xa0there\0", "hi\xa0there", 1 },
		{ "\0bc\r\0\0\0\0\0\0", "bc", -1 },	/* no entry */
		{ "b\r\0\0\0\0\0\0\0\0", "\xe9", -1 },	/* 0xe9 is negative */
		{ "_\r\0\0\0\0\0\0\0\0", "a", -1 },	/* '_' < 'A' is false */
	};
	char out[16];
	uint16_t len;
	size_t i;

	for (i = 0; i < sizeof(shown) / sizeof(shown[0]); i++) {
		VUP_CHECK_EQUAL(dvf_fn2unix((const uint8_t *)shown[i].entry,
		    out, &len), 0);
		if (strcmp(out, shown[i].shown) != 0 ||
		    len != strlen(shown[i].shown))
			vup_tc_fail("name %zu shown as \"%s\" (%u)", i, out, len);
	}
	VUP_CHECK_EQUAL(dvf_fn2unix((const uint8_t *)"\0abc\0\0\0\0\0\0", out,
	    &len), -1);
	for (i = 0; i < sizeof(cmp) / sizeof(cmp[0]); i++) {
		int got = dvf_fncmp((const uint8_t *)cmp[i].entry, cmp[i].sought,
		    (uint16_t)strlen(cmp[i].sought));

		if (got != cmp[i].want)
			vup_tc_fail("comparison %zu (%s) gave %d, expected %d",
			    i, cmp[i].sought, got, cmp[i].want);
	}
}

VUP_TC(times);
VUP_TC_HEAD(times, tc)
{
	vup_tc_set_md_var(tc, "descr", "Time stamps: centiseconds since 1900 "
	    "from the load and execution addresses");
}
VUP_TC_BODY(times, tc)
{
	static const struct {
		uint32_t load, exec;
		int64_t sec;
		long nsec;
	} cases[] = {
		{ 0xffffff33u, 0x6e996a00u, 0, 0 },		/* 1970-01-01 */
		{ 0x00000033u, 0x6e996a00u, 0, 0 },		/* high bits ignored */
		{ 0xffffff33u, 0x6e996a01u, 0, 10000000 },	/* one centisecond */
		{ 0xfff00033u, 0x6e996a00u + 163u, 1, 630000000 },
		/* 2023-11-14 22:13:20.37 (1700000000 s) */
		{ 0xfffffd5bu, 0x03638e25u, 1700000000, 370000000 },
		/* 2038-01-19 03:14:08, the first second past 31 bits */
		{ 0xffffff65u, 0x6e996a00u, INT64_C(2147483648), 0 },
		/* 2107-01-01: past 32 bits of seconds */
		{ 0xffffff98u, 0x17600e00u, INT64_C(4323283200), 0 },
		/* the last stamp: 2248-06-03 06:57:57.75 */
		{ 0xffffffffu, 0xffffffffu, INT64_C(8786127477), 750000000 },
		/* the first: 1900-01-01, and one centisecond before 1970 */
		{ 0xffffff00u, 0x00000000u, INT64_C(-2208988800), 0 },
		{ 0xffffff33u, 0x6e9969ffu, -1, 990000000 },
	};
	int64_t sec;
	long nsec;
	size_t i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		dvf_time(cases[i].load, cases[i].exec, &sec, &nsec);
		if (sec != cases[i].sec || nsec != cases[i].nsec)
			vup_tc_fail("time %zu: %lld.%09ld, expected %lld.%09ld",
			    i, (long long)sec, nsec, (long long)cases[i].sec,
			    cases[i].nsec);
	}
}

VUP_TC(disc_records);
VUP_TC_HEAD(disc_records, tc)
{
	vup_tc_set_md_var(tc, "descr", "Disc records whose values make the "
	    "map arithmetic undefined or its reads leave the map block are "
	    "refused, the boot block's for the fields that place the map only; "
	    "the map of many zones is found with 64-bit arithmetic");
}
VUP_TC_BODY(disc_records, tc)
{
	/* valid: as the map's record, as the boot block's */
	static const struct {
		int at, value;		/* byte changed; -1: none */
		int valid, bootvalid;
	} cases[] = {
		{ -1, 0, 1, 1 },
		{ 0, 8, 0, 0 },		/* 256-byte sectors: no whole device block */
		{ 0, 17, 0, 0 },	/* sectors beyond the largest buffer */
		{ 0, 40, 0, 0 },	/* a shift beyond the word */
		{ 0, 255, 0, 0 },
		{ 4, 0, 0, 1 },		/* id length 0 */
		{ 4, 32, 0, 1 },	/* id mask undefined */
		{ 5, 17, 0, 0 },	/* map bits beyond the largest buffer */
		{ 5, 200, 0, 0 },
		{ 9, 0, 0, 1 },		/* no zones: the map at sector 0 */
		{ 9, 1, 1, 1 },
		{ 10, 0, 0, 1 },	/* spare 0: area beyond the block */
		{ 10, 31, 0, 1 },
		{ 40, 32, 0, 1 },	/* sharing unit shift beyond the word */
		{ 41, 0xff, 1, 1 },	/* big flag: any disc size is taken */
	};
	struct fcd_geom g = dvt_geom(10, 10, 4);
	uint8_t dr[60];
	struct fcd *d;
	size_t i;

	d = fcd_new(&g);
	dvt_write_disc(d, "disc.img");
	memcpy(dr, fcd_discrec(d), 60);
	fcd_free(d);
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		uint8_t c[60];

		memcpy(c, dr, 60);
		if (cases[i].at >= 0)
			c[cases[i].at] = (uint8_t)cases[i].value;
		if (cases[i].at == 10)
			c[11] = 0;
		if ((dvf_discrec_valid(c) == 0) != cases[i].valid)
			vup_tc_fail("disc record %zu: validity %d expected",
			    i, cases[i].valid);
		if ((dvf_bootrec_valid(c) == 0) != cases[i].bootvalid)
			vup_tc_fail("boot disc record %zu: validity %d expected",
			    i, cases[i].bootvalid);
	}
	/* the boot block's record: zone bits and the middle zone's start
	 * not below 0 (4 zones: 2 zones' bits must cover the disc record) */
	{
		uint8_t c[60];
		uint32_t spare = (8u << 10) + 1;

		memcpy(c, dr, 60);
		c[10] = (uint8_t)spare;
		c[11] = (uint8_t)(spare >> 8);
		VUP_CHECK(dvf_bootrec_valid(c) != 0);
		spare = (8u << 10) - 240;
		c[10] = (uint8_t)spare;
		c[11] = (uint8_t)(spare >> 8);
		VUP_CHECK_EQUAL(dvf_bootrec_valid(c), 0);
		VUP_CHECK_EQUAL(dvf_mapstart(c), 0);
		spare++;
		c[10] = (uint8_t)spare;
		c[11] = (uint8_t)(spare >> 8);
		VUP_CHECK(dvf_bootrec_valid(c) != 0);
	}
	/* spare leaving zone 0 no room for one entry (480 + id length + 1) */
	{
		uint8_t c[60];
		uint32_t spare = (8u << 10) - 480 - 15;

		memcpy(c, dr, 60);
		c[10] = (uint8_t)spare;
		c[11] = (uint8_t)(spare >> 8);
		VUP_CHECK(dvf_discrec_valid(c) != 0);
		spare--;
		c[10] = (uint8_t)spare;
		c[11] = (uint8_t)(spare >> 8);
		VUP_CHECK_EQUAL(dvf_discrec_valid(c), 0);
	}
	/* 255 zones of 2^16-byte map bits: the map lies past 2^31 sectors */
	{
		uint8_t c[60];
		uint64_t zb = (8u << 16) - 32, want;

		memset(c, 0, 60);
		c[0] = 16;
		c[4] = 15;
		c[5] = 16;
		c[9] = 255;
		c[10] = 32;
		want = ((127 * zb - 480) << 16) >> 16;
		VUP_CHECK_EQUAL(dvf_discrec_valid(c), 0);
		VUP_CHECK_EQUAL(dvf_mapstart(c), want);
		VUP_CHECK(want > 0x7fffffffull / 512);
		/* one zone: the map starts at sector 0 */
		c[9] = 1;
		VUP_CHECK_EQUAL(dvf_mapstart(c), 0);
	}
}

VUP_TC(modes);
VUP_TC_HEAD(modes, tc)
{
	vup_tc_set_md_var(tc, "descr", "Mode bits of files and directories "
	    "for the attribute bits and mount flags");
}
VUP_TC_BODY(modes, tc)
{
	static const struct {
		uint8_t attr;
		uint32_t flags, mode;
	} cases[] = {
		{ 0x00, 0, 0100500 }, { 0x01, 0, 0100550 }, { 0x20, 0, 0100505 },
		{ 0x21, 0, 0100555 }, { 0x08, 0, 0040551 }, { 0x09, 0, 0040551 },
		{ 0x28, 0, 0040555 }, { 0x00, 1, 0100000 }, { 0x20, 1, 0100055 },
		{ 0x00, 2, 0100500 }, { 0x01, 2, 0100555 }, { 0x00, 3, 0100500 },
		{ 0x00, 4, 0100550 }, { 0x00, 5, 0100500 }, { 0x00, 6, 0100555 },
		{ 0x08, 1, 0040511 }, { 0x02, 0, 0100500 }, { 0xf6, 0, 0100505 },
	};
	size_t i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		uint32_t m = dvf_mode(cases[i].attr, cases[i].flags);

		if (m != cases[i].mode)
			vup_tc_fail("attributes %#x, flags %u: mode %06o, "
			    "expected %06o", cases[i].attr, cases[i].flags, m,
			    cases[i].mode);
	}
}

VUP_TC(lookup_statistics);
VUP_TC_HEAD(lookup_statistics, tc)
{
	vup_tc_set_md_var(tc, "descr", "Look-ups that start at a remembered "
	    "index are counted, and those found before wrapping");
}
VUP_TC_BODY(lookup_statistics, tc)
{
	struct fcd_geom g = dvt_geom(9, 9, 1);
	struct fcd *d;
	struct fcd_dir *dir;
	struct vk_stat st;
	uint64_t two0, first0, two, first;
	char name[8];
	int i;

	d = fcd_new(&g);
	dir = fcd_mkdir(d, fcd_root(d), "D", 0, 0, 0, FCD_ATTR_R);
	for (i = 0; i < 30; i++) {
		snprintf(name, sizeof(name), "N%02d", i);
		fcd_file(d, dir, name, 0, "x", 1, 0, 0, FCD_ATTR_R);
	}
	dvt_write_disc(d, "disc.img");
	fcd_free(d);

	dvt_kernel();
	DVT_REQUIRE_OK(dvf_attach());
	DVT_REQUIRE_OK(dvt_mount("fc0", "disc.img", "/mnt", 0));
	DVT_REQUIRE_OK(vk_stat("/mnt/D/N10", &st));	/* start 10 now */
	dvf_nchstats(&two0, &first0);
	DVT_REQUIRE_OK(vk_stat("/mnt/D/N20", &st));	/* first pass */
	DVT_REQUIRE_OK(vk_stat("/mnt/D/N05", &st));	/* after wrapping */
	dvf_nchstats(&two, &first);
	/* the root's look-ups of "D" start at 0 and are not counted */
	VUP_CHECK_EQUAL(two - two0, 2);
	VUP_CHECK_EQUAL(first - first0, 1);
	dvt_unmount("fc0", "/mnt");
	DVT_REQUIRE_OK(dvf_detach());
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, bootblock_checksum);
	VUP_TP_ADD_TC(tp, names);
	VUP_TP_ADD_TC(tp, times);
	VUP_TP_ADD_TC(tp, disc_records);
	VUP_TP_ADD_TC(tp, modes);
	VUP_TP_ADD_TC(tp, lookup_statistics);
	return vup_no_error();
}
