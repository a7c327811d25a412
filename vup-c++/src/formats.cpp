// The token sets, the header block and the test-case results stream.
#define VUPXX_MODULE "vup-c++/src/formats.cpp"

#include <cerrno>
#include <cstdint>
#include <sstream>

#include <poll.h>

#include "vup-c++/text.hpp"
#include "formats_internal.hpp"
#include "sanity.hpp"

namespace formats = vup::formats;
namespace parser = vup::parser;

// ------------------------------------------------------------------------
// Token sets
// ------------------------------------------------------------------------

header::tokenizer::tokenizer(std::istream& is, size_t curline) :
    vup::parser::tokenizer<std::istream>(is, true, eof_type, nl_type,
                                         text_type, curline)
{
    // Splits at ':', ';' and '=', with double quotes grouping a value, the shape write_header_line
    // produces: name: value; attr="x".
    add_delim(':', colon_type);
    add_delim(';', semicolon_type);
    add_delim('=', equal_type);
    add_quote('"', dblquote_type);
}

vup_config::tokenizer::tokenizer(std::istream& is, size_t curline) :
    vup::parser::tokenizer<std::istream>(is, true, eof_type, nl_type,
                                         text_type, curline)
{
    // '#' is a delimiter here, unlike in the header tokenizer.
    add_delim('=', equal_type);
    add_delim('#', hash_type);
    add_quote('"', dblquote_type);
}

vup_tcs::tokenizer::tokenizer(std::istream& is, size_t curline) :
    vup::parser::tokenizer<std::istream>(is, true, eof_type, nl_type,
                                         text_type, curline)
{
    add_delim(':', colon_type);
    add_delim(',', comma_type);
    // Keywords of the results stream that vup_tcs_reader::read expects, plus the three end states.
    add_keyword("tcs-count", tcs_count_type);
    add_keyword("tc-start", tc_start_type);
    add_keyword("tc-end", tc_end_type);
    add_keyword("passed", passed_type);
    add_keyword("failed", failed_type);
    add_keyword("skipped", skipped_type);
}

vup_tps::tokenizer::tokenizer(std::istream& is, size_t curline) :
    vup::parser::tokenizer<std::istream>(is, true, eof_type, nl_type,
                                         text_type, curline)
{
    add_delim(':', colon_type);
    add_delim(',', comma_type);
    // Adds program-level keywords and the tc-so, tc-se and info lines to the test-case set.
    add_keyword("tps-count", tps_count_type);
    add_keyword("tp-start", tp_start_type);
    add_keyword("tp-end", tp_end_type);
    add_keyword("tc-start", tc_start_type);
    add_keyword("tc-so", tc_so_type);
    add_keyword("tc-se", tc_se_type);
    add_keyword("tc-end", tc_end_type);
    add_keyword("passed", passed_type);
    add_keyword("failed", failed_type);
    add_keyword("skipped", skipped_type);
    add_keyword("info", info_type);
}

vup_vupfile::tokenizer::tokenizer(std::istream& is, size_t curline) :
    vup::parser::tokenizer<std::istream>(is, true, eof_type, nl_type,
                                         text_type, curline)
{
    // Also has '#' and quotes, plus the conf, prop, tp and tp-glob keywords.
    add_delim(':', colon_type);
    add_delim('=', equal_type);
    add_delim('#', hash_type);
    add_keyword("conf", conf_type);
    add_keyword("prop", prop_type);
    add_keyword("tp", tp_type);
    add_keyword("tp-glob", tp_glob_type);
    add_quote('"', dblquote_type);
}

// ------------------------------------------------------------------------
// format_error
// ------------------------------------------------------------------------

formats::format_error::format_error(const std::string& w) :
    std::runtime_error(w)
{
}

formats::format_error::~format_error() noexcept
{
}

// ------------------------------------------------------------------------
// Header block
// ------------------------------------------------------------------------

header_entry::header_entry()
{
}

header_entry::header_entry(const std::string& name, const std::string& value,
                           const attribute_table& attrs) :
    m_name(name),
    m_value(value),
    m_attrs(attrs)
{
}

const std::string&
header_entry::name() const
{
    return m_name;
}

const std::string&
header_entry::value() const
{
    return m_value;
}

const attribute_table&
header_entry::attrs() const
{
    return m_attrs;
}

bool
header_entry::has_attr(const std::string& name) const
{
    return m_attrs.find(name) != m_attrs.end();
}

const std::string&
header_entry::get_attr(const std::string& name) const
{
    attribute_table::const_iterator iter = m_attrs.find(name);
    VUPXX_PRE(iter != m_attrs.end());
    return iter->second;
}

size_t
parse_count(const parser::token& t)
{
    // Leading spaces and tabs are skipped, the first other character must be a digit, and reading
    // stops at the first non-digit, so "  12x" gives 12.
    const std::string& text = t.text();

    std::string::size_type pos = text.find_first_not_of(" \t");
    if (pos == std::string::npos || text[pos] < '0' || text[pos] > '9')
        throw parser::parse_error(t.lineno(),
                                  "Invalid count `" + text + "'");

    uint64_t value = 0;
    for (; pos < text.length() && text[pos] >= '0' && text[pos] <= '9';
         pos++) {
        value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
        // Checked after each digit, so the uint64_t never overflows: the largest value before a
        // step is 4294967295, and times 10 plus 9 still fits; "4294967296" is refused.
        if (value > UINT32_MAX)
            throw parser::parse_error(t.lineno(),
                                      "Invalid count `" + text + "'");
    }
    return static_cast<size_t>(value);
}

void
check_content_type(const header_table& headers, const std::string& type,
                   int version)
{
    header_table::const_iterator iter = headers.find("Content-Type");
    if (iter == headers.end())
        throw formats::format_error("Could not determine content type");

    const header_entry& ct = iter->second;
    if (ct.value() != type)
        throw formats::format_error("Mismatched content type: expected `" +
                                    type + "' but got `" + ct.value() + "'");

    if (!ct.has_attr("version"))
        throw formats::format_error("Could not determine version");
    // Compared as text, so a version written "01" does not match 1.
    const std::string& vstr = vup::text::to_string(version);
    if (ct.get_attr("version") != vstr)
        throw formats::format_error("Mismatched version: expected `" + vstr +
                                    "' but got `" + ct.get_attr("version") +
                                    "'");
}

parser::parser<header::tokenizer>&
read_header_line(parser::parser<header::tokenizer>& p, header_entry& out)
{
    using namespace header;

    parser::token t = p.expect(text_type, nl_type, "a header name");
    // A blank line yields an entry with an empty name, which read_header_block takes as the end of
    // the block.
    if (t.type() == nl_type) {
        out = header_entry();
        return p;
    }
    std::string name = t.text();

    t = p.expect(colon_type, "`:'");

    t = p.expect(text_type, "a textual value");
    std::string value = t.text();

    attribute_table attrs;

    for (;;) {
        // Attributes repeat as "; name=value" until the end of the line or stream.
        t = p.expect(eof_type, semicolon_type, nl_type,
                     "eof, `;' or new line");
        if (t.type() == eof_type || t.type() == nl_type)
            break;

        t = p.expect(text_type, "an attribute name");
        std::string attrname = t.text();

        t = p.expect(equal_type, "`='");

        t = p.expect(text_type, "word or quoted string");
        // A repeated attribute name keeps the last value.
        attrs[attrname] = t.text();
    }

    out = header_entry(name, value, attrs);
    return p;
}

std::pair<size_t, header_table>
read_header_block(std::istream& is, size_t first_line)
{
    // Line numbering starts at first_line; the returned count lets the next tokenizer go on from
    // where the header ended.
    header::tokenizer tkz(is, first_line);
    parser::parser<header::tokenizer> p(tkz);

    bool first = true;
    header_table ht;
    for (;;) {
        header_entry hl;
        try {
            read_header_line(p, hl);
        } catch (const parser::parse_error& pe) {
            // A malformed line is recorded and skipped, and reading goes on with the next line.
            p.add_error(pe);
            skip_line(p, header::nl_type);
            continue;
        }

        // A named entry is kept while the stream is good, the first one having to be Content-Type;
        // a later line with the same name replaces the earlier one. An empty name ends the block,
        // but only if the stream is still good.
        if (is.good() && !hl.name().empty()) {
            if (first && hl.name() != "Content-Type")
                throw formats::format_error(
                    "Could not determine content type");
            ht[hl.name()] = hl;
            first = false;
        } else {
            if (!is.good())
                throw formats::format_error("Unexpected end of stream");
            break;
        }
    }

    return std::pair<size_t, header_table>(tkz.lineno(), ht);
}

std::ostream&
write_header_line(std::ostream& os, const header_entry& h)
{
    std::string line = h.name() + ": " + h.value();
    for (const auto& attr : h.attrs()) {
        // Values are always wrapped in double quotes with no escaping, so a value holding '"'
        // could not be read back.
        VUPXX_PRE(attr.second.find('"') == std::string::npos);
        line += "; " + attr.first + "=\"" + attr.second + "\"";
    }

    os << line << "\n";
    os.flush();
    return os;
}

void
write_header_block(const header_table& headers, std::ostream& os)
{
    VUPXX_PRE(!headers.empty());

    // Content-Type goes out first because read_header_block rejects a block that starts with
    // anything else.
    header_table::const_iterator ct = headers.find("Content-Type");
    VUPXX_PRE(ct != headers.end());
    write_header_line(os, ct->second);

    for (header_table::const_iterator iter = headers.begin();
         iter != headers.end(); ++iter) {
        if (iter != ct)
            write_header_line(os, iter->second);
    }
    // The blank line ends the block for the reader.
    os << "\n";
    os.flush();
}

header_table
make_header_block(const std::string& content_type, int version)
{
    attribute_table attrs;
    attrs["version"] = vup::text::to_string(version);

    header_table ht;
    ht["Content-Type"] = header_entry("Content-Type", content_type, attrs);
    return ht;
}

std::string
tcs_head_text(size_t ntcs)
{
    std::ostringstream os;
    // For 3 test cases this gives: Content-Type: application/X-vup-tcs; version="1", a blank line,
    // then tcs-count: 3.
    write_header_block(make_header_block("application/X-vup-tcs", 1), os);
    os << "tcs-count: " << ntcs << "\n";
    return os.str();
}

std::string
tc_start_line(const std::string& tcname)
{
    return "tc-start: " + tcname;
}

std::string
tc_end_line(const std::string& tcname, const vup::tests::tcr& tcr)
{
    // Gives "tc-end: name, passed", or for failed and skipped the state followed by ", " and the
    // reason.
    std::string end = "tc-end: " + tcname + ", ";
    int state = tcr.get_state();
    if (state == vup::tests::tcr::passed_state)
        end += "passed";
    else if (state == vup::tests::tcr::failed_state)
        end += "failed, " + tcr.get_reason();
    else if (state == vup::tests::tcr::skipped_state)
        end += "skipped, " + tcr.get_reason();
    else
        VUPXX_INV(false);
    return end;
}

// ------------------------------------------------------------------------
// vup_tcs_writer
// ------------------------------------------------------------------------

formats::vup_tcs_writer::vup_tcs_writer(std::ostream& os,
                                        std::ostream& p_cout,
                                        std::ostream& p_cerr, size_t ntcs) :
    m_os(os),
    m_cout(p_cout),
    m_cerr(p_cerr),
    m_ntcs(ntcs),
    m_curtc(0)
{
    // The header and count go out at once, before any test case starts.
    m_os << tcs_head_text(ntcs);
    m_os.flush();
}

void
formats::vup_tcs_writer::start_tc(const std::string& tcname)
{
    // Kept so end_tc can name the case on its end line.
    m_tcname = tcname;
    // Each line in one piece, which the stream writes whole or not at all.
    m_os << tc_start_line(tcname) + "\n";
    m_os.flush();
}

void
formats::vup_tcs_writer::end_tc(const vup::tests::tcr& tcr)
{
    // With 3 test cases the separator follows the first two only; the reader takes the last case's
    // side output up to the ends of the streams.
    VUPXX_PRE(m_curtc < m_ntcs);

    m_curtc++;
    if (m_curtc < m_ntcs) {
        m_cout << "__vup_tc_separator__\n";
        m_cerr << "__vup_tc_separator__\n";
    }
    // Side streams are flushed before the end line is written, so all of a case's output has gone
    // out by the time tc-end appears.
    m_cout.flush();
    m_cerr.flush();

    m_os << tc_end_line(m_tcname, tcr) + "\n";
    m_os.flush();
}

// ------------------------------------------------------------------------
// vup_tcs_reader
// ------------------------------------------------------------------------

formats::vup_tcs_reader::vup_tcs_reader(std::istream& is) :
    m_is(is)
{
}

formats::vup_tcs_reader::~vup_tcs_reader()
{
}

// Empty handlers: read() reports each event here, and by default nothing is done with it.
void formats::vup_tcs_reader::got_ntcs(size_t) {}
void formats::vup_tcs_reader::got_tc_start(const std::string&) {}
void formats::vup_tcs_reader::got_tc_end(const vup::tests::tcr&) {}
void formats::vup_tcs_reader::got_stdout_line(const std::string&) {}
void formats::vup_tcs_reader::got_stderr_line(const std::string&) {}
void formats::vup_tcs_reader::got_eof() {}

// Takes one test case's lines from both side streams, up to their separator
// lines or their ends.
template <class P>
void
formats::vup_tcs_reader::read_out_err(P& p, vup::io::unbuffered_istream& out,
                                      vup::io::unbuffered_istream& err)
{
    struct pollfd fds[2];
    fds[0].fd = out.get_fh().get();
    fds[0].events = POLLIN;
    fds[1].fd = err.get_fh().get();
    fds[1].events = POLLIN;

    // Indexed like fds, so fds[i] and streams[i] always refer to the same side stream.
    vup::io::unbuffered_istream* streams[2] = {&out, &err};

    // A finished stream leaves the poll set (its descriptor becomes -1):
    // a hung-up descriptor would report POLLHUP on every call whatever
    // its events say, and poll would spin while the other stream waits.
    while (fds[0].fd != -1 || fds[1].fd != -1) {
        // Cleared each round so that a stream dropped in this round is not read from old results.
        fds[0].revents = 0;
        fds[1].revents = 0;

        // No timeout: waits until either stream has something. An interrupted call is retried; any
        // other failure ends the reading with what has arrived.
        if (::poll(fds, 2, -1) == -1) {
            if (errno == EINTR)
                continue;
            break;
        }

        for (int i = 0; i < 2; i++) {
            if (fds[i].fd == -1)
                continue;

            // A hang-up is read like data: the read finds the end of the
            // stream, so a side stream that ends without its separator is
            // told apart from one that was terminated, on pipes as on files.
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                std::string line;
                vup::io::getline(*streams[i], line);
                // A stream that is no longer good has ended or failed, and leaves the poll set.
                if (!streams[i]->good())
                    fds[i].fd = -1;
                else if (line == "__vup_tc_separator__")
                    fds[i].fd = -1;
                else if (!p.has_errors()) {
                    if (i == 0)
                        got_stdout_line(line);
                    else
                        got_stderr_line(line);
                }
            } else if (fds[i].revents != 0) {
                // An error or an invalid descriptor: nothing more can come
                // from this stream.
                fds[i].fd = -1;
            }
        }
    }
}

void
formats::vup_tcs_reader::read(vup::io::unbuffered_istream& out,
                              vup::io::unbuffered_istream& err)
{
    std::pair<size_t, header_table> hml = read_header_block(m_is, 1);
    check_content_type(hml.second, "application/X-vup-tcs", 1);

    vup_tcs::tokenizer tkz(m_is, hml.first);
    parser::parser<vup_tcs::tokenizer> p(tkz);

    {
        using namespace vup_tcs;
        // The token kinds read_tc_end needs to parse a tc-end line.
        static const tc_end_tokens tc_end_toks = {
            colon_type, text_type, comma_type,
            passed_type, failed_type, skipped_type };

        size_t ntcs = 0;
        try {
            p.expect(tcs_count_type, "tcs-count field");
            p.expect(colon_type, "`:'");
            parser::token t = p.expect(text_type, "number of test cases");
            ntcs = parse_count(t);
            // Events are reported only while no error has been seen, here and below.
            if (!p.has_errors())
                got_ntcs(ntcs);
            p.expect(nl_type, "new line");
        } catch (const parser::parse_error& pe) {
            p.add_error(pe);
            skip_line(p, nl_type);
            // Without a readable count, no test case can be matched, so reading stops.
            return;
        }

        size_t i = 0;
        for (;;) {
            // The loop ends once the stream is no longer good or all announced cases are read;
            // either way only the end of the stream may follow.
            if (!m_is.good() || i >= ntcs) {
                try {
                    p.expect(eof_type, "end of stream");
                    if (!p.has_errors())
                        got_eof();
                } catch (const parser::parse_error& pe) {
                    p.add_error(pe);
                    skip_line(p, nl_type);
                }
                break;
            }

            try {
                p.expect(tc_start_type, "start of test case");
                p.expect(colon_type, "`:'");
                parser::token t = p.expect(text_type, "test case name");
                std::string tcname = t.text();
                if (!p.has_errors())
                    got_tc_start(tcname);
                p.expect(nl_type, "new line");

                read_out_err(p, out, err);
                if (i < ntcs - 1 && (!out.good() || !err.good()))
                    p.add_error(parser::parse_error(
                        0, "Missing terminators in stdout or stderr"));

                p.expect(tc_end_type, "end of test case");
                const vup::tests::tcr tcr = read_tc_end(p, tc_end_toks,
                                                        tcname);
                if (!p.has_errors())
                    got_tc_end(tcr);

                p.expect(nl_type, "new line");
                // Counted only after a whole case parses; on an error the line is skipped and the
                // loop tries again.
                i++;
            } catch (const parser::parse_error& pe) {
                p.add_error(pe);
                skip_line(p, nl_type);
            }
        }
    }
}
