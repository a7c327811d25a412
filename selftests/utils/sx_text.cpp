//
// Self-tests of the text helpers: join, split, trim, to_bool, to_string and
// to_type, each on fixed inputs.
//

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <vup-c++.hpp>

using vup::text::join;
using vup::text::split;
using vup::text::to_bool;
using vup::text::to_string;
using vup::text::to_type;
using vup::text::trim;

class vupu_tc_join : public vup::tests::tc {
public:
    vupu_tc_join() : vup::tests::tc("join") {}

    void head() override
    {
        set_md_var("descr", "Tests the join function");
    }

    void body() const override
    {
        std::string str;

        {
            std::vector<std::string> words;

            // Each case clears the vector first, so the words from the previous case cannot leak
            // into the next expected string.
            words.clear();
            str = join(words, ",");
            VUP_CHECK_EQUAL(str, "");

            // A single empty word joins to the empty string, the same result as no words at all,
            // so the output alone cannot tell these two inputs apart.
            words.clear();
            words.push_back("");
            str = join(words, ",");
            VUP_CHECK_EQUAL(str, "");

            // Two empty words give exactly one comma: the delimiter goes only between neighbouring
            // words, never before the first or after the last.
            words.clear();
            words.push_back("");
            words.push_back("");
            str = join(words, ",");
            VUP_CHECK_EQUAL(str, ",");

            words.clear();
            words.push_back("foo");
            words.push_back("");
            words.push_back("baz");
            str = join(words, ",");
            VUP_CHECK_EQUAL(str, "foo,,baz");

            words.clear();
            words.push_back("foo");
            words.push_back("bar");
            words.push_back("baz");
            str = join(words, ",");
            VUP_CHECK_EQUAL(str, "foo,bar,baz");
        }

        {
            // std::set keeps its words sorted and unique, so the joined order follows sort order
            // rather than insertion order.
            std::set<std::string> words;

            words.clear();
            str = join(words, ",");
            VUP_CHECK_EQUAL(str, "");

            words.clear();
            words.insert("");
            str = join(words, ",");
            VUP_CHECK_EQUAL(str, "");

            // Inserting foo, then the empty word, then baz gives ",baz,foo": the empty word sorts
            // first, so the output starts with a bare comma.
            words.clear();
            words.insert("foo");
            words.insert("");
            words.insert("baz");
            str = join(words, ",");
            VUP_CHECK_EQUAL(str, ",baz,foo");

            words.clear();
            words.insert("foo");
            words.insert("bar");
            words.insert("baz");
            str = join(words, ",");
            VUP_CHECK_EQUAL(str, "bar,baz,foo");
        }
    }
};

class vupu_tc_split : public vup::tests::tc {
public:
    vupu_tc_split() : vup::tests::tc("split") {}

    void head() override
    {
        set_md_var("descr", "Tests the split function");
    }

    // With a space as delimiter, split never returns empty words, so runs of delimiters collapse
    // and input made only of delimiters yields nothing.
    void body() const override
    {
        std::vector<std::string> words;

        words = split("", " ");
        VUP_CHECK_EQUAL(words.size(), 0);

        words = split(" ", " ");
        VUP_CHECK_EQUAL(words.size(), 0);

        words = split("    ", " ");
        VUP_CHECK_EQUAL(words.size(), 0);

        words = split("a b", " ");
        VUP_CHECK_EQUAL(words.size(), 2);
        VUP_CHECK_EQUAL(words[0], "a");
        VUP_CHECK_EQUAL(words[1], "b");

        words = split("a b c d", " ");
        VUP_CHECK_EQUAL(words.size(), 4);
        VUP_CHECK_EQUAL(words[0], "a");
        VUP_CHECK_EQUAL(words[1], "b");
        VUP_CHECK_EQUAL(words[2], "c");
        VUP_CHECK_EQUAL(words[3], "d");

        words = split("foo bar", " ");
        VUP_CHECK_EQUAL(words.size(), 2);
        VUP_CHECK_EQUAL(words[0], "foo");
        VUP_CHECK_EQUAL(words[1], "bar");

        words = split("foo bar baz foobar", " ");
        VUP_CHECK_EQUAL(words.size(), 4);
        VUP_CHECK_EQUAL(words[0], "foo");
        VUP_CHECK_EQUAL(words[1], "bar");
        VUP_CHECK_EQUAL(words[2], "baz");
        VUP_CHECK_EQUAL(words[3], "foobar");

        // Leading, doubled and trailing delimiters all give the same two words as "foo bar". For
        // example, "  foo  bar  " still splits into exactly foo and bar.
        words = split(" foo bar", " ");
        VUP_CHECK_EQUAL(words.size(), 2);
        VUP_CHECK_EQUAL(words[0], "foo");
        VUP_CHECK_EQUAL(words[1], "bar");

        words = split("foo  bar", " ");
        VUP_CHECK_EQUAL(words.size(), 2);
        VUP_CHECK_EQUAL(words[0], "foo");
        VUP_CHECK_EQUAL(words[1], "bar");

        words = split("foo bar ", " ");
        VUP_CHECK_EQUAL(words.size(), 2);
        VUP_CHECK_EQUAL(words[0], "foo");
        VUP_CHECK_EQUAL(words[1], "bar");

        words = split("  foo  bar  ", " ");
        VUP_CHECK_EQUAL(words.size(), 2);
        VUP_CHECK_EQUAL(words[0], "foo");
        VUP_CHECK_EQUAL(words[1], "bar");
    }
};

class vupu_tc_split_delims : public vup::tests::tc {
public:
    vupu_tc_split_delims() : vup::tests::tc("split_delims") {}

    void head() override
    {
        set_md_var("descr",
                   "Tests the split function using different delimiters");
    }

    void body() const override
    {
        std::vector<std::string> words;

        words = split("", "/");
        VUP_CHECK_EQUAL(words.size(), 0);

        // When the delimiter is "/", a space is ordinary text, so " " comes back as one word, kept
        // whole and not trimmed.
        words = split(" ", "/");
        VUP_CHECK_EQUAL(words.size(), 1);
        VUP_CHECK_EQUAL(words[0], " ");

        words = split("    ", "/");
        VUP_CHECK_EQUAL(words.size(), 1);
        VUP_CHECK_EQUAL(words[0], "    ");

        words = split("a/b", "/");
        VUP_CHECK_EQUAL(words.size(), 2);
        VUP_CHECK_EQUAL(words[0], "a");
        VUP_CHECK_EQUAL(words[1], "b");

        // A delimiter of several characters is matched as a whole string. Here
        // "aLONGDELIMbcdLONGDELIMef" splits into a, bcd and ef.
        words = split("aLONGDELIMbcdLONGDELIMef", "LONGDELIM");
        VUP_CHECK_EQUAL(words.size(), 3);
        VUP_CHECK_EQUAL(words[0], "a");
        VUP_CHECK_EQUAL(words[1], "bcd");
        VUP_CHECK_EQUAL(words[2], "ef");
    }
};

class vupu_tc_trim : public vup::tests::tc {
public:
    vupu_tc_trim() : vup::tests::tc("trim") {}

    void head() override
    {
        set_md_var("descr", "Tests the trim function");
    }

    // An empty string, or a string of only whitespace, trims to the empty string rather than
    // failing.
    void body() const override
    {
        VUP_CHECK_EQUAL(trim(""), "");
        VUP_CHECK_EQUAL(trim(" "), "");
        VUP_CHECK_EQUAL(trim("\t"), "");

        // Spaces and tabs are both stripped, in any mix, from either end of the string.
        VUP_CHECK_EQUAL(trim(" foo"), "foo");
        VUP_CHECK_EQUAL(trim("\t foo"), "foo");
        VUP_CHECK_EQUAL(trim(" \tfoo"), "foo");
        VUP_CHECK_EQUAL(trim("foo\t "), "foo");
        VUP_CHECK_EQUAL(trim("foo \t"), "foo");

        // Whitespace inside the text is kept. Only the outer runs go, so "\t foo bar" becomes "foo
        // bar".
        VUP_CHECK_EQUAL(trim("foo bar"), "foo bar");
        VUP_CHECK_EQUAL(trim("\t foo bar"), "foo bar");
        VUP_CHECK_EQUAL(trim(" \tfoo bar"), "foo bar");
        VUP_CHECK_EQUAL(trim("foo bar\t "), "foo bar");
        VUP_CHECK_EQUAL(trim("foo bar \t"), "foo bar");
    }
};

class vupu_tc_to_bool : public vup::tests::tc {
public:
    vupu_tc_to_bool() : vup::tests::tc("to_bool") {}

    void head() override
    {
        set_md_var("descr", "Tests the to_string function");
    }

    void body() const override
    {
        // Only the all-lower and all-upper spellings are checked here, so mixed-case input such as
        // "True" is left unpinned by these cases.
        VUP_CHECK(to_bool("true"));
        VUP_CHECK(to_bool("TRUE"));
        VUP_CHECK(to_bool("yes"));
        VUP_CHECK(to_bool("YES"));

        VUP_CHECK(!to_bool("false"));
        VUP_CHECK(!to_bool("FALSE"));
        VUP_CHECK(!to_bool("no"));
        VUP_CHECK(!to_bool("NO"));

        // Empty input, a prefix of a keyword, and a keyword followed by extra characters must all
        // throw std::runtime_error. A partial match never counts as true or false.
        VUP_CHECK_THROW(to_bool(""), std::runtime_error);
        VUP_CHECK_THROW(to_bool("tru"), std::runtime_error);
        VUP_CHECK_THROW(to_bool("true2"), std::runtime_error);
        VUP_CHECK_THROW(to_bool("fals"), std::runtime_error);
        VUP_CHECK_THROW(to_bool("false2"), std::runtime_error);
    }
};

class vupu_tc_to_string : public vup::tests::tc {
public:
    vupu_tc_to_string() : vup::tests::tc("to_string") {}

    void head() override
    {
        set_md_var("descr", "Tests the to_string function");
    }

    void body() const override
    {
        // These three calls pin the char, C-string and int overloads, each of which must give its
        // plain textual form.
        VUP_CHECK_EQUAL(to_string('a'), "a");
        VUP_CHECK_EQUAL(to_string("a"), "a");
        VUP_CHECK_EQUAL(to_string(5), "5");
    }
};

class vupu_tc_to_type : public vup::tests::tc {
public:
    vupu_tc_to_type() : vup::tests::tc("to_type") {}

    void head() override
    {
        set_md_var("descr", "Tests the to_type function");
    }

    void body() const override
    {
        VUP_CHECK_EQUAL(to_type< int >("0"), 0);
        VUP_CHECK_EQUAL(to_type< int >("1234"), 1234);
        // A valid number followed by more text must throw, so to_type is expected to consume the
        // whole input.
        VUP_CHECK_THROW(to_type< int >("0 a"), std::runtime_error);
        VUP_CHECK_THROW(to_type< int >("a"), std::runtime_error);

        // Both 0.5 and 1234.5 are exactly representable as float, so comparing with == cannot fail
        // through rounding.
        VUP_CHECK_EQUAL(to_type< float >("0.5"), 0.5);
        VUP_CHECK_EQUAL(to_type< float >("1234.5"), 1234.5);
        VUP_CHECK_THROW(to_type< float >("0.5 a"), std::runtime_error);
        VUP_CHECK_THROW(to_type< float >("a"), std::runtime_error);

        // With std::string as the target type, the input is expected back unchanged.
        VUP_CHECK_EQUAL(to_type< std::string >("a"), "a");
    }
};

// Fills tcs with one heap-allocated instance of each test case above, in this order. run_tp calls
// it to learn which cases the program offers.
static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_join());
    tcs.push_back(new vupu_tc_split());
    tcs.push_back(new vupu_tc_split_delims());
    tcs.push_back(new vupu_tc_trim());
    tcs.push_back(new vupu_tc_to_bool());
    tcs.push_back(new vupu_tc_to_string());
    tcs.push_back(new vupu_tc_to_type());
}

int
main(int argc, char* argv[])
{
    // The test program's exit status is whatever run_tp returns after handling the command line
    // and the cases that vupu_init_tcs registers.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
