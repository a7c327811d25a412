/*
 * Locks of one thread: mutexes and reader/writer locks are checked states
 * (taking a held lock is a panic), condition variables never wait.
 */
#include "kern.h"

int k_held_mutexes;

void
mutex_init(kmutex_t *m, kmutex_type_t t, int ipl)
{
	(void)t; (void)ipl;
	memset(m, 0, sizeof(*m));
	m->mtx_init = 1;
}

void
mutex_destroy(kmutex_t *m)
{
	if (m->mtx_held)
		panic("mutex_destroy: mutex held (taken at %s:%d)", m->mtx_file, m->mtx_line);
	m->mtx_init = 0;
}

void
mutex_enter_at(kmutex_t *m, const char *file, int line)
{
	if (m->mtx_held)
		panic("mutex_enter: locking against myself at %s:%d (held since %s:%d)",
		    file, line, m->mtx_file, m->mtx_line);
	m->mtx_held = 1;
	m->mtx_file = file;
	m->mtx_line = line;
	k_held_mutexes++;
}

void
mutex_exit(kmutex_t *m)
{
	if (!m->mtx_held)
		panic("mutex_exit: mutex not held");
	m->mtx_held = 0;
	k_held_mutexes--;
}

int
mutex_owned(const kmutex_t *m)
{
	return m->mtx_held;
}

void
rw_init(krwlock_t *rw)
{
	memset(rw, 0, sizeof(*rw));
	rw->rw_init = 1;
}

void
rw_destroy(krwlock_t *rw)
{
	if (rw->rw_readers || rw->rw_writer)
		panic("rw_destroy: lock held");
	rw->rw_init = 0;
}

