/*
 * Test glue over the portal module's internals, compiled as kernel code
 * and called from the hosted test program.  Only fixed-width types cross.
 */
#ifndef PTGLUE_H
#define PTGLUE_H

#include <stdint.h>

/* Attach / detach the file-system type from the objects linked in. */
int ptg_attach(void);
int ptg_detach(void);

/*
 * Hands the module's reply handling one control-message buffer: a message
 * of the given level and type carrying the descriptors fds[0..nfds) of the
 * table, its length field off by lendelta bytes, and when nextra > 0 a
 * second rights message with fds[nfds..nfds+nextra); mode is the open's
 * mode.  Returns its result; *fd the descriptor it settled on.
 */
int ptg_reply(int32_t level, int32_t type, int32_t lendelta, const int32_t *fds,
    int nfds, int nextra, int mode, int *fd);

/* VOP_OPEN of a key with the thread's duplicate-descriptor slot in use. */
int ptg_open_dupfd(const char *path);
/* VOP_LINK (symlink 0) or VOP_SYMLINK (1) of a new name in the directory. */
int ptg_link(const char *dir, const char *existing, int symlink);

#endif
