// doorway: configuration reading and matching, command building, and the
// activation of a portal request arriving on a socket.

#include <vup-c++.hpp>

#include "fixture.hpp"
#include "portal.h"

#include <errno.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The provider name that key matches in queue, or "-" for no match.
std::string
provider_of(qelem *queue, const std::string &key)
{
    // conf_match gives NULL when no entry matches, so this helper reports "-" then; a matched
    // entry whose provider slot v[0] is NULL (a key alone on its line) is reported as "(none)".
    char **v = conf_match(queue, key.c_str());
    if (v == NULL)
        return "-";
    return v[0] == NULL ? "(none)" : v[0];
}

// The queue is circular with the head as its own sentinel, so it is empty once head->next points
// back at the head. Each element is unlinked before it is freed, and the cast assumes every
// element was put there by conf_read as a conf_entry.
void
free_all(qelem *queue)
{
    while (queue->next != queue) {
        qelem *e = queue->next;
        rem_que(e);
        pfree(static_cast<conf_entry *>(e));
    }
}

// Gives each check a fresh empty queue, with the head linked to itself, and frees whatever
// conf_read stored once it goes out of scope. Inside a loop, each iteration gets its own.
struct queue_holder {
    qelem head;
    queue_holder() { head.next = head.prev = &head; }
    ~queue_holder() { free_all(&head); }
};

// Points VELKOR_SYSLOG at a file named syslog in the test's directory, so warnings can be read
// back through dwt::log_lines. not_a_file empties that same file to restart the count for each
// row.
void
use_captured_log()
{
    setenv("VELKOR_SYSLOG", dwt::here("syslog").c_str(), 1);
}

} // namespace

// Table-driven: each row's configuration is written to c.conf, read into a new queue, and one key
// is matched against it.
class vupu_tc_matching : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Prefix and regular-expression keys, duplicate "
                            "and overlapping keys, comments");
    }
    void body() const override
    {
        use_captured_log();
        struct row {
            const char *config;
            const char *key;
            const char *provider;
        };
        const row rows[] = {
            // Later lines come first: the longer prefix on the later line wins.
            {"tcp/ tcp tcp/\ntcp/localhost/ file x\n", "tcp/localhost/80", "file"},
            {"tcp/localhost/ file x\ntcp/ tcp tcp/\n", "tcp/localhost/80", "tcp"},
            {"tcp/ tcp tcp/\n", "tcp/other/80", "tcp"},
            {"tcp/ tcp tcp/\n", "tc", "-"},
            // The first line with a key wins.
            {"k first\nk second\n", "k", "first"},
            // Keys with regular-expression characters.
            {"a.b file\n", "axb", "file"},
            {"a.b file\n", "zzaxbzz", "file"},
            {"a.b file\n", "ab", "-"},
            {"^x$ tcp\n", "x", "tcp"},
            {"^x$ tcp\n", "xx", "-"},
            {"^(foo|bar)/ rfilter\n", "bar/1", "rfilter"},
            // Alternatives anchored each on its own, matched anywhere.
            {"^a|b$ tcp\n", "xb", "tcp"},
            {"^a|b$ tcp\n", "ax", "tcp"},
            {"^a|b$ tcp\n", "xa", "-"},
            {"([a-z]+/)+[0-9]{1,5}$ tcp\n", "X/ab/cd/123", "tcp"},
            {"([a-z]+/)+[0-9]{1,5}$ tcp\n", "ab/123456", "-"},
            // Comments, blank lines, "#" inside a token.
            {"# comment\n\n   \t\nkey tcp # trailing\n", "key/1", "tcp"},
            {"ab#cd file\n", "abzz", "(none)"},
            {"   spaced\tfile  x \n", "spaced", "file"},
            // A key alone makes an entry without a provider.
            {"lonely\n", "lonely", "(none)"},
        };
        // A new queue per row, so entries from earlier rows cannot answer a later key.
        for (const row &r : rows) {
            dwt::write_file("c.conf", r.config);
            queue_holder qh;
            VUP_CHECK_EQUAL(conf_read(&qh.head, dwt::here("c.conf").c_str()), 0);
            // The label joins the configuration, with its newlines shown as '|', and the key, so a
            // failing comparison names the row it came from.
            std::string label = r.config;
            for (char &c : label)
                if (c == '\n')
                    c = '|';
            label += " / " + std::string(r.key) + " -> ";
            VUP_CHECK_EQUAL(label + provider_of(&qh.head, r.key),
                            label + r.provider);
        }

        // The arguments follow the provider name.
        dwt::write_file("c.conf", "tcp/ tcp tcp/ extra\n");
        queue_holder qh;
        VUP_CHECK_EQUAL(conf_read(&qh.head, dwt::here("c.conf").c_str()), 0);
        // The matched vector is argv-like: v[0] is the provider, the remaining words follow in
        // order, and a NULL ends it, as the checks on v[1] to v[3] require.
        char **v = conf_match(&qh.head, "tcp/a/1");
        VUP_CHECK(v != NULL);
        VUP_CHECK_EQUAL(std::string(v[1]), "tcp/");
        VUP_CHECK_EQUAL(std::string(v[2]), "extra");
        VUP_CHECK(v[3] == NULL);
    }
public:
    vupu_tc_matching() : vup::tests::tc("matching") {}
};

class vupu_tc_bad_regex : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A key that does not compile, or that holds a "
                            "back-reference, is logged with its line and "
                            "matches as a prefix");
    }
    void body() const override
    {
        use_captured_log();
        std::string path = dwt::here("c.conf");
        dwt::write_file(path, "\n# c\nok tcp\nbad( file x\n"
                              "^(.*)*\\1e$ rfilter\nesc\\\\1 wfilter\n");
        queue_holder qh;
        VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), 0);
        // "bad(" does not compile, so it is kept as a literal prefix: "bad(x" starts with it,
        // while "badx" does not.
        VUP_CHECK_EQUAL(provider_of(&qh.head, "bad(x"), "file");
        VUP_CHECK_EQUAL(provider_of(&qh.head, "badx"), "-");
        // Matched as an expression, this key takes time that grows with
        // the cube of the path's length.
        VUP_CHECK_EQUAL(provider_of(&qh.head, std::string(800, 'a') + "e"), "-");
        // The refused key is compared as plain text, so the key itself followed by "/x" matches it
        // as a prefix.
        VUP_CHECK_EQUAL(provider_of(&qh.head, "^(.*)*\\1e$/x"), "rfilter");
        // An escaped backslash before a digit is no back-reference.
        VUP_CHECK_EQUAL(provider_of(&qh.head, "xesc\\1"), "wfilter");
        std::vector<std::string> log = dwt::log_lines();
        VUP_CHECK_EQUAL(log.size(), 2u);
        if (log.size() == 2) {
            std::string want =
                "warning: " + path + ", line 4: regcomp \"bad(\": ";
            // Only the start of the first warning is fixed, because the text after it comes from
            // the regex library. The next check only requires that some reason follows.
            VUP_CHECK_EQUAL(log[0].substr(0, want.size()), want);
            VUP_CHECK(log[0].size() > want.size());
            VUP_CHECK_EQUAL(log[1], "warning: " + path +
                                        ", line 5: regcomp \"^(.*)*\\1e$\": "
                                        "back-references are refused");
        }
    }
public:
    vupu_tc_bad_regex() : vup::tests::tc("bad_regex") {}
};

class vupu_tc_bracket_backslash : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A backslash inside a bracket expression is one "
                            "of its characters, not a back-reference: such "
                            "a key matches as the expression does, and a "
                            "back-reference after brackets is still "
                            "refused");
    }
    void body() const override
    {
        use_captured_log();
        struct row {
            const char *key;
            bool refused;
        };
        // refused marks keys that conf_read must reject as holding a back-reference. For example,
        // "[\]\1" closes its bracket at the first "]", so the "\1" is outside it. "[]\1]" keeps
        // "]" as the bracket's first member, so "\1" is inside.
        const row rows[] = {
            {"[\\1]", false},           {")[\\1}]|", false},
            {"[]\\1]", false},          {"[^]\\1]x", false},
            {"[[:digit:]\\9]", false},  {"[[.\\.]]1", false},
            {"[[=\\=]2]", false},       {"[[:alpha:]]\\\\1", false},
            {"[\\]\\1", true},          {"[]]\\1", true},
            {"[^]]\\2", true},          {"(a)[[:alpha:]]\\1", true},
            {"[[.].]]\\1", true},       {"[[=]=]]\\1", true},
        };
        // Probe paths chosen to hit or miss the bracket contents: digits, backslashes, "]", and
        // the punctuation used inside the keys.
        const char *paths[] = {"a1", "b1", "\\", "x]", "\\1", "3", "}",
                               "qx", "9", "2", ".", "\\\\1", "ab\\1"};
        std::string path = dwt::here("c.conf");
        // The log file is not emptied between rows, so this is the running count. Each row must
        // add exactly one line if refused and none otherwise: the first eight rows leave it at 0,
        // and "[\]\1" raises it to 1.
        size_t logged = 0;
        for (const row &r : rows) {
            dwt::write_file(path, std::string(r.key) + " rfilter\n");
            queue_holder qh;
            VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), 0);
            std::vector<std::string> log = dwt::log_lines();
            const size_t want = logged + (r.refused ? 1 : 0);
            VUP_CHECK_EQUAL(std::string(r.key) + ": " +
                                std::to_string(log.size()),
                            std::string(r.key) + ": " + std::to_string(want));
            // The message is compared only when the count came out right, so log.back() is this
            // row's own warning.
            if (r.refused && log.size() == want)
                VUP_CHECK_EQUAL(log.back(),
                                "warning: " + path + ", line 1: regcomp \"" +
                                    r.key + "\": back-references are refused");
            logged = log.size();
            if (r.refused)
                continue;
            regex_t re;
            // The expected result for each accepted key comes from the system's POSIX extended
            // regexec. conf_match must agree with it on every probe path.
            if (regcomp(&re, r.key, REG_EXTENDED | REG_NOSUB) != 0) {
                // A key the library itself rejects cannot give expected results, so its probes are
                // skipped.
                VUP_FAIL(std::string("regcomp \"") + r.key + "\" failed");
                continue;
            }
            for (const char *p : paths) {
                const bool hit = regexec(&re, p, 0, NULL, 0) == 0;
                VUP_CHECK_EQUAL(std::string(r.key) + " / " + p + " -> " +
                                    provider_of(&qh.head, p),
                                std::string(r.key) + " / " + p + " -> " +
                                    (hit ? "rfilter" : "-"));
            }
            regfree(&re);
        }
    }
public:
    vupu_tc_bracket_backslash() : vup::tests::tc("bracket_backslash") {}
};

class vupu_tc_costly_keys : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A key whose expression compiles to too large "
                            "an automaton (its repetitions copied out), or "
                            "one past what a file's expressions may hold "
                            "together, is logged with its line and matches "
                            "as a prefix; a long path is matched in one "
                            "pass");
    }
    void body() const override
    {
        use_captured_log();
        std::string path = dwt::here("c.conf");
        // 16 keys of 251 positions each fit 4096 together, the 17th not.
        std::string text = "((a{1,100}){1,100}){1,100} file x\n"
                           ".{1,2000}z tcp\n"
                           "([a-z0-9]+/)+[0-9]{1,5}$ rfilter\n";
        for (int i = 0; i < 17; i++)
            text += "k" + std::to_string(i % 10) + std::string(i / 10, 'q') +
                    "{1,250}$ wfilter\n";
        dwt::write_file(path, text);
        queue_holder qh;
        VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), 0);
        // A key refused as too large falls back to a prefix: the key text plus "/x" matches, while
        // "aaaa", which the expression would accept, does not.
        VUP_CHECK_EQUAL(provider_of(&qh.head, "((a{1,100}){1,100}){1,100}/x"),
                        "file");
        VUP_CHECK_EQUAL(provider_of(&qh.head, "aaaa"), "-");
        VUP_CHECK_EQUAL(provider_of(&qh.head, ".{1,2000}z/x"), "tcp");
        VUP_CHECK_EQUAL(provider_of(&qh.head, "xz"), "-");
        VUP_CHECK_EQUAL(provider_of(&qh.head, "x/ab/12"), "rfilter");
        // 4000 characters that make a search from every start costly.
        std::string path_key;
        // 572 copies of the 7-character unit give 4004 characters. The path ends in "/", so no key
        // that needs trailing digits can match, and every start point must fail.
        while (path_key.size() < 4000)
            path_key += "ab3x9z/";
        VUP_CHECK_EQUAL(provider_of(&qh.head, path_key), "-");
        // "k5qqqqq" is matched by the i=15 key, which fits within the file's total.
        VUP_CHECK_EQUAL(provider_of(&qh.head, "k5qqqqq"), "wfilter");
        // The 17th key was refused, so only its literal text matches it. "k6qq" is not that text,
        // and the i=6 key "k6{1,250}$" needs 6s up to the end.
        VUP_CHECK_EQUAL(provider_of(&qh.head, "k6q{1,250}$"), "wfilter");
        VUP_CHECK_EQUAL(provider_of(&qh.head, "k6qq"), "-");
        std::vector<std::string> log = dwt::log_lines();
        const std::vector<std::string> want = {
            "warning: " + path + ", line 1: regcomp \"((a{1,100}){1,100}){1,"
            "100}\": expression too large (1010100 positions, at most 256)",
            "warning: " + path + ", line 2: regcomp \".{1,2000}z\": "
            "expression too large (2001 positions, at most 256)",
            "warning: " + path + ", line 20: regcomp \"k6q{1,250}$\": the "
            "expressions above it are as large as one file may hold (4096 "
            "positions)",
        };
        VUP_CHECK_EQUAL(log.size(), want.size());
        for (size_t i = 0; i < log.size() && i < want.size(); i++)
            VUP_CHECK_EQUAL(log[i], want[i]);
    }
public:
    vupu_tc_costly_keys() : vup::tests::tc("costly_keys") {}
};

class vupu_tc_reread : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Re-reading: an empty file keeps the entries, a "
                            "file of comments clears them, a missing file "
                            "keeps them with a warning");
    }
    void body() const override
    {
        use_captured_log();
        std::string path = dwt::here("c.conf");
        queue_holder qh;
        dwt::write_file(path, "old file\n");
        VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), 0);
        VUP_CHECK_EQUAL(provider_of(&qh.head, "old"), "file");

        // An empty file leaves the earlier entries in place.
        dwt::write_file(path, "");
        VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), 0);
        VUP_CHECK_EQUAL(provider_of(&qh.head, "old"), "file");

        // A file with entries replaces the queue whole: "old" no longer matches.
        dwt::write_file(path, "new tcp\n");
        VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), 0);
        VUP_CHECK_EQUAL(provider_of(&qh.head, "old"), "-");
        VUP_CHECK_EQUAL(provider_of(&qh.head, "new"), "tcp");

        // A missing file gives -1 with errno ENOENT, keeps "new", and logs one warning.
        unlink(path.c_str());
        errno = 0;
        VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), -1);
        VUP_CHECK_EQUAL(errno, ENOENT);
        VUP_CHECK_EQUAL(provider_of(&qh.head, "new"), "tcp");
        std::vector<std::string> log = dwt::log_lines();
        VUP_CHECK_EQUAL(log.size(), 1u);
        VUP_CHECK_EQUAL(log[0], "warning: open config file \"" + path +
                                    "\": No such file or directory");

        // A file with only comments clears the queue: the head links to itself again. Together
        // with the empty-file case, this shows that an empty file and an entry-less file differ.
        dwt::write_file(path, "# only\n# comments\n");
        VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), 0);
        VUP_CHECK_EQUAL(provider_of(&qh.head, "new"), "-");
        VUP_CHECK(qh.head.next == &qh.head);
    }
public:
    vupu_tc_reread() : vup::tests::tc("reread") {}
};

namespace {

// conf_read in a child: its result and errno, and what "old" matches
// then.  One that blocks is ended by the test case's time-out.
std::string
read_in_child(qelem *queue, const std::string &path)
{
    // The pipe carries the child's one-line report back. The child works on its own copy of the
    // queue made by fork, so the parent's queue is left as it was.
    int p[2];
    if (pipe(p) == -1)
        VUP_FAIL("pipe failed");
    pid_t pid = vkh_fork();
    if (pid == 0) {
        close(p[0]);
        int r = conf_read(queue, path.c_str());
        // The report reads "<result> <reason> <provider of old>". For example, "-1 Invalid
        // argument file" means conf_read failed with EINVAL and the "old" entry still maps to
        // file. strerror(0) is used for a success.
        std::string out = std::to_string(r) + " " + strerror(r == 0 ? 0 : errno);
        out += " " + provider_of(queue, "old");
        dwt::send_all(p[1], out);
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    // Reads until end of file, when the child exits or closes its end. It retries a read cut by a
    // signal and stops on any other error.
    while ((n = read(p[0], buf, sizeof(buf))) != 0) {
        if (n > 0)
            out.append(buf, (size_t)n);
        else if (errno != EINTR)
            break;
    }
    close(p[0]);
    dwt::wait_exit(pid);
    return out;
}

} // namespace

class vupu_tc_not_a_file : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A fifo, a directory or a file that fails to "
                            "read in the configuration's place: refused at "
                            "once with the reason logged, entries kept");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        use_captured_log();
        std::string path = dwt::here("c.conf");
        // The fifo and the directory stand where the configuration is read from. Each row below
        // reads one of them.
        VUP_CHECK_EQUAL(mkfifo("fifo", 0644), 0);
        VUP_CHECK_EQUAL(mkdir("dir", 0755), 0);
        struct row {
            std::string path;
            std::string result;
            std::string logged;
        };
        const row rows[] = {
            {dwt::here("fifo"), "-1 Invalid argument file",
             "warning: open config file \"" + dwt::here("fifo") +
                 "\": not a regular file"},
            {dwt::here("dir"), "-1 Is a directory file",
             "warning: open config file \"" + dwt::here("dir") +
                 "\": not a regular file"},
            // A regular file whose first read fails.
            {"/proc/self/mem", "-1 Input/output error file",
             "warning: read config file \"/proc/self/mem\": Input/output "
             "error"},
        };
        for (const row &r : rows) {
            // The log is emptied before each row, so each row must log exactly one line.
            dwt::write_file("syslog", "");
            // Each row starts with an "old file" entry loaded, so the last word of the child's
            // report shows whether a refused read kept it.
            dwt::write_file(path, "old file\n");
            queue_holder qh;
            VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), 0);
            std::string got = read_in_child(&qh.head, r.path);
            VUP_CHECK_EQUAL(r.path + ": " + got, r.path + ": " + r.result);
            std::vector<std::string> log = dwt::log_lines();
            VUP_CHECK_EQUAL(log.size(), 1u);
            if (!log.empty())
                VUP_CHECK_EQUAL(log[0], r.logged);
        }
    }
public:
    vupu_tc_not_a_file() : vup::tests::tc("not_a_file") {}
};

class vupu_tc_long_lines : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A physical line longer than 2047 characters "
                            "is skipped whole with a warning, one of 2047 "
                            "is read; messages count physical lines");
    }
    void body() const override
    {
        use_captured_log();
        std::string path = dwt::here("c.conf");
        // A comment whose tail, were it read as a line of its own, would
        // serve sec/.
        std::string comment =
            "#" + std::string(2046, 'x') + " sec/ rfilter sec/ echo LIVE";
        std::string fits = "fits file x";
        // Padded with spaces to exactly 2047, the largest length that is read.
        fits += std::string(2047 - fits.size(), ' ');
        // "long file x" is 11 characters, and 2037 spaces make 2048, one past the limit.
        std::string too_long = "long file x" + std::string(2037, ' ');
        VUP_CHECK_EQUAL(fits.size(), 2047u);
        VUP_CHECK_EQUAL(too_long.size(), 2048u);
        dwt::write_file(path, comment + "\n" + fits + "\n" + too_long +
                                  "\nbad( tcp\n");
        queue_holder qh;
        // Physical lines: 1 long comment, 2 fits, 3 too long, 4 "bad(". The warnings must still
        // number the line after the skipped ones as 4.
        VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), 0);
        VUP_CHECK_EQUAL(provider_of(&qh.head, "sec/x"), "-");
        VUP_CHECK_EQUAL(provider_of(&qh.head, "fits"), "file");
        VUP_CHECK_EQUAL(provider_of(&qh.head, "long"), "-");
        VUP_CHECK_EQUAL(provider_of(&qh.head, "bad(x"), "tcp");
        int entries = 0;
        for (qelem *e = qh.head.next; e != &qh.head; e = e->next)
            entries++;
        // Only "fits" and "bad(" made entries: a skipped line leaves nothing behind, not even part
        // of itself.
        VUP_CHECK_EQUAL(entries, 2);

        std::vector<std::string> log = dwt::log_lines();
        VUP_CHECK_EQUAL(log.size(), 3u);
        if (log.size() == 3) {
            VUP_CHECK_EQUAL(log[0], "warning: " + path + ", line 1: longer "
                                    "than 2047 characters, skipped");
            VUP_CHECK_EQUAL(log[1], "warning: " + path + ", line 3: longer "
                                    "than 2047 characters, skipped");
            std::string want = "warning: " + path + ", line 4: regcomp";
            VUP_CHECK_EQUAL(log[2].substr(0, want.size()), want);
        }
    }
public:
    vupu_tc_long_lines() : vup::tests::tc("long_lines") {}
};

class vupu_tc_unknown_provider : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "An entry whose provider is unknown, or that "
                            "names none, is kept but warned about with its "
                            "line, since its opens fail with ENOENT");
    }
    void body() const override
    {
        use_captured_log();
        std::string path = dwt::here("c.conf");
        dwt::write_file(path, "file/ bogusprov file/\n"
                              "bare/\n"
                              "echo/ rfilter echo/ echo %s\n");
        queue_holder qh;
        VUP_CHECK_EQUAL(conf_read(&qh.head, path.c_str()), 0);
        // An unknown provider is still stored and returned by matching. Only a warning marks it.
        VUP_CHECK_EQUAL(provider_of(&qh.head, "file/x"), "bogusprov");
        VUP_CHECK_EQUAL(provider_of(&qh.head, "echo/x"), "rfilter");

        std::vector<std::string> log = dwt::log_lines();
        VUP_CHECK_EQUAL(log.size(), 2u);
        if (log.size() == 2) {
            VUP_CHECK_EQUAL(log[0], "warning: " + path + ", line 1: unknown "
                                    "provider \"bogusprov\" (file, tcp, "
                                    "rfilter or wfilter)");
            VUP_CHECK_EQUAL(log[1], "warning: " + path + ", line 2: key "
                                    "\"bare/\" has no provider");
        }
    }
public:
    vupu_tc_unknown_provider() : vup::tests::tc("unknown_provider") {}
};

class vupu_tc_fill_cmd : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Filter commands: the key is quoted for the "
                            "shell in place of %s, an empty key is no word, "
                            "%% is %, other conversions stay, a command too "
                            "long fails");
    }
    void body() const override
    {
        struct row {
            std::vector<std::string> words;
            const char *key;
            const char *cmd;
        };
        // Each word is followed by one space, the last one too ("cat" gives "cat "). The key is
        // single-quoted, with an embedded quote written as '\''. %% becomes %, and other
        // conversions such as %d and %n stay as written. An empty key adds nothing, so "echo %s
        // %s" gives "echo" and three spaces.
        const row rows[] = {
            {{"echo", "%s"}, "a b", "echo 'a b' "},
            {{"echo", "%s"}, "x;touch PWNED", "echo 'x;touch PWNED' "},
            {{"echo", "%s"}, "it's", "echo 'it'\\''s' "},
            {{"echo", "$(id)", "%s"}, "`id`", "echo $(id) '`id`' "},
            {{"printf", "%d%%%n", "%s"}, "k", "printf %d%%n 'k' "},
            {{"tee", "/tmp/out-%s"}, "k", "tee /tmp/out-'k' "},
            {{"cat"}, "k", "cat "},
            {{"echo", "%s", "%s"}, "", "echo   "},
            {{"id", "%s"}, "", "id  "},
            {{"echo", "100%%"}, "k", "echo 100% "},
            {{"echo", "100%%", "%s"}, "k", "echo 100% 'k' "},
            {{"echo", "%%s"}, "k", "echo %s "},
            {{"echo", "%%%s%%"}, "k", "echo %'k'% "},
            {{"echo", "%s%"}, "k", "echo 'k'% "},
        };
        for (const row &r : rows) {
            std::vector<char *> v;
            for (const std::string &w : r.words)
                v.push_back(const_cast<char *>(w.c_str()));
            v.push_back(NULL);
            char buf[256];
            VUP_CHECK_EQUAL(fill_cmd(v.data(), r.key, buf, sizeof(buf)), 0);
            VUP_CHECK_EQUAL(std::string(buf), r.cmd);
        }

        char echo[] = "echo", ps[] = "%s";
        char *v[] = {echo, ps, NULL};
        char small[16];
        // Worked bound: "echo '1234567' " is 15 characters, and with its NUL it fills the 16 bytes
        // exactly. One more digit needs 17, so fill_cmd returns E2BIG.
        VUP_CHECK_EQUAL(fill_cmd(v, "1234567", small, sizeof(small)), 0);
        VUP_CHECK_EQUAL(std::string(small), "echo '1234567' ");
        VUP_CHECK_EQUAL(fill_cmd(v, "12345678", small, sizeof(small)), E2BIG);
    }
public:
    vupu_tc_fill_cmd() : vup::tests::tc("fill_cmd") {}
};

namespace {

// A sample request: open mode 3 by user 1000, group 100,
// groups 100 and 5, key tcp/host/port.  As the target (big-endian) sends it.
const unsigned char example_be[94] = {
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x64,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x05,
    // 56 bytes of unused group slots
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0x74, 0x63, 0x70, 0x2F, 0x68, 0x6F, 0x73, 0x74, 0x2F, 0x70, 0x6F, 0x72,
    0x74, 0x00};

// The example in this machine's byte order: every field swapped as a whole.
std::string
example_host()
{
    // Starts from the big-endian bytes. On a big-endian host they are returned unchanged.
    std::string s(reinterpret_cast<const char *>(example_be),
                  sizeof(example_be));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Reverses width bytes in place, turning one big-endian field into little-endian.
    auto swap = [&](size_t off, size_t width) {
        for (size_t i = 0; i < width / 2; i++)
            std::swap(s[off + i], s[off + width - 1 - i]);
    };
    // Three 4-byte fields at offsets 0, 4 and 8, then a 2-byte field at 12. The loop covers
    // sixteen 4-byte group slots from 16 to 79, and the key bytes from 80 on are left as they are.
    swap(0, 4);
    swap(4, 4);
    swap(8, 4);
    swap(12, 2);
    for (size_t off = 16; off < 80; off += 4)
        swap(off, 4);
#endif
    return s;
}

portal_request_cred
example_record()
{
    portal_request_cred pcr;
    // Zeroing first clears padding and unused group slots, so the byte-for-byte comparison with
    // example_host depends only on the fields set here.
    memset(&pcr, 0, sizeof(pcr));
    pcr.pcr_flag = 3;
    pcr.pcr_uid = 1000;
    pcr.pcr_gid = 100;
    pcr.pcr_ngroups = 2;
    pcr.pcr_groups[0] = 100;
    pcr.pcr_groups[1] = 5;
    return pcr;
}

std::string
request(const portal_request_cred &pcr, const std::string &key)
{
    // The record's raw bytes followed by the key and its NUL. The activate test requires this to
    // be 94 bytes for the 13-character key "tcp/host/port".
    std::string r(reinterpret_cast<const char *>(&pcr), sizeof(pcr));
    r += key;
    r += '\0';
    return r;
}

// Stays replied == false with error and fd at -1 unless a full error word arrives.
struct answer {
    bool replied = false;
    int error = -1;
    int fd = -1;
};

// Runs activate in a child on one end of a socket pair, sends the request
// from the other end in the given pieces, and reads the answer.
answer
exchange(qelem *queue, const std::vector<std::string> &pieces)
{
    // The child runs activate on sv[1] and exits when it returns. The parent plays the requester
    // on sv[0].
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == -1)
        VUP_FAIL("socketpair failed");
    pid_t pid = vkh_fork();
    if (pid == 0) {
        close(sv[0]);
        activate(queue, sv[1]);
        _exit(0);
    }
    close(sv[1]);
    // Pieces are sent 50 ms apart, so activate must put together a request that arrives over
    // several reads.
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i > 0)
            usleep(50 * 1000);
        dwt::send_all(sv[0], pieces[i]);
    }
    // Closing the write side lets activate see end of file, so a request cut short ends instead of
    // waiting for more bytes.
    shutdown(sv[0], SHUT_WR);

    answer a;
    int error = -1;
    int fd;
    // It counts as a reply only when a whole error int arrives. A descriptor received along with a
    // short answer is closed rather than returned.
    if (recv_error_fd(sv[0], &error, &fd, MSG_WAITALL) ==
        (ssize_t)sizeof(error)) {
        a.replied = true;
        a.error = error;
        a.fd = fd;
    } else if (fd != -1)
        close(fd);
    close(sv[0]);
    int status;
    // Collects the activate child, so no zombie is left between cases.
    waitpid(pid, &status, 0);
    return a;
}

std::string
drain(int fd)
{
    // Reads the provider's output until end of file or an error, then closes the descriptor.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    close(fd);
    return out;
}

} // namespace

class vupu_tc_activate : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "activate serves a sample portal "
                            "request, arriving in pieces, with the "
                            "requester's identity");
        set_md_var("require.user", "root");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        // The record has the example's layout.
        portal_request_cred pcr = example_record();
        std::string req = request(pcr, "tcp/host/port");
        VUP_CHECK_EQUAL(req.size(), 94u);
        // The record built from fields must equal the fixed example in host order, which pins down
        // its layout.
        VUP_CHECK(req == example_host());

        use_captured_log();
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        std::string script = dwt::here("ids.sh");
        dwt::write_file(script,
                        "#!/bin/sh\nid -u\nid -g\nid -G\necho \"$1\"\n", 0755);
        dwt::write_file("c.conf", "tcp/ rfilter tcp/ " + script + " %s\n" +
                                      "none/ exec\nbroken/ rfilter\n");
        queue_holder qh;
        VUP_CHECK_EQUAL(conf_read(&qh.head, dwt::here("c.conf").c_str()), 0);

        // A read filter serves an open that only reads.
        portal_request_cred reader = pcr;
        // pcr_flag 1 stands for an open that only reads, which a read filter accepts; the
        // activate_errors case uses 2 and 3 for the other modes.
        reader.pcr_flag = 1;
        req = request(reader, "tcp/host/port");
        // The request is cut at 50 and 90 of its 94 bytes: once inside the record, and once inside
        // the key, which starts at byte 80.
        answer a = exchange(&qh.head, {req.substr(0, 50), req.substr(50, 40),
                                       req.substr(90)});
        VUP_CHECK(a.replied);
        VUP_CHECK_EQUAL(a.error, 0);
        VUP_CHECK(a.fd != -1);
        // The script runs as uid 1000, gid 100, with groups 100 and 5, and its argument is
        // "host/port": the key less the "tcp/" word given after the provider.
        VUP_CHECK_EQUAL(drain(a.fd), "1000\n100\n100 5\nhost/port\n");

        // More than 16 groups are taken as 16.
        portal_request_cred many = reader;
        // pcr_ngroups claims 40, but the output must list only the 16 slot values after the
        // primary group 100.
        many.pcr_ngroups = 40;
        for (int i = 0; i < 16; i++)
            many.pcr_groups[i] = (uint32_t)(200 + i);
        a = exchange(&qh.head, {request(many, "tcp/h/p")});
        VUP_CHECK_EQUAL(a.error, 0);
        std::string groups = "100";
        for (int i = 0; i < 16; i++)
            groups += " " + std::to_string(200 + i);
        VUP_CHECK_EQUAL(drain(a.fd), "1000\n100\n" + groups + "\nh/p\n");
    }
public:
    vupu_tc_activate() : vup::tests::tc("activate") {}
};

class vupu_tc_activate_printf : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "activate runs filter commands as printf would "
                            "make them: an empty key gives no argument, %% "
                            "gives %");
        set_md_var("require.user", "root");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        use_captured_log();
        VUP_CHECK_EQUAL(chmod(".", 0755), 0);
        // The script tells how many arguments it got and which.
        std::string script = dwt::here("args.sh");
        dwt::write_file(script,
                        "#!/bin/sh\necho $#\nfor a; do echo \"[$a]\"; done\n",
                        0755);
        dwt::write_file("c.conf", "id/ rfilter id/ id\n"
                                  "args/ rfilter args/ " + script + "\n"
                                  "two/ rfilter two/ " + script + " %s %s\n"
                                  "pct/ rfilter pct/ echo 100%%\n"
                                  "pcts/ rfilter pcts/ echo 100%% %s\n");
        queue_holder qh;
        VUP_CHECK_EQUAL(conf_read(&qh.head, dwt::here("c.conf").c_str()), 0);

        struct row {
            const char *key;
            std::string output;
        };
        // Expected argument counts: "args/k" passes one argument, and "a b" stays a single
        // argument. An empty key after the prefix passes none, even to the command with two %s.
        // The pct rows show that %% reaches the command as a lone %.
        const row rows[] = {
            {"args/", "0\n"},
            {"args/k", "1\n[k]\n"},
            {"args/a b", "1\n[a b]\n"},
            {"two/", "0\n"},
            {"pct/", "100%\n"},
            {"pct/k", "100%\n"},
            {"pcts/k", "100% k\n"},
            {"pcts/", "100%\n"},
        };
        portal_request_cred reader = example_record();
        reader.pcr_flag = 1;
        for (const row &r : rows) {
            answer a = exchange(&qh.head, {request(reader, r.key)});
            VUP_CHECK_EQUAL(a.error, 0);
            if (a.fd != -1)
                VUP_CHECK_EQUAL(std::string(r.key) + ": " + drain(a.fd),
                                std::string(r.key) + ": " + r.output);
        }

        // "cat id/": the requester's own identity, as id without an
        // argument tells it.
        answer a = exchange(&qh.head, {request(reader, "id/")});
        VUP_CHECK_EQUAL(a.error, 0);
        if (a.fd != -1) {
            std::string out = drain(a.fd);
            VUP_CHECK_EQUAL(out.substr(0, 8), "uid=1000");
        }
    }
public:
    vupu_tc_activate_printf() : vup::tests::tc("activate_printf") {}
};

class vupu_tc_activate_errors : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "activate: no match, a failing provider, a "
                            "provider child that dies, a short request, an "
                            "over-long key");
        set_md_var("require.user", "root");
        set_md_var("timeout", "60");
    }
    void body() const override
    {
        use_captured_log();
        dwt::write_file("c.conf", "none/ exec\nbroken/ rfilter\n");
        queue_holder qh;
        VUP_CHECK_EQUAL(conf_read(&qh.head, dwt::here("c.conf").c_str()), 0);
        portal_request_cred pcr = example_record();

        // No key matches "zzz", so the reply is ENOENT with no descriptor.
        answer a = exchange(&qh.head, {request(pcr, "zzz")});
        VUP_CHECK(a.replied);
        VUP_CHECK_EQUAL(a.error, ENOENT);
        VUP_CHECK_EQUAL(a.fd, -1);

        // "exec" is not among the providers, and the request gets ENOEXEC.
        a = exchange(&qh.head, {request(pcr, "none/x")});
        VUP_CHECK_EQUAL(a.error, ENOEXEC);
        VUP_CHECK_EQUAL(a.fd, -1);

        // rfilter without a command ends its child without a reply.
        a = exchange(&qh.head, {request(pcr, "broken/x")});
        VUP_CHECK_EQUAL(a.error, EIO);
        VUP_CHECK_EQUAL(a.fd, -1);

        // A filter the open's mode cannot use is refused before it runs.
        std::string out = dwt::here("out");
        dwt::write_file(out, "kept\n", 0644);
        // w/ would overwrite out through tee, and r/ would create out-<key> with touch. The files
        // show afterwards which filters ran.
        dwt::write_file("m.conf", "w/ wfilter w/ tee " + out + "\n"
                                  "r/ rfilter r/ touch " + out + "-%s\n");
        queue_holder mq;
        VUP_CHECK_EQUAL(conf_read(&mq.head, dwt::here("m.conf").c_str()), 0);
        portal_request_cred reader = pcr, writer = pcr;
        reader.pcr_uid = writer.pcr_uid = 0;
        reader.pcr_gid = writer.pcr_gid = 0;
        reader.pcr_flag = 1;
        writer.pcr_flag = 2;
        // Read-only to a write filter, write-only to a read filter, and read-write (flag 3) to a
        // read filter: each gets EACCES with no descriptor. A read-only open of r/ succeeds.
        a = exchange(&mq.head, {request(reader, "w/x")});
        VUP_CHECK_EQUAL(a.error, EACCES);
        VUP_CHECK_EQUAL(a.fd, -1);
        a = exchange(&mq.head, {request(writer, "r/x")});
        VUP_CHECK_EQUAL(a.error, EACCES);
        VUP_CHECK_EQUAL(a.fd, -1);
        portal_request_cred both = writer;
        both.pcr_flag = 3;
        a = exchange(&mq.head, {request(both, "r/z")});
        VUP_CHECK_EQUAL(a.error, EACCES);
        VUP_CHECK_EQUAL(a.fd, -1);
        a = exchange(&mq.head, {request(reader, "r/y")});
        VUP_CHECK_EQUAL(a.error, 0);
        if (a.fd != -1)
            VUP_CHECK_EQUAL(drain(a.fd), "");
        // out still holds "kept", so tee never ran. out-z is absent, so the read-write request did
        // not run touch. out-y exists, from the one allowed open.
        VUP_CHECK_EQUAL(dwt::read_file(out), "kept\n");
        VUP_CHECK(!dwt::exists(out + "-x"));
        VUP_CHECK(!dwt::exists(out + "-z"));
        VUP_CHECK(dwt::exists(out + "-y"));

        // Only 40 bytes, fewer than the record itself: activate sees end of file and sends no
        // reply.
        a = exchange(&qh.head, {request(pcr, "").substr(0, 40)});
        VUP_CHECK(!a.replied);

        // A 1100-character key is refused with ENAMETOOLONG.
        a = exchange(&qh.head, {request(pcr, std::string(1100, 'k'))});
        VUP_CHECK_EQUAL(a.error, ENAMETOOLONG);

        // At least one case above must have logged a recvmsg failure from activate.
        bool logged = false;
        for (const std::string &l : dwt::log_lines())
            if (l.find("activate: recvmsg: ") != std::string::npos)
                logged = true;
        VUP_CHECK(logged);
    }
public:
    vupu_tc_activate_errors() : vup::tests::tc("activate_errors") {}
};

class vupu_tc_activate_gone : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "activate: a requester that goes while the "
                            "provider waits ends the provider child, and "
                            "activate returns");
        set_md_var("require.user", "root");
        set_md_var("timeout", "120");
    }
    void body() const override
    {
        use_captured_log();
        // The provider's connect to this listener's port is what keeps the provider waiting, per
        // the comments below.
        dwt::listener full(true);
        dwt::write_file("c.conf", "tcp/ tcp tcp/\n");
        queue_holder qh;
        VUP_CHECK_EQUAL(conf_read(&qh.head, dwt::here("c.conf").c_str()), 0);

        int sv[2];
        VUP_CHECK_EQUAL(socketpair(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        int done[2];
        // The child holds done[1] and never writes to it. poll on done[0] reports only once every
        // holder of the write end has closed it, which the child does by exiting.
        VUP_CHECK_EQUAL(pipe(done), 0);
        pid_t pid = vkh_fork();
        if (pid == 0) {
            close(sv[0]);
            close(done[0]);
            activate(&qh.head, sv[1]);
            // Its provider child is collected by now: nothing is left.
            _exit(dwt::running_children_of(getpid()) +
                  dwt::zombies_of(getpid()));
        }
        close(sv[1]);
        close(done[1]);
        dwt::send_all(sv[0], request(example_record(), "tcp/127.0.0.1/" +
                                                           std::to_string(full.port())));
        // The provider waits for the listener; its requester goes.
        dwt::eventually([&]() { return dwt::running_children_of(pid) != 0; });
        VUP_CHECK_EQUAL(dwt::running_children_of(pid), 1);
        // Closing the requester's end is the departure activate must notice while its provider
        // waits.
        close(sv[0]);

        // The connect would wait for minutes (the kernel's retries, about
        // two): the bound must stay below that to tell the two apart, and a
        // minute is plenty for what takes milliseconds.
        struct pollfd p = {done[0], POLLIN, 0};
        bool returned = poll(&p, 1, 60000) == 1;
        close(done[0]);
        // Kills a child that did not return, so wait_exit does not block.
        if (!returned)
            kill(pid, SIGKILL);
        VUP_CHECK(returned);
        VUP_CHECK_EQUAL(dwt::wait_exit(pid), 0);
    }
public:
    vupu_tc_activate_gone() : vup::tests::tc("activate_gone") {}
};

class vupu_tc_lose_credentials : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Taking on the requester's identity: a failure "
                            "is an error, and the provider does not run");
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        use_captured_log();
        // Others may make files here, but rename none of root's: the log
        // stays root's.
        VUP_CHECK_EQUAL(chmod(".", 01777), 0);
        dwt::write_file("syslog", "", 0666); // children log as other users
        portal_request_cred pcr = example_record();
        char file[] = "file", strip[] = "file/";
        char *v[] = {file, strip, NULL};
        // The key is "file" followed by the absolute path of made in this directory. stat("made")
        // checks it below.
        std::string key = "file" + dwt::here("made");

        // Each case runs in a child: identities change for good.
        auto in_child = [](auto fn) {
            // Exit codes carry the errno returned. 100 marks a failed setup, and -1 a child that
            // did not exit normally.
            pid_t pid = fork();
            if (pid == 0)
                _exit(fn());
            int status;
            waitpid(pid, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };

        // Real uid 0 but no privilege left: setgroups fails.
        int r = in_child([&]() {
            // The real uid stays 0 while the effective uid drops, so lose_credentials' setgroups
            // fails with EPERM. portal_file returns that, and made is not created.
            if (seteuid(65534) != 0)
                return 100;
            int fd = -1;
            return portal_file(&pcr, key.c_str(), v, &fd);
        });
        VUP_CHECK_EQUAL(r, EPERM);
        VUP_CHECK(!dwt::exists("made"));

        // An ordinary server only serves its own user and group.
        r = in_child([&]() {
            // Neither uid nor gid matches the request's 1000 and 100, and the uid check reports it
            // first.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 100;
            return lose_credentials(&pcr);
        });
        VUP_CHECK_EQUAL(r, EPERM);
        r = in_child([&]() {
            // The uid now matches and the gid 65534 does not, so the gid check refuses.
            if (setgid(65534) != 0 || setuid(1000) != 0)
                return 100;
            return lose_credentials(&pcr);
        });
        VUP_CHECK_EQUAL(r, EPERM);
        r = in_child([&]() {
            // Both match the request, so the file provider runs and creates made owned by uid
            // 1000. 101 marks a success that returned no descriptor.
            if (setgid(100) != 0 || setuid(1000) != 0)
                return 100;
            int fd = -1;
            int e = portal_file(&pcr, key.c_str(), v, &fd);
            return e != 0 ? e : (fd >= 0 ? 0 : 101);
        });
        VUP_CHECK_EQUAL(r, 0);
        struct stat st;
        VUP_CHECK_EQUAL(stat("made", &st), 0);
        VUP_CHECK_EQUAL(st.st_uid, 1000u);

        std::vector<std::string> log = dwt::log_lines();
        // One warning for each refused case, in the order they ran: setgroups, uid, gid.
        VUP_CHECK_EQUAL(log.size(), 3u);
        VUP_CHECK_EQUAL(log[0], "warning: lose_credentials: setgroups() "
                                "failed (Operation not permitted)");
        VUP_CHECK_EQUAL(log[1], "warning: lose_credentials: uid 65534 != uid "
                                "1000, or euid 65534 != uid 1000");
        VUP_CHECK_EQUAL(log[2], "warning: lose_credentials: gid 65534 != gid "
                                "100, or egid 65534 != gid 100");
    }
public:
    vupu_tc_lose_credentials() : vup::tests::tc("lose_credentials") {}
};

// Registers each test case of this program with the runner.
static void
vupu_init_tcs(std::vector<vup::tests::tc *> &tcs)
{
    tcs.push_back(new vupu_tc_matching());
    tcs.push_back(new vupu_tc_bad_regex());
    tcs.push_back(new vupu_tc_bracket_backslash());
    tcs.push_back(new vupu_tc_costly_keys());
    tcs.push_back(new vupu_tc_reread());
    tcs.push_back(new vupu_tc_not_a_file());
    tcs.push_back(new vupu_tc_long_lines());
    tcs.push_back(new vupu_tc_unknown_provider());
    tcs.push_back(new vupu_tc_fill_cmd());
    tcs.push_back(new vupu_tc_activate());
    tcs.push_back(new vupu_tc_activate_printf());
    tcs.push_back(new vupu_tc_activate_errors());
    tcs.push_back(new vupu_tc_activate_gone());
    tcs.push_back(new vupu_tc_lose_credentials());
}

int
main(int argc, char *argv[])
{
    // Passes the command line to run_tp, which runs the registered test cases.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
