/*
 * vup-c.h: the C binding of the Vupkit test framework.
 *
 * Everything a C test program, and the C++ binding built on top of this
 * library, needs: object life cycle and error values, dynamic strings, lists,
 * maps, text helpers, environment and user queries, the built-in
 * configuration, descriptor I/O, paths and file status, glob matching,
 * signals, text wrapping, test cases, their results and the test-program
 * driver.
 *
 * A C test program looks like this:
 *
 *     #include <vup-c.h>
 *
 *     VUP_TC(answer);
 *     VUP_TC_HEAD(answer, tc)
 *     {
 *         vup_tc_set_md_var(tc, "descr", "Checks the answer");
 *     }
 *     VUP_TC_BODY(answer, tc)
 *     {
 *         VUP_CHECK_EQUAL(6 * 7, 42);
 *     }
 *
 *     VUP_TP_ADD_TCS(tp)
 *     {
 *         VUP_TP_ADD_TC(tp, answer);
 *         return vup_no_error();
 *     }
 */
#ifndef VUP_C_H
#define VUP_C_H

/* vup_fs_stat_t holds the platform's status record, whose layout depends
 * on the size of file offsets and of times: the library and its users must
 * agree. */
#if defined(__linux__) && defined(__SIZEOF_LONG__) && __SIZEOF_LONG__ == 4
#  if !defined(_FILE_OFFSET_BITS) || _FILE_OFFSET_BITS != 64 \
      || !defined(_TIME_BITS) || _TIME_BITS != 64
#    error "users of vup-c.h must build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
#  endif
#endif

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
/* Under GCC-compatible compilers these expand to attributes; elsewhere they expand to nothing, so
   every declaration below still compiles, only without the extra checks. */
#  define VUP_NORETURN __attribute__((__noreturn__))
#  define VUP_UNUSED __attribute__((__unused__))
/* The arguments are the 1-based positions of the format and of its first variadic argument. The
   va_list forms pass 0 as the second, so only the format string is checked; vup_dynstr_init_fmt,
   for example, has its format at 2 and values from 3. */
#  define VUP_PRINTF(fmtarg, firstarg) \
        __attribute__((__format__(__printf__, fmtarg, firstarg)))
#else
#  define VUP_NORETURN
#  define VUP_UNUSED
#  define VUP_PRINTF(fmtarg, firstarg)
#endif

/* Name and bug-report address of the framework, as shown in sanity reports. */
#define VUP_PACKAGE_NAME "Vupkit"
#define VUP_PACKAGE_VERSION "0.5"
#define VUP_PACKAGE_BUGREPORT "vupkit-bugs@velkor.org"
#ifndef PACKAGE_BUGREPORT
/* Defined only when the includer has not defined it, so a build's own PACKAGE_BUGREPORT takes
   precedence over the framework's. */
#  define PACKAGE_BUGREPORT VUP_PACKAGE_BUGREPORT
#endif

/* ------------------------------------------------------------------------
 * Objects
 * ------------------------------------------------------------------------ */

/* First member of every structure of the binding. */
typedef struct vup_object {
    uint32_t m_magic;   /* vup_object_magic_alive while alive */
    int32_t m_finis;    /* number of finalisations: 0 while alive */
} vup_object_t;

extern const uint32_t vup_object_magic_alive;   /* 0xcafebabe */
extern const uint32_t vup_object_magic_dead;    /* 0xdeadbeef */

void vup_init_objects(void);
/* Every structure of the binding starts with a vup_object_t member, and C places the first member
   at offset zero, so a structure's address converted to vup_object_t * reaches that member. */
void vup_object_init(vup_object_t *);
void vup_object_copy(vup_object_t *);
void vup_object_fini(vup_object_t *);
void vup_disable_exit_checks(void);
/* Number of live objects of this process (for tests of the accounting). */
ssize_t vup_object_balance(void);

/* ------------------------------------------------------------------------
 * Errors
 * ------------------------------------------------------------------------ */

struct vup_error;
/* The formatter receives the error and a caller-supplied buffer with its size, and
   vup_error_format takes the same three arguments. */
typedef void (*vup_error_format_fn)(const struct vup_error *, char *, size_t);

/* The parameters of vup_error_new line up in kind with m_type, m_payload and m_format: a type
   name, a data block given with its size, and a formatter. */
struct vup_error {
    vup_object_t m_object;
    bool m_free;
    const char *m_type;
    void *m_payload;
    vup_error_format_fn m_format;
};

/* The null pointer means no error. */
typedef struct vup_error *vup_error_t;

/* Because the absence of an error is a null pointer, callers such as VUP_TP_ADD_TC test each
   result with vup_is_error and return any non-null value straight to their own caller. */
vup_error_t vup_no_error(void);
bool vup_is_error(const vup_error_t);
vup_error_t vup_error_new(const char *, const void *, size_t,
                          vup_error_format_fn);
/* Takes an int code, then a printf-style message that is checked against its arguments from
   position 3; vup_libc_error_code returns an int from an error value. */
vup_error_t vup_libc_error(int, const char *, ...) VUP_PRINTF(2, 3);
vup_error_t vup_no_memory_error(void);
void vup_error_free(vup_error_t);
void vup_error_format(const vup_error_t, char *, size_t);
const void *vup_error_data(const vup_error_t);
/* Tests an error against a type name given as a string, the same kind of value as m_type. */
bool vup_error_is(const vup_error_t, const char *);
int vup_libc_error_code(const vup_error_t);

/* ------------------------------------------------------------------------
 * Sanity reports
 * ------------------------------------------------------------------------ */

VUP_NORETURN void vup_sanity_inv(const char *, int, const char *);
/* All three report functions are declared noreturn, so the compiler treats code after a failed
   check as unreachable. */
VUP_NORETURN void vup_sanity_pre(const char *, int, const char *);
VUP_NORETURN void vup_sanity_post(const char *, int, const char *);

/* Each macro is a do-while(0), so it stays one statement inside an unbraced if-else, and #x passes
   on the condition as written: PRE(n > 0) with n equal to 0 calls vup_sanity_pre(__FILE__,
   __LINE__, "n > 0"). */
#define INV(x) \
    do { \
        if (!(x)) \
            vup_sanity_inv(__FILE__, __LINE__, #x); \
    } while (0)
#define PRE(x) \
    do { \
        if (!(x)) \
            vup_sanity_pre(__FILE__, __LINE__, #x); \
    } while (0)
#define POST(x) \
    do { \
        if (!(x)) \
            vup_sanity_post(__FILE__, __LINE__, #x); \
    } while (0)
/* Reports in the same way as a failed INV(0), with "0" as its condition text. */
#define UNREACHABLE \
    do { \
        vup_sanity_inv(__FILE__, __LINE__, "0"); \
    } while (0)

/* ------------------------------------------------------------------------
 * Dynamic strings
 * ------------------------------------------------------------------------ */

typedef struct vup_dynstr {
    vup_object_t m_object;
    char *m_data;
    size_t m_datasize;
    size_t m_length;
} vup_dynstr_t;

/* A sentinel position, in the manner of std::string::npos, for comparing against the results of
   searches such as vup_dynstr_rfind_ch. */
extern const size_t vup_dynstr_npos;

/* format_text_with_tag in the C++ binding pairs a successful vup_dynstr_init with exactly one
   vup_dynstr_fini on each path, including its two error paths. */
vup_error_t vup_dynstr_init(vup_dynstr_t *);
vup_error_t vup_dynstr_init_ap(vup_dynstr_t *, const char *, va_list)
    VUP_PRINTF(2, 0);
vup_error_t vup_dynstr_init_fmt(vup_dynstr_t *, const char *, ...)
    VUP_PRINTF(2, 3);
vup_error_t vup_dynstr_init_raw(vup_dynstr_t *, const void *, size_t);
vup_error_t vup_dynstr_init_rep(vup_dynstr_t *, size_t, char);
vup_error_t vup_dynstr_init_substr(vup_dynstr_t *, const vup_dynstr_t *,
                                   size_t, size_t);
vup_error_t vup_dynstr_copy(vup_dynstr_t *, const vup_dynstr_t *);
void vup_dynstr_fini(vup_dynstr_t *);
char *vup_dynstr_fini_disown(vup_dynstr_t *);

/* format_text_with_tag copies the returned text before it calls vup_dynstr_fini, so the copy
   happens while the string is still alive. */
const char *vup_dynstr_cstring(const vup_dynstr_t *);
size_t vup_dynstr_length(const vup_dynstr_t *);
size_t vup_dynstr_rfind_ch(const vup_dynstr_t *, char);

/* Each formatting operation comes as a pair: the _fmt form takes variadic arguments and the _ap
   form a va_list, so a caller's own variadic wrapper can forward its arguments. */
vup_error_t vup_dynstr_append_ap(vup_dynstr_t *, const char *, va_list)
    VUP_PRINTF(2, 0);
vup_error_t vup_dynstr_append_fmt(vup_dynstr_t *, const char *, ...)
    VUP_PRINTF(2, 3);
void vup_dynstr_clear(vup_dynstr_t *);
vup_error_t vup_dynstr_prepend_ap(vup_dynstr_t *, const char *, va_list)
    VUP_PRINTF(2, 0);
vup_error_t vup_dynstr_prepend_fmt(vup_dynstr_t *, const char *, ...)
    VUP_PRINTF(2, 3);

bool vup_equal_dynstr_cstring(const vup_dynstr_t *, const char *);
bool vup_equal_dynstr_dynstr(const vup_dynstr_t *, const vup_dynstr_t *);

/* ------------------------------------------------------------------------
 * Lists
 * ------------------------------------------------------------------------ */

struct vup_list_entry {
    /* Entries link both ways through m_prev and m_next and hold each element only as an untyped
       pointer, so the caller converts m_object back to its own type. */
    struct vup_list_entry *m_prev;
    struct vup_list_entry *m_next;
    void *m_object;
};

typedef struct vup_list {
    vup_object_t m_object;
    struct vup_list_entry *m_begin;     /* first sentinel */
    struct vup_list_entry *m_end;       /* last sentinel */
    size_t m_size;
} vup_list_t;

/* An iterator pairs the list with its current entry; the citer twin holds const pointers, so
   read-only walks over a const list need no casts. */
typedef struct vup_list_iter {
    vup_list_t *m_list;
    struct vup_list_entry *m_entry;
} vup_list_iter_t;

typedef struct vup_list_citer {
    const vup_list_t *m_list;
    const struct vup_list_entry *m_entry;
} vup_list_citer_t;

vup_error_t vup_list_init(vup_list_t *);
void vup_list_fini(vup_list_t *);
vup_error_t vup_list_append(vup_list_t *, void *);
size_t vup_list_size(const vup_list_t *);

vup_list_iter_t vup_list_begin(vup_list_t *);
vup_list_citer_t vup_list_begin_c(const vup_list_t *);
vup_list_iter_t vup_list_end(vup_list_t *);
vup_list_citer_t vup_list_end_c(const vup_list_t *);

vup_list_iter_t vup_list_iter_next(vup_list_iter_t);
vup_list_citer_t vup_list_citer_next(vup_list_citer_t);
void *vup_list_iter_data(const vup_list_iter_t);
const void *vup_list_citer_data(const vup_list_citer_t);
bool vup_equal_list_iter_list_iter(const vup_list_iter_t,
                                   const vup_list_iter_t);
bool vup_equal_list_citer_list_citer(const vup_list_citer_t,
                                     const vup_list_citer_t);

/* Walks every element of a list: iter is a vup_list_iter_t variable. */
#define vup_list_for_each(iter, list) \
    for (iter = vup_list_begin(list); \
         !vup_equal_list_iter_list_iter((iter), vup_list_end(list)); \
         iter = vup_list_iter_next(iter))
/* The same walk for const lists, using a vup_list_citer_t. Both macros expand list into the begin
   call and into the end call of every test, so for n elements list is evaluated n + 2 times and
   must have no side effects. */
#define vup_list_for_each_c(iter, list) \
    for (iter = vup_list_begin_c(list); \
         !vup_equal_list_citer_list_citer((iter), vup_list_end_c(list)); \
         iter = vup_list_citer_next(iter))

/* ------------------------------------------------------------------------
 * Maps
 * ------------------------------------------------------------------------ */

struct vup_map_entry {
    char *m_key;
    void *m_value;
    bool m_managed;
};

/* A map has no storage besides its list, so it adds no hashing or ordering of its own. */
typedef struct vup_map {
    vup_object_t m_object;
    vup_list_t m_list;
} vup_map_t;

typedef struct vup_map_iter {
    vup_map_t *m_map;
    struct vup_map_entry *m_entry;
} vup_map_iter_t;

typedef struct vup_map_citer {
    const vup_map_t *m_map;
    const struct vup_map_entry *m_entry;
} vup_map_citer_t;

vup_error_t vup_map_init(vup_map_t *);
void vup_map_fini(vup_map_t *);
vup_map_iter_t vup_map_find(vup_map_t *, const char *);
vup_map_citer_t vup_map_find_c(const vup_map_t *, const char *);
/* Takes a key string, an untyped value and a bool, the same three kinds of data that struct
   vup_map_entry holds. */
vup_error_t vup_map_insert(vup_map_t *, const char *, void *, bool);
size_t vup_map_size(const vup_map_t *);
vup_map_iter_t vup_map_end(vup_map_t *);
vup_map_citer_t vup_map_end_c(const vup_map_t *);
void *vup_map_iter_data(const vup_map_iter_t);
const void *vup_map_citer_data(const vup_map_citer_t);
bool vup_equal_map_iter_map_iter(const vup_map_iter_t, const vup_map_iter_t);
bool vup_equal_map_citer_map_citer(const vup_map_citer_t,
                                   const vup_map_citer_t);

/* ------------------------------------------------------------------------
 * Text functions
 * ------------------------------------------------------------------------ */

vup_error_t vup_text_format(char **, const char *, ...) VUP_PRINTF(2, 3);
vup_error_t vup_text_format_ap(char **, const char *, va_list)
    VUP_PRINTF(2, 0);
/* The callback takes a word and the trailing void * argument, which carries the caller's state
   into each call, and it answers with its own vup_error_t. */
vup_error_t vup_text_for_each_word(const char *, const char *,
                                   vup_error_t (*)(const char *, void *),
                                   void *);
/* The result comes back through the pointer, which leaves the return value for errors;
   vup::text::to_bool reads it only when no error was returned. */
vup_error_t vup_text_to_bool(const char *, bool *);
vup_error_t vup_text_to_long(const char *, long *);

/* ------------------------------------------------------------------------
 * Environment, user, built-in configuration, descriptor I/O
 * ------------------------------------------------------------------------ */

bool vup_env_has(const char *);
/* Lookup returns a plain string, while setting and unsetting return error values that the caller
   has to check. */
const char *vup_env_get(const char *);
vup_error_t vup_env_set(const char *, const char *);
vup_error_t vup_env_unset(const char *);

/* These queries return their answer directly, with no error value, and the C++ vup::user functions
   pass them on unchanged. */
uid_t vup_user_euid(void);
bool vup_user_is_member_of_group(gid_t);
bool vup_user_is_root(void);
bool vup_user_is_unprivileged(void);

const char *vup_config_get(const char *);
void __vup_config_reinit(void);

/* Reads from a descriptor into a dynamic string supplied by the caller; writes are printf-style,
   in _ap and _fmt forms. */
vup_error_t vup_io_readline(int, vup_dynstr_t *);
vup_error_t vup_io_write_ap(int, const char *, va_list) VUP_PRINTF(2, 0);
vup_error_t vup_io_write_fmt(int, const char *, ...) VUP_PRINTF(2, 3);

/* ------------------------------------------------------------------------
 * Paths, file status, cleanup and glob matching
 * ------------------------------------------------------------------------ */

typedef struct vup_fs_path {
    vup_object_t m_object;
    /* A path's only data besides its object header is an embedded dynamic string. */
    vup_dynstr_t m_data;
} vup_fs_path_t;

vup_error_t vup_fs_path_init_ap(vup_fs_path_t *, const char *, va_list)
    VUP_PRINTF(2, 0);
vup_error_t vup_fs_path_init_fmt(vup_fs_path_t *, const char *, ...)
    VUP_PRINTF(2, 3);
vup_error_t vup_fs_path_copy(vup_fs_path_t *, const vup_fs_path_t *);
void vup_fs_path_fini(vup_fs_path_t *);

/* Operations that derive a new path, such as branch_path and to_absolute, take the source as const
   and write the result through the second pointer. */
vup_error_t vup_fs_path_branch_path(const vup_fs_path_t *, vup_fs_path_t *);
const char *vup_fs_path_cstring(const vup_fs_path_t *);
vup_error_t vup_fs_path_leaf_name(const vup_fs_path_t *, vup_dynstr_t *);
bool vup_fs_path_is_absolute(const vup_fs_path_t *);
bool vup_fs_path_is_root(const vup_fs_path_t *);

vup_error_t vup_fs_path_append_ap(vup_fs_path_t *, const char *, va_list)
    VUP_PRINTF(2, 0);
vup_error_t vup_fs_path_append_fmt(vup_fs_path_t *, const char *, ...)
    VUP_PRINTF(2, 3);
vup_error_t vup_fs_path_append_path(vup_fs_path_t *, const vup_fs_path_t *);
vup_error_t vup_fs_path_to_absolute(const vup_fs_path_t *, vup_fs_path_t *);

bool vup_equal_fs_path_fs_path(const vup_fs_path_t *, const vup_fs_path_t *);

typedef struct vup_fs_stat {
    vup_object_t m_object;
    int m_type;
    /* m_sb is the field that the build check at the top guards, because its layout changes with
       the sizes of file offsets and times. m_type is an int, the same type as the
       vup_fs_stat_*_type constants and the result of vup_fs_stat_get_type. */
    struct stat m_sb;
} vup_fs_stat_t;

/* Being extern const objects rather than macros, these are not integer constant expressions in C,
   so they cannot serve as case labels and must be compared with if. */
extern const int vup_fs_stat_blk_type;
extern const int vup_fs_stat_chr_type;
extern const int vup_fs_stat_dir_type;
extern const int vup_fs_stat_fifo_type;
extern const int vup_fs_stat_lnk_type;
extern const int vup_fs_stat_reg_type;
extern const int vup_fs_stat_sock_type;
extern const int vup_fs_stat_wht_type;

vup_error_t vup_fs_stat_init(vup_fs_stat_t *, const vup_fs_path_t *);
void vup_fs_stat_copy(vup_fs_stat_t *, const vup_fs_stat_t *);
void vup_fs_stat_fini(vup_fs_stat_t *);

dev_t vup_fs_stat_get_device(const vup_fs_stat_t *);
uint64_t vup_fs_stat_get_inode(const vup_fs_stat_t *);
int vup_fs_stat_get_type(const vup_fs_stat_t *);

bool vup_fs_stat_is_owner_readable(const vup_fs_stat_t *);
bool vup_fs_stat_is_owner_writable(const vup_fs_stat_t *);
bool vup_fs_stat_is_owner_executable(const vup_fs_stat_t *);
bool vup_fs_stat_is_group_readable(const vup_fs_stat_t *);
bool vup_fs_stat_is_group_writable(const vup_fs_stat_t *);
bool vup_fs_stat_is_group_executable(const vup_fs_stat_t *);
bool vup_fs_stat_is_other_readable(const vup_fs_stat_t *);
bool vup_fs_stat_is_other_writable(const vup_fs_stat_t *);
bool vup_fs_stat_is_other_executable(const vup_fs_stat_t *);

/* Like the type constants, these cannot be case labels; vup_fs_eaccess takes its mode as an int of
   this kind. */
extern const int vup_fs_access_f;
extern const int vup_fs_access_r;
extern const int vup_fs_access_w;
extern const int vup_fs_access_x;

vup_error_t vup_fs_eaccess(const vup_fs_path_t *, int);
/* Existence comes back through the bool pointer, so the returned error can report a failed check
   separately from a negative answer. */
vup_error_t vup_fs_exists(const vup_fs_path_t *, bool *);
vup_error_t vup_fs_getcwd(vup_fs_path_t *);
vup_error_t vup_fs_mkdtemp(vup_fs_path_t *);
vup_error_t vup_fs_cleanup(const vup_fs_path_t *);

bool vup_expand_is_glob(const char *);
/* The match result goes through the bool pointer, and the returned vup_error_t is kept for
   failures of the matching itself. */
vup_error_t vup_expand_matches_glob(const char *, const char *, bool *);

/* ------------------------------------------------------------------------
 * Signals
 * ------------------------------------------------------------------------ */

extern const int vup_signals_last_signo;    /* 63 */

/* Storage of the platform's sigaction record, kept opaque here so that this
 * header does not depend on the feature macros of its includer. */
typedef union vup_sigaction_store {
    /* The union takes the strictest alignment among long double, pointer and long long, and
       m_bytes fixes its size at 256 bytes. The platform's sigaction record must fit within that
       size and alignment to be stored here. */
    long double m_align_ld;
    void *m_align_p;
    long long m_align_ll;
    unsigned char m_bytes[256];
} vup_sigaction_store_t;

typedef struct vup_signal_programmer {
    vup_object_t m_object;
    int m_signo;
    vup_sigaction_store_t m_oldsa;  /* the previous disposition */
} vup_signal_programmer_t;

typedef struct vup_signal_holder {
    vup_object_t m_object;
    int m_signo;
    vup_signal_programmer_t m_sp;
} vup_signal_holder_t;

/* Takes a signal number and a plain void (*)(int) handler. */
vup_error_t vup_signal_programmer_init(vup_signal_programmer_t *, int,
                                       void (*)(int));
void vup_signal_programmer_fini(vup_signal_programmer_t *);

vup_error_t vup_signal_holder_init(vup_signal_holder_t *, int);
void vup_signal_holder_fini(vup_signal_holder_t *);
void vup_signal_holder_process(vup_signal_holder_t *);

void vup_signal_reset(int);

/* ------------------------------------------------------------------------
 * Text wrapping to the terminal width
 * ------------------------------------------------------------------------ */

vup_error_t vup_ui_format_ap(vup_dynstr_t *, const char *, bool, size_t,
                             const char *, va_list) VUP_PRINTF(5, 0);
/* The parameters are, in order, the destination string, the tag, the repeat flag, the column and a
   printf-style format; the column is size_t, so the unsigned col of the C++ wrapper converts
   implicitly. */
vup_error_t vup_ui_format_fmt(vup_dynstr_t *, const char *, bool, size_t,
                              const char *, ...) VUP_PRINTF(5, 6);

/* ------------------------------------------------------------------------
 * Test-case results
 * ------------------------------------------------------------------------ */

extern const int vup_tcr_passed_state;      /* 0 */
extern const int vup_tcr_failed_state;      /* 1 */
extern const int vup_tcr_skipped_state;     /* 2 */

typedef struct vup_tcr {
    vup_object_t m_object;
    int m_state;
    vup_dynstr_t m_reason;
} vup_tcr_t;

/* vup_tcr_init takes only a state, while the _reason forms add a printf-style text, matching the
   two fields m_state and m_reason. */
vup_error_t vup_tcr_init(vup_tcr_t *, int);
vup_error_t vup_tcr_init_reason_ap(vup_tcr_t *, int, const char *, va_list)
    VUP_PRINTF(3, 0);
vup_error_t vup_tcr_init_reason_fmt(vup_tcr_t *, int, const char *, ...)
    VUP_PRINTF(3, 4);
void vup_tcr_fini(vup_tcr_t *);

int vup_tcr_get_state(const vup_tcr_t *);
bool vup_tcr_has_reason(const vup_tcr_t *);
const vup_dynstr_t *vup_tcr_get_reason(const vup_tcr_t *);

/* ------------------------------------------------------------------------
 * Test cases
 * ------------------------------------------------------------------------ */

struct vup_tc;

/* Head functions get a mutable test case because they record metadata with vup_tc_set_md_var, as
   in the example; body and cleanup functions get it as const and can only read it. */
typedef void (*vup_tc_head_fn)(struct vup_tc *);
typedef void (*vup_tc_body_fn)(const struct vup_tc *);
typedef void (*vup_tc_cleanup_fn)(const struct vup_tc *);

/* Static description of a test case. */
typedef struct vup_tc_pack {
    /* VUP_TC fills one of these statically with the identifier as text, the head, the body and a
       null cleanup, and VUP_TP_ADD_TC passes it to vup_tc_init_pack. */
    const char *m_ident;
    vup_tc_head_fn m_head;
    vup_tc_body_fn m_body;
    vup_tc_cleanup_fn m_cleanup;
} vup_tc_pack_t;

typedef struct vup_tc {
    vup_object_t m_object;
    const char *m_ident;
    vup_map_t m_vars;
    /* Points at a configuration map rather than holding one; VUP_TP_ADD_TC supplies the program's
       map from vup_tp_get_config, so every case registered that way gets the same pointer. */
    const vup_map_t *m_config;
    vup_tc_head_fn m_head;
    vup_tc_body_fn m_body;
    vup_tc_cleanup_fn m_cleanup;
} vup_tc_t;

vup_error_t vup_tc_init(vup_tc_t *, const char *, vup_tc_head_fn,
                        vup_tc_body_fn, vup_tc_cleanup_fn, const vup_map_t *);
vup_error_t vup_tc_init_pack(vup_tc_t *, const vup_tc_pack_t *,
                             const vup_map_t *);
void vup_tc_fini(vup_tc_t *);

const char *vup_tc_get_ident(const vup_tc_t *);
const char *vup_tc_get_config_var(const vup_tc_t *, const char *);
const char *vup_tc_get_config_var_wd(const vup_tc_t *, const char *,
                                     const char *);
const char *vup_tc_get_md_var(const vup_tc_t *, const char *);
bool vup_tc_has_config_var(const vup_tc_t *, const char *);
bool vup_tc_has_md_var(const vup_tc_t *, const char *);
/* The format starts at the third argument: vup_tc_set_md_var(tc, "descr", "Checks the answer")
   passes a format with no conversions. */
vup_error_t vup_tc_set_md_var(vup_tc_t *, const char *, const char *, ...)
    VUP_PRINTF(3, 4);

vup_error_t vup_tc_run(const vup_tc_t *, vup_tcr_t *,
                       const vup_fs_path_t *);

/* For the running test case only (in its body or cleanup child). */
VUP_NORETURN void vup_tc_pass(void);
/* Declared noreturn, so a failed VUP_CHECK ends the test case inside vup_tc_fail and no statement
   after the check runs. */
VUP_NORETURN void vup_tc_fail(const char *, ...) VUP_PRINTF(1, 2);
VUP_NORETURN void vup_tc_skip(const char *, ...) VUP_PRINTF(1, 2);
void vup_tc_require_prog(const char *);

/* ------------------------------------------------------------------------
 * Test programs and the driver
 * ------------------------------------------------------------------------ */

typedef struct vup_tp {
    /* vup_tp_add_tc receives a vup_tc_t pointer; through VUP_TP_ADD_TC that is the static object
       declared by VUP_TC, which lives for the whole program. */
    vup_object_t m_object;
    vup_list_t m_tcs;
    const vup_map_t *m_config;
} vup_tp_t;

/* The registration callback gets the program to fill and returns no error on success, which is why
   VUP_TP_ADD_TCS bodies end with return vup_no_error(). */
typedef vup_error_t (*vup_tp_add_tcs_fn)(vup_tp_t *);

vup_error_t vup_tp_init(vup_tp_t *, const vup_map_t *);
void vup_tp_fini(vup_tp_t *);

const vup_map_t *vup_tp_get_config(const vup_tp_t *);
const vup_list_t *vup_tp_get_tcs(const vup_tp_t *);
const vup_tc_t *vup_tp_get_tc(const vup_tp_t *, const char *);

vup_error_t vup_tp_add_tc(vup_tp_t *, vup_tc_t *);
vup_error_t vup_tp_run(const vup_tp_t *, const vup_list_t *, int,
                       const vup_fs_path_t *, size_t *);

/* VUP_TP_ADD_TCS defines main as a call to this function with argc, argv and the program's
   registration function. */
int vup_tp_main(int, char **, vup_tp_add_tcs_fn);

/* ------------------------------------------------------------------------
 * Macros of C test programs
 * ------------------------------------------------------------------------ */

#define VUP_TC_NAME(tc) (vupu_ ## tc ## _tc)
/* Each name macro yields the same parenthesised identifier that VUP_TC creates, so code can reach
   a test case's generated object, pack, head or body by its short name. */
#define VUP_TC_PACK_NAME(tc) (vupu_ ## tc ## _tc_pack)
#define VUP_TC_HEAD_NAME(tc) (vupu_ ## tc ## _head)
#define VUP_TC_BODY_NAME(tc) (vupu_ ## tc ## _body)

/* Declares test case `tc': its object, its pack, its head and body. */
#define VUP_TC(tc) \
    static void vupu_ ## tc ## _head(vup_tc_t *); \
    static void vupu_ ## tc ## _body(const vup_tc_t *); \
    static vup_tc_t vupu_ ## tc ## _tc; \
    static vup_tc_pack_t vupu_ ## tc ## _tc_pack = { \
        .m_ident = #tc, \
        .m_head = vupu_ ## tc ## _head, \
        .m_body = vupu_ ## tc ## _body, \
        .m_cleanup = NULL, \
    }

/* VUP_UNUSED on the parameter stops a head or body that never uses its test case from causing
   unused-parameter warnings. */
#define VUP_TC_HEAD(tc, tcptr) \
    static void vupu_ ## tc ## _head(vup_tc_t *tcptr VUP_UNUSED)

#define VUP_TC_BODY(tc, tcptr) \
    static void vupu_ ## tc ## _body(const vup_tc_t *tcptr VUP_UNUSED)

/* Defines the program's add function (with parameter `tps') and main. */
#define VUP_TP_ADD_TCS(tps) \
    static vup_error_t vupu_tp_add_tcs(vup_tp_t *); \
    int main(int, char **); \
    int \
    main(int argc, char **argv) \
    { \
        return vup_tp_main(argc, argv, vupu_tp_add_tcs); \
    } \
    static vup_error_t \
    vupu_tp_add_tcs(vup_tp_t *tps)

/* One registration step inside VUP_TP_ADD_TCS: returns its error at once. */
#define VUP_TP_ADD_TC(tp, tc) \
    do { \
        vup_error_t vupu_err_ = vup_tc_init_pack(&vupu_ ## tc ## _tc, \
            &vupu_ ## tc ## _tc_pack, vup_tp_get_config(tp)); \
        if (vup_is_error(vupu_err_)) \
            return vupu_err_; \
        vupu_err_ = vup_tp_add_tc(tp, &vupu_ ## tc ## _tc); \
        if (vup_is_error(vupu_err_)) \
            return vupu_err_; \
    } while (0)

/* Checks of test-case bodies; a failed check ends the test case.  The
 * reason quotes the operands as they were written, before any macro in
 * them is expanded. */
#define VUP_CHECK(x) \
    do { \
        if (!(x)) \
            vup_tc_fail("Line %d: %s not met", __LINE__, #x); \
    } while (0)

/* Compares with !=, so two char * operands are compared as addresses, not as text. Each operand is
   evaluated once, because the failure message uses only its spelling: VUP_CHECK_EQUAL(6 * 7, 41)
   fails with "Line N: 6 * 7 != 41". */
#define VUP_CHECK_EQUAL(x, y) \
    do { \
        if ((x) != (y)) \
            vup_tc_fail("Line %d: %s != %s", __LINE__, #x, #y); \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif /* !defined(VUP_C_H) */
