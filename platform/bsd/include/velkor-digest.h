/*
 * The C library's digest functions MD5, RIPEMD-160 and SHA-1, each as a
 * family of four calls:
 *
 *   xInit(ctx)             starts a digest in ctx;
 *   xUpdate(ctx, data, n)  adds n bytes;
 *   xEnd(ctx, buf)         ends the digest and gives its text in lower-case
 *                          hexadecimal: in buf when it is given (room for
 *                          two digits per digest byte and a null: 33 bytes
 *                          for MD5, 41 for the others), else newly allocated
 *                          text that the caller frees; null when that
 *                          allocation fails.  ctx may be started again;
 *   xFile(path, buf)       the digest of a whole file, as xEnd gives it;
 *                          null with errno set when the file cannot be read.
 *
 * Every context that was started must be ended.  The digests are computed by
 * libcrypto, which is loaded at the first start of a digest, so that programs
 * that compute none do not pay for loading it; a program that cannot load it
 * ends with a message and exit status 1.
 */
#ifndef VELKOR_DIGEST_H
#define VELKOR_DIGEST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A digest in progress; the same context serves the three kinds. */
typedef struct digest_ctx {
    void *state;
} digest_ctx;

void MD5Init(digest_ctx *ctx);
void MD5Update(digest_ctx *ctx, const void *data, size_t len);
char *MD5End(digest_ctx *ctx, char *buf);
char *MD5File(const char *path, char *buf);

void RMD160Init(digest_ctx *ctx);
void RMD160Update(digest_ctx *ctx, const void *data, size_t len);
char *RMD160End(digest_ctx *ctx, char *buf);
char *RMD160File(const char *path, char *buf);

void SHA1Init(digest_ctx *ctx);
void SHA1Update(digest_ctx *ctx, const void *data, size_t len);
char *SHA1End(digest_ctx *ctx, char *buf);
char *SHA1File(const char *path, char *buf);

#ifdef __cplusplus
}
#endif

#endif
