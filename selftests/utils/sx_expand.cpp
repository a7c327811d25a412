//
// Self-tests of the glob functions: which texts are globs, which candidates
// a glob matches, and what the expansion of a glob over a list returns.
//

#include <string>
#include <vector>

#include <vup-c++.hpp>

using vup::expand::expand_glob;
using vup::expand::is_glob;
using vup::expand::matches_glob;

class vupu_tc_is_glob : public vup::tests::tc {
public:
    vupu_tc_is_glob() : vup::tests::tc("is_glob") {}

    void head() override
    {
        set_md_var("descr", "Tests the is_glob function.");
    }

    void body() const override
    {
        // Text without '*' or '?' is not a glob, and the empty text is not one either.
        VUP_CHECK(!is_glob(""));
        VUP_CHECK(!is_glob("a"));
        VUP_CHECK(!is_glob("foo"));

        // A single '*' anywhere in the text, at the start, the end or in the middle, makes it a
        // glob.
        VUP_CHECK(is_glob("*"));
        VUP_CHECK(is_glob("a*"));
        VUP_CHECK(is_glob("*a"));
        VUP_CHECK(is_glob("a*b"));

        // The same holds for '?'.
        VUP_CHECK(is_glob("?"));
        VUP_CHECK(is_glob("a?"));
        VUP_CHECK(is_glob("?a"));
        VUP_CHECK(is_glob("a?b"));
    }
};

class vupu_tc_matches_glob_plain : public vup::tests::tc {
public:
    vupu_tc_matches_glob_plain() : vup::tests::tc("matches_glob_plain") {}

    void head() override
    {
        set_md_var("descr", "Tests the matches_glob function by using plain "
                            "text strings as patterns only.");
    }

    void body() const override
    {
        // The first argument is the pattern and the second the candidate. A pattern without
        // meta-characters matches only an identical string, so neither a prefix nor an extension
        // matches: "abc" fails on "ab", and "ab" fails on "abc".
        VUP_CHECK(matches_glob("", ""));
        VUP_CHECK(!matches_glob("a", ""));
        VUP_CHECK(!matches_glob("", "a"));

        VUP_CHECK(matches_glob("ab", "ab"));
        VUP_CHECK(!matches_glob("abc", "ab"));
        VUP_CHECK(!matches_glob("ab", "abc"));
    }
};

class vupu_tc_matches_glob_star : public vup::tests::tc {
public:
    vupu_tc_matches_glob_star() : vup::tests::tc("matches_glob_star") {}

    void head() override
    {
        set_md_var("descr", "Tests the matches_glob function by using the '*' "
                            "meta-character as part of the pattern.");
    }

    void body() const override
    {
        // '*' matches any run of characters, including none, so "*" matches the empty string.
        VUP_CHECK(matches_glob("*", ""));
        VUP_CHECK(matches_glob("*", "a"));
        VUP_CHECK(matches_glob("*", "ab"));

        // The match covers the whole candidate. "a*" needs an 'a' first, so it fails on "" and on
        // "ba".
        VUP_CHECK(!matches_glob("a*", ""));
        VUP_CHECK(matches_glob("a*", "a"));
        VUP_CHECK(matches_glob("a*", "aa"));
        VUP_CHECK(matches_glob("a*", "ab"));
        VUP_CHECK(matches_glob("a*", "abc"));
        VUP_CHECK(!matches_glob("a*", "ba"));

        VUP_CHECK(matches_glob("*a", "a"));
        VUP_CHECK(matches_glob("*a", "ba"));
        VUP_CHECK(!matches_glob("*a", "bc"));
        VUP_CHECK(!matches_glob("*a", "bac"));

        // For "*ab" on "aaab", '*' takes "aa" and the last two characters must be "ab". "bacb"
        // fails because it ends in "cb".
        VUP_CHECK(matches_glob("*ab", "ab"));
        VUP_CHECK(matches_glob("*ab", "aab"));
        VUP_CHECK(matches_glob("*ab", "aaab"));
        VUP_CHECK(matches_glob("*ab", "bab"));
        VUP_CHECK(!matches_glob("*ab", "bcb"));
        VUP_CHECK(!matches_glob("*ab", "bacb"));

        // Text after '*' must end the candidate, so "acdebz" fails on its trailing 'z'. Text
        // before '*' must start it, so "zacdeb" fails too.
        VUP_CHECK(matches_glob("a*b", "ab"));
        VUP_CHECK(matches_glob("a*b", "acb"));
        VUP_CHECK(matches_glob("a*b", "acdeb"));
        VUP_CHECK(!matches_glob("a*b", "acdebz"));
        VUP_CHECK(!matches_glob("a*b", "zacdeb"));
    }
};

class vupu_tc_matches_glob_question : public vup::tests::tc {
public:
    vupu_tc_matches_glob_question() :
        vup::tests::tc("matches_glob_question")
    {
    }

    void head() override
    {
        set_md_var("descr", "Tests the matches_glob function by using the '?' "
                            "meta-character as part of the pattern.");
    }

    void body() const override
    {
        // '?' matches exactly one character of any kind: never zero and never two.
        VUP_CHECK(!matches_glob("?", ""));
        VUP_CHECK(matches_glob("?", "a"));
        VUP_CHECK(!matches_glob("?", "ab"));

        VUP_CHECK(matches_glob("?", "b"));
        VUP_CHECK(matches_glob("?", "c"));

        VUP_CHECK(matches_glob("a?", "ab"));
        VUP_CHECK(matches_glob("a?", "ac"));
        VUP_CHECK(!matches_glob("a?", "ca"));

        // Three '?' need exactly three characters; one, two or four all fail.
        VUP_CHECK(matches_glob("???", "abc"));
        VUP_CHECK(matches_glob("???", "def"));
        VUP_CHECK(!matches_glob("???", "a"));
        VUP_CHECK(!matches_glob("???", "ab"));
        VUP_CHECK(!matches_glob("???", "abcd"));
    }
};

class vupu_tc_expand_glob_base : public vup::tests::tc {
public:
    vupu_tc_expand_glob_base() : vup::tests::tc("expand_glob_base") {}

    void head() override
    {
        set_md_var("descr",
                   "Tests the expand_glob function with random patterns.");
    }

    void body() const override
    {
        // Six candidates. The expected results keep the order of this list, which is what the
        // index checks rely on.
        std::vector<std::string> candidates;
        candidates.push_back("foo");
        candidates.push_back("bar");
        candidates.push_back("baz");
        candidates.push_back("foobar");
        candidates.push_back("foobarbaz");
        candidates.push_back("foobarbazfoo");

        std::vector<std::string> exps;

        // A pattern with no meta-characters expands to the one equal candidate only.
        exps = expand_glob("foo", candidates);
        VUP_CHECK_EQUAL(exps.size(), 1);
        VUP_CHECK(exps[0] == "foo");

        exps = expand_glob("bar", candidates);
        VUP_CHECK_EQUAL(exps.size(), 1);
        VUP_CHECK(exps[0] == "bar");

        exps = expand_glob("foo*", candidates);
        VUP_CHECK_EQUAL(exps.size(), 4);
        VUP_CHECK(exps[0] == "foo");
        VUP_CHECK(exps[1] == "foobar");
        VUP_CHECK(exps[2] == "foobarbaz");
        VUP_CHECK(exps[3] == "foobarbazfoo");

        // "*foo" keeps the candidates ending in "foo": "foo" itself and "foobarbazfoo", but not
        // "foobar".
        exps = expand_glob("*foo", candidates);
        VUP_CHECK_EQUAL(exps.size(), 2);
        VUP_CHECK(exps[0] == "foo");
        VUP_CHECK(exps[1] == "foobarbazfoo");

        exps = expand_glob("*foo*", candidates);
        VUP_CHECK_EQUAL(exps.size(), 4);
        VUP_CHECK(exps[0] == "foo");
        VUP_CHECK(exps[1] == "foobar");
        VUP_CHECK(exps[2] == "foobarbaz");
        VUP_CHECK(exps[3] == "foobarbazfoo");

        // No candidate equals "ba", so the result is empty; a plain pattern does not fall back to
        // prefix matches.
        exps = expand_glob("ba", candidates);
        VUP_CHECK_EQUAL(exps.size(), 0);

        exps = expand_glob("ba*", candidates);
        VUP_CHECK_EQUAL(exps.size(), 2);
        VUP_CHECK(exps[0] == "bar");
        VUP_CHECK(exps[1] == "baz");

        // No candidate ends in "ba", so nothing matches.
        exps = expand_glob("*ba", candidates);
        VUP_CHECK_EQUAL(exps.size(), 0);

        // "*ba*" keeps every candidate containing "ba", which is five of them, all but "foo".
        exps = expand_glob("*ba*", candidates);
        VUP_CHECK_EQUAL(exps.size(), 5);
        VUP_CHECK(exps[0] == "bar");
        VUP_CHECK(exps[1] == "baz");
        VUP_CHECK(exps[2] == "foobar");
        VUP_CHECK(exps[3] == "foobarbaz");
        VUP_CHECK(exps[4] == "foobarbazfoo");
    }
};

class vupu_tc_expand_glob_tps : public vup::tests::tc {
public:
    vupu_tc_expand_glob_tps() : vup::tests::tc("expand_glob_tps") {}

    void head() override
    {
        set_md_var("descr", "Tests the expand_glob function with patterns that "
                            "match typical test program names.  This is just "
                            "a subcase of expand_base, but it is nice to make "
                            "sure that it really works.");
    }

    void body() const override
    {
        // Only names with the "t_" prefix or the "_test" suffix should match. "h_foo" and
        // "foo_helper" share parts with them and must be left out.
        std::vector<std::string> candidates;
        candidates.push_back("Vupfile");
        candidates.push_back("h_foo");
        candidates.push_back("t_foo");
        candidates.push_back("t_bar");
        candidates.push_back("t_baz");
        candidates.push_back("foo_helper");
        candidates.push_back("foo_test");
        candidates.push_back("bar_test");
        candidates.push_back("baz_test");

        std::vector<std::string> exps;

        // "t_*" gives "t_foo", "t_bar" and "t_baz", in the order they were pushed.
        exps = expand_glob("t_*", candidates);
        VUP_CHECK_EQUAL(exps.size(), 3);
        VUP_CHECK(exps[0] == "t_foo");
        VUP_CHECK(exps[1] == "t_bar");
        VUP_CHECK(exps[2] == "t_baz");

        exps = expand_glob("*_test", candidates);
        VUP_CHECK_EQUAL(exps.size(), 3);
        VUP_CHECK(exps[0] == "foo_test");
        VUP_CHECK(exps[1] == "bar_test");
        VUP_CHECK(exps[2] == "baz_test");
    }
};

// Builds this program's list of test cases: each one is created with new and passed to run_tp
// through the vector.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_is_glob());
    tcs.push_back(new vupu_tc_matches_glob_plain());
    tcs.push_back(new vupu_tc_matches_glob_star());
    tcs.push_back(new vupu_tc_matches_glob_question());
    tcs.push_back(new vupu_tc_expand_glob_base());
    tcs.push_back(new vupu_tc_expand_glob_tps());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
