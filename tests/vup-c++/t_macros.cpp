//
// Drives macro_cases from outside: test cases declared with the binding's
// declaration macros are listed and run in the order of registration, with
// their identifiers and metadata, each cleanup runs after its body in a
// child of its own, and output a body left in the stream buffers is
// written out when its child ends.
//

#include <csignal>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "cases.hpp"
#include "tcvar.hpp"

namespace {

// The program under test is macro_cases, in the directory named by the test-case variable bindir.
cases::program
subject_program(const vup::tests::tc& tc)
{
    cases::program p;
    p.srcdir = tcvar::needed(tc, "bindir");
    p.path = p.srcdir + "/macro_cases";
    return p;
}

// The process id and the note a mark file holds.
std::pair<std::string, std::string>
read_mark(const std::string& path)
{
    // A mark file holds a process id, then a blank or a newline, then a note. For "42 after\n" the
    // result is ("42", " after"): the note keeps its leading blank and loses one trailing newline,
    // which is why the cleanup note is compared with " after".
    const std::string text = child::read_file(path);
    const std::string::size_type sp = text.find_first_of(" \n");
    if (sp == std::string::npos)
        cases::failure(path, "no mark");
    std::string note = text.substr(sp);
    if (!note.empty() && note.back() == '\n')
        note.pop_back();
    return std::make_pair(text.substr(0, sp), note);
}

} // namespace

VUP_CXX_TC(list);
VUP_CXX_TC_HEAD(list)
{
    set_md_var("descr", "Lists the declared test cases in the order of "
               "registration, with their descriptions (none when the head "
               "set none)");
}
// Lists macro_cases with -l and requires exit status 0 and an empty standard error before looking
// at the lines.
VUP_CXX_TC_BODY(list)
{
    const cases::program p = subject_program(*this);
    child::invocation s = cases::invoke(p.path);
    s.argv.insert(s.argv.end(), { "-s", p.srcdir, "-l" });
    s.setenv["COLUMNS"] = "200";
    const child::outcome o = child::run(s, cases::cwd());
    if (!o.exited(0) || !o.err.empty())
        cases::failure("listing", o.describe());

    // Identifiers and descriptions in the order the program registers them. undescribed has none,
    // so its line must hold only the identifier and blanks.
    const std::vector<std::pair<std::string, std::string> > want = {
        { "plain", "A plain test case" },
        { "fails", "Fails on purpose" },
        { "cleaned", "Passes and cleans up" },
        { "skips_cleaned", "Skips and still cleans up" },
        { "unsynced", "Leaves output in streams of its own" },
        { "undescribed", "" },
        { "guarded", "Writes a verdict line to descriptor 3" },
        { "checked_cleanup", "Fails a check in its cleanup" },
    };
    std::vector<std::string> lines = vup::text::split(o.out, "\n");
    VUP_CHECK_EQUAL(lines.size(), want.size());
    // A line's first blank-separated word is the identifier and the trimmed rest is the
    // description, so the width of the padding between them does not matter.
    for (size_t i = 0; i < want.size(); i++) {
        const std::vector<std::string> words = vup::text::split(lines[i], " ");
        VUP_CHECK(!words.empty());
        VUP_CHECK_EQUAL(words[0], want[i].first);
        VUP_CHECK_EQUAL(vup::text::trim(lines[i].substr(words[0].size())),
                        want[i].second);
    }
}

VUP_CXX_TC(run);
VUP_CXX_TC_HEAD(run)
{
    set_md_var("descr", "Runs the declared test cases: outcomes in the "
               "results stream, which a body cannot write to, and every "
               "cleanup after its body in a child of its own, where a "
               "failed check is said on standard error");
}
VUP_CXX_TC_BODY(run)
{
    cases::run_case c;
    c.what = "all test cases";
    // The test cases get the variable marks set to @D, the same token used in present; the mark
    // files are then read from the directory that cases::check returns.
    c.vars = { "marks=@D" };
    c.results = {
        { "plain", "passed" },
        { "fails", "failed, Failed on purpose" },
        { "cleaned", "passed" },
        { "skips_cleaned", "skipped, Skipped on purpose" },
        { "unsynced", "passed" },
        { "undescribed", "passed" },
        // What a body writes to the results descriptor never reaches the
        // stream.
        { "guarded", "passed" },
        // A check that fails in a cleanup is said, not taken as a verdict.
        { "checked_cleanup", "passed" },
    };
    // The driver's separators between the test cases' output.
    const std::string sep = "__vup_tc_separator__\n";
    // Eight test cases give seven separators per stream. plain's one line joins what it wrote
    // through cout and through stdio. unsynced, the fifth, writes after four separators, to cout
    // and to wclog. The cleanup report of checked_cleanup, the eighth, comes after the last
    // separator on standard error.
    c.out = "cout of plain, stdio of plain\n" + sep + sep + sep + sep +
        "cout of unsynced\n" + sep + sep + sep;
    c.err = sep + sep + sep + sep + "wclog of unsynced\n" + sep + sep + sep +
        "macro_cases: Cleanup of test case `checked_cleanup' failed a check, "
        "but a cleanup gives no verdict: Line 140: 1 == 2 not met\n";
    // plain.body must exist in the marks directory once the run is over.
    c.present = { "@D/plain.body" };
    const std::string d = cases::check(subject_program(*this), c,
                                       cases::cwd());

    // Both test cases leave a body mark and a cleanup mark. The cleanup note must be " after", and
    // the two process ids must differ, so a cleanup that ran in the body's process fails even when
    // its order is right; skips_cleaned shows that a skipped body still gets its cleanup.
    for (const std::string tc : { "cleaned", "skips_cleaned" }) {
        const auto body = read_mark(d + "/" + tc + ".body");
        const auto cleanup = read_mark(d + "/" + tc + ".cleanup");
        if (cleanup.second != " after")
            cases::failure(tc, "the cleanup ran before the body");
        if (body.first == cleanup.first)
            cases::failure(tc, "body and cleanup ran in the same process");
    }
}

VUP_CXX_TC(program_name);
VUP_CXX_TC_HEAD(program_name)
{
    set_md_var("descr", "A program started with no arguments at all, an "
               "empty name or one ending in '/' takes its name from its "
               "file, and every report it makes carries that name");
}
VUP_CXX_TC_BODY(program_name)
{
    const cases::program p = subject_program(*this);
    const std::string report = "macro_cases: Cleanup of test case "
        "`checked_cleanup' failed a check";
    // With an empty vector the program gets no argv[0] and no test-case name, so nothing narrows
    // the run. The other two vectors pass an empty name and a name ending in '/' as argv[0], and
    // select checked_cleanup alone.
    const std::vector<std::vector<std::string> > argvs = {
        {},                                 // runs every test case
        { "", "checked_cleanup" },
        { "dir/", "checked_cleanup" },
    };
    for (const auto& argv : argvs) {
        child::invocation s;
        s.path = p.path;
        s.argv = argv;
        s.chdir = p.srcdir;                 // "-s ." finds the program
        // No -w option is passed; the environment names the current directory through VUP_WORKDIR
        // instead.
        s.setenv["VUP_WORKDIR"] = cases::cwd();
        const child::outcome o = child::run(s, cases::cwd());
        const std::string what = argv.empty() ? "no arguments"
                                              : "the name `" + argv[0] + "'";
        // Without -r the results go to standard output, where checked_cleanup's tc-end line is
        // looked for. The run without arguments exits 1 because fails fails, and the single run
        // exits 0. A report made under an empty program name would put ": " at the start of
        // standard error or of a line, and the last two tests reject both.
        if (o.exit_status() != (argv.empty() ? 1 : 0) ||
            o.out.find("tc-end: checked_cleanup, passed\n") ==
                std::string::npos ||
            o.err.find(report) == std::string::npos ||
            o.err.find("\n: ") != std::string::npos ||
            o.err.compare(0, 2, ": ") == 0)
            cases::failure(what, o.describe());
    }
}

VUP_CXX_TC(unfit_idents);
VUP_CXX_TC_HEAD(unfit_idents)
{
    set_md_var("descr", "A test case whose name the results streams cannot "
               "carry, that is one of their keywords or that another test "
               "case has is refused when it is added, with a report naming "
               "the rule");
}
VUP_CXX_TC_BODY(unfit_idents)
{
    // Rule texts the refusal report must contain; every row expects one of these two or the
    // uniqueness rule.
    const std::string chars = "is not empty and holds no blank, tab, "
        "carriage return, newline, other control character, ':' or ','";
    const std::string keyword = "is no keyword of the results streams";
    // Each row sets one identifier through MACRO_CASES_IDENT. The rows cover the empty name;
    // blank, tab, carriage return and newline; ':' and ','; other control characters such as \001
    // and DEL; the six result keywords; and a copy of the existing plain. The newline row also
    // holds text shaped like a tc-end line after its newline.
    const std::vector<std::pair<std::string, std::string> > table = {
        { "", chars }, { "a b", chars }, { "x,y", chars }, { "a:b", chars },
        { "a\tb", chars }, { "a\rb", chars }, { "n\ntc-end: n, passed", chars },
        { "a\001b", chars }, { "\177", chars },
        { "tc-start", keyword }, { "tc-end", keyword },
        { "tcs-count", keyword }, { "passed", keyword },
        { "failed", keyword }, { "skipped", keyword },
        // Named like a test case of the program, whose verdict it would
        // take in the results.
        { "plain", "is unique in the program" },
    };
    const cases::program p = subject_program(*this);
    for (const auto& row : table) {
        child::invocation s = cases::invoke(p.path);
        s.argv.insert(s.argv.end(), { "-s", p.srcdir, "-l" });
        s.setenv["MACRO_CASES_IDENT"] = row.first;
        const child::outcome o = child::run(s, cases::cwd());
        // The identifier is refused when the test case is added, so even a listing aborts. The run
        // must end on SIGABRT with nothing on standard output, and standard error must hold a
        // precondition report naming the row's rule.
        if (!o.signalled(SIGABRT) || !o.out.empty() ||
            o.err.find("Precondition check failed") == std::string::npos ||
            o.err.find(row.second) == std::string::npos)
            cases::failure("`" + row.first + "'", o.describe());
    }
}

VUP_CXX_TP_ADD_TCS(tcs)
{
    VUP_CXX_TP_ADD_TC(tcs, list);
    VUP_CXX_TP_ADD_TC(tcs, run);
    VUP_CXX_TP_ADD_TC(tcs, program_name);
    VUP_CXX_TP_ADD_TC(tcs, unfit_idents);
}
