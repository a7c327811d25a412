/*
 * Name and time conversion between the system's view and FAT directory
 * entries: 8-bit names and 8.3 short names, long-name slots, and seconds
 * since 1970 against DOS date and time words.
 */

#include "fatvol.h"

/* ISO 8859-1 upper to lower case. */
const uint8_t u2l[256] = {
	0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
	0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
	0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
	0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
	0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
	0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,
	0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
	0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,
	0x40, 'a',  'b',  'c',  'd',  'e',  'f',  'g',
	'h',  'i',  'j',  'k',  'l',  'm',  'n',  'o',
	'p',  'q',  'r',  's',  't',  'u',  'v',  'w',
	'x',  'y',  'z',  0x5b, 0x5c, 0x5d, 0x5e, 0x5f,
	0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
	0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,
	0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
	0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f,
	0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
	0x88, 0x89, 0x8a, 0x8b, 0x8c, 0x8d, 0x8e, 0x8f,
	0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
	0x98, 0x99, 0x9a, 0x9b, 0x9c, 0x9d, 0x9e, 0x9f,
	0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
	0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
	0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
	0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf,
	0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
	0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,
	0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xd7,
	0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xdf,
	0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
	0xe8, 0xe9, 0xea, 0xeb, 0xec, 0xed, 0xee, 0xef,
	0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
	0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff,
};

/* File-name byte to short-name byte (code page 850); 0 = not allowed. */
const uint8_t unix2dos[256] = {
	/* 0x00 - 0x1f: control characters */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	/* 0x20 - 0x2f:  !"#$%&'()*+,-./ */
	0x00, 0x21, 0x00, 0x23, 0x24, 0x25, 0x26, 0x27,
	0x28, 0x29, 0x00, 0x2b, 0x00, 0x2d, 0x00, 0x00,
	/* 0x30 - 0x3f: 0-9 :;<=>? */
	0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
	0x38, 0x39, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
	/* 0x40 - 0x5f: @A-Z[\]^_ */
	0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
	0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,
	0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
	0x58, 0x59, 0x5a, 0x00, 0x00, 0x00, 0x5e, 0x5f,
	/* 0x60 - 0x7f: `a-z{|}~ DEL */
	0x60, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
	0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,
	0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
	0x58, 0x59, 0x5a, 0x7b, 0x00, 0x7d, 0x7e, 0x00,
	/* 0x80 - 0x9f: C1 controls */
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	/* 0xa0 - 0xff: ISO 8859-1 to code page 850 */
	0x00, 0xad, 0xbd, 0x9c, 0xcf, 0xbe, 0xdd, 0xf5,
	0xf9, 0xb8, 0xa6, 0xae, 0xaa, 0xf0, 0xa9, 0xee,
	0xf8, 0xf1, 0xfd, 0xfc, 0xef, 0xe6, 0xf4, 0xfa,
	0xf7, 0xfb, 0xa7, 0xaf, 0xac, 0xab, 0xf3, 0xa8,
	0xb7, 0xb5, 0xb6, 0xc7, 0x8e, 0x8f, 0x92, 0x80,
	0xd4, 0x90, 0xd2, 0xd3, 0xde, 0xd6, 0xd7, 0xd8,
	0xd1, 0xa5, 0xe3, 0xe0, 0xe2, 0xe5, 0x99, 0x9e,
	0x9d, 0xeb, 0xe9, 0xea, 0x9a, 0xed, 0xe8, 0xe1,
	0xb7, 0xb5, 0xb6, 0xc7, 0x8e, 0x8f, 0x92, 0x80,
	0xd4, 0x90, 0xd2, 0xd3, 0xde, 0xd6, 0xd7, 0xd8,
	0xd1, 0xa5, 0xe3, 0xe0, 0xe2, 0xe5, 0x99, 0xf6,
	0x9d, 0xeb, 0xe9, 0xea, 0x9a, 0xed, 0xe8, 0x98,
};

/* Short-name byte (code page 850) to file-name byte (ISO 8859-1). */
const uint8_t dos2unix[256] = {
	/* 0x00 - 0x1f */
	'?', '?', '?', '?', '?', '?', '?', '?',
	'?', '?', '?', '?', '?', '?', '?', '?',
	'?', '?', '?', '?', '?', '?', '?', '?',
	'?', '?', '?', '?', '?', '?', '?', '?',
	/* 0x20 - 0x7f: themselves */
	0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
	0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f,
	0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
	0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f,
	0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
	0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,
	0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
	0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f,
	0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67,
	0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,
	0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
	0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f,
	/* 0x80 - 0xff: code page 850 to ISO 8859-1 */
	0xc7, 0xfc, 0xe9, 0xe2, 0xe4, 0xe0, 0xe5, 0xe7,
	0xea, 0xeb, 0xe8, 0xef, 0xee, 0xec, 0xc4, 0xc5,
	0xc9, 0xe6, 0xc6, 0xf4, 0xf6, 0xf2, 0xfb, 0xf9,
	0xff, 0xd6, 0xdc, 0xf8, 0xa3, 0xd8, 0xd7, 0x3f,
	0xe1, 0xed, 0xf3, 0xfa, 0xf1, 0xd1, 0xaa, 0xba,
	0xbf, 0xae, 0xac, 0xbd, 0xbc, 0xa1, 0xab, 0xbb,
	0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xc1, 0xc2, 0xc0,
	0xa9, 0x3f, 0x3f, 0x3f, 0x3f, 0xa2, 0xa5, 0x3f,
	0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xe3, 0xc3,
	0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0x3f, 0xa4,
	0xf0, 0xd0, 0xca, 0xcb, 0xc8, 0x3f, 0xcd, 0xce,
	0xcf, 0x3f, 0x3f, 0x3f, 0x3f, 0xa6, 0xcc, 0x3f,
	0xd3, 0xdf, 0xd4, 0xd2, 0xf5, 0xd5, 0xb5, 0xfe,
	0xde, 0xda, 0xdb, 0xd9, 0xfd, 0xdd, 0xaf, 0x3f,
	0xad, 0xb1, 0x3f, 0xbe, 0xb6, 0xa7, 0xf7, 0xb8,
	0xb0, 0xa8, 0xb7, 0xb9, 0xb3, 0xb2, 0x3f, 0x3f,
};

static const uint16_t regyear[12] = {
	31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31
};
static const uint16_t leapyear[12] = {
	31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31
};

/* One-entry caches of the last conversion in each direction. */
static uint64_t lasttime;
static uint32_t lastdtime;
static uint32_t lastday;
static uint16_t lastddate;
static uint16_t lastdosdate;
static int64_t lastseconds;

#define SECONDSPERDAY	(24 * 60 * 60)
#define SECONDSTO1980	315532800	/* 1970-01-01 to 1980-01-01 */
#define SECONDSTO2108	INT64_C(4354819200)	/* 1970-01-01 to 2108-01-01 */

/* The calendar's rule: every fourth year, but not three centuries of four. */
static int
isleap(uint32_t year)
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/*
 * A directory entry holds the local times from 1980-01-01 00:00:00 to
 * 2107-12-31 23:59:59; a time outside is stored as the nearest of these
 * (with no odd second or hundredths), never as some other date.
 */
void
unix2dostime(const struct timespec *tsp, int gmtoff, uint16_t *ddp,
    uint16_t *dtp, uint8_t *dhp)
{
	uint32_t days, year, month, inc, hund;
	const uint16_t *months;
	int64_t local;
	uint64_t t;

	/* DOS keeps two-second units; the odd second goes to the hundredths. */
	hund = ((uint32_t)tsp->tv_sec & 1) * 100 + (uint32_t)(tsp->tv_nsec / 10000000);
	/* far outside either way: bounded first, so the offset cannot overflow */
	local = tsp->tv_sec;
	if (local < -SECONDSTO2108)
		local = -SECONDSTO2108;
	else if (local > 2 * SECONDSTO2108)
		local = 2 * SECONDSTO2108;
	local += gmtoff;
	if (local < SECONDSTO1980) {
		local = SECONDSTO1980;
		hund = 0;
	} else if (local >= SECONDSTO2108) {
		local = SECONDSTO2108 - 2;
		hund = 0;
	}
	t = (uint64_t)local & ~(uint64_t)1;
	if (lasttime != t) {
		lasttime = t;
		lastdtime = (uint32_t)((t / 2) % 30) << DT_2SECONDS_SHIFT |
		    (uint32_t)((t / 60) % 60) << DT_MINUTES_SHIFT |
		    (uint32_t)((t / 3600) % 24) << DT_HOURS_SHIFT;
		days = (uint32_t)(t / SECONDSPERDAY);
		if (days != lastday) {
			lastday = days;
			for (year = 1970;; year++) {
				inc = isleap(year) ? 366 : 365;
				if (days < inc)
					break;
				days -= inc;
			}
			months = isleap(year) ? leapyear : regyear;
			for (month = 0; month < 12; month++) {
				if (days < months[month])
					break;
				days -= months[month];
			}
			lastddate = (uint16_t)(((days + 1) << DD_DAY_SHIFT) |
			    ((month + 1) << DD_MONTH_SHIFT));
			if (year > 1980)
				lastddate += (uint16_t)((year - 1980) <<
				    DD_YEAR_SHIFT);
		}
	}
	if (dtp != NULL)
		*dtp = (uint16_t)lastdtime;
	if (dhp != NULL)
		*dhp = (uint8_t)hund;
	*ddp = lastddate;
}

void
dos2unixtime(unsigned dd, unsigned dt, unsigned dh, int gmtoff,
    struct timespec *tsp)
{
	uint32_t seconds, year, month, m;
	int64_t days;
	const uint16_t *months;

	if (dd == 0) {
		/* An unset date stands for the epoch. */
		tsp->tv_sec = 0;
		tsp->tv_nsec = 0;
		return;
	}
	seconds = ((dt & DT_HOURS_MASK) >> DT_HOURS_SHIFT) * 3600 +
	    ((dt & DT_MINUTES_MASK) >> DT_MINUTES_SHIFT) * 60 +
	    ((dt & DT_2SECONDS_MASK) >> DT_2SECONDS_SHIFT) * 2 +
	    dh / 100;
	if (dd != lastdosdate) {
		lastdosdate = (uint16_t)dd;
		days = 0;
		year = (dd & DD_YEAR_MASK) >> DD_YEAR_SHIFT;
		for (m = 0; m < year; m++)
			days += isleap(1980 + m) ? 366 : 365;
		months = isleap(1980 + year) ? leapyear : regyear;
		month = (dd & DD_MONTH_MASK) >> DD_MONTH_SHIFT;
		if (month == 0) {
			printf("dos2unixtime(): month value out of range (%ld)\n",
			    (long)month);
			month = 1;	/* counts as January */
		}
		/*
		 * Months 13 to 15 add the whole year's table and no more:
		 * the sum never reads past the month table.
		 */
		for (m = 0; m < month - 1 && m < 12; m++)
			days += months[m];
		days += (int64_t)(dd & DD_DAY_MASK) - 1;
		lastseconds = days * SECONDSPERDAY + SECONDSTO1980;
	}
	tsp->tv_sec = (time_t)(lastseconds + seconds - gmtoff);
	tsp->tv_nsec = (long)(dh % 100) * 10000000;
}

int
dos2unixfn(const uint8_t dn[11], uint8_t *un, int lower)
{
	int i, last, len;
	uint8_t c;

	/* The first byte is always there; 0x05 stands for 0xe5. */
	c = dn[0] == SLOT_E5 ? dos2unix[0xe5] : dos2unix[dn[0]];
	*un++ = lower ? u2l[c] : c;
	len = 1;

	/* The base up to its last non-blank; inner blanks stay. */
	for (last = 7; last > 0 && dn[last] == ' '; last--)
		continue;
	for (i = 1; i <= last; i++) {
		c = dos2unix[dn[i]];
		*un++ = lower ? u2l[c] : c;
		len++;
	}

	if (dn[8] != ' ') {
		*un++ = '.';
		len++;
		for (i = 8; i < 11 && dn[i] != ' '; i++) {
			c = dos2unix[dn[i]];
			*un++ = lower ? u2l[c] : c;
			len++;
		}
	}
	*un = 0;
	return len;
}

int
unix2dosfn(const uint8_t *un, uint8_t dn[12], int unlen, unsigned gen)
{
	int i, j, conv, baselen, lastc, extstart, extlen, runstart, ndigits;
	uint8_t c, digits[6];

	for (i = 0; i < 11; i++)
		dn[i] = ' ';
	dn[11] = 0;

	if (unlen == 1 && un[0] == '.') {
		dn[0] = '.';
		return gen <= 1;
	}
	if (unlen == 2 && un[0] == '.' && un[1] == '.') {
		dn[0] = '.';
		dn[1] = '.';
		return gen <= 1;
	}

	/* Nothing but blanks and dots cannot be a short name. */
	for (i = 0; i < unlen; i++)
		if (un[i] != ' ' && un[i] != '.')
			break;
	if (i == unlen)
		return 0;

	/*
	 * The extension starts after the last dot that is followed by
	 * something other than dots and blanks; a leading dot starts
	 * none.  runstart is the start of the current trailing run of dots
	 * and blanks (-1 when the name does not end in one).
	 */
	extstart = -1;
	runstart = -1;
	{
		int dotpos = -1;	/* index after the run's first dot */

		for (i = 1; i < unlen; i++) {
			c = un[i];
			if (c == '.' || c == ' ') {
				if (runstart < 0)
					runstart = i;
				if (c == '.' && dotpos < 0)
					dotpos = i + 1;
			} else {
				if (dotpos >= 0)
					extstart = dotpos;
				dotpos = -1;
				runstart = -1;
			}
		}
	}

	conv = 1;
	if (extstart >= 0) {
		extlen = (runstart >= 0 ? runstart : unlen) - extstart;
		for (i = 0, j = 8; i < extlen && j < 11; i++) {
			c = un[extstart + i];
			if (unix2dos[c] != c && conv != 3)
				conv = 2;
			if (unix2dos[c] == 0) {
				conv = 3;
				continue;
			}
			dn[j++] = unix2dos[c];
		}
		if (i < extlen)
			conv = 3;
		baselen = extstart - 1;		/* up to the dot */
	} else {
		baselen = runstart >= 0 ? runstart : unlen;
	}

	/* Blanks stay only inside the base; at its ends they are dropped. */
	for (lastc = baselen - 1; lastc >= 0 && un[lastc] == ' '; lastc--)
		continue;
	for (i = 0, j = 0; i < baselen && j < 8; i++) {
		c = un[i];
		if (c == ' ' && (j == 0 || i > lastc)) {
			conv = 3;
			continue;
		}
		if (c == ' ' && baselen <= 8) {
			dn[j++] = ' ';
			continue;
		}
		if (unix2dos[c] != c && conv != 3)
			conv = 2;
		if (unix2dos[c] == 0) {
			conv = 3;
			continue;
		}
		dn[j++] = unix2dos[c];
	}
	if (i < baselen)
		conv = 3;
	if (j == 0)
		dn[0] = '_';
	if (dn[0] == 0xe5)
		dn[0] = SLOT_E5;

	if (conv != 3)
		return gen <= 1 ? conv : 0;

	/* Insert "~" and the generation number at the end of the base. */
	ndigits = 0;
	while (gen != 0) {
		if (ndigits == (int)sizeof(digits))
			return 0;
		digits[sizeof(digits) - 1 - ndigits++] = (uint8_t)('0' + gen % 10);
		gen /= 10;
	}
	for (i = 8; i > 1 && dn[i - 1] == ' '; i--)
		continue;
	if (i + 1 + ndigits > 8)
		i = 8 - 1 - ndigits;
	dn[i++] = '~';
	for (j = (int)sizeof(digits) - ndigits; j < (int)sizeof(digits); j++)
		dn[i++] = digits[j];
	return 3;
}

/* Length of a name without its trailing blanks and dots. */
static int
winlenfixup(const uint8_t *un, int unlen)
{
	while (unlen > 0 && (un[unlen - 1] == ' ' || un[unlen - 1] == '.'))
		unlen--;
	return unlen;
}

int
winSlotCnt(const uint8_t *un, int unlen)
{
	unlen = winlenfixup(un, unlen);
	if (unlen > WIN_MAXLEN)
		return 0;
	return (unlen + WIN_CHARS - 1) / WIN_CHARS;
}

uint8_t
winChksum(const uint8_t *name)
{
	unsigned s = 0;
	int i;

	for (i = 0; i < 11; i++)
		s = ((((s & 1) << 7) | ((s & 0xff) >> 1)) + name[i]) & 0xff;
	return (uint8_t)s;
}

/* Byte offsets of the 13 name units inside a long-name slot. */
static const uint8_t winpos[WIN_CHARS] = {
	1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30
};

int
unix2winfn(const uint8_t *un, int unlen, uint8_t *slot, int cnt, int chksum)
{
	int i, k, rest;

	unlen = winlenfixup(un, unlen);
	memset(slot, 0xff, DIRENTRY_SIZE);
	slot[0] = (uint8_t)cnt;
	slot[11] = ATTR_WIN95;
	slot[12] = 0;
	slot[13] = (uint8_t)chksum;
	slot[26] = 0;
	slot[27] = 0;

	i = (cnt - 1) * WIN_CHARS;
	for (k = 0; k < WIN_CHARS; k++, i++) {
		if (i == unlen) {
			slot[winpos[k]] = 0;
			slot[winpos[k] + 1] = 0;
			slot[0] |= WIN_LAST;
			return 0;
		}
		slot[winpos[k]] = un[i];
		slot[winpos[k] + 1] = 0;
	}
	rest = unlen - i;
	if (rest <= 0) {
		slot[0] |= WIN_LAST;
		return 0;
	}
	return rest;
}

int
winChkName(const uint8_t *un, int unlen, const uint8_t *slot, int chksum)
{
	int i, k, ord;
	unsigned code;

	unlen = winlenfixup(un, unlen);
	if (slot[0] & WIN_LAST)
		chksum = slot[13];
	else if (chksum != slot[13])
		return -1;

	/* An ordinal outside 1 ... 20 names no part of any name. */
	ord = slot[0] & WIN_CNT;
	if (ord == 0 || ord > WIN_MAXSLOTS)
		return -1;
	i = (ord - 1) * WIN_CHARS;
	if (i > unlen)
		return -1;
	if ((slot[0] & WIN_LAST) && unlen - i > WIN_CHARS)
		return -1;

	for (k = 0; k < WIN_CHARS; k++, i++) {
		code = slot[winpos[k]] | (unsigned)slot[winpos[k] + 1] << 8;
		if (i == unlen)
			return code == 0 ? chksum : -1;
		if (code > 0xff)
			return -1;
		if (u2l[code] != u2l[un[i]])
			return -1;
	}
	return chksum;
}

int
winSlotChars(const uint8_t *slot, uint8_t *out)
{
	int k;
	unsigned code;

	for (k = 0; k < WIN_CHARS; k++) {
		code = slot[winpos[k]] | (unsigned)slot[winpos[k] + 1] << 8;
		if (code == 0)
			return k;
		if (code > 0xff)
			return -1;
		out[k] = (uint8_t)code;
	}
	return WIN_CHARS;
}

int
win2unixfn(const uint8_t *slot, struct dirent *dp, int chksum)
{
	int k, ord, pos;
	unsigned code;

	ord = slot[0] & WIN_CNT;
	if (ord == 0 || ord > WIN_MAXSLOTS)
		return -1;
	if (slot[0] & WIN_LAST) {
		chksum = slot[13];
		dp->d_namlen = (uint16_t)(ord * WIN_CHARS);
	} else if (chksum != slot[13])
		return -1;

	pos = (ord - 1) * WIN_CHARS;
	for (k = 0; k < WIN_CHARS; k++, pos++) {
		code = slot[winpos[k]] | (unsigned)slot[winpos[k] + 1] << 8;
		if (code == 0) {
			dp->d_namlen -= (uint16_t)(WIN_CHARS - k);
			dp->d_name[pos] = 0;
			return chksum;
		}
		if (code == '/') {
			dp->d_name[pos] = 0;
			return -1;
		}
		if (code > 0xff)
			return -1;
		if (pos >= WIN_MAXLEN) {
			dp->d_name[pos] = 0;
			return -1;
		}
		dp->d_name[pos] = (char)code;
	}
	return chksum;
}
