// The digest families of velkor-digest.h over libcrypto's EVP interface.
//
// libcrypto is opened with dlopen at the first digest: linked in, its
// loading and relocation would be paid by every start of a program, and
// the installer starts once per file, mostly without digests.

#include "velkor-digest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace {

// Index into md_names and crypto::mds; kind_count is their size.
enum kind { kind_md5, kind_rmd160, kind_sha1, kind_count };

const char *const md_names[kind_count] = { "MD5", "RIPEMD160", "SHA1" };

// The entry points used, looked up once.
struct crypto {
    decltype(&EVP_MD_fetch) md_fetch;
    decltype(&EVP_MD_CTX_new) ctx_new;
    decltype(&EVP_MD_CTX_free) ctx_free;
    decltype(&EVP_DigestInit_ex) init;
    decltype(&EVP_DigestUpdate) update;
    decltype(&EVP_DigestFinal_ex) final;
    decltype(&OSSL_PROVIDER_load) provider_load;
    // Each kind's algorithm is fetched on its first use and kept for the rest of the program.
    EVP_MD *mds[kind_count];
};

// Ends the program with status 1. Every failure takes this path except an unreadable file and a
// failed allocation of the result text.
[[noreturn]] void fail(const char *what)
{
    errx(1, "digest: %s", what);
}

// A missing symbol ends the program; otherwise the address is cast to fn's pointer type.
template <typename F>
void look_up(void *lib, const char *name, F &fn)
{
    void *sym = dlsym(lib, name);
    if (sym == nullptr)
        fail(dlerror());
    fn = reinterpret_cast<F>(sym);
}

// RTLD_NOW binds every symbol at open, so a broken library fails here rather than in mid-digest.
// RTLD_LOCAL keeps its symbols out of the global namespace, and the handle is never closed.
crypto load()
{
    void *lib = dlopen(VELKOR_LIBCRYPTO_NAME, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        fail(dlerror());
    crypto c = {};
    look_up(lib, "EVP_MD_fetch", c.md_fetch);
    look_up(lib, "EVP_MD_CTX_new", c.ctx_new);
    look_up(lib, "EVP_MD_CTX_free", c.ctx_free);
    look_up(lib, "EVP_DigestInit_ex", c.init);
    look_up(lib, "EVP_DigestUpdate", c.update);
    look_up(lib, "EVP_DigestFinal_ex", c.final);
    look_up(lib, "OSSL_PROVIDER_load", c.provider_load);
    return c;
}

crypto &lib()
{
    // A function-local static, so load runs on the first call only, and C++ runs that
    // initialisation once even when threads race.
    static crypto c = load();
    return c;
}

const EVP_MD *md(kind k)
{
    crypto &c = lib();
    if (c.mds[k] == nullptr) {
        // A null library context means the default one, with no property query.
        c.mds[k] = c.md_fetch(nullptr, md_names[k], nullptr);
        // Some builds keep the older digests in the legacy provider only;
        // loading a provider by hand ends the automatic default one, so
        // both are loaded.
        if (c.mds[k] == nullptr && c.provider_load(nullptr, "legacy") &&
            c.provider_load(nullptr, "default"))
            c.mds[k] = c.md_fetch(nullptr, md_names[k], nullptr);
        // The static buffer holds the message for errx, which never returns; the longest name plus
        // the suffix fits in 64 bytes.
        if (c.mds[k] == nullptr) {
            static char text[64];
            strcpy(text, md_names[k]);
            strcat(text, " is not available");
            fail(text);
        }
    }
    return c.mds[k];
}

// A failure to allocate or start the context is reported as running out of memory and ends the
// program.
void start(digest_ctx *ctx, kind k)
{
    const EVP_MD *m = md(k);
    crypto &c = lib();
    EVP_MD_CTX *state = c.ctx_new();
    if (state == nullptr || !c.init(state, m, nullptr))
        fail(strerror(ENOMEM));
    ctx->state = state;
}

void add(digest_ctx *ctx, const void *data, size_t len)
{
    // Zero-length additions skip the library call.
    if (len > 0 &&
        !lib().update(static_cast<EVP_MD_CTX *>(ctx->state), data, len))
        fail("update failed");
}

// Frees the context whether or not the final step succeeds. For MD5, len is 16, so 33 bytes are
// allocated, and a byte 0x3c becomes the two digits "3c".
char *end(digest_ctx *ctx, char *buf)
{
    crypto &c = lib();
    auto *state = static_cast<EVP_MD_CTX *>(ctx->state);
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    int ok = c.final(state, bytes, &len);
    c.ctx_free(state);
    ctx->state = nullptr;
    if (!ok)
        fail("final step failed");

    if (buf == nullptr) {
        buf = static_cast<char *>(malloc(2 * size_t(len) + 1));
        if (buf == nullptr)
            return nullptr;
    }
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; i++) {
        buf[2 * i] = digits[bytes[i] >> 4];
        buf[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    buf[2 * len] = '\0';
    return buf;
}

char *file(const char *path, char *buf, kind k)
{
    // O_CLOEXEC keeps the descriptor from passing into child programs; on failure errno is left as
    // open set it.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return nullptr;
    digest_ctx ctx;
    start(&ctx, k);
    // One 64 KiB buffer is shared by every call.
    static char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is saved because freeing and closing can change it; the unfinished context is
            // freed without producing text.
            int saved = errno;
            lib().ctx_free(static_cast<EVP_MD_CTX *>(ctx.state));
            close(fd);
            errno = saved;
            return nullptr;
        }
        add(&ctx, chunk, size_t(n));
    }
    close(fd);
    return end(&ctx, buf);
}

} // namespace

extern "C" {

void MD5Init(digest_ctx *ctx) { start(ctx, kind_md5); }
void MD5Update(digest_ctx *ctx, const void *data, size_t len)
{
    add(ctx, data, len);
}
char *MD5End(digest_ctx *ctx, char *buf) { return end(ctx, buf); }
char *MD5File(const char *path, char *buf)
{
    return file(path, buf, kind_md5);
}

void RMD160Init(digest_ctx *ctx) { start(ctx, kind_rmd160); }
void RMD160Update(digest_ctx *ctx, const void *data, size_t len)
{
    add(ctx, data, len);
}
char *RMD160End(digest_ctx *ctx, char *buf) { return end(ctx, buf); }
char *RMD160File(const char *path, char *buf)
{
    return file(path, buf, kind_rmd160);
}

void SHA1Init(digest_ctx *ctx) { start(ctx, kind_sha1); }
void SHA1Update(digest_ctx *ctx, const void *data, size_t len)
{
    add(ctx, data, len);
}
char *SHA1End(digest_ctx *ctx, char *buf) { return end(ctx, buf); }
char *SHA1File(const char *path, char *buf)
{
    return file(path, buf, kind_sha1);
}

} // extern "C"
