/* Doubly linked lists of untyped pointers, with two sentinel nodes. */
#include <stdlib.h>

#include "vup-c.h"

/* Returns NULL when malloc fails; it sets only the new node's own links, so the caller must point
   the neighbours at it. */
static struct vup_list_entry *
new_entry(void *object, struct vup_list_entry *prev,
          struct vup_list_entry *next)
{
    struct vup_list_entry *le = malloc(sizeof(*le));
    if (le != NULL) {
        le->m_prev = prev;
        le->m_next = next;
        le->m_object = object;
    }
    return le;
}

vup_error_t
vup_list_init(vup_list_t *l)
{
    struct vup_list_entry *lebeg, *leend;

    /* Two sentinel nodes hold no object: the begin sentinel has no previous node and the end
       sentinel has no next node, and data nodes always sit between them, so an empty list is begin
       followed directly by end. */
    lebeg = new_entry(NULL, NULL, NULL);
    if (lebeg == NULL)
        return vup_no_memory_error();
    leend = new_entry(NULL, lebeg, NULL);
    /* The begin sentinel is freed here so that a failed init leaves nothing allocated and the list
       untouched. */
    if (leend == NULL) {
        free(lebeg);
        return vup_no_memory_error();
    }
    lebeg->m_next = leend;

    l->m_begin = lebeg;
    l->m_end = leend;
    l->m_size = 0;
    vup_object_init(&l->m_object);
    return vup_no_error();
}

void
vup_list_fini(vup_list_t *l)
{
    struct vup_list_entry *le;
    size_t freed = 0;

    /* The walk follows m_next from the begin sentinel past the end sentinel, whose next is NULL,
       and frees every node, sentinels included, but never the objects they point to. */
    le = l->m_begin;
    while (le != NULL) {
        struct vup_list_entry *next = le->m_next;
        free(le);
        freed++;
        le = next;
    }
    /* With three appended objects the walk frees five nodes, so this checks that m_size stayed in
       step with the links. */
    INV(freed == l->m_size + 2);
    l->m_begin = l->m_end = NULL;

    vup_object_fini(&l->m_object);
}

vup_error_t
vup_list_append(vup_list_t *l, void *data)
{
    struct vup_list_entry *le, *prev;

    /* The new node goes just before the end sentinel; on an empty list prev is the begin sentinel.
       If allocation fails, the list is left as it was. */
    prev = l->m_end->m_prev;
    le = new_entry(data, prev, l->m_end);
    if (le == NULL)
        return vup_no_memory_error();
    prev->m_next = le;
    l->m_end->m_prev = le;
    l->m_size++;
    return vup_no_error();
}

size_t
vup_list_size(const vup_list_t *l)
{
    return l->m_size;
}

vup_list_iter_t
vup_list_begin(vup_list_t *l)
{
    /* Skips the begin sentinel, so on an empty list this iterator equals the one from
       vup_list_end. */
    vup_list_iter_t iter = { l, l->m_begin->m_next };
    return iter;
}

vup_list_citer_t
vup_list_begin_c(const vup_list_t *l)
{
    vup_list_citer_t iter = { l, l->m_begin->m_next };
    return iter;
}

vup_list_iter_t
vup_list_end(vup_list_t *l)
{
    /* The end iterator is the end sentinel itself; its data is NULL, and stepping past it gives a
       NULL entry that fails the next precondition. */
    vup_list_iter_t iter = { l, l->m_end };
    return iter;
}

vup_list_citer_t
vup_list_end_c(const vup_list_t *l)
{
    vup_list_citer_t iter = { l, l->m_end };
    return iter;
}

vup_list_iter_t
vup_list_iter_next(vup_list_iter_t iter)
{
    const struct vup_list_entry *le = iter.m_entry;
    PRE(le != NULL);
    iter.m_entry = le->m_next;
    return iter;
}

vup_list_citer_t
vup_list_citer_next(vup_list_citer_t iter)
{
    const struct vup_list_entry *le = iter.m_entry;
    PRE(le != NULL);
    iter.m_entry = le->m_next;
    return iter;
}

void *
vup_list_iter_data(const vup_list_iter_t iter)
{
    const struct vup_list_entry *le = iter.m_entry;
    PRE(le != NULL);
    return le->m_object;
}

const void *
vup_list_citer_data(const vup_list_citer_t iter)
{
    const struct vup_list_entry *le = iter.m_entry;
    PRE(le != NULL);
    return le->m_object;
}

bool
vup_equal_list_iter_list_iter(const vup_list_iter_t i1,
                              const vup_list_iter_t i2)
{
    /* Iterators are equal only when they name the same list and the same node. */
    return i1.m_list == i2.m_list && i1.m_entry == i2.m_entry;
}

bool
vup_equal_list_citer_list_citer(const vup_list_citer_t i1,
                                const vup_list_citer_t i2)
{
    return i1.m_list == i2.m_list && i1.m_entry == i2.m_entry;
}
