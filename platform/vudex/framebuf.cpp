// Frame buffers of the vudex stand-in: a byte buffer with a size and a
// current offset.

#include "vudex.h"
#include "vudex_impl.hpp"

#include <errno.h>
#include <string.h>

#include <new>

// Returns a new buffer, or NULL with errno ENOMEM; vudex_framebuf_destroy frees it.
extern "C" struct vudex_framebuf *
vudex_framebuf_make(void)
{
    vudex_framebuf *fb = new (std::nothrow) vudex_framebuf;
    if (fb == nullptr)
        errno = ENOMEM;
    return fb;
}

extern "C" void
vudex_framebuf_destroy(struct vudex_framebuf *fb)
{
    delete fb;
}

// Only grows: a smaller size leaves the data as it is, new bytes are zero, and an allocation
// failure becomes ENOMEM.
static int
grow(vudex_framebuf *fb, size_t size)
{
    if (size <= fb->data.size())
        return 0;
    try {
        fb->data.resize(size);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

extern "C" int
vudex_framebuf_putdata(struct vudex_framebuf *fb, const void *data, size_t len)
{
    if (vudex_framebuf_putdata_atoff(fb, fb->off, data, len) != 0)
        return -1;
    // The offset moves only after the write succeeded, so a failure leaves it where it was.
    fb->off += len;
    return 0;
}

extern "C" int
vudex_framebuf_putdata_atoff(struct vudex_framebuf *fb, size_t off,
                             const void *data, size_t len)
{
    // Catches off + len wrapping around size_t; writing past the end fills any gap up to off with
    // zeros.
    if (off + len < off) {
        errno = EOVERFLOW;
        return -1;
    }
    if (grow(fb, off + len) != 0)
        return -1;
    if (len > 0)
        memcpy(fb->data.data() + off, data, len);
    return 0;
}

extern "C" int
vudex_framebuf_getdata_atoff(struct vudex_framebuf *fb, size_t off, void *data,
                             size_t len)
{
    // Written as a subtraction so off + len cannot overflow; size 10, off 8, len 3 fails with
    // EINVAL.
    if (off > fb->data.size() || len > fb->data.size() - off) {
        errno = EINVAL;
        return -1;
    }
    if (len > 0)
        memcpy(data, fb->data.data() + off, len);
    return 0;
}

extern "C" int
vudex_framebuf_getwindow(struct vudex_framebuf *fb, size_t off, void **data,
                         size_t *len)
{
    if (off > fb->data.size()) {
        errno = EINVAL;
        return -1;
    }
    size_t avail = fb->data.size() - off;
    // *len is in and out: the room wanted on entry, clamped to what lies past off; size 10, off 4,
    // *len 20 gives 6.
    if (*len > avail)
        *len = avail;
    *data = fb->data.data() + off;
    return 0;
}

extern "C" int
vudex_framebuf_seekset(struct vudex_framebuf *fb, size_t off)
{
    // Seeking past the end grows the buffer to off, so the offset never exceeds the size.
    if (grow(fb, off) != 0)
        return -1;
    fb->off = off;
    return 0;
}

extern "C" size_t
vudex_framebuf_telloff(struct vudex_framebuf *fb)
{
    return fb->off;
}

extern "C" size_t
vudex_framebuf_tellsize(struct vudex_framebuf *fb)
{
    return fb->data.size();
}

extern "C" size_t
vudex_framebuf_remaining(struct vudex_framebuf *fb)
{
    return fb->data.size() - fb->off;
}
