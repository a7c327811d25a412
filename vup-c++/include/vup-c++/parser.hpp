// The generic tokenizer and parser of the framework's text formats.
#ifndef VUP_CXX_PARSER_HPP
#define VUP_CXX_PARSER_HPP

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vup {
namespace parser {

// One syntax error: its line and its message.
class parse_error : public std::runtime_error,
                    public std::pair<size_t, std::string> {
    // Mutable so that the const what() may store its text here.
    mutable std::string m_msg;

public:
    parse_error(size_t line, std::string msg);
    ~parse_error() noexcept override;

    const char* what() const noexcept override;
};

// Every syntax error of one reading, in the order met.
class parse_errors : public std::runtime_error,
                     public std::vector<parse_error> {
    mutable std::string m_msg;

public:
    parse_errors();
    parse_errors(const parse_errors& pe);
    ~parse_errors() noexcept override;

    parse_errors& operator=(const parse_errors& pe);

    const char* what() const noexcept override;
};

// One token; a default token stands for the absence of one.
class token {
    // False only for a default token, which operator bool and operator! report as the absence of a
    // token.
    bool m_inited;
    size_t m_line;
    int m_type;
    std::string m_text;

public:
    token() : m_inited(false), m_line(0), m_type(0) {}

    token(size_t line, const int& type, const std::string& text) :
        m_inited(true), m_line(line), m_type(type), m_text(text)
    {
    }

    size_t lineno() const { return m_line; }
    const int& type() const { return m_type; }
    const std::string& text() const { return m_text; }

    explicit operator bool() const { return m_inited; }
    bool operator!() const { return !m_inited; }
};

template <class TKZ>
class parser;

// Cuts a stream into tokens under a registered token set.
template <class IS>
class tokenizer {
    IS& m_is;
    size_t m_lineno;
    // Holds a newline token that read_quoted could not return; next() hands it out before reading
    // the stream again.
    token m_lookahead;

    bool m_skip_blanks;
    int m_eof_type, m_nl_type, m_text_type;

    // One type per character; adding the same delimiter again replaces its type.
    std::map<char, int> m_delim_types;
    bool m_has_quote;
    char m_quote_char;
    int m_quotetype;
    std::map<std::string, int> m_keyword_types;

    template <class TKZ>
    friend class parser;

    // Only an exact match is a keyword: with "tp" registered, "tp" gets its type while "tps" stays
    // plain text.
    token alloc_token(const std::string& word)
    {
        std::map<std::string, int>::const_iterator iter =
            m_keyword_types.find(word);
        if (iter == m_keyword_types.end())
            return token(m_lineno, m_text_type, word);
        else
            return token(m_lineno, iter->second, word);
    }

    // A backslash takes the next character as it is, so the quoted text a\"b yields a"b; the
    // closing quote is consumed and left out.
    std::string read_quoted()
    {
        std::string text;
        bool escaped = false;

        char ch;
        for (;;) {
            if (!m_is.get(ch))
                throw parse_error(m_lineno,
                                  "Missing double quotes before end of file");

            if (escaped) {
                text += ch;
                escaped = false;
            } else if (ch == '\\') {
                escaped = true;
            } else if (ch == '\n') {
                // The newline was already read, so it is kept as lookahead before throwing; the
                // caller can still meet the line end and the line count stays right.
                m_lookahead = token(m_lineno, m_nl_type, "<<NEWLINE>>");
                throw parse_error(m_lineno,
                                  "Missing double quotes before end of line");
            } else if (ch == m_quote_char) {
                return text;
            } else {
                text += ch;
            }
        }
    }

public:
    tokenizer(IS& is, bool skip_blanks, const int& eof_type,
              const int& nl_type, const int& text_type,
              size_t first_line = 1) :
        m_is(is),
        m_lineno(first_line),
        m_skip_blanks(skip_blanks),
        m_eof_type(eof_type),
        m_nl_type(nl_type),
        m_text_type(text_type),
        m_has_quote(false),
        m_quote_char('\0'),
        m_quotetype(0)
    {
    }

    size_t lineno() const { return m_lineno; }

    void add_delim(char delim, const int& type)
    {
        m_delim_types[delim] = type;
    }

    void add_keyword(const std::string& keyword, const int& type)
    {
        m_keyword_types[keyword] = type;
    }

    // Only one quote character exists; a later call replaces the earlier one.
    void add_quote(char ch, const int& type)
    {
        m_has_quote = true;
        m_quote_char = ch;
        m_quotetype = type;
    }

    // Checks run in this order: quote, delimiter, newline, blank. A quote, delimiter or newline
    // right after a word is pushed back with unget, so with '=' as a delimiter "a=b" yields "a",
    // "=", "b". Once the stream is exhausted, each call returns an end-of-file token.
    token next()
    {
        if (m_lookahead) {
            token t = m_lookahead;
            m_lookahead = token();
            if (t.type() == m_nl_type)
                m_lineno++;
            return t;
        }

        token t(m_lineno, m_eof_type, "<<EOF>>");
        std::string word;
        bool done = false;

        char ch;
        while (!done && m_is.get(ch)) {
            if (m_has_quote && ch == m_quote_char) {
                if (word.empty()) {
                    t = token(m_lineno, m_text_type, read_quoted());
                    return finish(t);
                }
                m_is.unget();
                done = true;
            } else if (m_delim_types.find(ch) != m_delim_types.end()) {
                if (word.empty()) {
                    t = token(m_lineno, m_delim_types[ch],
                              std::string(1, ch));
                    return finish(t);
                }
                m_is.unget();
                done = true;
            } else if (ch == '\n') {
                if (word.empty()) {
                    t = token(m_lineno, m_nl_type, "<<NEWLINE>>");
                    return finish(t);
                }
                m_is.unget();
                done = true;
            } else if (m_skip_blanks && (ch == ' ' || ch == '\t')) {
                // Blanks before a word are skipped; one after it ends the word and is consumed.
                // Without skip_blanks, blanks become part of the word.
                if (!word.empty())
                    done = true;
            } else {
                word += ch;
            }
        }

        if (!word.empty())
            t = alloc_token(word);
        return finish(t);
    }

    // Stops before the newline and leaves it in the stream, so the following next() returns it as
    // a newline token and counts the line.
    std::string rest_of_line()
    {
        std::string str;
        while (m_is.good()) {
            typename IS::int_type c = m_is.peek();
            if (c == IS::traits_type::eof() ||
                IS::traits_type::to_char_type(c) == '\n')
                break;
            str += IS::traits_type::to_char_type(m_is.get());
        }
        return str;
    }

private:
    // The count rises only after a newline token is made, so that token carries the number of the
    // line it ends.
    token finish(const token& t)
    {
        if (t.type() == m_nl_type)
            m_lineno++;
        return t;
    }
};

// Reads tokens from a tokenizer, checks their kinds and collects the syntax
// errors of one reading.
template <class TKZ>
class parser {
    TKZ& m_tkz;
    token m_last;
    parse_errors m_errors;
    bool m_errors_thrown;
    // The number of exceptions in flight at construction; the destructor throws only when no more
    // are pending than this, since throwing during unwinding would end the process.
    int m_uncaught;

    // The token is consumed whether or not it fits; on a mismatch, for example token foo with
    // textual "new line", the error reads "Unexpected token `foo'; expected new line" at that
    // token's line.
    token expect_one_of(std::initializer_list<int> types,
                        const std::string& textual)
    {
        token t = next();
        for (int type : types)
            if (t.type() == type)
                return t;
        throw parse_error(t.lineno(), "Unexpected token `" + t.text() +
                                          "'; expected " + textual);
    }

public:
    explicit parser(TKZ& tkz) :
        m_tkz(tkz), m_errors_thrown(false),
        m_uncaught(std::uncaught_exceptions())
    {
    }

    // Throws the collected errors that were never thrown, unless another
    // exception is already on its way out.
    ~parser() noexcept(false)
    {
        if (!m_errors.empty() && !m_errors_thrown &&
            std::uncaught_exceptions() <= m_uncaught)
            throw parse_errors(m_errors);
    }

    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;

    void add_error(const parse_error& pe) { m_errors.push_back(pe); }

    bool has_errors() const { return !m_errors.empty(); }

    // Reaches the tokenizer's stream through the friend declaration in tokenizer.
    bool good() const { return m_tkz.m_is.good(); }

    // On end of file with errors collected, all of them are thrown together; m_errors_thrown then
    // keeps the destructor from throwing them a second time.
    token next()
    {
        token t = m_tkz.next();
        m_last = t;
        if (t.type() == m_tkz.m_eof_type && !m_errors.empty()) {
            m_errors_thrown = true;
            throw parse_errors(m_errors);
        }
        return t;
    }

    std::string rest_of_line() { return m_tkz.rest_of_line(); }

    // Recovery after an error: skips tokens until one of stop_type or end of file. It starts from
    // the last token read, so if that one already has stop_type it is returned at once; reaching
    // end of file with errors collected throws them through next().
    token reset(const int& stop_type)
    {
        token t = m_last;
        if (!t)
            t = next();
        while (t.type() != m_tkz.m_eof_type && t.type() != stop_type)
            t = next();
        return t;
    }

    token expect(const int& t1, const std::string& textual)
    {
        return expect_one_of({t1}, textual);
    }

    token expect(const int& t1, const int& t2, const std::string& textual)
    {
        return expect_one_of({t1, t2}, textual);
    }

    token expect(const int& t1, const int& t2, const int& t3,
                 const std::string& textual)
    {
        return expect_one_of({t1, t2, t3}, textual);
    }

    token expect(const int& t1, const int& t2, const int& t3, const int& t4,
                 const std::string& textual)
    {
        return expect_one_of({t1, t2, t3, t4}, textual);
    }

    token expect(const int& t1, const int& t2, const int& t3, const int& t4,
                 const int& t5, const int& t6, const int& t7,
                 const std::string& textual)
    {
        return expect_one_of({t1, t2, t3, t4, t5, t6, t7}, textual);
    }
};

} // namespace parser
} // namespace vup

#endif
