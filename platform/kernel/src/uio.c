/*
 * uio: moving bytes between a kernel buffer and the vectors of a request,
 * in kernel space or through user memory.
 */
#include "kern.h"

/* A request whose uio_vmspace is NULL is given user_space here, before k_window_move or the copy
   loop reads it, so the copy goes through copyin/copyout. */
static struct vmspace { int user; } kernel_space = { 0 }, user_space = { 1 };

struct vmspace *
vmspace_kernel(void)
{
	return &kernel_space;
}

int
uiomove(void *buf, size_t n, struct uio *uio)
{
	char *cp = buf;
	if (uio->uio_vmspace == NULL)
		uio->uio_vmspace = &user_space;
	/* An error or a nonzero done from k_window_move is the whole result, and the vector walk below
	   is skipped. */
	int done, error = k_window_move(buf, n, uio, &done);
	if (error || done)
		return error;
	while (n > 0 && uio->uio_resid > 0) {
		struct iovec *iov = uio->uio_iov;
		if (uio->uio_iovcnt <= 0)
			panic("uiomove: request longer than its vectors");
		size_t cnt = iov->iov_len;
		/* Empty vectors are stepped over without using any of n. If uio_resid is still positive
		   when the vectors run out, the check above panics. */
		if (cnt == 0) {
			uio->uio_iov++;
			uio->uio_iovcnt--;
			continue;
		}
		/* Each pass moves the smaller of the vector's length and n: vectors of 4 and 10 bytes with
		   n=6 move 4, then 2, leaving the second vector at 8. */
		if (cnt > n)
			cnt = n;
		if (VMSPACE_IS_KERNEL_P(uio->uio_vmspace)) {
			if (uio->uio_rw == UIO_READ)
				memcpy(iov->iov_base, cp, cnt);
			else
				memcpy(cp, iov->iov_base, cnt);
		} else {
			if (uio->uio_rw == UIO_READ)
				error = copyout(cp, iov->iov_base, cnt);
			else
				error = copyin(iov->iov_base, cp, cnt);
			/* On a fault nothing is advanced for this chunk, so uio_resid still counts every byte
			   that was not moved. */
			if (error)
				break;
		}
		iov->iov_base = (char *)iov->iov_base + cnt;
		iov->iov_len -= cnt;
		uio->uio_resid -= cnt;
		uio->uio_offset += (off_t)cnt;
		cp += cnt;
		n -= cnt;
	}
	return error;
}
