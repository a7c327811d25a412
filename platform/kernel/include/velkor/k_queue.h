/*
 * Intrusive lists: singly linked (SLIST), doubly linked (LIST), tail queues
 * (TAILQ) and simple queues (SIMPLEQ/STAILQ).
 */
#ifndef VELKOR_K_QUEUE_H
#define VELKOR_K_QUEUE_H

/* ---- singly linked list ---- */
#define SLIST_HEAD(name, type)	struct name { struct type *slh_first; }
#define SLIST_HEAD_INITIALIZER(h)	{ NULL }
#define SLIST_ENTRY(type)	struct { struct type *sle_next; }
#define SLIST_FIRST(h)		((h)->slh_first)
#define SLIST_EMPTY(h)		((h)->slh_first == NULL)
#define SLIST_NEXT(e, f)	((e)->f.sle_next)
#define SLIST_INIT(h)		do { (h)->slh_first = NULL; } while (0)
#define SLIST_INSERT_HEAD(h, e, f) do {				\
	(e)->f.sle_next = (h)->slh_first; (h)->slh_first = (e);	\
} while (0)
#define SLIST_INSERT_AFTER(le, e, f) do {			\
	(e)->f.sle_next = (le)->f.sle_next; (le)->f.sle_next = (e); \
} while (0)
#define SLIST_REMOVE_HEAD(h, f) do {				\
	(h)->slh_first = (h)->slh_first->f.sle_next;		\
} while (0)
#define SLIST_REMOVE(h, e, type, f) do {			\
	if ((h)->slh_first == (e)) {				\
		SLIST_REMOVE_HEAD(h, f);			\
	} else {						\
		struct type *_c = (h)->slh_first;		\
		while (_c->f.sle_next != (e))			\
			_c = _c->f.sle_next;			\
		_c->f.sle_next = _c->f.sle_next->f.sle_next;	\
	}							\
} while (0)
#define SLIST_FOREACH(v, h, f)	\
	for ((v) = (h)->slh_first; (v) != NULL; (v) = (v)->f.sle_next)

/* ---- doubly linked list ---- */
#define LIST_HEAD(name, type)	struct name { struct type *lh_first; }
#define LIST_HEAD_INITIALIZER(h)	{ NULL }
#define LIST_ENTRY(type)	struct { struct type *le_next; struct type **le_prev; }
#define LIST_FIRST(h)		((h)->lh_first)
#define LIST_EMPTY(h)		((h)->lh_first == NULL)
#define LIST_NEXT(e, f)		((e)->f.le_next)
#define LIST_INIT(h)		do { (h)->lh_first = NULL; } while (0)
#define LIST_INSERT_HEAD(h, e, f) do {					\
	if (((e)->f.le_next = (h)->lh_first) != NULL)			\
		(h)->lh_first->f.le_prev = &(e)->f.le_next;		\
	(h)->lh_first = (e);						\
	(e)->f.le_prev = &(h)->lh_first;				\
} while (0)
#define LIST_INSERT_AFTER(le, e, f) do {				\
	if (((e)->f.le_next = (le)->f.le_next) != NULL)			\
		(le)->f.le_next->f.le_prev = &(e)->f.le_next;		\
	(le)->f.le_next = (e);						\
	(e)->f.le_prev = &(le)->f.le_next;				\
} while (0)
#define LIST_INSERT_BEFORE(le, e, f) do {				\
	(e)->f.le_prev = (le)->f.le_prev;				\
	(e)->f.le_next = (le);						\
	*(le)->f.le_prev = (e);						\
	(le)->f.le_prev = &(e)->f.le_next;				\
} while (0)
#define LIST_REMOVE(e, f) do {						\
	if ((e)->f.le_next != NULL)					\
		(e)->f.le_next->f.le_prev = (e)->f.le_prev;		\
	*(e)->f.le_prev = (e)->f.le_next;				\
	(e)->f.le_next = NULL; (e)->f.le_prev = NULL;			\
} while (0)
#define LIST_FOREACH(v, h, f)	\
	for ((v) = (h)->lh_first; (v) != NULL; (v) = (v)->f.le_next)
#define LIST_FOREACH_SAFE(v, h, f, t)	\
	for ((v) = (h)->lh_first; (v) && ((t) = (v)->f.le_next, 1); (v) = (t))

/* ---- tail queue ---- */
#define TAILQ_HEAD(name, type)	\
	struct name { struct type *tqh_first; struct type **tqh_last; }
#define TAILQ_HEAD_INITIALIZER(h)	{ NULL, &(h).tqh_first }
#define TAILQ_ENTRY(type)	struct { struct type *tqe_next; struct type **tqe_prev; }
#define TAILQ_FIRST(h)		((h)->tqh_first)
#define TAILQ_EMPTY(h)		((h)->tqh_first == NULL)
#define TAILQ_NEXT(e, f)	((e)->f.tqe_next)
#define TAILQ_LAST(h, hn)	(*(((struct hn *)((h)->tqh_last))->tqh_last))
#define TAILQ_PREV(e, hn, f)	(*(((struct hn *)((e)->f.tqe_prev))->tqh_last))
#define TAILQ_INIT(h) do {						\
	(h)->tqh_first = NULL; (h)->tqh_last = &(h)->tqh_first;		\
} while (0)
#define TAILQ_INSERT_HEAD(h, e, f) do {					\
	if (((e)->f.tqe_next = (h)->tqh_first) != NULL)			\
		(h)->tqh_first->f.tqe_prev = &(e)->f.tqe_next;		\
	else								\
		(h)->tqh_last = &(e)->f.tqe_next;			\
	(h)->tqh_first = (e);						\
	(e)->f.tqe_prev = &(h)->tqh_first;				\
} while (0)
#define TAILQ_INSERT_TAIL(h, e, f) do {					\
	(e)->f.tqe_next = NULL;						\
	(e)->f.tqe_prev = (h)->tqh_last;				\
	*(h)->tqh_last = (e);						\
	(h)->tqh_last = &(e)->f.tqe_next;				\
} while (0)
#define TAILQ_INSERT_AFTER(h, le, e, f) do {				\
	if (((e)->f.tqe_next = (le)->f.tqe_next) != NULL)		\
		(e)->f.tqe_next->f.tqe_prev = &(e)->f.tqe_next;		\
	else								\
		(h)->tqh_last = &(e)->f.tqe_next;			\
	(le)->f.tqe_next = (e);						\
	(e)->f.tqe_prev = &(le)->f.tqe_next;				\
} while (0)
#define TAILQ_INSERT_BEFORE(le, e, f) do {				\
	(e)->f.tqe_prev = (le)->f.tqe_prev;				\
	(e)->f.tqe_next = (le);						\
	*(le)->f.tqe_prev = (e);					\
	(le)->f.tqe_prev = &(e)->f.tqe_next;				\
} while (0)
#define TAILQ_REMOVE(h, e, f) do {					\
	if ((e)->f.tqe_next != NULL)					\
		(e)->f.tqe_next->f.tqe_prev = (e)->f.tqe_prev;		\
	else								\
		(h)->tqh_last = (e)->f.tqe_prev;			\
	*(e)->f.tqe_prev = (e)->f.tqe_next;				\
	(e)->f.tqe_next = NULL; (e)->f.tqe_prev = NULL;			\
} while (0)
#define TAILQ_FOREACH(v, h, f)	\
	for ((v) = (h)->tqh_first; (v) != NULL; (v) = (v)->f.tqe_next)
#define TAILQ_FOREACH_SAFE(v, h, f, t)	\
	for ((v) = (h)->tqh_first; (v) && ((t) = (v)->f.tqe_next, 1); (v) = (t))

/* ---- simple queue ---- */
#define SIMPLEQ_HEAD(name, type)	\
	struct name { struct type *sqh_first; struct type **sqh_last; }
#define SIMPLEQ_ENTRY(type)	struct { struct type *sqe_next; }
#define SIMPLEQ_FIRST(h)	((h)->sqh_first)
#define SIMPLEQ_EMPTY(h)	((h)->sqh_first == NULL)
#define SIMPLEQ_NEXT(e, f)	((e)->f.sqe_next)
#define SIMPLEQ_INIT(h) do {						\
	(h)->sqh_first = NULL; (h)->sqh_last = &(h)->sqh_first;		\
} while (0)
#define SIMPLEQ_INSERT_TAIL(h, e, f) do {				\
	(e)->f.sqe_next = NULL; *(h)->sqh_last = (e);			\
	(h)->sqh_last = &(e)->f.sqe_next;				\
} while (0)
#define SIMPLEQ_REMOVE_HEAD(h, f) do {					\
	if (((h)->sqh_first = (h)->sqh_first->f.sqe_next) == NULL)	\
		(h)->sqh_last = &(h)->sqh_first;			\
} while (0)
#define SIMPLEQ_FOREACH(v, h, f)	\
	for ((v) = (h)->sqh_first; (v) != NULL; (v) = (v)->f.sqe_next)
#define STAILQ_HEAD		SIMPLEQ_HEAD
#define STAILQ_ENTRY		SIMPLEQ_ENTRY
#define STAILQ_FIRST		SIMPLEQ_FIRST
#define STAILQ_EMPTY		SIMPLEQ_EMPTY
#define STAILQ_NEXT		SIMPLEQ_NEXT
#define STAILQ_INIT		SIMPLEQ_INIT
#define STAILQ_INSERT_TAIL	SIMPLEQ_INSERT_TAIL
#define STAILQ_REMOVE_HEAD	SIMPLEQ_REMOVE_HEAD
#define STAILQ_FOREACH		SIMPLEQ_FOREACH

#endif
