/*
 * Name and time conversion of fatvol (fatvol_conv.c).  The name functions
 * take fixed-width types only, so hosted test programs that link the
 * module's objects call them through this header too; the functions that
 * take kernel records (time, directory record) are declared for kernel
 * code only.
 */
#ifndef FATVOL_CONV_H
#define FATVOL_CONV_H

#include <stdint.h>

extern const uint8_t u2l[256];
extern const uint8_t unix2dos[256];
extern const uint8_t dos2unix[256];

int dos2unixfn(const uint8_t[11], uint8_t *, int);
int unix2dosfn(const uint8_t *, uint8_t[12], int, unsigned);
int winSlotCnt(const uint8_t *, int);
uint8_t winChksum(const uint8_t *);
int unix2winfn(const uint8_t *, int, uint8_t *, int, int);
int winChkName(const uint8_t *, int, const uint8_t *, int);
/* The units of a long-name slot up to its first 0 unit, as bytes: their
 * number, or -1 when one of them is above 0xff. */
int winSlotChars(const uint8_t *, uint8_t *);

#ifdef _KERNEL
struct timespec;
struct dirent;
void unix2dostime(const struct timespec *, int, uint16_t *, uint16_t *,
    uint8_t *);
void dos2unixtime(unsigned, unsigned, unsigned, int, struct timespec *);
int win2unixfn(const uint8_t *, struct dirent *, int);
#endif

#endif /* FATVOL_CONV_H */
