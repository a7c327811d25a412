//
// Pins, line by line, the text that the two results-stream writers produce.
//

#include <iostream>
#include <sstream>
#include <string>

#include <vup-c++.hpp>

namespace {

// Short name for the result type that end_tc takes; the tests build it from a state and, for
// failed and skipped, a reason string that shows up in the tc-end line.
typedef vup::tests::tcr tcr;

void
print_indented(const std::string& str)
{
    // Wraps each line in >> and <<, so that leading or trailing spaces and empty lines in the
    // dumped text can be seen.
    for (const std::string& line : vup::text::split(str, "\n"))
        std::cout << ">>" << line << "<<" << std::endl;
}

// Ends the running test case when the writer's text differs from the
// expected one, showing both.
void
check_equal(const std::string& got, const std::string& expected)
{
    // Exact, byte-for-byte comparison: a single extra space or a missing newline counts as a
    // mismatch.
    if (got == expected)
        return;

    std::cout << "String equality check failed." << std::endl
              << "Adding >> and << to delimit the string boundaries below."
              << std::endl
              << "GOT:" << std::endl;
    print_indented(got);
    std::cout << "EXPECTED:" << std::endl;
    print_indented(expected);

    // The fail message is the same for every mismatch; which stream differs, and how, is only in
    // the GOT and EXPECTED dump printed above.
    vup::tests::tc::fail("Constructed string differs from the expected one");
}

// An empty stream, ready for the next block.
void
empty(std::ostringstream& ss)
{
    // Replacing the buffer with an empty string discards the text of earlier blocks.
    ss.str("");
    // clear also resets the stream's error flags, so a stream that went bad in an earlier block
    // accepts writes again.
    ss.clear();
}

} // namespace

// Checks the tcs writer: it writes its header as soon as it is built, then one tc-start and one
// tc-end line per test case to the results stream, and the expected text also has a separator line
// on both the output and error streams between test cases.
class vupu_tc_tcs : public vup::tests::tc {
    // The three header lines of a stream announcing n test cases.
    static void header(std::ostringstream& exp, size_t n)
    {
        // Version 1 of this format; the header is the content type line followed by an empty line.
        exp << "Content-Type: application/X-vup-tcs; version=\"1\"\n";
        exp << "\n";
        // The test-case count comes right after the header, taken from the last argument of the
        // writer's constructor.
        exp << "tcs-count: " << n << "\n";
    }

public:
    vupu_tc_tcs() : vup::tests::tc("tcs") {}

    void head() override
    {
        set_md_var("descr", "Verifies the application/X-vup-tcs writer");
    }

    void body() const override
    {
        // Each actual stream sits beside the one holding its expected text: ss gets the results
        // lines, while out and err receive only separators here.
        std::ostringstream ss, ess;
        std::ostringstream out, eout;
        std::ostringstream err, eerr;

// Compares all three pairs after every step, so a writer call that writes to the wrong stream, or
// writes too early, is caught at that step; the do-while wrapper makes the macro a single
// statement.
#define CHECK \
    do { \
        check_equal(ss.str(), ess.str()); \
        check_equal(out.str(), eout.str()); \
        check_equal(err.str(), eerr.str()); \
    } while (0)

// Empties all six streams so that each block starts from nothing, because every block reuses the
// same streams.
#define RESET \
    do { \
        empty(ss); empty(ess); \
        empty(out); empty(eout); \
        empty(err); empty(eerr); \
    } while (0)

        {
            RESET;
            // Only the constructor runs here: the header, count 0 included, must already be in ss,
            // and out and err must still be empty.
            vup::formats::vup_tcs_writer w(ss, out, err, 0);
            header(ess, 0);
            CHECK;
        }

        {
            RESET;
            // The count is printed in decimal exactly as given.
            vup::formats::vup_tcs_writer w(ss, out, err, 123);
            header(ess, 123);
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tcs_writer w(ss, out, err, 1);
            header(ess, 1);
            CHECK;

            // tc-start carries only the name; end_tc takes no name, so the tc-end line reuses the
            // one given here.
            w.start_tc("foo");
            ess << "tc-start: foo\n";
            CHECK;

            // A passed result has no reason, and the line ends right after the state.
            w.end_tc(tcr(tcr::passed_state));
            ess << "tc-end: foo, passed\n";
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tcs_writer w(ss, out, err, 1);
            header(ess, 1);
            CHECK;

            w.start_tc("foo");
            ess << "tc-start: foo\n";
            CHECK;

            // The reason follows the state after a comma and a space and is written verbatim, its
            // own comma included, so a reader must take the rest of the line as the reason.
            w.end_tc(tcr(tcr::failed_state, "Failed reason, comma"));
            ess << "tc-end: foo, failed, Failed reason, comma\n";
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tcs_writer w(ss, out, err, 1);
            header(ess, 1);
            CHECK;

            w.start_tc("foo");
            ess << "tc-start: foo\n";
            CHECK;

            w.end_tc(tcr(tcr::skipped_state, "Skipped reason, comma"));
            ess << "tc-end: foo, skipped, Skipped reason, comma\n";
            CHECK;
        }

        {
            RESET;
            // With three test cases announced, the expected text has a separator on out and err
            // after the first and second tc-end but none after the third.
            vup::formats::vup_tcs_writer w(ss, out, err, 3);
            header(ess, 3);
            CHECK;

            w.start_tc("foo");
            ess << "tc-start: foo\n";
            CHECK;

            w.end_tc(tcr(tcr::passed_state));
            ess << "tc-end: foo, passed\n";
            // The separators are expected right after end_tc, before the next start_tc is called.
            eout << "__vup_tc_separator__\n";
            eerr << "__vup_tc_separator__\n";
            CHECK;

            w.start_tc("bar");
            ess << "tc-start: bar\n";
            CHECK;

            w.end_tc(tcr(tcr::failed_state, "The reason"));
            ess << "tc-end: bar, failed, The reason\n";
            eout << "__vup_tc_separator__\n";
            eerr << "__vup_tc_separator__\n";
            CHECK;

            w.start_tc("baz");
            ess << "tc-start: baz\n";
            CHECK;

            // The last announced test case ends with no separator, just as in the single-test-case
            // blocks above.
            w.end_tc(tcr(tcr::skipped_state, "The reason"));
            ess << "tc-end: baz, skipped, The reason\n";
            CHECK;
        }

#undef RESET
#undef CHECK
    }
};

// Checks the tps writer, which writes to a single stream: a header at construction, then a count,
// program start and end lines with test case lines between them, and info lines.
class vupu_tc_tps : public vup::tests::tc {
    static void header(std::ostringstream& exp)
    {
        // Version 2 of this format; unlike the tcs header, no count line follows, since ntps
        // writes it later.
        exp << "Content-Type: application/X-vup-tps; version=\"2\"\n";
        exp << "\n";
    }

public:
    vupu_tc_tps() : vup::tests::tc("tps") {}

    void head() override
    {
        set_md_var("descr", "Verifies the application/X-vup-tps writer");
    }

    void body() const override
    {
        // One pair is enough, as this writer is given a single stream.
        std::ostringstream ss, ess;

#define CHECK check_equal(ss.str(), ess.str())
#define RESET \
    do { \
        empty(ss); \
        empty(ess); \
    } while (0)

        {
            RESET;
            // As with the tcs writer, building it writes the header at once.
            vup::formats::vup_tps_writer w(ss);
            header(ess);
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tps_writer w(ss);
            header(ess);
            CHECK;

            // info lines may come right after the header, before any count; each is a key and a
            // value joined by a comma and a space.
            w.info("foo", "bar");
            ess << "info: foo, bar\n";
            CHECK;

            w.info("baz", "second info");
            ess << "info: baz, second info\n";
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tps_writer w(ss);
            header(ess);
            CHECK;

            // The count line comes only from ntps; zero is printed as is.
            w.ntps(0);
            ess << "tps-count: 0\n";
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tps_writer w(ss);
            header(ess);
            CHECK;

            w.ntps(123);
            ess << "tps-count: 123\n";
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tps_writer w(ss);
            header(ess);
            CHECK;

            w.ntps(2);
            ess << "tps-count: 2\n";
            CHECK;

            // The number after the name is the second argument of start_tp; the blocks pass 0, 1
            // and 3 to match the test cases that follow.
            w.start_tp("foo", 0);
            ess << "tp-start: foo, 0\n";
            CHECK;

            // An empty reason gives a tp-end line with just the name and no trailing comma; the
            // name is the one from start_tp.
            w.end_tp("");
            ess << "tp-end: foo\n";
            CHECK;

            w.start_tp("bar", 0);
            ess << "tp-start: bar, 0\n";
            CHECK;

            // A non-empty reason is appended after a comma and a space.
            w.end_tp("failed program");
            ess << "tp-end: bar, failed program\n";
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tps_writer w(ss);
            header(ess);
            CHECK;

            w.ntps(1);
            ess << "tps-count: 1\n";
            CHECK;

            w.start_tp("foo", 1);
            ess << "tp-start: foo, 1\n";
            CHECK;

            // This test case is started and never ended before the program ends.
            w.start_tc("brokentc");
            ess << "tc-start: brokentc\n";
            CHECK;

            // end_tp writes only its own line: no tc-end appears for the test case left open.
            w.end_tp("aborted");
            ess << "tp-end: foo, aborted\n";
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tps_writer w(ss);
            header(ess);
            CHECK;

            w.ntps(1);
            ess << "tps-count: 1\n";
            CHECK;

            w.start_tp("thetp", 3);
            ess << "tp-start: thetp, 3\n";
            CHECK;

            w.start_tc("passtc");
            ess << "tc-start: passtc\n";
            CHECK;

            w.end_tc(tcr(tcr::passed_state));
            ess << "tc-end: passtc, passed\n";
            CHECK;

            w.start_tc("failtc");
            ess << "tc-start: failtc\n";
            CHECK;

            w.end_tc(tcr(tcr::failed_state, "The reason"));
            ess << "tc-end: failtc, failed, The reason\n";
            CHECK;

            w.start_tc("skiptc");
            ess << "tc-start: skiptc\n";
            CHECK;

            w.end_tc(tcr(tcr::skipped_state, "The reason"));
            ess << "tc-end: skiptc, skipped, The reason\n";
            CHECK;

            w.end_tp("");
            ess << "tp-end: thetp\n";
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tps_writer w(ss);
            header(ess);
            CHECK;

            w.ntps(1);
            ess << "tps-count: 1\n";
            CHECK;

            w.start_tp("thetp", 1);
            ess << "tp-start: thetp, 1\n";
            CHECK;

            w.start_tc("thetc");
            ess << "tc-start: thetc\n";
            CHECK;

            // tc-so and tc-se lines have no space after the colon, so the captured text follows
            // exactly as given.
            w.stdout_tc("a line");
            ess << "tc-so:a line\n";
            CHECK;

            w.stdout_tc("another line");
            ess << "tc-so:another line\n";
            CHECK;

            // The test case's error output uses the tc-se key, interleaved with tc-so lines in
            // call order.
            w.stderr_tc("an error message");
            ess << "tc-se:an error message\n";
            CHECK;

            w.end_tc(tcr(tcr::passed_state));
            ess << "tc-end: thetc, passed\n";
            CHECK;

            w.end_tp("");
            ess << "tp-end: thetp\n";
            CHECK;
        }

        {
            RESET;
            vup::formats::vup_tps_writer w(ss);
            header(ess);
            CHECK;

            w.ntps(1);
            ess << "tps-count: 1\n";
            CHECK;

            w.start_tp("thetp", 0);
            ess << "tp-start: thetp, 0\n";
            CHECK;

            w.end_tp("");
            ess << "tp-end: thetp\n";
            CHECK;

            // info lines are also accepted after tp-end.
            w.info("foo", "bar");
            ess << "info: foo, bar\n";
            CHECK;

            w.info("baz", "second value");
            ess << "info: baz, second value\n";
            CHECK;
        }

#undef RESET
#undef CHECK
    }
};

// Hands the runner the two test cases, allocated on the heap, in the order listed.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_tcs());
    tcs.push_back(new vupu_tc_tps());
}

int
main(int argc, char* argv[])
{
    // Control goes to run_tp, which uses the registration function; its result becomes the
    // program's exit status.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
