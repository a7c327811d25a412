//
// -N: owner and group names resolved in the password and group files of
// another tree, with odd lines in both.
//

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "runner.hpp"

namespace {

// Sentinel for a name that must not resolve; check compares an expected id against this text, so
// any table row holding it expects exit status 1, the "unknown user" or "unknown group" message
// and no destination file.
const char* const unknown = "unknown";

// One row of a table: the name passed after -o or -g, and the id the installed file must get,
// written in decimal as std::to_string prints st_uid or st_gid.
struct lookup {
    const char* name;
    const char* id; // expected id, or unknown
};

std::string
passwd_file()
{
    // Each well-formed line has ten colon-separated fields; the others have eleven, nine or four
    // fields, a uid of letters, a negative uid, a uid above the 32-bit range, a gid of letters or
    // an empty uid, and the users table says which of them resolve. "dup" appears twice, and the
    // table expects 1001, the first.
    std::string text =
        "root:*:0:0::0:0:Charlie &:/root:/bin/sh\n"
        "dup:*:1001:10::0:0:First:/home/dup:/bin/sh\n"
        "dup:*:1002:10::0:0:Second:/home/dup:/bin/sh\n"
        "eleven:*:1003:10::0:0:E:/:/bin/sh:extra\n"
        "letters:*:abc:10::0:0:L:/:/bin/sh\n"
        "negative:*:-7:10::0:0:N:/:/bin/sh\n"
        "big:*:4294967295:10::0:0:B:/:/bin/sh\n"
        "wrapped:*:4294967296:10::0:0:W:/:/bin/sh\n"
        "badgid:*:1010:x::0:0:G:/:/bin/sh\n"
        "nine:*:1004:10::0:0:N:/home\n"
        "emptyid:*::10::0:0:E:/:/bin/sh\n"
        "short:*:1005:10\n"
        "4321:*:1009:10::0:0:Digits:/:/bin/sh\n";
    // A line longer than the line buffer is skipped as a whole.
    text += "long:*:1006:10::0:0:" + std::string(1100, 'g') + ":/:/bin/sh\n";
    // This line follows the over-long one, and the table expects 1007 for it, so skipping the long
    // line must not also swallow the next one.
    text += "after:*:1007:10::0:0:A:/:/bin/sh\n";
    // A last line without its newline is not taken.
    text += "last:*:1008:10::0:0:L:/:/bin/sh";
    return text;
}

// "4321" names a line in the file and resolves to that line's 1009, while "1234" appears nowhere
// and is expected to give 1234 itself. "emptyid", whose uid field is empty, is expected to give 0.
const std::vector<lookup> users = {
    { "root", "0" },       { "dup", "1001" },     { "eleven", unknown },
    { "letters", unknown }, { "negative", unknown }, { "big", unknown },
    { "wrapped", unknown }, { "badgid", unknown },  { "emptyid", "0" },
    { "short", unknown },   { "4321", "1009" },     { "long", unknown },
    { "after", "1007" },    { "last", unknown },    { "nobody-here", unknown },
    { "1234", "1234" },
};

std::string
group_file()
{
    std::string many;
    // Builds 250 comma-separated two-character member names from the 36-character digit table, 749
    // characters in all. For example, i = 0 gives "00" with no comma, and i = 37 gives ",11".
    for (int i = 0; i < 250; i++) {
        static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        many += std::string(i ? "," : "") + digits[i / 36] + digits[i % 36];
    }
    // Two "staff" lines, of which the first (20) is expected. The three-field "nomembers" line and
    // the newline-less "lastgrp" line are expected not to resolve. The empty gid of "emptygid" is
    // expected to give 0.
    return "wheel:*:0:root\n"
           "staff:*:20:dup,,after\n"
           "staff:*:21:\n"
           "nomembers:*:22\n"
           "many:*:23:" + many + "\n"
           "badgid:*:x1:\n"
           "negative:*:-1:\n"
           "emptygid:*::\n"
           "blanks:*:25:a b c\n"
           "lastgrp:*:24:";
}

// "777" is in no line of the group file and is expected to resolve to 777 as given.
const std::vector<lookup> groups = {
    { "wheel", "0" },         { "staff", "20" },     { "nomembers", unknown },
    { "many", "23" },         { "badgid", unknown }, { "negative", unknown },
    { "emptygid", "0" },      { "blanks", "25" },    { "lastgrp", unknown },
    { "nobody-here", unknown }, { "777", "777" },
};

void
make_db()
{
    // The directory passed to -N, holding the two database files, plus the one-byte source that
    // every check installs.
    runner::make_dir("db");
    runner::write_file("db/master.passwd", passwd_file());
    runner::write_file("db/group", group_file());
    runner::write_file("src", "x");
}

// Installs with -N db and the option, and checks the id that the file got
// (or the message for an unknown name).
void
check(const vup::tests::tc& tc, const char* option, const lookup& l, int n)
{
    // A separate destination for each check, so that a file left by one row cannot satisfy the
    // next. Users count from 0 and groups from 100, so the two cases never share a name.
    const std::string dst = "dst" + std::to_string(n);
    const runner::result r =
        runner::deploy(tc, { "-N", "db", option, l.name, "src", dst });
    if (std::string(l.id) == unknown) {
        VUP_CHECK_EQUAL(r.status, 1);
        // option[1] is 'o' for "-o" and 'g' for "-g", which selects the word in the expected
        // message.
        VUP_CHECK_EQUAL(r.err, std::string("deploy: unknown ") +
                                   (option[1] == 'o' ? "user " : "group ") +
                                   l.name + "\n");
        // An unknown name must end the run before anything is installed.
        VUP_CHECK(!runner::exists(dst));
        return;
    }
    if (r.status != 0)
        VUP_FAIL(std::string(l.name) + ": " + r.err);
    const struct stat sb = runner::lstat_of(dst);
    // lstat is used, so the destination itself is read and not a file it might point to.
    const unsigned id = option[1] == 'o' ? sb.st_uid : sb.st_gid;
    VUP_CHECK_EQUAL(std::to_string(id), l.id);
}

} // namespace

class vupu_tc_users : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-N -o: the first matching well-formed line of "
                            "master.passwd gives the user id");
        // Giving files away to arbitrary ids needs root.
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        make_db();
        int n = 0;
        for (const auto& l : users)
            check(*this, "-o", l, n++);
    }
public:
    vupu_tc_users() : vup::tests::tc("users") {}
};

class vupu_tc_groups : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-N -g: the first matching well-formed line of "
                            "group gives the group id");
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        make_db();
        int n = 100;
        for (const auto& l : groups)
            check(*this, "-g", l, n++);
    }
public:
    vupu_tc_groups() : vup::tests::tc("groups") {}
};

class vupu_tc_missing_db : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-N with a missing database file, or one that is a "
                            "symbolic link, ends the run");
    }
    void body() const override
    {
        runner::write_file("src", "x");
        runner::make_dir("only-group");
        runner::write_file("only-group/group", "wheel:*:0:\n");
        runner::make_dir("only-passwd");
        runner::write_file("only-passwd/master.passwd",
                           "root:*:0:0::0:0::/:/bin/sh\n");
        // Files that are links are not followed, as the log is not.
        runner::shell("mkdir linked && cp only-group/group only-passwd/master.passwd . && "
                      "ln -s ../group linked/group && "
                      "ln -s ../master.passwd linked/master.passwd");
        // Each with its cause; a directory name that makes the file names
        // too long as well.
        const std::string deep(1020, 'd');
        // The file that failed is named (none where the names do not fit).
        const struct {
            // The directory passed to -N.
            std::string dir;
            // The start of the message's detail, naming the database file that failed. For the
            // "none" row it names the group file, not master.passwd.
            std::string file;
            // The errno whose text ends the message. The 1020-character directory expects
            // ENAMETOOLONG and no file name.
            int cause;
        } cases[] = {
            { "none", "none/group: ", ENOENT },
            { "only-group", "only-group/master.passwd: ", ENOENT },
            { "only-passwd", "only-passwd/group: ", ENOENT },
            { "linked", "linked/group: ", ELOOP },
            { "src", "src/group: ", ENOTDIR },
            { deep, "", ENAMETOOLONG },
        };
        for (const auto& c : cases) {
            const runner::result r =
                runner::deploy(*this, { "-N", c.dir, "-o", "root", "src", "dst" });
            VUP_CHECK_EQUAL(r.status, 1);
            VUP_CHECK_EQUAL(r.err, "deploy: Unable to use user and group databases in `" +
                                       c.dir + "': " + c.file +
                                       runner::error_text(c.cause) + "\n");
            VUP_CHECK(!runner::exists("dst"));
        }
    }
public:
    vupu_tc_missing_db() : vup::tests::tc("missing_db") {}
};

class vupu_tc_unprivileged : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "-U resolves nothing: names are only logged");
    }
    // With -U, the bogus names resolve to nothing and cause no error. The file keeps the caller's
    // uid, and the setuid bit of 04755 is not applied, so 0755 remains. The log still records both
    // names and the full requested mode.
    void body() const override
    {
        make_db();
        const runner::result r =
            runner::deploy(*this, { "-U", "-N", "db", "-M", "log", "-o",
                                    "no-such-user", "-g", "no-such-group",
                                    "-m", "04755", "src", "dst" });
        VUP_CHECK_EQUAL(r.status, 0);
        const struct stat sb = runner::lstat_of("dst");
        VUP_CHECK_EQUAL(sb.st_uid, geteuid());
        // 07777 keeps the permission and special bits and drops the file type bits.
        VUP_CHECK_EQUAL(sb.st_mode & 07777, 0755u);
        VUP_CHECK_EQUAL(runner::read_file("log"),
                        "./dst type=file uname=no-such-user "
                        "gname=no-such-group mode=04755 size=1\n");
    }
public:
    vupu_tc_unprivileged() : vup::tests::tc("unprivileged") {}
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    tcs.push_back(new vupu_tc_users());
    tcs.push_back(new vupu_tc_groups());
    tcs.push_back(new vupu_tc_missing_db());
    tcs.push_back(new vupu_tc_unprivileged());
}

int
main(int argc, char* argv[])
{
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
