/* Maps from text keys to untyped values, kept in insertion order. */
#include <stdlib.h>
#include <string.h>

#include "vup-c.h"

vup_error_t
vup_map_init(vup_map_t *m)
{
    vup_error_t err = vup_list_init(&m->m_list);
    if (vup_is_error(err))
        return err;
    vup_object_init(&m->m_object);
    return vup_no_error();
}

void
vup_map_fini(vup_map_t *m)
{
    vup_list_iter_t iter;

    /* Each entry is freed together with its key, which shares its allocation; the value is freed
       only when the entry was inserted as managed. */
    vup_list_for_each(iter, &m->m_list) {
        struct vup_map_entry *me = vup_list_iter_data(iter);
        if (me->m_managed)
            free(me->m_value);
        free(me);
    }
    vup_list_fini(&m->m_list);
    vup_object_fini(&m->m_object);
}

static struct vup_map_entry *
find_entry(const vup_map_t *m, const char *key)
{
    vup_list_citer_t iter;

    /* A linear scan in insertion order, so a lookup costs time in proportion to the number of
       entries. The const is cast away so that the const and non-const finds share this one search. */
    vup_list_for_each_c(iter, &m->m_list) {
        const struct vup_map_entry *me = vup_list_citer_data(iter);
        if (strcmp(me->m_key, key) == 0)
            return (struct vup_map_entry *)me;
    }
    return NULL;
}

vup_map_iter_t
vup_map_find(vup_map_t *m, const char *key)
{
    /* A missing key gives a NULL entry, which compares equal to vup_map_end. */
    vup_map_iter_t iter = { m, find_entry(m, key) };
    return iter;
}

vup_map_citer_t
vup_map_find_c(const vup_map_t *m, const char *key)
{
    vup_map_citer_t iter = { m, find_entry(m, key) };
    return iter;
}

vup_error_t
vup_map_insert(vup_map_t *m, const char *key, void *value, bool managed)
{
    struct vup_map_entry *me = find_entry(m, key);

    if (me != NULL) {
        /* The value stored may come again: it is kept, not freed. */
        if (me->m_managed && me->m_value != value)
            free(me->m_value);
        INV(strcmp(me->m_key, key) == 0);
        /* An existing key keeps its place in the order; the new value and its managed flag replace
           the old ones. */
        me->m_value = value;
        me->m_managed = managed;
        return vup_no_error();
    }

    /* The entry and its copy of the key share one allocation: a test
     * program holds thousands of entries, and every page of them is
     * copied at each fork of a test-case child. */
    size_t keysize = strlen(key) + 1;
    me = malloc(sizeof(*me) + keysize);
    if (me != NULL) {
        /* The key is copied into the bytes just past the struct, so freeing the entry frees the
           key as well. */
        me->m_key = memcpy((char *)(me + 1), key, keysize);
        me->m_value = value;
        me->m_managed = managed;
        if (!vup_is_error(vup_list_append(&m->m_list, me)))
            return vup_no_error();
        free(me);
    }
    /* On failure a managed value is freed here, so a caller passing managed true gives up the
       value whether or not the insert succeeds. */
    if (managed)
        free(value);
    return vup_no_memory_error();
}

size_t
vup_map_size(const vup_map_t *m)
{
    return vup_list_size(&m->m_list);
}

vup_map_iter_t
vup_map_end(vup_map_t *m)
{
    /* The end iterator holds a NULL entry rather than a list position, so it matches only a failed
       find. */
    vup_map_iter_t iter = { m, NULL };
    return iter;
}

vup_map_citer_t
vup_map_end_c(const vup_map_t *m)
{
    vup_map_citer_t iter = { m, NULL };
    return iter;
}

void *
vup_map_iter_data(const vup_map_iter_t iter)
{
    const struct vup_map_entry *me = iter.m_entry;
    /* Reading through the end iterator fails this precondition. */
    PRE(me != NULL);
    return me->m_value;
}

const void *
vup_map_citer_data(const vup_map_citer_t iter)
{
    const struct vup_map_entry *me = iter.m_entry;
    PRE(me != NULL);
    return me->m_value;
}

bool
vup_equal_map_iter_map_iter(const vup_map_iter_t i1, const vup_map_iter_t i2)
{
    return i1.m_map == i2.m_map && i1.m_entry == i2.m_entry;
}

bool
vup_equal_map_citer_map_citer(const vup_map_citer_t i1,
                              const vup_map_citer_t i2)
{
    return i1.m_map == i2.m_map && i1.m_entry == i2.m_entry;
}
