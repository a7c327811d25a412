/*
 * Intrusive lists: doubly linked (LIST) and tail queues (TAILQ), and the
 * head of a singly linked list (SLIST).
 */
#ifndef VELKOR_K_QUEUE_H
#define VELKOR_K_QUEUE_H

/* ---- singly linked list ---- */
#define SLIST_HEAD(name, type)	struct name { struct type *slh_first; }

/* ---- doubly linked list ---- */
#define LIST_HEAD(name, type)	struct name { struct type *lh_first; }
/* le_prev points at the previous element's le_next, or at the head's lh_first for the first
   element, so removal needs neither the head nor a special case for the front. */
#define LIST_ENTRY(type)	struct { struct type *le_next; struct type **le_prev; }
#define LIST_FIRST(h)		((h)->lh_first)
#define LIST_EMPTY(h)		((h)->lh_first == NULL)
#define LIST_NEXT(e, f)		((e)->f.le_next)
#define LIST_INIT(h)		do { (h)->lh_first = NULL; } while (0)
/* The old first element's le_prev is moved to the new element's le_next before lh_first changes;
   the element must not already be on a list. */
#define LIST_INSERT_HEAD(h, e, f) do {					\
	if (((e)->f.le_next = (h)->lh_first) != NULL)			\
		(h)->lh_first->f.le_prev = &(e)->f.le_next;		\
	(h)->lh_first = (e);						\
	(e)->f.le_prev = &(h)->lh_first;				\
} while (0)
/* Stores through le_prev and then clears both links, so the element must be on a list when this
   runs. */
#define LIST_REMOVE(e, f) do {						\
	if ((e)->f.le_next != NULL)					\
		(e)->f.le_next->f.le_prev = (e)->f.le_prev;		\
	*(e)->f.le_prev = (e)->f.le_next;				\
	(e)->f.le_next = NULL; (e)->f.le_prev = NULL;			\
} while (0)
/* The next element is read from v after the body, and LIST_REMOVE clears that link, so removing v
   inside the body ends the walk. */
#define LIST_FOREACH(v, h, f)	\
	for ((v) = (h)->lh_first; (v) != NULL; (v) = (v)->f.le_next)

/* ---- tail queue ---- */
#define TAILQ_HEAD(name, type)	\
	struct name { struct type *tqh_first; struct type **tqh_last; }
/* An empty queue needs tqh_last pointing at its own tqh_first; an all-zero head would make
   TAILQ_INSERT_TAIL store through NULL. */
#define TAILQ_HEAD_INITIALIZER(h)	{ NULL, &(h).tqh_first }
#define TAILQ_ENTRY(type)	struct { struct type *tqe_next; struct type **tqe_prev; }
#define TAILQ_FIRST(h)		((h)->tqh_first)
#define TAILQ_EMPTY(h)		((h)->tqh_first == NULL)
#define TAILQ_NEXT(e, f)	((e)->f.tqe_next)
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
/* Appends in constant time by storing through tqh_last, which is the last element's tqe_next or,
   when empty, the head's tqh_first. */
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
/* Removing the last element moves tqh_last back to the predecessor's tqe_next, or to the head's
   tqh_first when the queue empties. */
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

#endif
