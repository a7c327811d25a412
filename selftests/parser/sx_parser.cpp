//
// Self-tests of the parser's token class and of the tokenizer template,
// run through four small tokenizers (plain, with delimiters, with keywords
// and with a quote character) over fixed inputs, with and without
// whitespace skipping.
//

#include <sstream>
#include <string>
#include <vector>

#include <vup-c++.hpp>

// ------------------------------------------------------------------------
// Test tokenizers and their token types.
// ------------------------------------------------------------------------

namespace minimal {

// Type codes of the minimal tokenizer. The tokenizer hands them to the base class, and the tests
// compare them with the type() of each token that is returned. Codes are only compared within one
// tokenizer, so the same numbers recur in every namespace below.
const int& eof_type = 0;
const int& nl_type = 1;
const int& word_type = 2;

// Tokenizer with no extra delimiters, keywords or quotes. As the tests below show, it yields only
// end-of-input, newline and word tokens.
class tokenizer : public vup::parser::tokenizer<std::istream> {
public:
    // skip_ws chooses whether spaces and tabs split words and are dropped. The three type codes
    // tell the base class which numbers to put on end-of-input, newline and word tokens.
    tokenizer(std::istream& is, bool skip_ws) :
        vup::parser::tokenizer<std::istream>(is, skip_ws, eof_type, nl_type,
                                             word_type, 1)
    {
    }
};

} // namespace minimal

namespace delims {

// The same first three codes as minimal, plus one code for each delimiter character registered in
// the constructor below.
const int& eof_type = 0;
const int& nl_type = 1;
const int& word_type = 2;
const int& plus_type = 3;
const int& minus_type = 4;
const int& equal_type = 5;

class tokenizer : public vup::parser::tokenizer<std::istream> {
public:
    tokenizer(std::istream& is, bool skip_ws) :
        vup::parser::tokenizer<std::istream>(is, skip_ws, eof_type, nl_type,
                                             word_type, 1)
    {
        // Each registered delimiter ends any word being read and comes back as a token of its own,
        // with the single character as its text. For example, "foo+bar" gives foo, +, bar.
        add_delim('+', plus_type);
        add_delim('-', minus_type);
        add_delim('=', equal_type);
    }
};

} // namespace delims

namespace keywords {

// The same first three codes as minimal, plus one code for each keyword registered in the
// constructor below.
const int& eof_type = 0;
const int& nl_type = 1;
const int& word_type = 2;
const int& var_type = 3;
const int& loop_type = 4;
const int& endloop_type = 5;

class tokenizer : public vup::parser::tokenizer<std::istream> {
public:
    tokenizer(std::istream& is, bool skip_ws) :
        vup::parser::tokenizer<std::istream>(is, skip_ws, eof_type, nl_type,
                                             word_type, 1)
    {
        // A keyword code replaces word_type only when a whole word equals the registered text. So
        // "va" and "vara" stay words, and without whitespace skipping "var " is a word too,
        // because the trailing space is part of it.
        add_keyword("var", var_type);
        add_keyword("loop", loop_type);
        add_keyword("endloop", endloop_type);
    }
};

} // namespace keywords

namespace quotes {

// The same first three codes as minimal, plus a code passed along with the quote character.
const int& eof_type = 0;
const int& nl_type = 1;
const int& word_type = 2;
const int& dblquote_type = 3;

class tokenizer : public vup::parser::tokenizer<std::istream> {
public:
    tokenizer(std::istream& is, bool skip_ws) :
        vup::parser::tokenizer<std::istream>(is, skip_ws, eof_type, nl_type,
                                             word_type, 1)
    {
        // Text between two '"' characters becomes one token without the quotes and with its inner
        // spaces kept. The tests below expect word_type for it, never dblquote_type.
        add_quote('"', dblquote_type);
    }
};

} // namespace quotes

// Reads the next token of the tokenizer tkz into a fresh t and checks its
// type (an unqualified constant of the tokenizer's namespace) and its text.
// Both checks stand on the line of the caller.
#define EXPECT_TOKEN(tkz, ttype, ttext) \
    do { \
        const vup::parser::token t = (tkz).next(); \
        VUP_CHECK(t.type() == ttype); \
        VUP_CHECK_EQUAL(t.text(), ttext); \
    } while (false)

// ------------------------------------------------------------------------
// The token.
// ------------------------------------------------------------------------

class vupu_tc_token_getters : public vup::tests::tc {
public:
    // Registers the case under the name "token_getters". head() then fills in its description
    // metadata and body() runs the checks.
    vupu_tc_token_getters() : vup::tests::tc("token_getters") {}

    void head() override
    {
        set_md_var("descr", "Tests the token getters");
    }

    // The four blocks cover two line numbers, two types, and empty versus non-empty text.
    void body() const override
    {
        {
            // A token built from (line number, type, text) must give back each of the three
            // unchanged through lineno(), type() and text().
            vup::parser::token t(10, 0, "");
            VUP_CHECK_EQUAL(t.lineno(), 10);
            VUP_CHECK_EQUAL(t.type(), 0);
            VUP_CHECK(t.text().empty());
        }

        {
            vup::parser::token t(10, 0, "foo");
            VUP_CHECK_EQUAL(t.lineno(), 10);
            VUP_CHECK_EQUAL(t.type(), 0);
            VUP_CHECK_EQUAL(t.text(), "foo");
        }

        {
            vup::parser::token t(20, 1, "");
            VUP_CHECK_EQUAL(t.lineno(), 20);
            VUP_CHECK_EQUAL(t.type(), 1);
            VUP_CHECK(t.text().empty());
        }

        {
            vup::parser::token t(20, 1, "bar");
            VUP_CHECK_EQUAL(t.lineno(), 20);
            VUP_CHECK_EQUAL(t.type(), 1);
            VUP_CHECK_EQUAL(t.text(), "bar");
        }
    }
};

// ------------------------------------------------------------------------
// The minimal tokenizer.
// ------------------------------------------------------------------------

class vupu_tc_tokenizer_minimal_nows : public vup::tests::tc {
public:
    // Runs the minimal tokenizer with whitespace skipping off, so spaces belong to words and only
    // newlines split the input.
    vupu_tc_tokenizer_minimal_nows() :
        vup::tests::tc("tokenizer_minimal_nows")
    {
    }

    void head() override
    {
        set_md_var("descr", "Tests the tokenizer class using a minimal parser "
                            "and not skipping whitespace");
    }

    void body() const override
    {
        using namespace minimal;

        {
            // Empty input gives end-of-input at once, and asking again gives it again. So next()
            // past the end keeps returning an EOF token with "<<EOF>>" as text, which is why every
            // block in this file ends with two EOF reads.
            std::istringstream iss("");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("\n");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // Each newline yields its own newline token; consecutive newlines are not merged into
            // one.
            std::istringstream iss("\n\n\n");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("line 1");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, word_type, "line 1");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // A trailing newline still yields a newline token before EOF.
            std::istringstream iss("line 1\n");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, word_type, "line 1");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("line 1\nline 2");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, word_type, "line 1");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, word_type, "line 2");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // Three lines give word, newline, word, newline, word, newline: one pair per line,
            // then EOF.
            std::istringstream iss("line 1\nline 2\nline 3\n");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, word_type, "line 1");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, word_type, "line 2");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, word_type, "line 3");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }
    }
};

// Repeats the minimal inputs with whitespace skipping on, and adds inputs padded with spaces and
// tabs, to show which token boundaries change.
class vupu_tc_tokenizer_minimal_ws : public vup::tests::tc {
public:
    vupu_tc_tokenizer_minimal_ws() : vup::tests::tc("tokenizer_minimal_ws") {}

    void head() override
    {
        set_md_var("descr", "Tests the tokenizer class using a minimal parser "
                            "and skipping whitespace");
    }

    void body() const override
    {
        using namespace minimal;

        {
            std::istringstream iss("");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // With skipping, input made only of spaces and tabs yields no word, only EOF.
            std::istringstream iss(" \t ");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("\n");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // Spaces and tabs around a newline are dropped, but the newline itself still comes
            // back as a token; skipping never swallows newlines.
            std::istringstream iss(" \t \n \t ");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("\n\n\n");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("line 1");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "1");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // Leading, inner and trailing runs of mixed spaces and tabs are all dropped, so words
            // never carry them.
            std::istringstream iss("   \tline\t   1\t");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "1");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("line 1\n");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "1");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("line 1\nline 2");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "1");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "2");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("line 1\nline 2\nline 3\n");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "1");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "2");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "3");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // Spaces and tabs around each word on every line give exactly the tokens of the plain
            // three-line input above.
            std::istringstream iss(" \t line \t 1\n\tline\t2\n line 3 \n");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "1");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "2");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, word_type, "line");
            EXPECT_TOKEN(mt, word_type, "3");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }
    }
};

// ------------------------------------------------------------------------
// The delimiter tokenizer.
// ------------------------------------------------------------------------

class vupu_tc_tokenizer_delims_nows : public vup::tests::tc {
public:
    vupu_tc_tokenizer_delims_nows() : vup::tests::tc("tokenizer_delims_nows")
    {
    }

    void head() override
    {
        set_md_var("descr", "Tests the tokenizer class using a parser with "
                            "some additional delimiters and not skipping "
                            "whitespace");
    }

    void body() const override
    {
        using namespace delims;

        {
            // Each delimiter yields a one-character token of its own type, with no empty word
            // token between neighbouring delimiters.
            std::istringstream iss("+-=");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, plus_type, "+");
            EXPECT_TOKEN(mt, minus_type, "-");
            EXPECT_TOKEN(mt, equal_type, "=");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // A repeated delimiter is not merged: "+++" gives three separate plus tokens.
            std::istringstream iss("+++");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, plus_type, "+");
            EXPECT_TOKEN(mt, plus_type, "+");
            EXPECT_TOKEN(mt, plus_type, "+");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // Delimiters and newlines mix freely. "\n+\n++\n" gives newline, plus, newline, plus,
            // plus, newline.
            std::istringstream iss("\n+\n++\n");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, plus_type, "+");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, plus_type, "+");
            EXPECT_TOKEN(mt, plus_type, "+");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // Delimiters split words without any whitespace around them: foo, +, bar, =, baz.
            std::istringstream iss("foo+bar=baz");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, word_type, "foo");
            EXPECT_TOKEN(mt, plus_type, "+");
            EXPECT_TOKEN(mt, word_type, "bar");
            EXPECT_TOKEN(mt, equal_type, "=");
            EXPECT_TOKEN(mt, word_type, "baz");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss(" foo\t+\tbar = baz ");
            tokenizer mt(iss, false);
            // Without skipping, the whitespace next to each delimiter stays in the neighbouring
            // word; " foo\t" keeps both its leading space and its trailing tab. Only the delimiter
            // ends the word.
            EXPECT_TOKEN(mt, word_type, " foo\t");
            EXPECT_TOKEN(mt, plus_type, "+");
            EXPECT_TOKEN(mt, word_type, "\tbar ");
            EXPECT_TOKEN(mt, equal_type, "=");
            EXPECT_TOKEN(mt, word_type, " baz ");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }
    }
};

class vupu_tc_tokenizer_delims_ws : public vup::tests::tc {
public:
    vupu_tc_tokenizer_delims_ws() : vup::tests::tc("tokenizer_delims_ws") {}

    void head() override
    {
        set_md_var("descr", "Tests the tokenizer class using a parser with "
                            "some additional delimiters and skipping "
                            "whitespace");
    }

    void body() const override
    {
        using namespace delims;

        {
            // The same input as the last _nows block. With skipping, the words lose their
            // surrounding whitespace, while the delimiters are found as before.
            std::istringstream iss(" foo\t+\tbar = baz ");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "foo");
            EXPECT_TOKEN(mt, plus_type, "+");
            EXPECT_TOKEN(mt, word_type, "bar");
            EXPECT_TOKEN(mt, equal_type, "=");
            EXPECT_TOKEN(mt, word_type, "baz");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }
    }
};

// ------------------------------------------------------------------------
// The keyword tokenizer.
// ------------------------------------------------------------------------

class vupu_tc_tokenizer_keywords_nows : public vup::tests::tc {
public:
    vupu_tc_tokenizer_keywords_nows() :
        vup::tests::tc("tokenizer_keywords_nows")
    {
    }

    void head() override
    {
        set_md_var("descr", "Tests the tokenizer class using a parser with "
                            "some additional keywords and not skipping "
                            "whitespace");
    }

    void body() const override
    {
        using namespace keywords;

        {
            std::istringstream iss("var");
            tokenizer mt(iss, false);
            // A word equal to a registered keyword comes back with that keyword's type and its
            // text unchanged.
            EXPECT_TOKEN(mt, var_type, "var");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // A prefix of a keyword is a plain word.
            std::istringstream iss("va");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, word_type, "va");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // A longer word that starts with a keyword is a plain word too, so keyword matching is
            // on the whole word.
            std::istringstream iss("vara");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, word_type, "vara");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("var ");
            tokenizer mt(iss, false);
            // Without skipping, the trailing space joins the word, and "var " no longer equals the
            // keyword.
            EXPECT_TOKEN(mt, word_type, "var ");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("var\nloop\nendloop");
            tokenizer mt(iss, false);
            // Each keyword on its own line gets its own type, with newline tokens between them.
            EXPECT_TOKEN(mt, var_type, "var");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, loop_type, "loop");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, endloop_type, "endloop");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }
    }
};

class vupu_tc_tokenizer_keywords_ws : public vup::tests::tc {
public:
    vupu_tc_tokenizer_keywords_ws() : vup::tests::tc("tokenizer_keywords_ws")
    {
    }

    void head() override
    {
        set_md_var("descr", "Tests the tokenizer class using a parser with "
                            "some additional keywords and skipping "
                            "whitespace");
    }

    void body() const override
    {
        using namespace keywords;

        {
            // With skipping, the trailing space is dropped, so the input that was a word in the
            // _nows case becomes the keyword here.
            std::istringstream iss("var ");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, var_type, "var");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss(" var \n\tloop\t\n \tendloop \t");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, var_type, "var");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, loop_type, "loop");
            EXPECT_TOKEN(mt, nl_type, "<<NEWLINE>>");
            EXPECT_TOKEN(mt, endloop_type, "endloop");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // When skipping, spaces alone are enough to separate keywords.
            std::istringstream iss("var loop endloop");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, var_type, "var");
            EXPECT_TOKEN(mt, loop_type, "loop");
            EXPECT_TOKEN(mt, endloop_type, "endloop");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }
    }
};

// ------------------------------------------------------------------------
// The quoting tokenizer.
// ------------------------------------------------------------------------

class vupu_tc_tokenizer_quotes_nows : public vup::tests::tc {
public:
    vupu_tc_tokenizer_quotes_nows() : vup::tests::tc("tokenizer_quotes_nows")
    {
    }

    void head() override
    {
        set_md_var("descr", "Tests the tokenizer class using a parser with "
                            "quoted strings and not skipping whitespace");
    }

    void body() const override
    {
        using namespace quotes;

        {
            std::istringstream iss("var");
            tokenizer mt(iss, false);
            // Without quote characters, the text is an ordinary word.
            EXPECT_TOKEN(mt, word_type, "var");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // The quote characters are removed from the token text.
            std::istringstream iss("\"var\"");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, word_type, "var");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // An opening quote ends the word before it, so "var1" and the quoted "var2" come back
            // as two word tokens.
            std::istringstream iss("var1\"var2\"");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, word_type, "var1");
            EXPECT_TOKEN(mt, word_type, "var2");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // Inside quotes, leading and trailing spaces are kept in the token text.
            std::istringstream iss("var1\"  var2  \"");
            tokenizer mt(iss, false);
            EXPECT_TOKEN(mt, word_type, "var1");
            EXPECT_TOKEN(mt, word_type, "  var2  ");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }
    }
};

class vupu_tc_tokenizer_quotes_ws : public vup::tests::tc {
public:
    vupu_tc_tokenizer_quotes_ws() : vup::tests::tc("tokenizer_quotes_ws") {}

    void head() override
    {
        set_md_var("descr", "Tests the tokenizer class using a parser with "
                            "quoted strings and skipping whitespace");
    }

    void body() const override
    {
        using namespace quotes;

        {
            // With skipping, the spaces around an unquoted word are dropped.
            std::istringstream iss("  var  ");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "var");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("  \"var\"  ");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "var");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            std::istringstream iss("  var1  \"var2\"  ");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "var1");
            EXPECT_TOKEN(mt, word_type, "var2");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }

        {
            // Whitespace outside the quotes is dropped, while the two spaces on each side inside
            // the quotes stay in the token text, even with skipping on.
            std::istringstream iss("  var1  \"  var2  \"  ");
            tokenizer mt(iss, true);
            EXPECT_TOKEN(mt, word_type, "var1");
            EXPECT_TOKEN(mt, word_type, "  var2  ");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
            EXPECT_TOKEN(mt, eof_type, "<<EOF>>");
        }
    }
};

// Builds this program's list of test cases: each one is created with new and passed to run_tp
// through the vector.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_token_getters());
    tcs.push_back(new vupu_tc_tokenizer_minimal_nows());
    tcs.push_back(new vupu_tc_tokenizer_minimal_ws());
    tcs.push_back(new vupu_tc_tokenizer_delims_nows());
    tcs.push_back(new vupu_tc_tokenizer_delims_ws());
    tcs.push_back(new vupu_tc_tokenizer_keywords_nows());
    tcs.push_back(new vupu_tc_tokenizer_keywords_ws());
    tcs.push_back(new vupu_tc_tokenizer_quotes_nows());
    tcs.push_back(new vupu_tc_tokenizer_quotes_ws());
}

int
main(int argc, char* argv[])
{
    // run_tp gets the command-line arguments and the function that fills the list; its return
    // value becomes the exit status.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
