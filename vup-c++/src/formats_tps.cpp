// The test-programs results stream.
#define VUPXX_MODULE "vup-c++/src/formats_tps.cpp"

#include "vup-c++/text.hpp"
#include "formats_internal.hpp"
#include "sanity.hpp"

namespace formats = vup::formats;
namespace parser = vup::parser;

// The reader's helpers take this parser through a void pointer and cast back to this type.
typedef parser::parser<vup_tps::tokenizer> tps_parser;

// ------------------------------------------------------------------------
// vup_tps_writer
// ------------------------------------------------------------------------

formats::vup_tps_writer::vup_tps_writer(std::ostream& os) :
    m_os(os)
{
    // The header block is written as soon as the writer is built, so it precedes every other line
    // of the stream. Version 2 must match what vup_tps_reader::read checks.
    write_header_block(make_header_block("application/X-vup-tps", 2), m_os);
}

void
formats::vup_tps_writer::info(const std::string& name,
                              const std::string& value)
{
    // Every write is flushed at once, so each line reaches the stream's consumer as soon as it is
    // produced.
    m_os << "info: " << name << ", " << value << "\n";
    m_os.flush();
}

void
formats::vup_tps_writer::ntps(size_t ntps)
{
    m_os << "tps-count: " << ntps << "\n";
    m_os.flush();
}

void
formats::vup_tps_writer::start_tp(const std::string& tp, size_t ntcs)
{
    // Remembered so that end_tp can repeat the name; the reader rejects a tp-end whose name
    // differs from its tp-start.
    m_tpname = tp;
    m_os << "tp-start: " << tp << ", " << ntcs << "\n";
    m_os.flush();
}

void
formats::vup_tps_writer::end_tp(const std::string& reason)
{
    // The reason must fit on one line, because the reader takes it with rest_of_line.
    VUPXX_PRE(reason.find('\n') == std::string::npos);
    // With no reason the comma is omitted, because the reader treats a comma followed by an empty
    // reason as an error.
    if (reason.empty())
        m_os << "tp-end: " << m_tpname << "\n";
    else
        m_os << "tp-end: " << m_tpname << ", " << reason << "\n";
    m_os.flush();
}

void
formats::vup_tps_writer::start_tc(const std::string& tcname)
{
    // Kept for end_tc, whose line must repeat the opening name.
    m_tcname = tcname;
    m_os << tc_start_line(tcname) << "\n";
    m_os.flush();
}

void
formats::vup_tps_writer::stdout_tc(const std::string& line)
{
    // No space follows the colon, and the reader keeps the rest of the line untrimmed, so the
    // captured output line round-trips exactly, leading spaces included.
    m_os << "tc-so:" << line << "\n";
    m_os.flush();
}

void
formats::vup_tps_writer::stderr_tc(const std::string& line)
{
    m_os << "tc-se:" << line << "\n";
    m_os.flush();
}

void
formats::vup_tps_writer::end_tc(const vup::tests::tcr& tcr)
{
    m_os << tc_end_line(m_tcname, tcr) << "\n";
    m_os.flush();
}

// ------------------------------------------------------------------------
// vup_tps_reader
// ------------------------------------------------------------------------

formats::vup_tps_reader::vup_tps_reader(std::istream& is) :
    m_is(is)
{
}

formats::vup_tps_reader::~vup_tps_reader()
{
}

// Default hooks that discard what they receive. Apart from got_info, read passes data to them only
// while no error has been recorded.
void formats::vup_tps_reader::got_info(const std::string&,
                                       const std::string&) {}
void formats::vup_tps_reader::got_ntps(size_t) {}
void formats::vup_tps_reader::got_tp_start(const std::string&, size_t) {}
void formats::vup_tps_reader::got_tp_end(const std::string&) {}
void formats::vup_tps_reader::got_tc_start(const std::string&) {}
void formats::vup_tps_reader::got_tc_stdout_line(const std::string&) {}
void formats::vup_tps_reader::got_tc_stderr_line(const std::string&) {}
void formats::vup_tps_reader::got_tc_end(const vup::tests::tcr&) {}
void formats::vup_tps_reader::got_eof() {}

// One info line, after its "info" keyword.
void
formats::vup_tps_reader::read_info(void* pptr)
{
    using namespace vup_tps;
    tps_parser& p = *static_cast<tps_parser*>(pptr);

    p.expect(colon_type, "`:'");
    parser::token t = p.expect(text_type, "info property name");
    std::string name = t.text();
    p.expect(comma_type, "`,'");
    // The value is the trimmed remainder of the line, so it may itself contain commas and inner
    // spaces.
    std::string value = vup::text::trim(p.rest_of_line());
    got_info(name, value);
    p.expect(nl_type, "new line");
}

// One test-program block.
void
formats::vup_tps_reader::read_tp(void* pptr)
{
    using namespace vup_tps;
    tps_parser& p = *static_cast<tps_parser*>(pptr);

    p.expect(tp_start_type, "start of test program");
    p.expect(colon_type, "`:'");
    parser::token t = p.expect(text_type, "test program name");
    std::string tpname = t.text();
    p.expect(comma_type, "`,'");
    t = p.expect(text_type, "number of test cases");
    // parse_count throws on anything other than a plain decimal count.
    size_t ntcs = parse_count(t);
    p.expect(nl_type, "new line");

    if (!p.has_errors())
        got_tp_start(tpname, ntcs);

    // Exactly ntcs test cases are expected. On an error the line is skipped and i is not advanced,
    // so reading retries line by line until a valid case parses. The stream state check stops the
    // loop at end of input if fewer cases arrive than announced.
    size_t i = 0;
    while (m_is.good() && i < ntcs) {
        try {
            read_tc(pptr);
            i++;
        } catch (const parser::parse_error& pe) {
            p.add_error(pe);
            skip_line(p, nl_type);
        }
    }

    // The tp-end line must follow the last test case; a mismatch propagates to read's per-program
    // catch.
    p.expect(tp_end_type, "end of test program");
    p.expect(colon_type, "`:'");
    t = p.expect(text_type, "test program name");
    if (t.text() != tpname)
        throw parser::parse_error(t.lineno(), "Test program name used in "
                                              "terminator does not match "
                                              "opening");

    // A comma introduces a reason; without one, the program ended without a reason.
    t = p.expect(nl_type, comma_type, "new line or comma_type");
    std::string reason;
    if (t.type() == comma_type) {
        reason = vup::text::trim(p.rest_of_line());
        if (reason.empty())
            throw parser::parse_error(t.lineno(),
                                      "Empty reason for failed test program");
        // Consumes the token that follows the reason text, which closes the line.
        t = p.next();
    }

    if (!p.has_errors())
        got_tp_end(reason);
}

// One test-case block.
void
formats::vup_tps_reader::read_tc(void* pptr)
{
    using namespace vup_tps;
    tps_parser& p = *static_cast<tps_parser*>(pptr);

    p.expect(tc_start_type, "start of test case");
    p.expect(colon_type, "`:'");
    parser::token t = p.expect(text_type, "test case name");
    std::string tcname = t.text();
    // The case start is reported before its new line is checked, so a failure at the new line
    // still leaves got_tc_start already called.
    if (!p.has_errors())
        got_tc_start(tcname);
    p.expect(nl_type, "new line");

    t = p.expect(tc_end_type, tc_so_type, tc_se_type,
                 "end of test case or test case's stdout/stderr line");
    // Any number of captured stdout and stderr lines, in any mix, may precede the tc-end line.
    while (t.type() != tc_end_type) {
        // A copy of the keyword token, so its type is still at hand when the line is dispatched.
        parser::token t2 = t;
        p.expect(colon_type, "`:'");
        // Captured output is kept untrimmed, matching the writer's "tc-so:LINE" form.
        std::string line = p.rest_of_line();
        if (t2.type() == tc_so_type) {
            if (!p.has_errors())
                got_tc_stdout_line(line);
        } else {
            VUPXX_INV(t2.type() == tc_se_type);
            if (!p.has_errors())
                got_tc_stderr_line(line);
        }
        p.expect(nl_type, "new line");
        t = p.expect(tc_end_type, tc_so_type, tc_se_type,
                     "end of test case or test case's stdout/stderr line");
    }

    // Maps this stream's token numbers onto the fields that read_tc_end, shared with the tcs
    // stream, expects.
    static const tc_end_tokens tc_end_toks = {
        colon_type, text_type, comma_type,
        passed_type, failed_type, skipped_type };
    // read_tc_end throws if the closing name differs from tcname or if a failed or skipped result
    // has an empty reason.
    const vup::tests::tcr tcr = read_tc_end(p, tc_end_toks, tcname);
    if (!p.has_errors())
        got_tc_end(tcr);

    p.expect(nl_type, "new line");
}

void
formats::vup_tps_reader::read()
{
    using namespace vup_tps;

    std::pair<size_t, header_table> hml = read_header_block(m_is, 1);
    check_content_type(hml.second, "application/X-vup-tps", 2);

    tokenizer tkz(m_is, hml.first);
    tps_parser p(tkz);

    // Errors outside a test-program block, such as a bad tps-count or a bad trailing info line,
    // are caught only here. Each one ends the read after being recorded, and got_eof is never
    // called.
    try {
        parser::token t;
        for (;;) {
            // Any number of info lines may precede the tps-count line.
            t = p.expect(tps_count_type, info_type,
                         "tps-count or info field");
            if (t.type() != info_type)
                break;
            read_info(&p);
        }

        p.expect(colon_type, "`:'");
        t = p.expect(text_type, "number of test programs");
        size_t ntps = parse_count(t);
        if (!p.has_errors())
            got_ntps(ntps);
        p.expect(nl_type, "new line");

        size_t i = 0;
        // Same retry-by-line scheme as read_tp, with a bad program block skipped one line at a
        // time.
        while (m_is.good() && i < ntps) {
            try {
                read_tp(&p);
                i++;
            } catch (const parser::parse_error& pe) {
                p.add_error(pe);
                skip_line(p, nl_type);
            }
        }

        // After the announced programs, only info lines may appear before end of stream.
        for (;;) {
            t = p.expect(eof_type, info_type, "end of stream or info field");
            if (t.type() == eof_type) {
                if (!p.has_errors())
                    got_eof();
                break;
            }
            read_info(&p);
        }
    } catch (const parser::parse_error& pe) {
        p.add_error(pe);
        skip_line(p, nl_type);
    }
}
