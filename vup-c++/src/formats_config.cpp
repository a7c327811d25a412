// The configuration file and test-program index file readers.
#define VUPXX_MODULE "vup-c++/src/formats_config.cpp"

#include "formats_internal.hpp"
#include "sanity.hpp"

namespace formats = vup::formats;
namespace parser = vup::parser;

// ------------------------------------------------------------------------
// vup_config_reader
// ------------------------------------------------------------------------

formats::vup_config_reader::vup_config_reader(std::istream& is) :
    m_is(is)
{
}

formats::vup_config_reader::~vup_config_reader()
{
}

// Default hook that receives one assignment's name and value and discards it. read calls it only
// while no error has been recorded anywhere in the stream.
void formats::vup_config_reader::got_var(const std::string&,
                                         const std::string&) {}
// Default hook that does nothing. read reaches it only when the whole stream parsed without a
// single recorded error.
void formats::vup_config_reader::got_eof() {}

void
formats::vup_config_reader::read()
{
    using namespace vup_config;

    // The header block must come first and must be valid. The line count it returns seeds the
    // tokenizer, so line numbers in body errors continue from where the header ended.
    std::pair<size_t, header_table> hml = read_header_block(m_is, 1);
    // The content type and version 1 are checked before any body line is tokenized.
    check_content_type(hml.second, "application/X-vup-config", 1);

    tokenizer tkz(m_is, hml.first);
    parser::parser<tokenizer> p(tkz);

    // Each pass consumes one line. A parse error is recorded and the rest of that line skipped, so
    // one bad line does not end the read and every faulty line gets reported.
    for (;;) {
        try {
            // A bare new line is accepted here and matches none of the branches below, so blank
            // lines are skipped.
            parser::token t = p.expect(eof_type, hash_type, text_type,
                                       nl_type, "eof, #, new line or text");
            if (t.type() == eof_type)
                break;

            // A whole-line comment: its text is swallowed and the line must then end.
            if (t.type() == hash_type) {
                (void)p.rest_of_line();
                p.expect(nl_type, "new line");
            } else if (t.type() == text_type) {
                std::string name = t.text();

                // A mismatch in any expect of this assignment lands in the catch below, which
                // drops the rest of the line.
                p.expect(equal_type, "equal sign");

                t = p.expect(text_type, "word or quoted string");
                // Once any earlier line has failed, later assignments are still checked but no
                // longer handed to got_var.
                if (!p.has_errors())
                    got_var(name, t.text());

                // A value may be followed by a trailing comment, as in "a = b # note". End of file
                // is not accepted here, so the last assignment needs its own new line.
                t = p.expect(nl_type, hash_type, "new line or comment");
                if (t.type() == hash_type) {
                    (void)p.rest_of_line();
                    p.expect(nl_type, "new line");
                }
            }
        } catch (const parser::parse_error& pe) {
            p.add_error(pe);
            // Resynchronises on the next new line so the following pass starts at the beginning of
            // a line.
            skip_line(p, nl_type);
        }
    }

    // got_eof signals a complete and valid stream, so it is withheld if any error was collected.
    if (!p.has_errors())
        got_eof();
}

// ------------------------------------------------------------------------
// vup_vupfile_reader
// ------------------------------------------------------------------------

formats::vup_vupfile_reader::vup_vupfile_reader(std::istream& is) :
    m_is(is)
{
}

formats::vup_vupfile_reader::~vup_vupfile_reader()
{
}

// Default hooks that discard what read passes them. The conf, prop and tp hooks run only while no
// error has been recorded.
void formats::vup_vupfile_reader::got_conf(const std::string&,
                                           const std::string&) {}
void formats::vup_vupfile_reader::got_prop(const std::string&,
                                           const std::string&) {}
void formats::vup_vupfile_reader::got_tp(const std::string&, bool) {}
void formats::vup_vupfile_reader::got_eof() {}

void
formats::vup_vupfile_reader::read()
{
    using namespace vup_vupfile;

    // The vupfile also starts with a header block, here with its own content type and version 1.
    std::pair<size_t, header_table> hml = read_header_block(m_is, 1);
    check_content_type(hml.second, "application/X-vup-vupfile", 1);

    tokenizer tkz(m_is, hml.first);
    parser::parser<tokenizer> p(tkz);

    // Same recovery scheme as the config reader: errors are recorded per line and parsing resumes
    // at the next line.
    for (;;) {
        try {
            parser::token t = p.expect(
                conf_type, hash_type, prop_type, tp_type, tp_glob_type,
                nl_type, eof_type,
                "conf, #, prop, tp, tp-glob, a new line or eof");
            if (t.type() == eof_type)
                break;
            // Blank lines are ignored.
            if (t.type() == nl_type)
                continue;
            // A whole-line comment. Its terminating new line is left in the stream and is skipped
            // as a blank line on the next pass.
            if (t.type() == hash_type) {
                (void)p.rest_of_line();
                continue;
            }

            // Form "conf: NAME = VALUE".
            if (t.type() == conf_type) {
                p.expect(colon_type, "`:'");
                t = p.expect(text_type, "variable name");
                std::string name = t.text();
                p.expect(equal_type, "equal sign");
                t = p.expect(text_type, "word or quoted string");
                if (!p.has_errors())
                    got_conf(name, t.text());
            } else if (t.type() == prop_type) {
                // Form "prop: NAME = VALUE", with the same shape as conf.
                p.expect(colon_type, "`:'");
                t = p.expect(text_type, "property name");
                std::string name = t.text();
                p.expect(equal_type, "equale sign");
                t = p.expect(text_type, "word or quoted string");
                if (!p.has_errors())
                    got_prop(name, t.text());
            } else {
                // tp and tp-glob lines share one syntax; isglob records which keyword opened the
                // line so got_tp can tell them apart.
                const bool isglob = t.type() == tp_glob_type;
                p.expect(colon_type, "`:'");
                t = p.expect(text_type, "word or quoted string");
                if (!p.has_errors())
                    got_tp(t.text(), isglob);
            }

            // Unlike the config reader, an entry may end the stream without a final new line.
            t = p.expect(nl_type, hash_type, eof_type, "new line or comment");
            if (t.type() == eof_type)
                break;
            if (t.type() == hash_type) {
                (void)p.rest_of_line();
                // Takes the token that ends the comment, either the new line or end of stream.
                t = p.next();
                if (t.type() == eof_type)
                    break;
            }
        } catch (const parser::parse_error& pe) {
            p.add_error(pe);
            skip_line(p, nl_type);
        }
    }

    // As in the config reader, a single recorded error suppresses got_eof.
    if (!p.has_errors())
        got_eof();
}
