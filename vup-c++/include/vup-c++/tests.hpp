// C++ test cases, their results and the test-program entry.
#ifndef VUP_CXX_TESTS_HPP
#define VUP_CXX_TESTS_HPP

#include <cstddef>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <vup-c++/c.hpp>
#include <vup-c++/fs.hpp>
#include <vup-c++/utils.hpp>

namespace vup {
namespace tests {

// The result of one test case: passed, or failed or skipped with a reason.
class tcr {
    vup_tcr_t m_tcr;

    friend class tc;

    // Takes over a result made by the C binding.
    struct adopt_tag {};
    tcr(const vup_tcr_t& c, adopt_tag);

public:
    static const int passed_state;
    static const int failed_state;
    static const int skipped_state;

    tcr(int s);
    tcr(int s, const std::string& r);
    tcr(const tcr& o);
    ~tcr();

    tcr& operator=(const tcr& o);

    int get_state() const;
    std::string get_reason() const;
};

// Base of every C++ test case.  The head runs in the driver's process when
// the test case is initialised; body and cleanup run in children.
class tc : public vup::utils::noncopyable {
    std::string m_ident;
    vup_map_t m_config;
    vup_tc_t m_tc;
    bool m_inited;

    static std::map<vup_tc_t*, tc*>& wraps_map();
    static std::map<const vup_tc_t*, const tc*>& cwraps_map();

    static void wrap_head(vup_tc_t* tc);
    static void wrap_body(const vup_tc_t* tc);
    static void wrap_cleanup(const vup_tc_t* tc);

    void unregister();

protected:
    virtual void head() = 0;
    virtual void body() const = 0;
    virtual void cleanup() const;

    void require_prog(const std::string& prog) const;

public:
    tc(const std::string& ident);
    virtual ~tc();

    void init(const std::map<std::string, std::string>& config);
    tcr run(const vup::fs::path& workdir) const;

    void set_md_var(const std::string& name, const std::string& value);
    std::string get_md_var(const std::string& name) const;
    bool has_md_var(const std::string& name) const;

    std::string get_config_var(const std::string& name) const;
    std::string get_config_var(const std::string& name,
                               const std::string& default_value) const;
    bool has_config_var(const std::string& name) const;

    [[noreturn]] static void pass();
    [[noreturn]] static void fail(const std::string& reason);
    [[noreturn]] static void skip(const std::string& reason);
};

// The whole main of a C++ test program.
int run_tp(int argc, char* const* argv,
           void (*add_tcs)(std::vector<tc*>&));

} // namespace tests
} // namespace vup

// The C binding's check macros are for C bodies; these replace them.
#undef VUP_CHECK
#undef VUP_CHECK_EQUAL

#define VUP_PASS() vup::tests::tc::pass()

#define VUP_FAIL(reason) vup::tests::tc::fail(reason)

#define VUP_SKIP(reason) vup::tests::tc::skip(reason)

#define VUP_CHECK(x) \
    do { \
        if (!(x)) { \
            std::ostringstream vupu_ss; \
            vupu_ss << "Line " << __LINE__ << ": " #x " not met"; \
            vup::tests::detail::fail_one_line(vupu_ss.str()); \
        } \
    } while (false)

namespace vup {
namespace tests {
namespace detail {

// What VUP_CHECK_EQUAL gets in place of a null pointer constant (0 or
// NULL) that is compared with a pointer: held in a variable, such a
// literal would be a plain number, which no pointer compares with.
struct null_constant {
    null_constant(std::nullptr_t) {}
};

template <class T>
using bare_t = std::remove_cv_t<std::remove_reference_t<T> >;

// Ends the check that found its operands unequal.  The values are the
// operands as written by their stream insertion.  Each text and value is
// shown on the one line of the reason, any control character in it
// written out as <<NUL>>, <<NEWLINE>> or <<0x1B>>; a value of more than
// 1024 bytes is shown in part, from just before where the two first
// differ, after a note of its length and of those offsets.
[[noreturn]] void fail_unequal(int line, const char* xtext,
                               const char* ytext, const std::string& xvalue,
                               const std::string& yvalue);

// Ends a failed VUP_CHECK or VUP_CHECK_THROW with the reason on one line,
// its control characters written out as in fail_unequal.
[[noreturn]] void fail_one_line(const std::string& reason);

// The same with the message of the exception that the statement of a
// VUP_CHECK_THROW threw after the reason, a long one shown in part.
[[noreturn]] void fail_threw(const std::string& reason, const char* what);

// A `char' as the character it is; one that is not a printable ASCII
// character as its code, in the same notation.
void show_char(std::ostream& os, char c);

template <class T>
struct is_char_string : std::false_type {};

template <class Traits, class Alloc>
struct is_char_string<std::basic_string<char, Traits, Alloc> >
    : std::true_type {};

template <class T>
constexpr bool is_char_type =
    std::is_same<T, char>::value || std::is_same<T, signed char>::value ||
    std::is_same<T, unsigned char>::value;

// Operands of built-in types (enumerations and functions among them) and
// standard strings: their `!=' and `<<' are the same wherever they are
// looked up, so that checks of them share the code that compares and
// shows them.  Other operands are compared and shown by the macro's own
// operators, at the place of the check.
template <class B>
constexpr bool builtin_bare = std::is_arithmetic<B>::value ||
    std::is_enum<B>::value || std::is_pointer<B>::value ||
    std::is_function<B>::value || std::is_null_pointer<B>::value ||
    std::is_same<B, null_constant>::value || is_char_string<B>::value ||
    (std::is_array<B>::value &&
     is_char_type<std::remove_cv_t<std::remove_extent_t<B> > >);

template <class T>
constexpr bool builtin = builtin_bare<bare_t<T> >;

// A floating value as the shortest text that reads back as the same value.
void show_floating(std::ostream& os, float v);
void show_floating(std::ostream& os, double v);
void show_floating(std::ostream& os, long double v);

// The text of a `char' array: up to its first NUL, never past its end.
void show_chars(std::ostream& os, const char* s, std::size_t size);

// An address, as the stream writes a `const void*'.
void show_address(std::ostream& os, const volatile void* p);

template <class E, class = void>
struct has_shift : std::false_type {};

template <class E>
struct has_shift<E, std::void_t<decltype(std::declval<std::ostream&>() <<
                                         std::declval<const E&>())> >
    : std::true_type {};

// The shared stream insertion of built-in operands: a null pointer
// constant as the 0 it was written as, a null C string as "nullptr"
// (inserting it is undefined), a `char' as a character, the other
// character types as numbers; only pointers to `char' are text, any other
// pointer (to bytes, to a function) is its address; an enumeration through
// its own `<<' where it has one, else as its number.
struct builtin_show {
    template <class V>
    void
    operator()(std::ostream& os, V& v) const
    {
        using bare = std::remove_cv_t<V>;
        if constexpr (std::is_same<bare, null_constant>::value) {
            os << 0;
        } else if constexpr (std::is_same<bare, std::nullptr_t>::value) {
            os << "nullptr";
        } else if constexpr (std::is_same<bare, char>::value) {
            show_char(os, v);
        } else if constexpr (std::is_same<bare, bool>::value) {
            os << v;
        } else if constexpr (std::is_floating_point<bare>::value) {
            show_floating(os, v);
        } else if constexpr (std::is_integral<bare>::value) {
            // Every other character type is a number here, as the
            // fixed-width integers that are signed or unsigned char are.
            if constexpr (std::is_signed<bare>::value)
                os << static_cast<long long>(v);
            else
                os << static_cast<unsigned long long>(v);
        } else if constexpr (std::is_enum<bare>::value) {
            using number = std::underlying_type_t<bare>;
            if constexpr (has_shift<bare>::value)
                os << v;
            else if constexpr (std::is_signed<number>::value)
                os << static_cast<long long>(v);
            else
                os << static_cast<unsigned long long>(v);
        } else if constexpr (std::is_pointer<bare>::value) {
            using pointee = std::remove_pointer_t<bare>;
            if constexpr (std::is_function<pointee>::value) {
                show_address(os, reinterpret_cast<const void*>(v));
            } else if constexpr (std::is_same<std::remove_const_t<pointee>,
                                              char>::value) {
                if (v == nullptr)
                    os << "nullptr";
                else
                    os << v;
            } else {
                show_address(os, v);
            }
        } else if constexpr (std::is_array<bare>::value) {
            if constexpr (std::is_same<std::remove_cv_t<
                              std::remove_extent_t<bare> >, char>::value)
                show_chars(os, v, std::extent<bare>::value);
            else
                show_address(os, &v[0]);
        } else {
            os << v;
        }
    }
};

template <class V>
std::string
shown(builtin_show& show, V& v)
{
    std::ostringstream ss;
    show(ss, v);
    return ss.str();
}

// Built-in operands do not compare with one another as written: a
// literal such as 3 reaches `!=' as a parameter, no longer a non-negative
// constant, so comparing it with an unsigned value is not warned about,
// as it is not in `(x) != (y)'; two arrays compare as the pointers they
// decay to.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
struct builtin_differ {
    template <class A, class B>
    bool
    operator()(A& a, B& b) const
    {
        if constexpr (std::is_array<A>::value && std::is_array<B>::value)
            return &a[0] != &b[0];
        else
            return a != b;
    }
};
#pragma GCC diagnostic pop

template <class A, class B, class = void>
struct builtin_comparable : std::false_type {};

template <class A, class B>
struct builtin_comparable<A, B,
    std::void_t<decltype(std::declval<A&>() != std::declval<B&>())> >
    : std::true_type {};

// What a null_constant compares as.
template <class V>
V&
select_null(std::nullptr_t&, V& v)
{
    return v;
}

inline std::nullptr_t&
select_null(std::nullptr_t& null, null_constant&)
{
    return null;
}

// Compares and shows through `op', the macro's own operators, at the
// place of the check: op(a, b, nullptr, false) compares a with b,
// op(a, b, &os, second) writes a, or b when second, to os.  A
// null_constant compares as nullptr does; a built-in operand is shown as
// a built-in operand always is.
template <class Op, class X, class Y>
void
compare(int line, const char* xtext, const char* ytext, Op& op, X& x, Y& y)
{
    std::nullptr_t null = nullptr;
    auto& xc = select_null(null, x);
    auto& yc = select_null(null, y);
    if (!op(xc, yc, nullptr, false))
        return;
    std::ostringstream xs;
    std::ostringstream ys;
    if constexpr (builtin<X>)
        builtin_show()(xs, x);
    else
        op(xc, yc, &xs, false);
    if constexpr (builtin<Y>)
        builtin_show()(ys, y);
    else
        op(xc, yc, &ys, true);
    fail_unequal(line, xtext, ytext, xs.str(), ys.str());
}

// The same for built-in operands, through the shared operators: one
// instance for all the checks of the same two types.
template <class X, class Y>
void
compare_builtin(int line, const char* xtext, const char* ytext, X& x, Y& y)
{
    std::nullptr_t null = nullptr;
    if (builtin_differ()(select_null(null, x), select_null(null, y))) {
        builtin_show show;
        using bx = bare_t<X>;
        using by = bare_t<Y>;
        if constexpr (std::is_floating_point<bx>::value &&
                      std::is_floating_point<by>::value &&
                      !std::is_same<bx, by>::value) {
            // Two floating types compare in the wider one: both are shown
            // in it, so that what differs shows (0.1f against 0.1).
            using wide = std::common_type_t<bx, by>;
            wide xw = x;
            wide yw = y;
            fail_unequal(line, xtext, ytext, shown(show, xw), shown(show, yw));
        } else {
            fail_unequal(line, xtext, ytext, shown(show, x), shown(show, y));
        }
    }
}

// Takes the place of the macro's operators, which built-in operands do not
// use.
struct unused_operator {
    unused_operator(...) {}
};

// Scalars (numbers, enumerations, pointers) are taken by value, so that a
// bit-field or a static constant without definition is taken as `!='
// takes it, and so are functions, as the pointers `!=' compares; anything
// else by reference, with its own constness, into what lives until the end
// of the check's statement.
template <class T>
using by_value = std::integral_constant<bool,
    std::is_scalar<bare_t<T> >::value ||
    std::is_function<bare_t<T> >::value>;

template <class Differ, class X, class Y>
using comparable = typename std::conditional_t<
    builtin<X> && builtin<Y>,
    builtin_comparable<std::remove_reference_t<X>,
                       std::remove_reference_t<Y> >,
    std::is_invocable<Differ&, std::remove_reference_t<X>&,
                      std::remove_reference_t<Y>&, std::ostream*, bool> >;

// Whether an integral operand can only be a null pointer constant, the
// other operand comparing with nullptr but not with a number.  Each test
// is made only where the ones before it hold: what compares with nullptr
// is asked before what compares with the number, which few operands do.
template <class Differ, class X, class Y>
constexpr bool null_at_y = std::conjunction<
    std::is_integral<bare_t<Y> >, comparable<Differ, X, std::nullptr_t>,
    std::negation<comparable<Differ, X, Y> > >::value;

template <class Differ, class X, class Y>
constexpr bool null_at_x = std::conjunction<
    std::is_integral<bare_t<X> >, comparable<Differ, std::nullptr_t, Y>,
    std::negation<comparable<Differ, X, Y> > >::value;

template <class X, class Y>
constexpr bool both_builtin = builtin<X> && builtin<Y>;

template <class Differ, class X, class Y>
struct neither_null
    : std::bool_constant<!null_at_x<Differ, X, Y> &&
                         !null_at_y<Differ, X, Y> > {};

template <class Differ, class X, class Y>
constexpr bool incomparable = std::conjunction<
    std::negation<comparable<Differ, X, Y> >,
    neither_null<Differ, X, Y> >::value;

// Instantiated, with the operands' types as its arguments, by a check
// whose operands `!=' cannot compare, so that the compiler's message
// names both types and leads to the check.
template <class X, class Y>
struct operands_cannot_be_compared {
    static_assert(sizeof(X) == 0 && sizeof(Y) == 0,
                  "VUP_CHECK_EQUAL: no operator != compares operands of "
                  "these two types (the arguments of "
                  "operands_cannot_be_compared)");
};

// The conditions of the forms below, each one variable, so that a check
// looks up what was worked out once for the types of its operands instead
// of working it out again for each of its forms.
template <bool>
struct when {};

template <>
struct when<true> {
    using type = int;
};

#define VUPU_EQUAL_IF(cond) typename when<(cond)>::type = 0

// Operands of which at least one is not built-in, taken by value (true) or
// by reference (false).
template <class X, class Y, bool x_value, bool y_value>
constexpr bool other_form = !(builtin<X> && builtin<Y>) &&
    by_value<X>::value == x_value && by_value<Y>::value == y_value;

// One such operand against a null_constant.
template <class X, bool value>
constexpr bool other_null_form = !builtin<X> && by_value<X>::value == value;

template <class X, class Y, bool x_value, bool y_value>
constexpr bool builtin_form = std::conditional_t<
    builtin<X> && builtin<Y> && by_value<X>::value == x_value &&
        by_value<Y>::value == y_value,
    builtin_comparable<std::remove_reference_t<X>,
                       std::remove_reference_t<Y> >,
    std::false_type>::value;

template <class X>
constexpr bool pointer_form = std::is_pointer<bare_t<X> >::value;

template <class X, class Y>
constexpr bool builtin_incomparable = builtin<X> && builtin<Y> &&
    incomparable<builtin_differ, X, Y>;

template <class Differ, class X, class Y>
constexpr bool comparable_v = comparable<Differ, X, Y>::value;

// An integer that is not a null pointer constant, against an operand of
// type T that compares only with one: the error names both types.
template <class T, bool other_at_x>
struct integer_against {
    template <class I, VUPU_EQUAL_IF(std::is_integral<I>::value)>
    integer_against(I)
    {
        if constexpr (other_at_x)
            static_assert(sizeof(operands_cannot_be_compared<T, I>) != 0, "");
        else
            static_assert(sizeof(operands_cannot_be_compared<I, T>) != 0, "");
    }
};

template <class T, bool other_at_x>
struct not_null {
    using type = integer_against<T, other_at_x>;
};

struct last_resort_rank {
    last_resort_rank(int) {}
};

// An array or a function can be taken by reference and, decayed, by
// value; the macro passes two 0s, so that the reference (int, an exact
// match) is preferred to the value (long).  A null_constant ranks as a
// value: an operand that converts to it (nullptr) by another way than
// the literal's is taken as it is.
using by_ref_rank = int;
using by_value_rank = long;

// Made as a braced temporary, so that its operands are evaluated from left
// to right, as `(x) != (y)' evaluates them.
struct check_equal {
    template <class Differ, class X, class Y,
              VUPU_EQUAL_IF((other_form<X, Y, true, true>)),
              VUPU_EQUAL_IF((comparable_v<Differ, X, Y>))>
    check_equal(int line, by_value_rank, by_value_rank, const char* xt,
                const char* yt, Differ differ, X x, Y y)
    {
        compare(line, xt, yt, differ, x, y);
    }

    template <class Differ, class X, class Y,
              VUPU_EQUAL_IF((other_form<X, Y, true, false>)),
              VUPU_EQUAL_IF((comparable_v<Differ, X, Y&&>))>
    check_equal(int line, by_value_rank, by_ref_rank, const char* xt,
                const char* yt, Differ differ, X x, Y&& y)
    {
        compare(line, xt, yt, differ, x, y);
    }

    template <class Differ, class X, class Y,
              VUPU_EQUAL_IF((other_form<X, Y, false, true>)),
              VUPU_EQUAL_IF((comparable_v<Differ, X&&, Y>))>
    check_equal(int line, by_ref_rank, by_value_rank, const char* xt,
                const char* yt, Differ differ, X&& x, Y y)
    {
        compare(line, xt, yt, differ, x, y);
    }

    template <class Differ, class X, class Y,
              VUPU_EQUAL_IF((other_form<X, Y, false, false>)),
              VUPU_EQUAL_IF((comparable_v<Differ, X&&, Y&&>))>
    check_equal(int line, by_ref_rank, by_ref_rank, const char* xt,
                const char* yt, Differ differ, X&& x, Y&& y)
    {
        compare(line, xt, yt, differ, x, y);
    }

    template <class Differ, class X,
              VUPU_EQUAL_IF((other_null_form<X, true>)),
              VUPU_EQUAL_IF((comparable_v<Differ, X, std::nullptr_t>))>
    check_equal(int line, by_value_rank, by_value_rank, const char* xt,
                const char* yt, Differ differ, X x, null_constant y)
    {
        compare(line, xt, yt, differ, x, y);
    }

    template <class Differ, class X,
              VUPU_EQUAL_IF((other_null_form<X, false>)),
              VUPU_EQUAL_IF((comparable_v<Differ, X&&, std::nullptr_t>))>
    check_equal(int line, by_ref_rank, by_value_rank, const char* xt,
                const char* yt, Differ differ, X&& x, null_constant y)
    {
        compare(line, xt, yt, differ, x, y);
    }

    template <class Differ, class Y,
              VUPU_EQUAL_IF((other_null_form<Y, true>)),
              VUPU_EQUAL_IF((comparable_v<Differ, std::nullptr_t, Y>))>
    check_equal(int line, by_value_rank, by_value_rank, const char* xt,
                const char* yt, Differ differ, null_constant x, Y y)
    {
        compare(line, xt, yt, differ, x, y);
    }

    template <class Differ, class Y,
              VUPU_EQUAL_IF((other_null_form<Y, false>)),
              VUPU_EQUAL_IF((comparable_v<Differ, std::nullptr_t, Y&&>))>
    check_equal(int line, by_value_rank, by_ref_rank, const char* xt,
                const char* yt, Differ differ, null_constant x, Y&& y)
    {
        compare(line, xt, yt, differ, x, y);
    }

    // Built-in operands: the same forms, with the shared operators.  Each
    // is a scalar, taken by value, or a string or a character array,
    // taken by reference; only a pointer compares with a null_constant.
    template <class X, class Y,
              VUPU_EQUAL_IF((builtin_form<X, Y, true, true>))>
    check_equal(int line, by_value_rank, by_value_rank, const char* xt,
                const char* yt, unused_operator, X x, Y y)
    {
        compare_builtin(line, xt, yt, x, y);
    }

    template <class X, class Y,
              VUPU_EQUAL_IF((builtin_form<X, Y, true, false>))>
    check_equal(int line, by_value_rank, by_ref_rank, const char* xt,
                const char* yt, unused_operator, X x, Y&& y)
    {
        compare_builtin(line, xt, yt, x, y);
    }

    template <class X, class Y,
              VUPU_EQUAL_IF((builtin_form<X, Y, false, true>))>
    check_equal(int line, by_ref_rank, by_value_rank, const char* xt,
                const char* yt, unused_operator, X&& x, Y y)
    {
        compare_builtin(line, xt, yt, x, y);
    }

    template <class X, class Y,
              VUPU_EQUAL_IF((builtin_form<X, Y, false, false>))>
    check_equal(int line, by_ref_rank, by_ref_rank, const char* xt,
                const char* yt, unused_operator, X&& x,
                Y&& y)
    {
        compare_builtin(line, xt, yt, x, y);
    }

    template <class X,
              VUPU_EQUAL_IF(pointer_form<X>)>
    check_equal(int line, by_value_rank, by_value_rank, const char* xt,
                const char* yt, unused_operator, X x,
                null_constant y)
    {
        compare_builtin(line, xt, yt, x, y);
    }

    template <class Y,
              VUPU_EQUAL_IF(pointer_form<Y>)>
    check_equal(int line, by_value_rank, by_value_rank, const char* xt,
                const char* yt, unused_operator,
                null_constant x, Y y)
    {
        compare_builtin(line, xt, yt, x, y);
    }

    // Operands that cannot be compared: one error, naming their types.
    // These rank below every other form, and an integer below a null
    // pointer constant, so that they are taken only when nothing else
    // compares the operands.
    template <class Differ, class X, class Y,
              VUPU_EQUAL_IF((!both_builtin<X, Y>)),
              VUPU_EQUAL_IF((incomparable<Differ, X&&, Y&&>))>
    check_equal(int, last_resort_rank, last_resort_rank, const char*,
                const char*, Differ, X&&, Y&&)
    {
        static_assert(sizeof(operands_cannot_be_compared<
                          std::remove_reference_t<X>,
                          std::remove_reference_t<Y> >) != 0,
                      "");
    }

    template <class Differ, class X,
              VUPU_EQUAL_IF(!builtin<X>),
              VUPU_EQUAL_IF((null_at_y<Differ, X&&, int>))>
    check_equal(int, last_resort_rank, last_resort_rank, const char*,
                const char*, Differ, X&&,
                typename not_null<std::remove_reference_t<X>, true>::type)
    {
    }

    template <class Differ, class Y,
              VUPU_EQUAL_IF(!builtin<Y>),
              VUPU_EQUAL_IF((null_at_x<Differ, int, Y&&>))>
    check_equal(int, last_resort_rank, last_resort_rank, const char*,
                const char*, Differ,
                typename not_null<std::remove_reference_t<Y>, false>::type,
                Y&&)
    {
    }

    template <class X, class Y,
              VUPU_EQUAL_IF((builtin_incomparable<X&&, Y&&>))>
    check_equal(int, last_resort_rank, last_resort_rank, const char*,
                const char*, unused_operator, X&&, Y&&)
    {
        static_assert(sizeof(operands_cannot_be_compared<
                          std::remove_reference_t<X>,
                          std::remove_reference_t<Y> >) != 0,
                      "");
    }

    template <class X,
              VUPU_EQUAL_IF(pointer_form<X>)>
    check_equal(int, last_resort_rank, last_resort_rank, const char*,
                const char*, unused_operator, X&&,
                typename not_null<std::remove_reference_t<X>, true>::type)
    {
    }

    template <class Y,
              VUPU_EQUAL_IF(pointer_form<Y>)>
    check_equal(int, last_resort_rank, last_resort_rank, const char*,
                const char*, unused_operator,
                typename not_null<std::remove_reference_t<Y>, false>::type,
                Y&&)
    {
    }
};

#undef VUPU_EQUAL_IF

} // namespace detail
} // namespace tests
} // namespace vup

// Each operand is evaluated once, from left to right, as an argument of
// the one braced construction that compares it and makes the reason, so
// that what it refers to (an element of a returned container, say) lives
// until the reason is made.  Operands of other than built-in types and
// standard strings are compared and shown here, at the place of the
// check, so that they find the operators `(x) != (y)' would find and test
// the result as `if' does; the comparison of a literal such as 3, a
// parameter there, with an unsigned value is not warned about, as it is
// not in `(x) != (y)'.
#if defined(__clang__)
#define VUPU_CLASS_VARARGS_OFF \
    _Pragma("GCC diagnostic ignored \"-Wclass-varargs\"")
#else
#define VUPU_CLASS_VARARGS_OFF
#endif

#define VUP_CHECK_EQUAL(x, y) \
    do { \
        _Pragma("GCC diagnostic push") \
        _Pragma("GCC diagnostic ignored \"-Wsign-compare\"") \
        VUPU_CLASS_VARARGS_OFF \
        vup::tests::detail::check_equal{ \
            __LINE__, 0, 0, #x, #y, \
            [](auto& vupu_a, auto& vupu_b, std::ostream* vupu_os, \
               bool vupu_second) \
                -> decltype(static_cast<void>(vupu_a != vupu_b), true) { \
                if (vupu_os == nullptr) { \
                    if (vupu_a != vupu_b) \
                        return true; \
                    return false; \
                } \
                if (vupu_second) \
                    *vupu_os << vupu_b; \
                else \
                    *vupu_os << vupu_a; \
                return true; \
            }, \
            (x), (y)}; \
        _Pragma("GCC diagnostic pop") \
    } while (false)

// Declaring the test cases of a program.  For a test case `name':
//
//   VUP_CXX_TC(name);                // or VUP_CXX_TC_WITH_CLEANUP(name);
//   VUP_CXX_TC_HEAD(name) { set_md_var("descr", "..."); }
//   VUP_CXX_TC_BODY(name) { VUP_CHECK(...); }
//   VUP_CXX_TC_CLEANUP(name) { ... }  // with VUP_CXX_TC_WITH_CLEANUP only
//
//   VUP_CXX_TP_ADD_TCS(tcs)
//   {
//       VUP_CXX_TP_ADD_TC(tcs, name);
//   }
//
// VUP_CXX_TC declares the class vupu_tc_<name>, derived from
// vup::tests::tc, whose identifier is the name as text; the _HEAD, _BODY
// and _CLEANUP macros begin the definitions of its members.
// VUP_CXX_TP_ADD_TCS defines the program's main and begins vupu_init_tcs,
// whose parameter it names; VUP_CXX_TP_ADD_TC appends one test case there,
// in the order of listing and running.
#define VUPU_TC_CLASS(name, extra) \
    class vupu_tc_ ## name : public vup::tests::tc { \
        void head() override; \
        void body() const override; \
        extra \
    public: \
        vupu_tc_ ## name() : vup::tests::tc(#name) {} \
    }

#define VUP_CXX_TC(name) VUPU_TC_CLASS(name, )

#define VUP_CXX_TC_WITH_CLEANUP(name) \
    VUPU_TC_CLASS(name, void cleanup() const override;)

#define VUP_CXX_TC_HEAD(name) void vupu_tc_ ## name::head()

#define VUP_CXX_TC_BODY(name) void vupu_tc_ ## name::body() const

#define VUP_CXX_TC_CLEANUP(name) void vupu_tc_ ## name::cleanup() const

#define VUP_CXX_TP_ADD_TCS(tcs) \
    static void vupu_init_tcs(std::vector<vup::tests::tc*>&); \
    int main(int argc, char* argv[]) \
    { \
        return vup::tests::run_tp(argc, argv, vupu_init_tcs); \
    } \
    static void vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)

#define VUP_CXX_TP_ADD_TC(tcs, name) (tcs).push_back(new vupu_tc_ ## name())

#define VUP_CHECK_THROW(x, e) \
    do { \
        bool vupu_caught = false; \
        try { \
            try { \
                x; \
            } catch (const e&) { \
                vupu_caught = true; \
            } \
        } catch (const std::exception& vupu_ex) { \
            std::ostringstream vupu_ss; \
            vupu_ss << "Line " << __LINE__ << ": " #x " threw an " \
                       "unexpected error (not " #e "): "; \
            vup::tests::detail::fail_threw(vupu_ss.str(), vupu_ex.what()); \
        } catch (...) { \
            std::ostringstream vupu_ss; \
            vupu_ss << "Line " << __LINE__ << ": " #x " threw an " \
                       "unexpected error (not " #e ")"; \
            vup::tests::detail::fail_one_line(vupu_ss.str()); \
        } \
        if (!vupu_caught) { \
            std::ostringstream vupu_ss; \
            vupu_ss << "Line " << __LINE__ << ": " #x " did not throw " #e \
                       " as expected"; \
            vup::tests::detail::fail_one_line(vupu_ss.str()); \
        } \
    } while (false)

#endif
