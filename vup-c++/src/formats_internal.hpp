// Internals of the formats module: the token sets of the five formats and
// the header block shared by all of them.
#ifndef VUP_CXX_SRC_FORMATS_INTERNAL_HPP
#define VUP_CXX_SRC_FORMATS_INTERNAL_HPP

#include <cstddef>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "vup-c++/formats.hpp"
#include "vup-c++/parser.hpp"
#include "vup-c++/tests.hpp"
#include "vup-c++/text.hpp"

// ------------------------------------------------------------------------
// Token sets
// ------------------------------------------------------------------------

namespace header {

static const int eof_type = 0;
static const int nl_type = 1;
static const int text_type = 2;
static const int colon_type = 3;
static const int semicolon_type = 4;
static const int dblquote_type = 5;
static const int equal_type = 6;

class tokenizer : public vup::parser::tokenizer<std::istream> {
public:
    tokenizer(std::istream& is, size_t curline);
};

} // namespace header

namespace vup_config {

static const int eof_type = 0;
static const int nl_type = 1;
static const int text_type = 2;
static const int dblquote_type = 3;
static const int equal_type = 4;
static const int hash_type = 5;

class tokenizer : public vup::parser::tokenizer<std::istream> {
public:
    tokenizer(std::istream& is, size_t curline);
};

} // namespace vup_config

namespace vup_tcs {

static const int eof_type = 0;
static const int nl_type = 1;
static const int text_type = 2;
static const int colon_type = 3;
static const int comma_type = 4;
static const int tcs_count_type = 5;
static const int tc_start_type = 6;
static const int tc_end_type = 7;
static const int passed_type = 8;
static const int failed_type = 9;
static const int skipped_type = 10;

class tokenizer : public vup::parser::tokenizer<std::istream> {
public:
    tokenizer(std::istream& is, size_t curline);
};

} // namespace vup_tcs

namespace vup_tps {

static const int eof_type = 0;
static const int nl_type = 1;
static const int text_type = 2;
static const int colon_type = 3;
static const int comma_type = 4;
static const int tps_count_type = 5;
static const int tp_start_type = 6;
static const int tp_end_type = 7;
static const int tc_start_type = 8;
static const int tc_so_type = 9;
static const int tc_se_type = 10;
static const int tc_end_type = 11;
static const int passed_type = 12;
static const int failed_type = 13;
static const int skipped_type = 14;
static const int info_type = 16;

class tokenizer : public vup::parser::tokenizer<std::istream> {
public:
    tokenizer(std::istream& is, size_t curline);
};

} // namespace vup_tps

namespace vup_vupfile {

static const int eof_type = 0;
static const int nl_type = 1;
static const int text_type = 2;
static const int colon_type = 3;
static const int conf_type = 4;
static const int dblquote_type = 5;
static const int equal_type = 6;
static const int hash_type = 7;
static const int prop_type = 8;
static const int tp_type = 9;
static const int tp_glob_type = 10;

class tokenizer : public vup::parser::tokenizer<std::istream> {
public:
    tokenizer(std::istream& is, size_t curline);
};

} // namespace vup_vupfile

// ------------------------------------------------------------------------
// Error recovery
// ------------------------------------------------------------------------

// Skips the rest of the line after a syntax error.  Reading on can meet an
// unterminated quoted string, which is one more error to collect; the
// tokenizer then leaves the line's newline pending, so the next try stops
// at once.
template <class P>
void
skip_line(P& p, const int& nl_type)
{
    for (;;) {
        try {
            p.reset(nl_type);
            return;
        } catch (const vup::parser::parse_error& pe) {
            p.add_error(pe);
        }
    }
}

// ------------------------------------------------------------------------
// Test-case results
// ------------------------------------------------------------------------

// The token types of a "tc-end" line in one of the results streams.
struct tc_end_tokens {
    int colon;
    int text;
    int comma;
    int passed;
    int failed;
    int skipped;
};

// Reads the rest of a "tc-end" line after its keyword, up to but not
// including the new line: the name, which must be tcname, and the result
// with its reason.
template <class P>
vup::tests::tcr
read_tc_end(P& p, const tc_end_tokens& k, const std::string& tcname)
{
    p.expect(k.colon, "`:'");
    vup::parser::token t = p.expect(k.text, "test case name");
    if (t.text() != tcname)
        throw vup::parser::parse_error(t.lineno(), "Test case name used in "
                                                   "terminator does not "
                                                   "match opening");

    p.expect(k.comma, "`,'");
    t = p.expect(k.passed, k.failed, k.skipped, "passed, failed or skipped");
    if (t.type() == k.passed)
        return vup::tests::tcr(vup::tests::tcr::passed_state);

    const bool failed = t.type() == k.failed;
    t = p.expect(k.comma, "`,'");
    std::string reason = vup::text::trim(p.rest_of_line());
    if (reason.empty())
        throw vup::parser::parse_error(
            t.lineno(), std::string("Empty reason for ") +
                            (failed ? "failed" : "skipped") +
                            " test case result");
    return vup::tests::tcr(failed ? vup::tests::tcr::failed_state :
                                    vup::tests::tcr::skipped_state,
                           reason);
}

// ------------------------------------------------------------------------
// Header block
// ------------------------------------------------------------------------

typedef std::map<std::string, std::string> attribute_table;

class header_entry {
    std::string m_name;
    std::string m_value;
    attribute_table m_attrs;

public:
    header_entry();
    header_entry(const std::string& name, const std::string& value,
                 const attribute_table& attrs = attribute_table());

    const std::string& name() const;
    const std::string& value() const;
    const attribute_table& attrs() const;
    bool has_attr(const std::string& name) const;
    const std::string& get_attr(const std::string& name) const;
};

typedef std::map<std::string, header_entry> header_table;

// The count written in a word of a results stream: unsigned decimal digits
// only, at most 4294967295, so that 32- and 64-bit hosts read alike.
// Anything else is a parse error at the word's line.
size_t parse_count(const vup::parser::token& t);

void check_content_type(const header_table& headers, const std::string& type,
                        int version);

vup::parser::parser<header::tokenizer>&
read_header_line(vup::parser::parser<header::tokenizer>& p,
                 header_entry& out);

std::pair<size_t, header_table> read_header_block(std::istream& is,
                                                  size_t first_line);

std::ostream& write_header_line(std::ostream& os, const header_entry& h);

void write_header_block(const header_table& headers, std::ostream& os);

// The one-entry block that every writer of this system emits.
header_table make_header_block(const std::string& content_type, int version);

// The header block and "tcs-count: N" line that open a tcs stream.
std::string tcs_head_text(size_t ntcs);

// The "tc-start: NAME" line that opens a test case in the tcs and tps
// streams.
std::string tc_start_line(const std::string& tcname);

// The "tc-end: NAME, RESULT[, REASON]" line that closes a test case in the
// tcs and tps streams.
std::string tc_end_line(const std::string& tcname, const vup::tests::tcr& tcr);

#endif
