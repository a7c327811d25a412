/*
 * Name and time conversion of fatvol: short names and their "~N" forms,
 * long-name slots and checksums (against what mcopy writes), and DOS
 * dates and times both ways.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fvt.h"

/* The module's functions, linked in from its objects. */
#include <fatvol/fatvol_conv.h>
#include "fvt_glue.h"

/* Writes each byte as two hex digits. sprintf also writes a NUL, so out needs 2n + 1 bytes, which
   is 23 for a short name. */
static void
hexdump(char *out, const uint8_t *p, size_t n)
{
	size_t i;

	for (i = 0; i < n; i++)
		sprintf(out + 2 * i, "%02x", p[i]);
}

VUP_TC(short_names);
VUP_TC_HEAD(short_names, tc)
{
	vup_tc_set_md_var(tc, "descr", "File names to 8.3 names and back");
}
VUP_TC_BODY(short_names, tc)
{
	/* In these rows, result 1 goes with a name already in 8.3 form, 2 with one changed but given
	   no generation, 3 with one given a ~N, and 0 with a refused name; dos NULL means the bytes
	   are not checked. */
	static const struct {
		const char *name;
		/* Generation 0 gives a bare "~" (LONGFIL~). 123456 fits in six digits, but 1234567 is
		   refused. A name that fits takes no generation, so generation 2 on foo.txt, ".", and 10
		   on README are refused. */
		unsigned gen;
		const char *dos;	/* 11 bytes */
		int result;
	} t[] = {
		{ "foo.txt", 1, "FOO     TXT", 2 },
		{ "FOO.TXT", 1, "FOO     TXT", 1 },
		{ "foo.txt", 2, NULL, 0 },
		{ "longfilename.txt", 1, "LONGFI~1TXT", 3 },
		{ "longfilename.txt", 123456, "L~123456TXT", 3 },
		{ "longfilename.txt", 1234567, NULL, 0 },
		{ "longfilename.txt", 0, "LONGFIL~TXT", 3 },
		{ ".profile", 1, "PROFIL~1   ", 3 },
		{ "x.y.z", 1, "XY~1    Z  ", 3 },
		{ ".", 1, ".          ", 1 },
		{ "..", 1, "..         ", 1 },
		{ ".", 2, NULL, 0 },
		{ "...", 1, NULL, 0 },
		{ " . ", 1, NULL, 0 },
		{ "A B", 1, "A B        ", 1 },
		{ "a b", 1, "A B        ", 2 },
		{ "FOO.", 1, "FOO        ", 1 },
		{ "with blank.txt", 1, "WITHBL~1TXT", 3 },
		/* blanks at the ends of the base are dropped: a generation */
		{ " .txt", 1, "_~1     TXT", 3 },
		{ " x", 1, "X~1        ", 3 },
		{ " X", 2, "X~2        ", 3 },
		{ "  lead", 1, "LEAD~1     ", 3 },
		{ " a b", 1, "A B~1      ", 3 },
		{ "AB .TXT", 1, "AB~1    TXT", 3 },
		{ "A B.TXT", 1, "A B     TXT", 1 },
		{ "   .  x", 1, "_~1     X  ", 3 },
		{ "several.dots.in.name.txt", 1, "SEVERA~1TXT", 3 },
		{ "abcdefghijklmn", 2, "ABCDEF~2   ", 3 },
		{ "a.html", 1, "A~1     HTM", 3 },
		{ "x+y=z", 1, "X+YZ~1     ", 3 },
		{ "\xf5x", 1, "\x05X         ", 2 },
		{ "caf\xe9.txt", 1, "CAF\x90    TXT", 2 },
		{ "README", 10, NULL, 0 },
	};
	/* Twelve bytes: the 11-byte name and the byte after it, which unix2dosfn must leave 0. */
	uint8_t dn[12];
	char a[40], b[40];
	size_t i;
	int r;

	for (i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		r = unix2dosfn((const uint8_t *)t[i].name, dn,
		    (int)strlen(t[i].name), t[i].gen);
		if (r != t[i].result)
			vup_tc_fail("unix2dosfn(\"%s\", %u) = %d, expected %d",
			    t[i].name, t[i].gen, r, t[i].result);
		if (dn[11] != 0)
			vup_tc_fail("unix2dosfn(\"%s\") left byte 11 set",
			    t[i].name);
		/* Compared as hex because the names hold blanks and bytes above 0x7f and have no
		   terminator. */
		if (t[i].dos != NULL && memcmp(dn, t[i].dos, 11) != 0) {
			hexdump(a, dn, 11);
			hexdump(b, (const uint8_t *)t[i].dos, 11);
			vup_tc_fail("unix2dosfn(\"%s\", %u) = %s, expected %s",
			    t[i].name, t[i].gen, a, b);
		}
	}
}

VUP_TC(short_to_unix);
VUP_TC_HEAD(short_to_unix, tc)
{
	vup_tc_set_md_var(tc, "descr", "8.3 names to file names");
}
VUP_TC_BODY(short_to_unix, tc)
{
	/* lower asks for a lower-case name. The last rows expect a control byte to read as '?' and the
	   extension to end at its first blank. */
	static const struct {
		const char *dos;
		int lower;
		const char *name;
	} t[] = {
		{ "FOO     TXT", 0, "FOO.TXT" },
		{ "FOO     TXT", 1, "foo.txt" },
		{ "README     ", 0, "README" },
		{ "A B     C  ", 0, "A B.C" },
		{ "\x05" "BC     D  ", 0, "\xd5" "BC.D" },
		{ "CAF\x90    TXT", 1, "caf\xe9.txt" },
		{ "X\x01      Y  ", 0, "X?.Y" },
		{ "AB      C D", 0, "AB.C" },
	};
	/* Eight name bytes, a dot, three extension bytes and the NUL make 13. */
	uint8_t un[13];
	size_t i;
	int n;

	for (i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		n = dos2unixfn((const uint8_t *)t[i].dos, un, t[i].lower);
		/* Compares n + 1 bytes so the terminating NUL is checked too. */
		if (n != (int)strlen(t[i].name) ||
		    memcmp(un, t[i].name, (size_t)n + 1) != 0)
			vup_tc_fail("dos2unixfn(%s) = \"%s\" (%d)", t[i].name,
			    un, n);
	}
}

VUP_TC(slot_counts);
VUP_TC_HEAD(slot_counts, tc)
{
	vup_tc_set_md_var(tc, "descr", "Long-name slot counts and slots");
}
VUP_TC_BODY(slot_counts, tc)
{
	uint8_t name[300], slot[32];
	struct fvg_name de;
	int i, ord, rest, chk;

	memset(name, 'a', sizeof(name));
	/* Thirteen characters fill a slot: 14 need 2, and 255 need 20, the most. 256 is too long and
	   counts as 0. */
	VUP_CHECK_EQUAL(winSlotCnt(name, 13), 1);
	VUP_CHECK_EQUAL(winSlotCnt(name, 14), 2);
	VUP_CHECK_EQUAL(winSlotCnt(name, 26), 2);
	VUP_CHECK_EQUAL(winSlotCnt(name, 255), 20);
	VUP_CHECK_EQUAL(winSlotCnt(name, 256), 0);
	VUP_CHECK_EQUAL(winSlotCnt((const uint8_t *)"abc. .", 6), 1);

	/* 13 characters: one slot, no terminator. */
	rest = unix2winfn(name, 13, slot, 1, 0x5a);
	/* A return of 0 means this slot holds the name's end. Byte 0 is 0x40 (the last-slot flag) with
	   ordinal 1, byte 11 the long-name attribute 0x0f, and byte 13 the checksum given. Bytes 30
	   and 31 are the thirteenth unit, 'a', and its high byte 0. */
	VUP_CHECK_EQUAL(rest, 0);
	VUP_CHECK_EQUAL(slot[0], 0x41);
	VUP_CHECK_EQUAL(slot[11], 0x0f);
	VUP_CHECK_EQUAL(slot[13], 0x5a);
	VUP_CHECK_EQUAL(slot[30], 'a');
	VUP_CHECK_EQUAL(slot[31], 0);

	/* 14 characters: slot 1 full, slot 2 one character and a 0 unit. */
	VUP_CHECK_EQUAL(unix2winfn(name, 14, slot, 1, 7), 1);
	/* Slot 1 of two is not the last, so it holds ordinal 1 without 0x40, and the call returned 1
	   because characters remain. */
	VUP_CHECK_EQUAL(slot[0], 1);
	VUP_CHECK_EQUAL(unix2winfn(name, 14, slot, 2, 7), 0);
	/* Slot 2 is the last, 0x40 | 2. Its second unit, bytes 3 and 4, is the 0 terminator, and the
	   padding after it is 0xff bytes. */
	VUP_CHECK_EQUAL(slot[0], 0x42);
	VUP_CHECK_EQUAL(slot[1], 'a');
	VUP_CHECK_EQUAL(slot[3], 0);
	VUP_CHECK_EQUAL(slot[4], 0);
	VUP_CHECK_EQUAL(slot[5], 0xff);

	/* 255 characters round-trip through 20 slots. */
	for (i = 0; i < 255; i++)
		name[i] = (uint8_t)('a' + i % 26);
	memset(&de, 0, sizeof(de));
	chk = -1;
	/* Slots go from ordinal 20 down to 1, the order they lie on disk. The first carries the
	   last-slot flag and is matched with no running checksum (-1); the 0x33 it yields is passed
	   into each following call. */
	for (ord = 20; ord >= 1; ord--) {
		unix2winfn(name, 255, slot, ord, 0x33);
		if (ord == 20)
			VUP_CHECK_EQUAL(slot[0], 0x40 | 20);
		VUP_CHECK_EQUAL(winChkName(name, 255, slot,
		    ord == 20 ? -1 : 0x33), 0x33);
		chk = fvg_win2unixfn(slot, &de, chk);
		VUP_CHECK_EQUAL(chk, 0x33);
	}
	VUP_CHECK_EQUAL(de.namlen, 255);
	VUP_CHECK(memcmp(de.name, name, 255) == 0);

	/* Case does not matter when matching. */
	unix2winfn((const uint8_t *)"Hello", 5, slot, 1, 9);
	VUP_CHECK_EQUAL(winChkName((const uint8_t *)"hELLO", 5, slot, -1), 9);
	VUP_CHECK_EQUAL(winChkName((const uint8_t *)"hello!", 6, slot, -1),
	    -1);

	/* A unit above 0xff makes the slot unreadable. */
	unix2winfn((const uint8_t *)"ab", 2, slot, 1, 9);
	/* Byte 4 is the high byte of the second unit, so 'b' now reads 0x162. */
	slot[4] = 0x01;
	VUP_CHECK_EQUAL(fvg_win2unixfn(slot, &de, -1), -1);
	VUP_CHECK_EQUAL(winChkName((const uint8_t *)"ab", 2, slot, -1), -1);

	/* Ordinal 0 names nothing. */
	unix2winfn((const uint8_t *)"ab", 2, slot, 1, 9);
	/* Keeps the last-slot flag but sets ordinal 0. */
	slot[0] = 0x40;
	VUP_CHECK_EQUAL(fvg_win2unixfn(slot, &de, -1), -1);
	VUP_CHECK_EQUAL(winChkName((const uint8_t *)"ab", 2, slot, -1), -1);

	/* "/" inside a long name is refused. */
	unix2winfn((const uint8_t *)"a/b", 3, slot, 1, 9);
	VUP_CHECK_EQUAL(fvg_win2unixfn(slot, &de, -1), -1);

	/* A slot whose checksum differs from the running one is refused. */
	unix2winfn(name, 14, slot, 1, 8);
	VUP_CHECK_EQUAL(winChkName(name, 14, slot, 9), -1);
}

/* Reads the directory entries of an mtools-made FAT16 image's root. */
static uint8_t *
root_dir(const char *img, size_t *nent, uint8_t **whole)
{
	size_t len;
	uint8_t *d = fvt_read_file(img, &len);
	/* Little-endian boot-sector fields: bytes per sector at 11, reserved sectors at 14, FAT count
	   at 16, root entries at 17, and sectors per FAT at 22. */
	unsigned bps = d[11] | d[12] << 8, res = d[14] | d[15] << 8;
	unsigned nf = d[16], fs = d[22] | d[23] << 8, ents = d[17] | d[18] << 8;

	*whole = d;
	*nent = ents;
	/* The FAT16 root follows the reserved sectors and every FAT copy. For example, 1 reserved
	   sector, 2 FATs of 20 sectors and 512-byte sectors put it at (1 + 40) * 512 = 20992. The
	   image itself goes back through whole for the caller to free. */
	return d + (size_t)(res + nf * fs) * bps;
}

VUP_TC(mcopy_slots);
VUP_TC_HEAD(mcopy_slots, tc)
{
	vup_tc_set_md_var(tc, "descr", "Short names, slots and checksums "
	    "equal those mcopy writes");
	vup_tc_set_md_var(tc, "require.progs", "mkfs.fat mcopy");
}
VUP_TC_BODY(mcopy_slots, tc)
{
	/* The NULL last entry is replaced by a 255-letter name before use, so nnames counts it. */
	static const char *names[] = {
		"longfilename.txt", "abcdefghijklm", "abcdefghijklmn",
		"abcdefghijklmnopqrstuvwxyz", "with blank.txt",
		"several.dots.in.name.txt", "caf\xe9.txt", "Mixed Case Name.Data",
		NULL /* the 255-character name */
	};
	char long255[256], cmd[8192], *p;
	uint8_t *whole, *dir, *e, dn[12], slot[32];
	struct fvg_name de;
	size_t nent, i, k, nnames = sizeof(names) / sizeof(names[0]);
	int found = 0, chk, nslots, gen, r;

	for (i = 0; i < 255; i++)
		long255[i] = (char)('A' + i % 26);
	long255[255] = 0;
	names[nnames - 1] = long255;

	fvt_sh("mkfs.fat -C -F 16 img 20000 >/dev/null");
	/* One shell line makes the empty files in src, then copies them all into the image's root with
	   mcopy. */
	p = cmd + sprintf(cmd, "mkdir -p src && cd src && touch");
	for (i = 0; i < nnames; i++)
		p += sprintf(p, " '%s'", names[i]);
	/* mtools upper-cases Latin-1 letters in a UTF-8 locale only. */
	p += sprintf(p, " && LC_ALL=C.UTF-8 mcopy -i ../img");
	for (i = 0; i < nnames; i++)
		p += sprintf(p, " '%s'", names[i]);
	sprintf(p, " ::");
	fvt_sh("%s", cmd);

	dir = root_dir("img", &nent, &whole);
	for (k = 0; k < nent; k++) {
		e = dir + 32 * k;
		/* A 0 first byte ends the directory. Entries without attribute 0x0f, such as short
		   entries, are passed over. */
		if (e[0] == 0)
			break;
		if (e[11] != 0x0f)
			continue;
		/* A run of slots, then its short entry. */
		nslots = e[0] & 0x3f;
		/* A run starts at its highest ordinal, which carries 0x40. Its low six bits give the
		   number of slots before the short entry. */
		VUP_CHECK(e[0] & 0x40);
		uint8_t *sh = e + 32 * nslots;
		memset(&de, 0, sizeof(de));
		/* The checksum runs through every slot from -1 and must end equal to the one computed from
		   the short entry's 11 bytes. */
		chk = -1;
		for (i = 0; i < (size_t)nslots; i++)
			chk = fvg_win2unixfn(e + 32 * i, &de, chk);
		VUP_CHECK(chk >= 0);
		VUP_CHECK_EQUAL(chk, winChksum(sh));
		/* namlen is at most 255 within the 512-byte buffer, so the NUL fits. */
		de.name[de.namlen] = 0;

		for (i = 0; i < nnames; i++)
			if (strcmp(names[i], de.name) == 0)
				break;
		if (i == nnames)
			vup_tc_fail("unexpected long name \"%s\"", de.name);
		found++;

		/* Our slots for the name are byte for byte mcopy's. */
		for (i = 0; i < (size_t)nslots; i++) {
			/* Slot i from the start of the run holds ordinal nslots - i: with 3 slots, the first
			   on disk is 3. */
			int ord = nslots - (int)i;

			unix2winfn((const uint8_t *)de.name, de.namlen,
			    slot, ord, winChksum(sh));
			if (memcmp(slot, e + 32 * i, 32) != 0)
				vup_tc_fail("slot %d of \"%s\" differs", ord,
				    de.name);
			/* The first slot is matched with -1, later ones with the final checksum, which every
			   slot of the run carries alike. */
			VUP_CHECK_EQUAL(winChkName((const uint8_t *)de.name,
			    de.namlen, e + 32 * i, i == 0 ? -1 : chk), chk);
		}
		VUP_CHECK_EQUAL(winSlotCnt((const uint8_t *)de.name,
		    de.namlen), nslots);

		/* The short name is ours with mcopy's generation. */
		p = memchr(sh, '~', 8);
		/* The generation is the number after '~' in the 8-byte base, read up to the next
		   non-digit. A short name without '~' counts as generation 1. */
		gen = p != NULL ? atoi(p + 1) : 1;
		r = unix2dosfn((const uint8_t *)de.name, dn, de.namlen,
		    (unsigned)gen);
		VUP_CHECK(r >= 2);
		if (memcmp(dn, sh, 11) != 0)
			vup_tc_fail("short name of \"%s\": ours %.11s, mcopy's "
			    "%.11s", de.name, dn, sh);
		/* Skips the slots; the loop's own increment then skips the short entry. */
		k += (size_t)nslots;
	}
	VUP_CHECK_EQUAL(found, (int)nnames);
	free(whole);
}

/* Seconds since 1970 of a UTC time, by the calendar (2100 is no leap year). */
static int64_t
utc(int y, int mo, int d, int h, int mi, int s)
{
	/* Days before each month in a common year. */
	static const int cum[] = { 0, 31, 59, 90, 120, 151, 181, 212, 243,
	    273, 304, 334 };
	/* Adds whole years from 1970, or subtracts them for years before it, then the leap day from
	   March on. For example, utc(1980, 1, 1, 0, 0, 0) is 8 * 365 + 2 * 366 = 3652 days, 315532800
	   seconds, FIRST. */
	int64_t days = cum[mo - 1] + d - 1;
	int leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;

	for (int year = 1970; year < y; year++)
		days += (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 366 : 365;
	for (int year = y; year < 1970; year++)
		days -= (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 366 : 365;
	if (mo > 2 && leap)
		days++;
	return days * 86400 + h * 3600 + mi * 60 + s;
}

#define FIRST	INT64_C(315532800)	/* 1980-01-01 00:00:00 */
/* Times are stored in two-second units, so the last second an entry holds is 23:59:58. */
#define LAST	INT64_C(4354819198)	/* 2107-12-31 23:59:58 */

VUP_TC(dos_times);
VUP_TC_HEAD(dos_times, tc)
{
	vup_tc_set_md_var(tc, "descr", "Seconds to DOS date and time and back, "
	    "by the calendar (2100 is no leap year); a time outside what an "
	    "entry holds is stored as the nearest time it holds");
}
VUP_TC_BODY(dos_times, tc)
{
	/* Row one: 2000-02-29 gives date (20 << 9) | (2 << 5) | 29 = 0x285d, and 12:34:56 gives time
	   (12 << 11) | (34 << 5) | 56 / 2 = 0x645c. An odd second goes into hund as 100 plus the
	   hundredths, so :57.25 gives 125. */
	static const struct {
		int y, mo, d, h, mi, s;
		long nsec;
		/* gmtoff is added before encoding: 23:30 UTC on 2021-06-15 with 3600 is stored as 00:30 on
		   the 16th, date 0x52d0 and time 0x03c0. Clamping applies to that local time, so
		   2107-12-31 23:00 UTC with 7200 reads back as LAST - 7200. */
		int gmtoff;
		uint16_t date, time;
		uint8_t hund;
		/* -1 means the read-back must equal the seconds given; otherwise this is the clamped time
		   expected. */
		int64_t back;		/* -1: same as given */
		long backnsec;
	} t[] = {
		{ 2000, 2, 29, 12, 34, 56, 0, 0, 0x285d, 0x645c, 0, -1, 0 },
		{ 2000, 2, 29, 12, 34, 57, 250000000, 0, 0x285d, 0x645c, 125,
		    -1, 250000000 },
		{ 1980, 1, 1, 0, 0, 0, 0, 0, 0x0021, 0x0000, 0, -1, 0 },
		{ 2099, 12, 31, 23, 59, 58, 0, 0, 0xef9f, 0xbf7d, 0, -1, 0 },
		{ 2021, 6, 15, 23, 30, 0, 0, 3600, 0x52d0, 0x03c0, 0, -1, 0 },
		{ 2021, 6, 15, 0, 30, 0, 0, -3600, 0x52ce, 0xbbc0, 0, -1, 0 },
		/* the century: 2100-02-28 is followed by 2100-03-01 */
		{ 2100, 2, 28, 12, 0, 0, 0, 0, 0xf05c, 0x6000, 0, -1, 0 },
		{ 2100, 3, 1, 0, 0, 0, 0, 0, 0xf061, 0x0000, 0, -1, 0 },
		{ 2104, 2, 29, 0, 0, 0, 0, 0, 0xf85d, 0x0000, 0, -1, 0 },
		/* past 32-bit seconds */
		{ 2106, 2, 7, 6, 28, 16, 0, 0, 0xfc47, 0x3388, 0, -1, 0 },
		{ 2107, 12, 31, 23, 59, 59, 0, 0, 0xff9f, 0xbf7d, 100, -1, 0 },
		/* outside: the nearest time an entry holds */
		{ 2108, 1, 1, 0, 0, 0, 0, 0, 0xff9f, 0xbf7d, 0, LAST, 0 },
		{ 2107, 12, 31, 23, 0, 0, 0, 7200, 0xff9f, 0xbf7d, 0, LAST - 7200, 0 },
		{ 9999, 12, 31, 23, 59, 59, 990000000, 0, 0xff9f, 0xbf7d, 0, LAST, 0 },
		{ 1979, 12, 31, 0, 0, 0, 0, 0, 0x0021, 0x0000, 0, FIRST, 0 },
		{ 1969, 12, 31, 23, 59, 55, 0, 0, 0x0021, 0x0000, 0, FIRST, 0 },
		{ 1980, 1, 1, 0, 30, 0, 0, -3600, 0x0021, 0x0000, 0, FIRST + 3600, 0 },
		{ 1, 1, 1, 0, 0, 0, 0, 0, 0x0021, 0x0000, 0, FIRST, 0 },
	};
	struct fvg_time ts, back;
	uint16_t date, time;
	uint8_t hund;
	size_t i;

	for (i = 0; i < sizeof(t) / sizeof(t[0]); i++) {
		ts.sec = utc(t[i].y, t[i].mo, t[i].d, t[i].h, t[i].mi,
		    t[i].s);
		ts.nsec = t[i].nsec;
		fvg_unix2dostime(&ts, t[i].gmtoff, &date, &time, &hund);
		if (date != t[i].date || time != t[i].time ||
		    hund != t[i].hund)
			vup_tc_fail("row %zu: date %04x time %04x hund %u", i,
			    date, time, hund);
		fvg_dos2unixtime(date, time, hund, t[i].gmtoff, &back);
		if (t[i].back == -1) {
			VUP_CHECK_EQUAL(back.sec, ts.sec);
			VUP_CHECK_EQUAL(back.nsec, t[i].backnsec);
		} else if (back.sec != t[i].back || back.nsec != t[i].backnsec)
			vup_tc_fail("row %zu: read back as %lld.%09lld", i,
			    (long long)back.sec, (long long)back.nsec);
	}

	/* every day an entry holds, both ways, against the calendar */
	static const int mdays[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
	/* Each day from 1980 to 2107 at 13:14:16, time word (13 << 11) | (14 << 5) | 16 / 2 = 0x69c8.
	   hund is passed as NULL. */
	for (int y = 1980; y <= 2107; y++)
		for (int mo = 1; mo <= 12; mo++) {
			int leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
			for (int d = 1; d <= mdays[mo - 1] + (mo == 2 && leap); d++) {
				/* The year since 1980 goes in bits 9 and up, the month in bits 5 to 8, and the day
				   in bits 0 to 4. */
				uint16_t want = (uint16_t)((y - 1980) << 9 | mo << 5 | d);
				ts.sec = utc(y, mo, d, 13, 14, 16);
				ts.nsec = 0;
				fvg_unix2dostime(&ts, 0, &date, &time, NULL);
				fvg_dos2unixtime(want, 0x69c8, 0, 0, &back);
				if (date != want || time != 0x69c8 || back.sec != ts.sec)
					vup_tc_fail("%04d-%02d-%02d: date %04x, time %04x, "
					    "read back %lld", y, mo, d, date, time,
					    (long long)back.sec);
			}
		}

	/* The odd second is rounded down in the time word. */
	ts.sec = utc(2010, 3, 4, 5, 6, 7);
	ts.nsec = 0;
	fvg_unix2dostime(&ts, 0, &date, &time, NULL);
	fvg_dos2unixtime(date, time, 0, 0, &back);
	/* 7 seconds are stored as three two-second units and read back as 6. */
	VUP_CHECK_EQUAL(back.sec, ts.sec - 1);

	/* Date 0 is the epoch. */
	fvg_dos2unixtime(0, 0x1234, 150, 3600, &back);
	/* Date 0 reads as second 0 with no nanoseconds, whatever the time, hund and gmtoff passed. */
	VUP_CHECK_EQUAL(back.sec, 0);
	VUP_CHECK_EQUAL(back.nsec, 0);

	/* Month 0 counts as January, with a message. */
	FVT_REQUIRE_OK(vk_init());
	vk_console_clear();
	/* Year 20, month 0, day 1, read as 2000-01-01. */
	fvg_dos2unixtime((20 << 9) | (0 << 5) | 1, 0, 0, 0, &back);
	VUP_CHECK_EQUAL(back.sec, utc(2000, 1, 1, 0, 0, 0));
	VUP_CHECK(strstr(vk_console(),
	    "dos2unixtime(): month value out of range (0)\n") != NULL);

	/*
	 * Months 13 to 15 add the twelve months of the table and stop
	 * there (no read past it), without a message.
	 */
	vk_console_clear();
	/* Month 13 of 2000 reads as 2001-01-01, and month 15 does the same. Month 14 of 2001, day 31,
	   reads as 2002-01-31. */
	fvg_dos2unixtime((20 << 9) | (13 << 5) | 1, 0, 0, 0, &back);
	VUP_CHECK_EQUAL(back.sec, utc(2001, 1, 1, 0, 0, 0));
	fvg_dos2unixtime((20 << 9) | (15 << 5) | 1, 0, 0, 0, &back);
	VUP_CHECK_EQUAL(back.sec, utc(2001, 1, 1, 0, 0, 0));
	fvg_dos2unixtime((21 << 9) | (14 << 5) | 31, 0, 0, 0, &back);
	VUP_CHECK_EQUAL(back.sec, utc(2002, 1, 31, 0, 0, 0));
	VUP_CHECK(strstr(vk_console(), "month value") == NULL);
}

VUP_TP_ADD_TCS(tp)
{
	VUP_TP_ADD_TC(tp, short_names);
	VUP_TP_ADD_TC(tp, short_to_unix);
	VUP_TP_ADD_TC(tp, slot_counts);
	VUP_TP_ADD_TC(tp, mcopy_slots);
	VUP_TP_ADD_TC(tp, dos_times);
	return vup_no_error();
}
