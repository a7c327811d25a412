//
// Drives cxx_equal_forms from outside: every form of VUP_CHECK_EQUAL that
// holds passes, and every one that does not fails with the source texts
// and the values as the stream writes them.
//

#include <string>
#include <utility>
#include <vector>

#include <vup-c++.hpp>

#include "cases.hpp"
#include "tcvar.hpp"

namespace {

// Builds the program description from the bindir configuration variable: srcdir is that directory
// and path names cxx_equal_forms inside it.
cases::program
subject_program(const vup::tests::tc& tc)
{
    cases::program p;
    p.srcdir = tcvar::needed(tc, "bindir");
    p.path = p.srcdir + "/cxx_equal_forms";
    return p;
}

// Expected between the output of consecutive test cases of one run, in both stdout and stderr;
// all_forms adds it once for each case after the first.
const std::string sep = "__vup_tc_separator__\n";

// Concatenates n copies of text, so n of zero yields the empty string; times("<<0x01>>", 32)
// yields the 32 bytes shown before the difference in huge_reason.
std::string
times(const std::string& text, std::size_t n)
{
    std::string all;
    for (std::size_t i = 0; i < n; i++)
        all += text;
    return all;
}

// Two strings of 2 MiB of 0x01 bytes, the second one byte longer.
std::string
huge_reason()
{
    // The window starts 32 bytes before the first difference: 2097152 - 32 = 2097120, so it holds
    // the last 32 equal bytes for each value, and the longer value then adds its extra x.
    const std::string shown = times("<<0x01>>", 32);
    return "Line @: ones != ones + \"x\" (<<2097152 bytes, first difference "
        "at offset 2097152, shown from offset 2097120>>" + shown +
        " != <<2097153 bytes, first difference at offset 2097152, shown "
        "from offset 2097120>>" + shown + "x)";
}

// Two values of 4 MiB of 0x02 bytes written by their own `<<', each with
// a 'y' at another place.
std::string
stream_reason()
{
    // Offset 40 is the first difference, and 40 - 32 gives the start at 8; the window then runs
    // 256 bytes, to offset 264, so the first value's y at offset 3000000 never appears in it.
    const std::string head = "<<4194304 bytes, first difference at offset "
        "40, shown from offset 8>>";
    // The second value's 256 shown bytes are 32 bytes of 0x02 up to offset 39, its y at offset 40,
    // then 223 more: 32 + 1 + 223 = 256, the same length as the first value's run before <<...>>.
    return "Line @: (blob{ 4 << 20, 3000000 }) != (blob{ 4 << 20, 40 }) (" +
        head + times("<<0x02>>", 256) + "<<...>> != " + head +
        times("<<0x02>>", 32) + "y" + times("<<0x02>>", 223) + "<<...>>)";
}

// Every test case of the program with the reason of its failing check.
const std::vector<std::pair<std::string, std::string> > forms = {
    { "element", "Line @: words()[1] != \"alpha alpha alpha alpha alpha "
      "alpha\" (beta beta beta beta beta beta beta != alpha alpha alpha "
      "alpha alpha alpha)" },
    { "front", "Line @: nums().back() != 1 (3 != 1)" },
    { "unique", "Line @: *std::make_unique<int>(5) != 6 (5 != 6)" },
    { "optional", "Line @: *name() != \"vupkit\" (velkor velkor velkor "
      "velkor velkor != vupkit)" },
    { "null_constants", "Line @: std::getenv(\"VUPU_EQUAL_SET\") != NULL "
      "(here != 0)" },
    { "null_left", "Line @: 0 != std::strchr(\"abc\", 'b') (0 != bc)" },
    { "null_string", "Line @: none != text (nullptr != text)" },
    { "chars", "Line @: c != 'b' (a != b)" },
    { "nul_chars", "Line @: c != s[1] (a != <<NUL>>)" },
    { "small_ints", "Line @: bell != 8 (7 != 8)" },
    { "control_chars", "Line @: line[2] != 'x' (<<NEWLINE>> != x)" },
    { "loose_operators", "Line @: a != c (loose 1 != loose 2)" },
    { "explicit_bool", "Line @: a != boxed{ 2 } (boxed 1 != boxed 2)" },
    { "stored_oddly", "Line @: b.low != b.high (5 != 17)" },
    { "global_operator", "Line @: nums() != std::vector<int>({ 1, 2 }) "
      "([1 2 3] != [1 2])" },
    { "helpers", "Line @: v.front() != want (1 != 2)" },
    { "once", "Line @: next_x() != next_y() + 5 (3 != 8)" },
    { "pointers", "Line @: fr != first_function (0x@ != 0x@)" },
    { "enums", "Line @: red != c (0 != 1)" },
    { "floating", "Line @: 0.1 + 0.2 != 0.3 (0.30000000000000004 != 0.3)" },
    { "one_line", "Line @: out != R\"(line1<<NEWLINE>>line3<<NEWLINE>>)\" "
      "(line1<<NEWLINE>>line2<<NEWLINE>> != line1<<NEWLINE>>line3"
      "<<NEWLINE>>)" },
    { "huge", huge_reason() },
};

// One run of every test case, each passing or each failing.
cases::run_case
all_forms(bool failing)
{
    // Both runs name all 22 test cases in one invocation; only the failing run sets failing=yes,
    // and each expected result is then the word failed followed by that case's reason.
    cases::run_case c;
    c.what = failing ? "failing forms" : "passing forms";
    if (failing)
        c.vars = { "failing=yes" };
    // Set for both runs; the pointers case reports addresses, which the reasons write as 0x@.
    c.addresses = true;
    for (const auto& f : forms) {
        c.names.push_back(f.first);
        c.results.push_back({ f.first,
                              failing ? "failed, " + f.second : "passed" });
        // A separator is added only once a second name is present, so 22 cases give 21 separators
        // in each of out and err, and a single case would give none.
        if (c.names.size() > 1) {
            c.out += sep;
            c.err += sep;
        }
    }
    return c;
}

// Further failing checks of one test case each, chosen by "which".
const std::vector<std::pair<std::string, std::string> > more_forms = {
    { "small_ints=u", "Line @: u != 201 (200 != 201)" },
    { "small_ints=i", "Line @: i != -4 (-3 != -4)" },
    { "control_chars=esc", "Line @: esc != '[' (<<0x1B>> != [)" },
    { "control_chars=cr", "Line @: '\\r' != line[0] (<<0x0D>> != a)" },
    { "control_chars=high", "Line @: static_cast<char>(0xC8) != 'x' "
      "(<<0xC8>> != x)" },
    { "control_chars=string", "Line @: line != \"a\\tb\\x7f\\r\\n\\xc3\\xa9\" "
      "(ab<<NEWLINE>>cd != a<<0x09>>b<<0x7F>><<0x0D>><<NEWLINE>>\xc3\xa9)" },
    { "control_chars=stream", "Line @: std::vector<int>({ 1 }) != "
      "std::vector<int>({ 2 }) ([1<<NEWLINE>>] != [2<<NEWLINE>>])" },
    { "pointers=u8", "Line @: u8 + 4 != u8 + 8 (0x@ != 0x@)" },
    { "pointers=i8", "Line @: i8 + 4 != i8 + 8 (0x@ != 0x@)" },
    { "pointers=uc", "Line @: bytes + 8 != bytes + 4 (0x@ != 0x@)" },
    { "pointers=sc", "Line @: sc + 4 != sc + 8 (0x@ != 0x@)" },
    { "pointers=volatile", "Line @: vc + 4 != vc (0x@ != 0x@)" },
    { "pointers=array", "Line @: u8s != u8 + 1 (0x@ != 0x@)" },
    { "pointers=chars", "Line @: chars != static_cast<const char*>(\"AAAA\") "
      "(AAAAAAAA != AAAA)" },
    { "pointers=function", "Line @: fp != fr (0x@ != 0x@)" },
    { "enums=class", "Line @: current_mode() != mode::off (1 != 0)" },
    { "enums=named", "Line @: k != garden::kind::bush (tree != bush)" },
    { "floating=float", "Line @: one + 1e-7f != one (1.0000001 != 1)" },
    { "floating=large", "Line @: 123456789.0 != 123456788.0L (123456789 != "
      "123456788)" },
    { "floating=mixed", "Line @: 0.1f != 0.1 (0.10000000149011612 != 0.1)" },
    { "one_line=check", "Line @: out == R\"(line1<<NEWLINE>>line3"
      "<<NEWLINE>>)\" not met" },
    { "one_line=throw", "Line @: throw std::runtime_error(\"first\\nsecond\") "
      "threw an unexpected error (not std::logic_error): "
      "first<<NEWLINE>>second" },
    { "huge=stream", stream_reason() },
};

// Builds one single-case run for each entry of more_forms; each key must hold an '=', the part
// before it naming the test case and the part after it becoming the which variable, so
// small_ints=u runs small_ints with which=u.
std::vector<cases::run_case>
more_cases()
{
    std::vector<cases::run_case> all;
    for (const auto& f : more_forms) {
        const std::string::size_type eq = f.first.find('=');
        cases::run_case c;
        c.what = f.first;
        c.vars = { "which=" + f.first.substr(eq + 1) };
        c.names = { f.first.substr(0, eq) };
        c.results = { { c.names[0], "failed, " + f.second } };
        c.addresses = true;
        all.push_back(c);
    }
    return all;
}

} // namespace

VUP_CXX_TC(passing);
VUP_CXX_TC_HEAD(passing)
{
    set_md_var("descr", "Every form of VUP_CHECK_EQUAL that holds passes "
               "and evaluates each operand once");
}
VUP_CXX_TC_BODY(passing)
{
    // One invocation of every case with no variables, each expected to report passed.
    cases::check_all(subject_program(*this), { all_forms(false) });
}

VUP_CXX_TC(failing);
VUP_CXX_TC_HEAD(failing)
{
    set_md_var("descr", "Every form of VUP_CHECK_EQUAL that does not hold "
               "fails with its texts and values, on one line");
}
VUP_CXX_TC_BODY(failing)
{
    std::vector<cases::run_case> all = more_cases();
    // The run of all 22 failing forms goes first, ahead of the 23 single-case runs from
    // more_cases.
    all.insert(all.begin(), all_forms(true));
    cases::check_all(subject_program(*this), all);
}

VUP_CXX_TP_ADD_TCS(tcs)
{
    VUP_CXX_TP_ADD_TC(tcs, passing);
    VUP_CXX_TP_ADD_TC(tcs, failing);
}
