/*
 * Glue over discvol's format layer for the program that links the
 * module's objects (kernel code; fixed-width types only).
 */
#ifndef DVF_GLUE_H
#define DVF_GLUE_H

#include <stdint.h>

int dvf_attach(void);
int dvf_detach(void);
int dvf_bbchecksum(const uint8_t *bb);
int dvf_discrec_valid(const uint8_t *dr);
int dvf_bootrec_valid(const uint8_t *dr);
uint64_t dvf_mapstart(const uint8_t *dr);
int dvf_fncmp(const uint8_t *entry, const char *name, uint16_t len);
int dvf_fn2unix(const uint8_t *entry, char *out, uint16_t *len);
void dvf_time(uint32_t load, uint32_t exec, int64_t *sec, long *nsec);
uint32_t dvf_mode(uint8_t attr, uint32_t flags);
void dvf_nchstats(uint64_t *twopass, uint64_t *firstpass);

#endif
