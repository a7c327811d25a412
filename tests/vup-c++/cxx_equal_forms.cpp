//
// VUP_CHECK_EQUAL over the operand forms that ordinary test bodies use:
// parts of temporaries, null pointer constants, characters, types whose
// operators are not const or whose `!=' gives no plain bool, bit-fields,
// volatile and static constants, operands with side effects, pointers to
// bytes and to functions, enumerations, floating values, texts over
// several lines and values of megabytes.  Each test
// case first checks a form that holds; with the configuration variable
// "failing" set to "yes" it then checks one that does not, so that its
// reason can be compared.  Building this program is a test of its own:
// every form here compiles with `(x) != (y)'.
//

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <vup-c++.hpp>

// Declared after the framework's header, in the global namespace, as a
// test file declares what it wants to see in its reasons.
std::ostream&
operator<<(std::ostream& os, const std::vector<int>& v)
{
    os << "[";
    for (size_t i = 0; i < v.size(); i++)
        os << (i != 0 ? " " : "") << v[i];
    // One vector of one element is written on two lines.
    if (v.size() == 1)
        os << "\n";
    return os << "]";
}

namespace {

bool
failing(const vup::tests::tc& tc)
{
    return tc.get_config_var("failing", "no") == "yes";
}

// Long enough that no string keeps them in its own object.
std::vector<std::string>
words()
{
    return { "alpha alpha alpha alpha alpha alpha",
             "beta beta beta beta beta beta beta" };
}

std::vector<int>
nums()
{
    return { 1, 2, 3 };
}

std::optional<std::string>
name()
{
    return std::string("velkor velkor velkor velkor velkor");
}

// `!=' and `<<' that take a reference to a non-constant object.
struct loose {
    int v;
    bool operator!=(const loose& o) { return v != o.v; }
};

std::ostream&
operator<<(std::ostream& os, loose& l)
{
    return os << "loose " << l.v;
}

// `!=' whose result converts to bool only explicitly.
struct verdict {
    bool differ;
    explicit operator bool() const { return differ; }
};

struct boxed {
    int v;
};

verdict
operator!=(const boxed& a, const boxed& b)
{
    return verdict{ a.v != b.v };
}

std::ostream&
operator<<(std::ostream& os, const boxed& b)
{
    return os << "boxed " << b.v;
}

struct bits {
    unsigned low : 3;
    unsigned high : 5;
};

// Declared, never defined: `!=' reads its value without needing it
// stored anywhere.
struct limits {
    static const int most = 7;
};

int x_calls = 0;
int y_calls = 0;
int next_x() { return ++x_calls; }
int next_y() { return ++y_calls; }

struct member_holder {
    int m;
};

// A check in a function template that a body calls.
template <class T>
void
check_first(const std::vector<T>& v, const T& want)
{
    VUP_CHECK_EQUAL(v.front(), want);
}

// Bytes that end where the page after them is not readable, so that
// reading past them ends the body.
unsigned char*
bytes_before_guard(std::size_t n, unsigned char fill)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* area = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        VUP_FAIL("Cannot map two pages");
    unsigned char* first = static_cast<unsigned char*>(area);
    if (::mprotect(first + page, page, PROT_NONE) == -1)
        VUP_FAIL("Cannot protect the guard page");
    std::memset(first, fill, page);
    return first + page - n;
}

void first_function() {}
void second_function() {}

enum colour { red, green };
enum class mode { off, on };

namespace garden {
enum class kind { bush, tree };
std::ostream&
operator<<(std::ostream& os, const kind k)
{
    return os << (k == kind::tree ? "tree" : "bush");
}
} // namespace garden

mode
current_mode()
{
    return mode::on;
}

// Writes its size of control bytes, the one at `odd' a 'y'.
struct blob {
    std::size_t size;
    std::size_t odd;
    bool operator!=(const blob& o) const { return odd != o.odd; }
};

std::ostream&
operator<<(std::ostream& os, const blob& b)
{
    const std::string bytes(b.size, '\2');
    os.write(bytes.data(), static_cast<std::streamsize>(b.odd));
    os.put('y');
    return os.write(bytes.data(), static_cast<std::streamsize>(b.size -
                                                               b.odd - 1));
}

} // namespace

VUP_CXX_TC(element);
VUP_CXX_TC_HEAD(element)
{
    set_md_var("descr", "An element of a returned vector");
}
VUP_CXX_TC_BODY(element)
{
    VUP_CHECK_EQUAL(words()[0], "alpha alpha alpha alpha alpha alpha");
    VUP_CHECK_EQUAL(words().at(1), std::string(words()[1]));
    if (failing(*this))
        VUP_CHECK_EQUAL(words()[1], "alpha alpha alpha alpha alpha alpha");
}

VUP_CXX_TC(front);
VUP_CXX_TC_HEAD(front)
{
    set_md_var("descr", "front() and back() of a returned vector");
}
VUP_CXX_TC_BODY(front)
{
    VUP_CHECK_EQUAL(nums().front(), 1);
    VUP_CHECK_EQUAL(1, nums().front());
    if (failing(*this))
        VUP_CHECK_EQUAL(nums().back(), 1);
}

VUP_CXX_TC(unique);
VUP_CXX_TC_HEAD(unique)
{
    set_md_var("descr", "The object of a std::make_unique temporary");
}
VUP_CXX_TC_BODY(unique)
{
    VUP_CHECK_EQUAL(*std::make_unique<int>(5), 5);
    VUP_CHECK_EQUAL(*std::make_unique<std::string>("text text text text "
                                                    "text text"),
                    "text text text text text text");
    if (failing(*this))
        VUP_CHECK_EQUAL(*std::make_unique<int>(5), 6);
}

VUP_CXX_TC(optional);
VUP_CXX_TC_HEAD(optional)
{
    set_md_var("descr", "The value of a returned std::optional");
}
VUP_CXX_TC_BODY(optional)
{
    VUP_CHECK_EQUAL(*name(), "velkor velkor velkor velkor velkor");
    VUP_CHECK_EQUAL(name().value(), "velkor velkor velkor velkor velkor");
    if (failing(*this))
        VUP_CHECK_EQUAL(*name(), "vupkit");
}

VUP_CXX_TC(null_constants);
VUP_CXX_TC_HEAD(null_constants)
{
    set_md_var("descr", "Pointers against NULL and 0, either side");
}
VUP_CXX_TC_BODY(null_constants)
{
    ::unsetenv("VUPU_EQUAL_UNSET");
    VUP_CHECK_EQUAL(std::getenv("VUPU_EQUAL_UNSET"), NULL);
    VUP_CHECK_EQUAL(NULL, std::getenv("VUPU_EQUAL_UNSET"));
    VUP_CHECK_EQUAL(std::fopen("missing/file", "r"), 0);
    VUP_CHECK_EQUAL(0, std::fopen("missing/file", "r"));
    VUP_CHECK_EQUAL(std::getenv("VUPU_EQUAL_UNSET"), nullptr);
    std::unique_ptr<int> none;
    VUP_CHECK_EQUAL(none.get(), 0L);
    int member_holder::* pm = nullptr;
    VUP_CHECK_EQUAL(pm, 0);
    if (failing(*this)) {
        ::setenv("VUPU_EQUAL_SET", "here", 1);
        VUP_CHECK_EQUAL(std::getenv("VUPU_EQUAL_SET"), NULL);
    }
}

VUP_CXX_TC(null_left);
VUP_CXX_TC_HEAD(null_left)
{
    set_md_var("descr", "0 against a string that is not null");
}
VUP_CXX_TC_BODY(null_left)
{
    VUP_CHECK_EQUAL(0, std::strchr("abc", 'x'));
    if (failing(*this))
        VUP_CHECK_EQUAL(0, std::strchr("abc", 'b'));
}

VUP_CXX_TC(null_string);
VUP_CXX_TC_HEAD(null_string)
{
    set_md_var("descr", "A null string against another one");
}
VUP_CXX_TC_BODY(null_string)
{
    const char* none = nullptr;
    const char* text = "text";
    VUP_CHECK_EQUAL(none, nullptr);
    if (failing(*this))
        VUP_CHECK_EQUAL(none, text);
}

VUP_CXX_TC(chars);
VUP_CXX_TC_HEAD(chars)
{
    set_md_var("descr", "Characters are shown as characters");
}
VUP_CXX_TC_BODY(chars)
{
    const char c = 'a';
    const unsigned char u = 'u';
    VUP_CHECK_EQUAL(c, 'a');
    VUP_CHECK_EQUAL(u, 'u');
    VUP_CHECK_EQUAL(std::string("abc")[1], 'b');
    if (failing(*this))
        VUP_CHECK_EQUAL(c, 'b');
}

VUP_CXX_TC(nul_chars);
VUP_CXX_TC_HEAD(nul_chars)
{
    set_md_var("descr", "A NUL among the values does not cut the reason");
}
VUP_CXX_TC_BODY(nul_chars)
{
    const char c = 'a';
    const std::string s("x\0y", 3);
    VUP_CHECK_EQUAL(std::string(1, '\0')[0], '\0');
    VUP_CHECK_EQUAL(s, std::string("x\0y", 3));
    if (failing(*this))
        VUP_CHECK_EQUAL(c, s[1]);
}

VUP_CXX_TC(small_ints);
VUP_CXX_TC_HEAD(small_ints)
{
    set_md_var("descr", "Fixed-width integers of one byte are numbers");
}
VUP_CXX_TC_BODY(small_ints)
{
    const std::uint8_t u = 200;
    const std::int8_t i = -3;
    const std::uint8_t bell = 7;
    VUP_CHECK_EQUAL(u, 200);
    VUP_CHECK_EQUAL(i, -3);
    VUP_CHECK_EQUAL(bell, 7u);
    const std::string which = get_config_var("which", "");
    if (which == "u")
        VUP_CHECK_EQUAL(u, 201);
    else if (which == "i")
        VUP_CHECK_EQUAL(i, -4);
    else if (failing(*this))
        VUP_CHECK_EQUAL(bell, 8);
}

// Every value is shown on the reason's one line: control characters, in
// a character or in a string, and a byte above ASCII on its own are
// written as codes.
VUP_CXX_TC(control_chars);
VUP_CXX_TC_HEAD(control_chars)
{
    set_md_var("descr", "Control characters are shown as codes");
}
VUP_CXX_TC_BODY(control_chars)
{
    const std::string line("ab\ncd");
    const char esc = 27;
    VUP_CHECK_EQUAL(line[2], '\n');
    VUP_CHECK_EQUAL(esc, '\x1b');
    const std::string which = get_config_var("which", "");
    if (which == "esc")
        VUP_CHECK_EQUAL(esc, '[');
    else if (which == "cr")
        VUP_CHECK_EQUAL('\r', line[0]);
    else if (which == "high")
        VUP_CHECK_EQUAL(static_cast<char>(0xC8), 'x');
    else if (which == "string")
        VUP_CHECK_EQUAL(line, "a\tb\x7f\r\n\xc3\xa9");
    else if (which == "stream")
        VUP_CHECK_EQUAL(std::vector<int>({ 1 }), std::vector<int>({ 2 }));
    else if (failing(*this))
        VUP_CHECK_EQUAL(line[2], 'x');
}

VUP_CXX_TC(loose_operators);
VUP_CXX_TC_HEAD(loose_operators)
{
    set_md_var("descr", "!= and << that take non-constant objects");
}
VUP_CXX_TC_BODY(loose_operators)
{
    loose a{ 1 };
    loose b{ 1 };
    VUP_CHECK_EQUAL(a, b);
    if (failing(*this)) {
        loose c{ 2 };
        VUP_CHECK_EQUAL(a, c);
    }
}

VUP_CXX_TC(explicit_bool);
VUP_CXX_TC_HEAD(explicit_bool)
{
    set_md_var("descr", "!= whose result converts to bool explicitly");
}
VUP_CXX_TC_BODY(explicit_bool)
{
    const boxed a{ 1 };
    VUP_CHECK_EQUAL(a, boxed{ 1 });
    if (failing(*this))
        VUP_CHECK_EQUAL(a, boxed{ 2 });
}

VUP_CXX_TC(stored_oddly);
VUP_CXX_TC_HEAD(stored_oddly)
{
    set_md_var("descr", "Bit-fields, volatile and atomic objects and a "
               "static constant without definition");
}
VUP_CXX_TC_BODY(stored_oddly)
{
    bits b{ 5, 17 };
    volatile int v = 7;
    std::atomic<int> a(4);
    VUP_CHECK_EQUAL(a, 4);
    VUP_CHECK_EQUAL(b.low, 5u);
    VUP_CHECK_EQUAL(17, b.high);
    VUP_CHECK_EQUAL(v, limits::most);
    VUP_CHECK_EQUAL(limits::most, 7);
    if (failing(*this))
        VUP_CHECK_EQUAL(b.low, b.high);
}

VUP_CXX_TC(global_operator);
VUP_CXX_TC_HEAD(global_operator)
{
    set_md_var("descr", "A << declared in the test file shows the values");
}
VUP_CXX_TC_BODY(global_operator)
{
    VUP_CHECK_EQUAL(nums(), std::vector<int>({ 1, 2, 3 }));
    VUP_CHECK_EQUAL(nums().size(), 3);
    if (failing(*this))
        VUP_CHECK_EQUAL(nums(), std::vector<int>({ 1, 2 }));
}

VUP_CXX_TC(helpers);
VUP_CXX_TC_HEAD(helpers)
{
    set_md_var("descr", "Checks in a function template and in a generic "
               "lambda, given parts of temporaries");
}
VUP_CXX_TC_BODY(helpers)
{
    check_first(words(), std::string("alpha alpha alpha alpha alpha "
                                     "alpha"));
    const auto same = [](const auto& a, const auto& b) {
        VUP_CHECK_EQUAL(a, b);
    };
    same(words()[1], "beta beta beta beta beta beta beta");
    same(nums().back(), 3);
    if (failing(*this))
        check_first(nums(), 2);
}

VUP_CXX_TC(once);
VUP_CXX_TC_HEAD(once)
{
    set_md_var("descr", "Each operand is evaluated once, passing or not");
}
VUP_CXX_TC_BODY(once)
{
    VUP_CHECK_EQUAL(next_x(), next_y());
    if (x_calls != 1 || y_calls != 1)
        VUP_FAIL("Passing: " + std::to_string(x_calls) + " and " +
                 std::to_string(y_calls) + " calls");
    // From left to right: the second operand sees the first one's call.
    VUP_CHECK_EQUAL(next_x(), x_calls);
    VUP_CHECK_EQUAL(y_calls, next_y() - 1);
    int i = 0;
    VUP_CHECK_EQUAL(++i, 1);
    VUP_CHECK_EQUAL(i, 1);
    if (failing(*this))
        VUP_CHECK_EQUAL(next_x(), next_y() + 5);
}

// Only pointers to `char' are text: one to bytes of any kind, to a
// volatile `char' or to a function is its address, and an array of bytes
// is not read either.  A `char' array is text only up to its end.
VUP_CXX_TC(pointers);
VUP_CXX_TC_HEAD(pointers)
{
    set_md_var("descr", "Pointers to bytes and to functions are shown as "
               "addresses, never read as text");
}
VUP_CXX_TC_BODY(pointers)
{
    unsigned char* const bytes = bytes_before_guard(8, 'A');
    const std::uint8_t* const u8 = bytes;
    const std::int8_t* const i8 = reinterpret_cast<std::int8_t*>(bytes);
    const signed char* const sc = reinterpret_cast<signed char*>(bytes);
    volatile char* const vc = reinterpret_cast<char*>(bytes);
    const char (&chars)[8] = *reinterpret_cast<char (*)[8]>(bytes);
    std::uint8_t (&u8s)[8] = *reinterpret_cast<std::uint8_t (*)[8]>(bytes);
    void (*fp)() = first_function;
    void (&fr)() = second_function;
    VUP_CHECK_EQUAL(u8 + 8, bytes + 8);
    VUP_CHECK_EQUAL(fp, first_function);
    VUP_CHECK_EQUAL(first_function, fp);
    VUP_CHECK_EQUAL(first_function, first_function);
    VUP_CHECK_EQUAL(fr, second_function);
    VUP_CHECK_EQUAL(&fr, fr);
    const std::string which = get_config_var("which", "");
    if (which == "u8")
        VUP_CHECK_EQUAL(u8 + 4, u8 + 8);
    else if (which == "i8")
        VUP_CHECK_EQUAL(i8 + 4, i8 + 8);
    else if (which == "uc")
        VUP_CHECK_EQUAL(bytes + 8, bytes + 4);
    else if (which == "sc")
        VUP_CHECK_EQUAL(sc + 4, sc + 8);
    else if (which == "volatile")
        VUP_CHECK_EQUAL(vc + 4, vc);
    else if (which == "array")
        VUP_CHECK_EQUAL(u8s, u8 + 1);
    else if (which == "chars")
        VUP_CHECK_EQUAL(chars, static_cast<const char*>("AAAA"));
    else if (which == "function")
        VUP_CHECK_EQUAL(fp, fr);
    else if (failing(*this))
        VUP_CHECK_EQUAL(fr, first_function);
}

VUP_CXX_TC(enums);
VUP_CXX_TC_HEAD(enums)
{
    set_md_var("descr", "Enumerations through their own << or as numbers");
}
VUP_CXX_TC_BODY(enums)
{
    const colour c = green;
    const garden::kind k = garden::kind::tree;
    VUP_CHECK_EQUAL(c, green);
    VUP_CHECK_EQUAL(current_mode(), mode::on);
    VUP_CHECK_EQUAL(k, garden::kind::tree);
    const std::string which = get_config_var("which", "");
    if (which == "class")
        VUP_CHECK_EQUAL(current_mode(), mode::off);
    else if (which == "named")
        VUP_CHECK_EQUAL(k, garden::kind::bush);
    else if (failing(*this))
        VUP_CHECK_EQUAL(red, c);
}

// The shortest text that reads back as the same value.
VUP_CXX_TC(floating);
VUP_CXX_TC_HEAD(floating)
{
    set_md_var("descr", "Floating values are shown with the digits that "
               "tell them apart");
}
VUP_CXX_TC_BODY(floating)
{
    const float one = 1.0f;
    VUP_CHECK_EQUAL(0.5 + 0.25, 0.75);
    const std::string which = get_config_var("which", "");
    if (which == "float")
        VUP_CHECK_EQUAL(one + 1e-7f, one);
    else if (which == "large")
        VUP_CHECK_EQUAL(123456789.0, 123456788.0L);
    else if (which == "mixed")
        VUP_CHECK_EQUAL(0.1f, 0.1);
    else if (failing(*this))
        VUP_CHECK_EQUAL(0.1 + 0.2, 0.3);
}

// Source texts over several lines and an exception's message with a
// newline are shown on the reason's one line, as values are.
VUP_CXX_TC(one_line);
VUP_CXX_TC_HEAD(one_line)
{
    set_md_var("descr", "The texts of every check are shown on one line");
}
VUP_CXX_TC_BODY(one_line)
{
    const std::string out("line1\nline2\n");
    VUP_CHECK_EQUAL(out, R"(line1
line2
)");
    const std::string which = get_config_var("which", "");
    if (which == "check")
        VUP_CHECK(out == R"(line1
line3
)");
    else if (which == "throw")
        VUP_CHECK_THROW(throw std::runtime_error("first\nsecond"),
                        std::logic_error);
    else if (failing(*this))
        VUP_CHECK_EQUAL(out, R"(line1
line3
)");
}

// Values of megabytes are shown in part, around where they differ.
VUP_CXX_TC(huge);
VUP_CXX_TC_HEAD(huge)
{
    set_md_var("descr", "A long value is shown in part, with its length");
}
VUP_CXX_TC_BODY(huge)
{
    const std::string ones(2 << 20, '\1');
    VUP_CHECK_EQUAL(ones, std::string(2 << 20, '\1'));
    const std::string which = get_config_var("which", "");
    if (which == "stream")
        VUP_CHECK_EQUAL((blob{ 4 << 20, 3000000 }), (blob{ 4 << 20, 40 }));
    else if (failing(*this))
        VUP_CHECK_EQUAL(ones, ones + "x");
}

VUP_CXX_TP_ADD_TCS(tcs)
{
    VUP_CXX_TP_ADD_TC(tcs, element);
    VUP_CXX_TP_ADD_TC(tcs, front);
    VUP_CXX_TP_ADD_TC(tcs, unique);
    VUP_CXX_TP_ADD_TC(tcs, optional);
    VUP_CXX_TP_ADD_TC(tcs, null_constants);
    VUP_CXX_TP_ADD_TC(tcs, null_left);
    VUP_CXX_TP_ADD_TC(tcs, null_string);
    VUP_CXX_TP_ADD_TC(tcs, chars);
    VUP_CXX_TP_ADD_TC(tcs, nul_chars);
    VUP_CXX_TP_ADD_TC(tcs, small_ints);
    VUP_CXX_TP_ADD_TC(tcs, control_chars);
    VUP_CXX_TP_ADD_TC(tcs, loose_operators);
    VUP_CXX_TP_ADD_TC(tcs, explicit_bool);
    VUP_CXX_TP_ADD_TC(tcs, stored_oddly);
    VUP_CXX_TP_ADD_TC(tcs, global_operator);
    VUP_CXX_TP_ADD_TC(tcs, helpers);
    VUP_CXX_TP_ADD_TC(tcs, once);
    VUP_CXX_TP_ADD_TC(tcs, pointers);
    VUP_CXX_TP_ADD_TC(tcs, enums);
    VUP_CXX_TP_ADD_TC(tcs, floating);
    VUP_CXX_TP_ADD_TC(tcs, one_line);
    VUP_CXX_TP_ADD_TC(tcs, huge);
}
