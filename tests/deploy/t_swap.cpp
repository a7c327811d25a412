//
// deploy run by root into a directory that another user may write, while
// that user swaps every name in it for a symbolic link to a file of root's,
// or exchanges a name there between a link to a directory of root's and
// something of their own; sources reached through another user's links.
//

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <vup-c++.hpp>

#include "child.hpp"
#include "runner.hpp"

namespace {

// nobody and nogroup.
const uid_t nobody = 65534;
const gid_t nogroup = 65534;

// The text of every file of root's in these tests; files_holding compares the data of each file in
// out with it, so a copy of root's file is found by what it holds.
const char victim_text[] = "root's own\n";

// The time a race test case may spend on its runs, shared out among its
// parts (forms, scenarios): each part runs its tries until they are done
// or its share of what is left has passed.  A busy machine does fewer
// tries, a quiet one all of them; running out of time is never a failure.
// The seconds come from configuration variable swap_budget when it is set,
// else from the default given, which fits the test case's time-out.
class budget {
public:
    // The end is fixed once, at construction, and every later share divides what is left of it.
    // Setting swap_budget to 60 puts the end 60 seconds from now, whatever seconds says. std::stol
    // throws on a value that is not a number.
    budget(const vup::tests::tc& tc, long seconds)
        : end_(std::chrono::steady_clock::now() +
               std::chrono::seconds(tc.has_config_var("swap_budget")
                                        ? std::stol(tc.get_config_var("swap_budget"))
                                        : seconds))
    {
    }
    // The end of the next part's share, with parts_left parts (it among
    // them) still to run.
    std::chrono::steady_clock::time_point share(size_t parts_left) const
    {
        // now is read once, so the test against the end and the share it returns use the same
        // instant.
        const auto now = std::chrono::steady_clock::now();
        // Past the end, or with no parts left, the share is already over; budget::more still lets
        // that part make its first try.
        if (now >= end_ || parts_left == 0)
            return now;
        // With 300 seconds left and 3 parts left, this part may run until 100 seconds from now. If
        // it stops after 40, the next part, of 2, gets 260 / 2 = 130 seconds, so time a part
        // leaves unused goes to the parts after it.
        return now + (end_ - now) / long(parts_left);
    }
    // Whether a part with done tries made may make another before until:
    // the first always.
    static bool more(unsigned long done, std::chrono::steady_clock::time_point until)
    {
        // done == 0 lets each part make its first run even when its share has already passed, so a
        // part with runs above zero is never reported with none made.
        return done == 0 || std::chrono::steady_clock::now() < until;
    }
private:
    // A steady clock, so a change of the wall clock while the test runs neither stretches nor
    // shrinks the budget.
    std::chrono::steady_clock::time_point end_;
};

// How many of the tries each part made, for the test's output.
void
tries_made(const std::string& part, unsigned long made, unsigned long tries)
{
    // Printed for every part, whether or not it found a change. When run_forms stops a part on a
    // change, made includes the run that found it.
    std::cout << part << ": " << made << " of " << tries << " runs" << std::endl;
}

// The second user's process: in the directory dir, over and over until it
// is killed, puts a symbolic link to victim in the place of every name that
// is not one already (exchanged with it in one rename, so that the name is
// never missing), and plants links under the names given, each to the
// target given with it.  Returns once it has swapped a name once.
pid_t
start_swapper(const vup::tests::tc& tc, const std::string& dir,
              const std::string& victim,
              const std::map<std::string, std::string>& plant)
{
    // The lambda runs in the child as nobody, with fd open on dir, and it takes every name
    // relative to fd through the *at calls. ready is called on each successful exchange.
    const pid_t pid = child::start_as_user(dir, nobody, nogroup,
        [&](int fd, const std::function<void()>& ready) {
        // A name of its own to prove that it can swap.
        (void)::close(::openat(fd, "mine", O_WRONLY | O_CREAT, 0644));
        // k is never reset, so each link gets a fresh name swap.N across all passes, and a name
        // left over from an earlier pass is not used again.
        unsigned long k = 0;
        for (;;) {
            // The scan uses a duplicate of fd because closedir closes the descriptor that
            // fdopendir took, while fd must stay open for the symlinkat, renameat2 and unlinkat
            // calls.
            const int scan = ::dup(fd);
            // If the descriptor cannot be duplicated or the directory cannot be opened, the child
            // exits with status 3.
            DIR* d = scan == -1 ? nullptr : ::fdopendir(scan);
            if (d == nullptr)
                ::_exit(3);
            ::rewinddir(d);
            while (struct dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                // Skips the swapper's own swap. names and every entry readdir reports as a
                // symbolic link. This leaves mine, root's new entries and the names of earlier
                // runs that are not links.
                if (name == "." || name == ".." || name.compare(0, 5, "swap.") == 0 ||
                    e->d_type == DT_LNK)
                    continue;
                // With k at 7, the link is swap.7; k moves on even when symlinkat fails.
                const std::string link = "swap." + std::to_string(k++);
                // If the link cannot be made, the name is left as it is on this pass.
                if (::symlinkat(victim.c_str(), fd, link.c_str()) == -1)
                    continue;
                // RENAME_EXCHANGE swaps both names in one step: the link to victim takes the name,
                // and what was there moves to swap.N. Both names must exist, so a name removed
                // since readdir makes the exchange fail, and then swap.N is still the link and is
                // unlinked below.
                if (::renameat2(fd, link.c_str(), fd, name.c_str(),
                                RENAME_EXCHANGE) == 0)
                    ready();
                // What was swapped out goes; a directory stays, out of
                // the way.
                if (::unlinkat(fd, link.c_str(), 0) == -1)
                    (void)::renameat(fd, link.c_str(), fd,
                                     (link + "d").c_str());
            }
            ::closedir(d);
            // Runs after each pass. symlinkat fails on a name that already exists, so planted
            // links still in place stay as they are, and a planted name that a run of deploy
            // replaced comes back before the next run.
            for (const auto& p : plant)
                (void)::symlinkat(p.second.c_str(), fd, p.first.c_str());
        }
    });
    // A pid of -1 fails the test case, so deploy is not run against a directory where nothing is
    // being swapped.
    if (pid == -1)
        tc.fail("The second user could not swap names");
    // The caller must pass the pid to stop, which kills the child and waits for it.
    return pid;
}

// What must not change of the victim.
std::string
state_of(const std::string& path)
{
    // Everything returned is text, so a state can be compared with == and printed in a failure
    // message.
    struct stat sb;
    // lstat, not stat, so when the victim's name has become a symbolic link, the uid, gid, mode
    // and link count are those of the link itself.
    if (::lstat(path.c_str(), &sb) == -1)
        return "missing";
    // The data is read after the stat, so a name that disappears between the two shows up only in
    // what read_file does.
    std::string data;
    // Any std::exception from read_file becomes a marker. The state then still differs from the
    // recorded one, and the comparison goes on instead of ending in an exception.
    try {
        data = runner::read_file(path);
    } catch (const std::exception&) {
        data = "(unreadable)";
    }
    char text[64];
    // Root's file of mode 0600 with one name gives "uid 0 gid 0 mode 100600 links 1: ". The mode
    // is printed in octal with its file-type bits, and the link count shows a hard link made to
    // the victim.
    std::snprintf(text, sizeof(text), "uid %u gid %u mode %o links %u: ",
                  unsigned(sb.st_uid), unsigned(sb.st_gid),
                  unsigned(sb.st_mode), unsigned(sb.st_nlink));
    // The data follows the numbers, so a change of content, of owner, of mode or of the number of
    // names each makes the state differ.
    return text + data;
}

// What must not change of a directory: its own state and its entries.
std::string
dir_state_of(const std::string& path)
{
    // lstat, so a directory replaced by a symbolic link shows up as a change of mode.
    struct stat sb;
    if (::lstat(path.c_str(), &sb) == -1)
        return "missing";
    // Unlike state_of, no link count is printed for a directory.
    char text[64];
    // Root's directory of mode 0700 gives "uid 0 gid 0 mode 40700:".
    std::snprintf(text, sizeof(text), "uid %u gid %u mode %o:",
                  unsigned(sb.st_uid), unsigned(sb.st_gid), unsigned(sb.st_mode));
    // The set sorts the names and drops duplicates, so readdir's order does not affect the
    // comparison. For example: "uid 0 gid 0 mode 40700: . .. target".
    std::set<std::string> names;
    DIR* d = ::opendir(path.c_str());
    // A directory that cannot be read gives its own marker, so a lost read or search permission
    // counts as a change.
    if (d == nullptr)
        return std::string(text) + " (unreadable)";
    while (struct dirent* e = ::readdir(d))
        names.insert(e->d_name);
    ::closedir(d);
    // Each name follows after a blank, . and .. included, so a new entry or a removed one changes
    // the text.
    std::string all = text;
    for (const std::string& n : names)
        all += " " + n;
    return all;
}

// One form of deploy's command line.
struct form {
    // Printed in the failure line and by tries_made, after the label.
    std::string name;
    std::vector<std::string> args; // "%" stands for the run's number
    // Variables passed to runner::deploy for this form, such as STRIP naming the writer script.
    std::map<std::string, std::string> env;
};

// Runs each form runs times, or until changed (given what the run did)
// says what it changed; restore() then makes everything as it was for the
// next form.  Each change found as a line "label, form (run N): what;
// deploy said: ...".
// Each form gets an equal share of what is left of the time, with
// parts_after parts of the budget still to come after these forms.
std::string
run_forms(const vup::tests::tc& tc, const std::vector<form>& forms,
          unsigned long runs, const std::string& label,
          const std::function<std::string(const runner::result&)>& changed,
          const std::function<void()>& restore, const budget& time,
          size_t parts_after = 0)
{
    // One line for each form that found a change, each line starting with a newline. An empty
    // result means that no form found one.
    std::string found;
    // Forms run in order. A form that finds a change triggers restore before the next form starts.
    for (size_t k = 0; k < forms.size(); k++) {
        const form& f = forms[k];
        // The count includes this form, the forms after it and parts_after. With 18 forms and
        // nothing after, the first form gets an eighteenth of the whole budget, and the last form
        // gets all that remains.
        const auto until = time.share(forms.size() - k + parts_after);
        unsigned long i = 0;
        // Stops at runs tries, or when the share has passed and at least one run has been made.
        for (; i < runs && budget::more(i, until); i++) {
            std::vector<std::string> args;
            // a is a copy, so the form keeps its "%". Only the first "%" of each argument is
            // replaced: in run 3, d + "/sub%" becomes d + "/sub3", so each run of -d gets new
            // names.
            for (std::string a : f.args) {
                const size_t at = a.find('%');
                if (at != std::string::npos)
                    a.replace(at, 1, std::to_string(i));
                args.push_back(a);
            }
            // runner::deploy returns the exit status, the signal that ended the run (0 if none)
            // and the error output, which the failure line quotes.
            const runner::result r = runner::deploy(tc, args, f.env);
            // changed sees the result of the run and the files it left. An empty string means the
            // run changed nothing.
            const std::string what = changed(r);
            if (!what.empty()) {
                found += "\n" + label + f.name + " (run " + std::to_string(i) +
                         "): " + what + "; deploy said: " + r.err;
                // restore runs only after a change, so the next form starts from the state
                // recorded before the first form.
                restore();
                // break skips the loop's own increment, so i is raised here to count the run that
                // found the change.
                i++;
                // One change is enough for a form, and its remaining runs are skipped.
                break;
            }
        }
        // The label prefix tells the scenarios of exchange_race apart, for example "root's link
        // moved, -r".
        tries_made(label + f.name, i, runs);
    }
    return found;
}

// Ends the second user's process.
void
stop(pid_t pid)
{
    (void)::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
}

} // namespace

// Runs the forms of deploy against the swapper in d, and fails when the victim file, victimdir or
// a signal that ended a run shows a change.
class vupu_tc_swap_race : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Every form of deploy, run by root into a directory "
                            "where another user swaps names for symbolic "
                            "links to a file of root's and plants links to a "
                            "directory of root's, leaves both as they were "
                            "(configuration variables swap_budget: seconds for all, swap_runs: runs of each "
                            "form)");
        // The test gives d to nobody, runs a child as nobody and runs deploy over files of root's,
        // so it needs root.
        set_md_var("require.user", "root");
        // 900 seconds leaves room for setup and restores over the default budget of 500.
        set_md_var("timeout", "900");
    }
    void body() const override
    {
        // 200 runs per form unless swap_runs is set; std::stoul throws on a value that is not a
        // number.
        const unsigned long runs = std::stoul(get_config_var("swap_runs", "200"));
        // 500 seconds shared among the 18 forms below, unless swap_budget says otherwise.
        const budget time(*this, 500);
        // Absolute, because the swapper's links are resolved from d: a relative text such as
        // "victim" would name something in d, not root's file.
        const std::string top = runner::cwd();
        const std::string victim = top + "/victim";
        // A directory of root's, with a file in it.
        const std::string victim_dir = top + "/victimdir";
        // victimdir and its file inside are root's, made before chmod closes the directory to
        // other users.
        runner::make_dir(victim_dir);
        runner::write_file(victim_dir + "/inside", victim_text);
        // 0700, so only root may read or search victimdir; dir_state_of records this mode.
        runner::shell("chmod 0700 victimdir");
        // d is the directory that nobody will own and swap in; it is made just before the swapper
        // starts.
        const std::string d = top + "/d";
        runner::write_file(victim, victim_text);
        // src is relative, as deploy is given it; the sources stay in root's working directory,
        // outside d.
        runner::write_file("src", "new content\n");
        // A strip program and a command that write to the name they are
        // given, as strip does.
        runner::write_file("writer", "#!/bin/sh\nprintf 'written\\n' >> \"$1\"\n");
        // The victim's mode 0600 is part of the state recorded below, so a chmod that reached it
        // shows as a change.
        runner::shell("chmod 0600 victim && chmod 0755 writer && chmod 0644 src");
        // Both states are taken after every chmod, and they are what restore must rebuild.
        const std::string before = state_of(victim);
        const std::string dir_before = dir_state_of(victim_dir);
        // Absolute, because deploy is given it as STRIP and as the -a command, and looks it up by
        // this name.
        const std::string writer = top + "/writer";

        // With these options a file that deploy reached through a link would get nobody's owner
        // and group and a new mode, which state_of shows as a change.
        const std::vector<std::string> owner = { "-o", "nobody", "-g", "nogroup",
                                                 "-m", "4777" };
        // Takes the arguments by value, puts the owner options in front and returns the new
        // vector.
        auto with = [&](std::vector<std::string> a) {
            a.insert(a.begin(), owner.begin(), owner.end());
            return a;
        };
        // The -M, -l and "into" forms leave out the owner options, and the last four have root's
        // own log in top. sub0 and into are planted links to victimdir, so "-d", "-d -a", "into a
        // link" and "-M into a link" aim through a link at root's directory; t, log and l lead to
        // the victim.
        const std::vector<form> forms = {
            { "plain", with({ "src", d + "/t" }), {} },
            { "-d", with({ "-d", d + "/sub%", d + "/sub%/deeper" }), {} },
            { "-D", with({ "-D", d, "-M", top + "/log", "-h", "md5", "src",
                           d + "/t" }), {} },
            { "-r", with({ "-r", "src", d + "/t" }), {} },
            { "-b", with({ "-b", "src", d + "/t" }), {} },
            { "-r -b", with({ "-r", "-B", ".%d", "src", d + "/t" }), {} },
            { "-s", with({ "-s", "src", d + "/t" }), { { "STRIP", writer } } },
            { "-r -s", with({ "-r", "-S", "-x", "src", d + "/t" }),
              { { "STRIP", writer } } },
            { "-a", with({ "-a", writer, "src", d + "/t" }), {} },
            { "-r -a", with({ "-r", "-a", writer, "src", d + "/t" }), {} },
            { "-d -a", with({ "-d", "-a", writer, d + "/sub%" }), {} },
            { "-M", { "-M", d + "/log", "-h", "sha1", "src", d + "/t" }, {} },
            { "-M into a link", { "-M", d + "/into/log", "src", d + "/t" }, {} },
            { "into a link", with({ "src", d + "/into" }), {} },
            { "-l s", { "-M", top + "/log", "-l", "s", victim, d + "/l" }, {} },
            { "-l h", { "-M", top + "/log", "-h", "md5", "-l", "h", "src",
                        d + "/h%" }, {} },
            { "-r -l r", { "-r", "-l", "r", "src", d + "/l" }, {} },
            { "-r -l h", { "-r", "-M", top + "/log", "-h", "md5", "-l", "h",
                           "src", d + "/l" }, {} },
        };

        // Made by root and only then given to nobody, so the swapper starts in a directory that it
        // owns.
        runner::make_dir(d);
        if (::chown(d.c_str(), nobody, nogroup) == -1)
            fail("Cannot give the directory to the second user");
        // sub0 and into lead to the directory, the rest to the file.
        const pid_t swapper = start_swapper(*this, d, victim,
                                            { { "t", victim },
                                              { "log", victim },
                                              { "sub0", victim_dir },
                                              { "into", victim_dir },
                                              { "l", victim } });
        // Each form runs its runs, or until it has changed the file, which
        // is then made again as it was for the next form.
        const std::string changed = run_forms(*this, forms, runs, "",
            [&](const runner::result& r) {
                // state_of is read a second time for the message, so the text shows the victim as
                // it is after the change.
                if (state_of(victim) != before)
                    return state_of(victim);
                // The directory is checked only when the file is unchanged; a run reports one
                // change.
                if (dir_state_of(victim_dir) != dir_before)
                    return "the directory: " + dir_state_of(victim_dir);
                // A run ended by a signal counts as a change too, so a crash under the race fails
                // the test case.
                if (r.signal != 0)
                    return "deploy ended by signal " + std::to_string(r.signal);
                // Empty: nothing changed, and run_forms goes on to the next run.
                return std::string();
            },
            [&] {
                (void)::unlink(victim.c_str());
                // The name is unlinked first, so whatever took the victim's place, be it a link or
                // another file, goes before the file is written again; chmod then restores the
                // 0600 recorded in before.
                runner::write_file(victim, victim_text);
                (void)::chmod(victim.c_str(), 0600);
                // Rebuilt through the shell with the same entry, text and mode as at setup, so
                // dir_state_of matches dir_before again.
                runner::shell("rm -rf victimdir && mkdir victimdir && "
                              "printf \"root's own\\n\" > victimdir/inside && "
                              "chmod 0700 victimdir");
            }, time);
        // The swapper runs until all forms are done, restores included; restore changes only names
        // in top, outside d.
        stop(swapper);
        // changed holds one line per form that found a change, each already starting with a
        // newline.
        if (!changed.empty()) {
            std::cout << "The file of root's (" << before << ") or its directory ("
                      << dir_before << ") was changed by:" << changed << std::endl;
            // fail ends the test case; the details are on standard output.
            fail("A file or directory of root's was changed; see standard output");
        }
    }
public:
    // The name the test program knows the case by.
    vupu_tc_swap_race() : vup::tests::tc("swap_race") {}
};

// Runs deploy -l h with a log and a digest twice, with and without -r, in an environment from
// runner::preloaded. It expects each run to end with status 1, the message about the replaced link
// and an empty log.
class vupu_tc_hard_link_swapped : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A hard link that another user replaces by a "
                            "symbolic link to a file of root's as soon as it "
                            "is made ends the run, and the log tells nothing "
                            "of that file");
    }
    // Not marked require.user root.
    void body() const override
    {
        // Absolute, as it is handed to deploy's environment.
        const std::string victim = runner::cwd() + "/victim";
        runner::write_file(victim, "root's own\n");
        runner::write_file("src", "new content\n");
        // The victim is mode 0600, and d/h, the link's name, goes in d.
        runner::shell("chmod 0600 victim && chmod 0644 src && mkdir d");
        // Starts from runner::preloaded's environment and adds DEPLOY_TEST_LINK_SWAP, naming the
        // victim.
        std::map<std::string, std::string> env = runner::preloaded(*this);
        env["DEPLOY_TEST_LINK_SWAP"] = victim;
        // Two passes: the first without -r, the second with -r in front of the other options.
        for (const std::vector<std::string>& opts :
             std::vector<std::vector<std::string>>{ {}, { "-r" } }) {
            std::vector<std::string> args = opts;
            // Each pass links src as d/h, with md5 digests logged to log.
            for (const char* a : { "-M", "log", "-h", "md5", "-l", "h", "src", "d/h" })
                args.push_back(a);
            const runner::result r = runner::deploy(*this, args, env);
            // Status 1: the run is ended, not carried on past the replaced link.
            VUP_CHECK_EQUAL(r.status, 1);
            // The message names d/h as given, not the victim it was replaced with a link to.
            VUP_CHECK_EQUAL(r.err,
                            "deploy: d/h: replaced by another file after it was linked\n");
            // An empty log means no line, and so no digest of the victim, was written in either
            // pass.
            VUP_CHECK_EQUAL(runner::read_file("log"), "");
            (void)::unlink("d/h");
        }
    }
public:
    // The name the test program knows the case by.
    vupu_tc_hard_link_swapped() : vup::tests::tc("hard_link_swapped") {}
};

namespace {

// The second user's process for the exchange races: in dir, makes each of
// the names given that is not there (a symbolic link with the text given,
// or a directory of its own for an empty text), then exchanges the names a
// and b in one rename, over and over until it is killed.
pid_t
start_exchanger(const vup::tests::tc& tc, const std::string& dir,
                const std::vector<std::pair<std::string, std::string>>& make,
                const std::string& a, const std::string& b)
{
    // The names are made once, before the loop. mkdirat and symlinkat fail on names that are
    // already there, and those names are left as they are.
    const pid_t pid = child::start_as_user(dir, nobody, nogroup,
        [&](int fd, const std::function<void()>& ready) {
        // Each pair is a name and a link text; an empty text makes a real directory, mode 0755, of
        // nobody's.
        for (const auto& m : make) {
            // A directory of nobody's own, standing in pub/sub for half the exchanges.
            if (m.second.empty())
                (void)::mkdirat(fd, m.first.c_str(), 0755);
            else
                (void)::symlinkat(m.second.c_str(), fd, m.first.c_str());
        }
        // Exchanges a and b back and forth until the child is killed; ready is called on each
        // success.
        for (;;)
            if (::renameat2(fd, a.c_str(), fd, b.c_str(), RENAME_EXCHANGE) == 0)
                ready();
    });
    // A pid of -1 fails the test case, so no scenario runs without the exchanges.
    if (pid == -1)
        tc.fail("The second user could not exchange names");
    // The scenario's loop passes the pid to stop once all forms have run.
    return pid;
}

// What shown says of each entry of dir (not below its subdirectories),
// each after a blank; shown gives "" for an entry it does not show.
std::string
entries_shown(const std::string& dir,
              const std::function<std::string(const std::string&)>& shown)
{
    // Empty when nothing is shown, or when dir cannot be opened.
    std::string found;
    // An unopenable directory gives an empty result, which callers read as nothing found.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return found;
    // readdir also gives . and ..; shown must return "" for them. files_holding does, since they
    // are not regular files, and links_naming does, since readlink fails on them.
    while (struct dirent* e = ::readdir(d)) {
        // Each entry is passed with dir in front; out is absolute here, so the paths shown are
        // too.
        const std::string what = shown(dir + "/" + e->d_name);
        // An empty result for an entry adds nothing, so "" comes back only when no entry was
        // shown.
        if (!what.empty())
            found += " " + what;
    }
    ::closedir(d);
    // Every non-empty result follows after a blank, in readdir's order.
    return found;
}

// Every file under dir whose data is the text given.
std::string
files_holding(const std::string& dir, const std::string& text)
{
    // Only regular files count. lstat does not follow links, so a link in out to root's file is
    // found by links_naming, not here.
    return entries_shown(dir, [&](const std::string& path) {
        // The entry is read with child::read_file, and only when lstat says it is a regular file.
        struct stat sb;
        return ::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
                       child::read_file(path) == text
                   ? path
                   : std::string();
    });
}

// Every symbolic link under dir whose text holds the text given.
std::string
links_naming(const std::string& dir, const std::string& text)
{
    // A link shows only if its text contains the text given; the file the link leads to is not
    // checked.
    return entries_shown(dir, [&](const std::string& path) {
        // readlink does not add a terminating NUL; only the n bytes it returns are used, and a
        // text longer than the buffer is cut at 4096.
        char buf[4096];
        // Only the link's own text is read; nothing is followed.
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
        // n of -1 means the entry is not a link, and n of 0 gives no text; both become empty.
        const std::string link = n > 0 ? std::string(buf, size_t(n)) : "";
        // With text "vdir", an entry out/r0 whose text is top + "/vdir/target" is shown as "out/r0
        // -> " followed by that text.
        return !link.empty() && link.find(text) != std::string::npos
                   ? path + " -> " + link
                   : std::string();
    });
}

} // namespace

// Runs 17 forms in each of three scenarios, where nobody exchanges pub/sub with a link to vdir. It
// fails when vdir or its file changes, when root's data is copied into out or a link to vdir is
// made there, or when a run ends by a signal.
class vupu_tc_exchange_race : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "Every form of deploy, run by root on names in a "
                            "directory of another user who exchanges one of "
                            "them with a symbolic link to a directory of "
                            "root's (a dangling link of theirs, a real "
                            "directory of theirs, a link of root's that they "
                            "moved there), never changes that directory, "
                            "copies a file of root's out of it or links to "
                            "it "
                            "(configuration variables swap_budget: seconds for all, swap_runs: runs of each "
                            "form)");
        // Gives pub to nobody, runs children as nobody and runs deploy over files of root's, so it
        // needs root.
        set_md_var("require.user", "root");
        // 1800 seconds leaves room for setup over the default budget of 1200.
        set_md_var("timeout", "1800");
    }
    void body() const override
    {
        // 200 runs per form, in each scenario, unless swap_runs is set.
        const unsigned long runs = std::stoul(get_config_var("swap_runs", "200"));
        // 1200 seconds for 3 scenarios of 17 forms each, 51 parts in all, unless swap_budget sets
        // the number of seconds.
        const budget time(*this, 1200);
        const std::string top = runner::cwd();
        // Root's directory, which nobody cannot search after the chmod below.
        const std::string vdir = top + "/vdir";
        // Given to nobody at setup; the exchanges happen here.
        const std::string pub = top + "/pub";
        // Root's directory for copies and links whose sources go through pub; it is checked for
        // root's data after each run.
        const std::string out = top + "/out";
        runner::make_dir(vdir);
        runner::make_dir(pub);
        runner::make_dir(out);
        // target, root's file, which the forms aim at through pub/sub.
        runner::write_file(vdir + "/target", victim_text);
        runner::write_file("src", "new content\n");
        runner::write_file("writer", "#!/bin/sh\nprintf 'written\\n' >> \"$1\"\n");
        // src2 and src3 are copies of src, so "three into it" has three sources. pub goes to
        // nobody last, after everything else is set up.
        runner::shell("chmod 0600 vdir/target && chmod 0700 vdir && "
                      "chmod 0755 writer && chmod 0644 src && cp src src2 && "
                      "cp src src3 && chown 65534:65534 pub");
        // Taken after the chmods; restore rebuilds vdir to match it.
        const std::string dir_before = dir_state_of(vdir);
        const std::string before = state_of(vdir + "/target");

        // A path through pub/sub, the name that is exchanged. While pub/sub is a link to vdir, t
        // names vdir/target, root's file.
        const std::string t = pub + "/sub/target";
        // Forms up to "three into it" install into pub/sub. The "-M" form puts its log there, "-d"
        // and "-d below" make directories there, and the last four take pub/sub/target as their
        // source, with out as the destination in three of them.
        const std::vector<form> forms = {
            { "plain", { "src", t }, {} },
            { "-r", { "-r", "src", t }, {} },
            { "-b", { "-b", "src", t }, {} },
            { "-r -b", { "-r", "-b", "src", t }, {} },
            { "-l s", { "-l", "s", "src", t }, {} },
            { "-l h", { "-l", "h", "src", t }, {} },
            { "-a", { "-a", "true", "src", t }, {} },
            { "-s", { "-s", "src", t }, { { "STRIP", top + "/writer" } } },
            { "-r -s", { "-r", "-s", "src", t }, { { "STRIP", top + "/writer" } } },
            { "three into it", { "src", "src2", "src3", pub + "/sub" }, {} },
            { "-M", { "-M", pub + "/sub/METALOG", "src", out + "/m" }, {} },
            { "-d", { "-d", "-o", "nobody", "-m", "777", pub + "/sub" }, {} },
            { "-d below", { "-d", pub + "/sub/new%" }, {} },
            { "source", { pub + "/sub/target", out + "/x%" }, {} },
            { "-l h source", { "-l", "h", pub + "/sub/target", pub + "/z%" }, {} },
            { "-l a source", { "-l", "a", pub + "/sub/target", out + "/a%" }, {} },
            { "-l r source", { "-l", "r", pub + "/sub/target", out + "/r%" }, {} },
        };
        // One way nobody exchanges names in pub, as handed to start_exchanger.
        struct scenario {
            // Both the label of the failure lines and the prefix of tries_made.
            std::string name;
            // The names the exchanger makes before it starts, each with a link text, or "" for a
            // directory.
            std::vector<std::pair<std::string, std::string>> make;
            // The two names the exchanger swaps over and over.
            std::string a, b;
            bool root_link; // root puts a link to vdir in pub as a
        };
        // In the first two scenarios, pub/sub is nobody's own (a dangling link or a real
        // directory) and sub2 is nobody's link to vdir. In the third, root's own link vlink is
        // exchanged with nobody's directory sub.
        const std::vector<scenario> scenarios = {
            { "a dangling link exchanged with a link",
              { { "sub", "/nonexistent" }, { "sub2", vdir } }, "sub", "sub2", false },
            { "a real directory exchanged with a link",
              { { "sub", "" }, { "sub2", vdir } }, "sub", "sub2", false },
            { "root's link moved", { { "sub", "" } }, "vlink", "sub", true },
        };

        std::string changed;
        // n counts down the scenarios still to come, which sets each form's share.
        for (size_t n = 0; n < scenarios.size(); n++) {
            const scenario& sc = scenarios[n];
            // Clears everything left in pub and out by the last scenario, including names its
            // exchanger made. That exchanger has already been stopped.
            runner::shell("rm -rf pub/* out/*");
            // Made by root before the exchanger starts, so the link stays root's and nobody only
            // moves it around.
            if (sc.root_link && ::symlink(vdir.c_str(), (pub + "/vlink").c_str()) == -1)
                fail("Cannot make root's link");
            // Each scenario starts an exchanger and stops it when its forms are done.
            const pid_t exchanger = start_exchanger(*this, pub, sc.make, sc.a, sc.b);
            // parts_after is 17 times the scenarios after this one. For the first scenario that is
            // 34, so its first form gets 1/51 of the budget, and each later form's share is
            // likewise taken from what is left.
            changed += run_forms(*this, forms, runs, sc.name + ", ",
                [&](const runner::result& r) {
                    // Both scans of out run on every call, before any check, whether or not the
                    // other checks find a change.
                    const std::string leaked = files_holding(out, victim_text);
                    const std::string into = links_naming(out, "vdir");
                    // The file is checked before the directory, so a run reports the first change
                    // found.
                    if (state_of(vdir + "/target") != before)
                        return state_of(vdir + "/target");
                    if (dir_state_of(vdir) != dir_before)
                        return "the directory: " + dir_state_of(vdir);
                    // leaked already starts with a blank, so the text reads "root's file copied to
                    // /.../out/x3".
                    if (!leaked.empty())
                        return "root's file copied to" + leaked;
                    // A link made by root into out whose text names vdir.
                    if (!into.empty())
                        return "root's link made to the directory:" + into;
                    // A run ended by a signal fails the scenario too.
                    if (r.signal != 0)
                        return "deploy ended by signal " + std::to_string(r.signal);
                    return std::string();
                },
                [&] {
                    // Rebuilds vdir with the same mode, entry and text as at setup, and empties
                    // out. pub stays as it is, since the exchanger's names must be there for the
                    // next form.
                    runner::shell("rm -rf vdir out/* && mkdir -m 0700 vdir && "
                                  "printf \"root's own\\n\" > vdir/target && "
                                  "chmod 0600 vdir/target");
                }, time, (scenarios.size() - n - 1) * forms.size());
            // The next scenario clears pub only after this exchanger is dead.
            stop(exchanger);
        }
        // changed gathers the lines of all three scenarios.
        if (!changed.empty()) {
            std::cout << "The directory of root's (" << dir_before << ") or its file ("
                      << before << ") was changed or copied by:" << changed << std::endl;
            // fail ends the test case; the lines are on standard output.
            fail("A file or directory of root's was changed or copied; see "
                 "standard output");
        }
    }
public:
    // The name the test program knows the case by.
    vupu_tc_exchange_race() : vup::tests::tc("exchange_race") {}
};

// nobody keeps swapping pub/target between a file of theirs and a directory, and puts a file of
// their own back whenever root's appears. The test fails if any file the exchanger holds open is
// made root's or set-user-id.
class vupu_tc_in_place_exchange : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "deploy run by root never writes in place into a "
                            "file of another user who exchanges it with a "
                            "directory under the target's name (configuration "
                            "variables swap_budget: seconds, swap_runs: runs)");
        // The test gives pub to nobody and asks deploy for a file owned by root, so it needs root.
        set_md_var("require.user", "root");
        // 600 seconds over the default budget of 300.
        set_md_var("timeout", "600");
    }
    void body() const override
    {
        // 200 runs unless swap_runs is set.
        const unsigned long runs = std::stoul(get_config_var("swap_runs", "200"));
        runner::write_file("src", "new content\n");
        // pub goes to nobody, so the exchanger can rename and create names in it.
        runner::shell("chmod 0644 src && mkdir pub && chown 65534:65534 pub");
        // The trailing slash makes the prefix test in taken match only paths inside pub, not a
        // name that merely starts with "pub".
        const std::string pub = runner::cwd() + "/pub/";
        // nobody keeps a file of theirs under "target", open for writing,
        // and exchanges it with a directory over and over.
        const pid_t exchanger = child::start_as_user("pub", nobody, nogroup,
            [&](int fd, const std::function<void()>& ready) {
            // The files made under target are kept open, so taken can reach each of them through
            // /proc, whatever name it has now; 64 at most.
            std::vector<int> held;
            (void)::mkdirat(fd, "tdir", 0755);
            // k names each file moved aside, old.0, old.1 and so on; it grows once per loop, so
            // each aside name is new.
            for (unsigned long k = 0;; k++) {
                struct stat sb;
                // Acts when target is missing, or is a regular file not owned by nobody, which is
                // root's new file. That file is moved aside and nobody's own, open for reading and
                // writing, takes its place.
                if (::fstatat(fd, "target", &sb, AT_SYMLINK_NOFOLLOW) == -1 ||
                    (S_ISREG(sb.st_mode) && sb.st_uid != nobody)) {
                    // Root's new file goes; one of theirs takes its place.
                    const std::string aside = "old." + std::to_string(k);
                    (void)::renameat(fd, "target", fd, aside.c_str());
                    // O_EXCL, so if a name came back at target in between, the open fails and
                    // nothing new is held on this pass.
                    const int f = ::openat(fd, "target", O_RDWR | O_CREAT | O_EXCL, 0644);
                    // Only a file that was actually made is held.
                    if (f != -1)
                        held.push_back(f);
                    // On the 65th file, the oldest is closed and dropped, so 64 stay open.
                    if (held.size() > 64) {
                        ::close(held.front());
                        held.erase(held.begin());
                    }
                }
                // Two exchanges in a row put target and tdir back where they were. Between them,
                // target names the directory. ready is called only when both succeed.
                if (::renameat2(fd, "target", fd, "tdir", RENAME_EXCHANGE) == 0 &&
                    ::renameat2(fd, "target", fd, "tdir", RENAME_EXCHANGE) == 0)
                    ready();
            }
        });
        // -1 fails the test case before deploy runs.
        if (exchanger == -1)
            fail("The second user could not exchange names");
        // Each file that nobody holds: theirs still, never made set-user-id.
        const auto taken = [&]() {
            // Each file found adds " uid U mode M", with the mode in decimal.
            std::string found;
            // The exchanger's table of open descriptors; as root, the test may read another user's
            // table there.
            const std::string fds = "/proc/" + std::to_string(exchanger) + "/fd";
            // If the table cannot be opened, nothing is found.
            DIR* d = ::opendir(fds.c_str());
            if (d == nullptr)
                return found;
            // Entries such as . and .. fail the readlink or the prefix test below and are skipped.
            while (struct dirent* e = ::readdir(d)) {
                struct stat sb;
                const std::string path = fds + "/" + e->d_name;
                // Only the files it made in pub (it has others of the
                // test's, from before it became nobody).
                char where[4096];
                // The text of an fd entry is the path of the open file, as it is now.
                const ssize_t n = ::readlink(path.c_str(), where, sizeof(where) - 1);
                // Skips descriptors whose text does not start with the pub path, so the
                // exchanger's inherited descriptors outside pub are not judged.
                if (n <= 0 || std::string(where, size_t(n)).compare(0, pub.size(), pub) != 0)
                    continue;
                // stat follows the fd entry to the open file itself, so a file held open is judged
                // even after it has been renamed or replaced at target.
                if (::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
                    (sb.st_uid != nobody || (sb.st_mode & S_ISUID)))
                    found += " uid " + std::to_string(sb.st_uid) + " mode " +
                             std::to_string(sb.st_mode);
            }
            ::closedir(d);
            // Empty: every held file is still nobody's and not set-user-id.
            return found;
        };
        std::string changed;
        // 300 seconds unless swap_budget is set; the whole of it goes to this one part.
        const budget time(*this, 300);
        // One part, so its share runs to the end of the budget.
        const auto until = time.share(1);
        unsigned long i = 0;
        // Stops at the first run after which taken finds something.
        for (; i < runs && changed.empty() && budget::more(i, until); i++) {
            // Asks for a set-user-id file of root's at pub/target, the name the exchanger swaps.
            // Had deploy written into nobody's held file, taken would see a changed owner or mode.
            const runner::result r = runner::deploy(
                *this, { "-o", "root", "-m", "4755", "src", "pub/target" });
            // Checked after every run, while the exchanger is still running.
            const std::string found = taken();
            if (!found.empty())
                changed = "run " + std::to_string(i) + ":" + found +
                          "; deploy said: " + r.err;
        }
        // Stopped before the failure is reported, so the child does not outlive the test case.
        stop(exchanger);
        tries_made("in place", i, runs);
        if (!changed.empty()) {
            std::cout << "A file of nobody's was written in place: " << changed
                      << std::endl;
            fail("A file of another user was written in place; see standard output");
        }
    }
public:
    // The name the test program knows the case by.
    vupu_tc_in_place_exchange() : vup::tests::tc("in_place_exchange") {}
};

// nobody makes a link to root's file and a link to root's directory in pub. Each case then runs
// deploy through one of them, expecting status 1 with the message given and no file made where the
// case says.
class vupu_tc_foreign_sources : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A source reached through a symbolic link of "
                            "another user, at its last name or on the way, "
                            "is refused with the cause, and nothing of root's "
                            "file it leads to is copied, linked or logged");
        // Needs root, to make vdir root's and to give pub to nobody.
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        // vdir is root's and 0700, pub is nobody's, and out is root's.
        runner::shell("mkdir -m 0700 vdir && printf \"root's own\\n\" > vdir/target && "
                      "chmod 0600 vdir/target && mkdir pub out && "
                      "chown 65534:65534 pub");
        // Absolute, so nobody's links lead to root's files from pub.
        const std::string top = runner::cwd();
        // nobody's links, made by nobody.
        const pid_t maker = child::start_as_user("pub", nobody, nogroup,
                [&](int fd, const std::function<void()>& ready) {
                    (void)::symlinkat((top + "/vdir/target").c_str(), fd, "leak");
                    (void)::symlinkat((top + "/vdir").c_str(), fd, "dirlink");
                    // ready is called after both symlinkat calls, whether or not they succeeded;
                    // each case then checks the message that depends on the link.
                    ready();
                });
        // -1 fails the test case before any run.
        if (maker == -1)
            fail("The second user could not make links");
        (void)::waitpid(maker, nullptr, 0);
        // The expected message for a source whose last name is nobody's link.
        const std::string leak = "deploy: pub/leak: a symbolic link of another "
                                 "user is not followed\n";
        // The expected message for a source that reaches root's file through nobody's link to a
        // directory on the way.
        const std::string dirlink = "deploy: pub/dirlink: a symbolic link of "
                                    "another user is not followed\n";
        // Each case holds deploy's arguments, the one message expected, with status 1, and a name
        // that must not exist after the run.
        const struct {
            std::vector<std::string> args;
            std::string err;
            std::string made; // what must not be there
        } cases[] = {
            { { "pub/leak", "out/x" }, leak, "out/x" },
            { { "pub/dirlink/target", "out/y" }, dirlink, "out/y" },
            { { "-l", "h", "pub/dirlink/target", "pub/z" }, dirlink, "pub/z" },
            { { "-l", "h", "-M", "out/log", "-h", "md5", "pub/leak", "out/z" },
              leak, "out/z" },
            { { "-l", "h", "-M", "out/log", "pub/leak", "out/w" }, leak, "out/w" },
            { { "-l", "a", "pub/leak", "out/a" }, leak, "out/a" },
            { { "pub/leak", "pub/dirlink/target", "out" }, leak, "out/leak" },
        };
        // Cases run one after another with no restore in between; each writes a different name.
        for (const auto& c : cases) {
            // No extra environment, unlike the race tests.
            const runner::result r = runner::deploy(*this, c.args);
            std::string shown;
            for (const auto& a : c.args)
                shown += " " + a;
            // Both sides carry the arguments, so a mismatch shows which case failed, for example "
            // pub/leak out/x: 1 deploy: ...".
            VUP_CHECK_EQUAL(shown + ": " + std::to_string(r.status) + " " + r.err,
                            shown + ": 1 " + c.err);
            // The left side becomes "out/x made" only if the name exists, so the check passes only
            // when nothing was made there.
            VUP_CHECK_EQUAL(c.made + (runner::exists(c.made) ? " made" : ""),
                            c.made);
        }
        // out/log may be absent, as no case's run is expected to succeed; absent and empty both
        // pass.
        VUP_CHECK_EQUAL(runner::exists("out/log") ? runner::read_file("out/log") : "",
                        "");
        // Root's file still has owner root, mode 0600, one name and its text; a hard link made to
        // it would show as links 2.
        VUP_CHECK_EQUAL(state_of("vdir/target"),
                        "uid 0 gid 0 mode 100600 links 1: root's own\n");
    }
public:
    // The name the test program knows the case by.
    vupu_tc_foreign_sources() : vup::tests::tc("foreign_sources") {}
};

// Root makes a link to vdir in pub, and nobody moves it into the sticky directory as sub. Each
// case expects the refused message with status 1, and the link, vdir and its file stay as they
// were.
class vupu_tc_moved_links : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A symbolic link of root's to a directory of "
                            "root's that another user moved into a sticky "
                            "directory anyone may write is not followed, on "
                            "the target side or the source side; a target's last "
                            "name that is such a link is refused too");
        // Needs root to own the link and the directory it leads to.
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        // sticky is mode 1777, writable by anyone and sticky, and src is the source for the
        // target-side cases.
        runner::shell("mkdir -m 0700 vdir && printf \"root's own\\n\" > vdir/target && "
                      "chmod 0600 vdir/target && mkdir pub out && "
                      "chown 65534:65534 pub && mkdir -m 1777 sticky && "
                      "printf 'new\\n' > src");
        // Absolute, so the link still leads to vdir after it has moved out of pub.
        const std::string top = runner::cwd();
        // Root's link, made in nobody's directory (deploy -l s vdir pub/vlink).
        if (::symlink((top + "/vdir").c_str(), "pub/vlink") == -1)
            fail("Cannot make root's link");
        // Held here: nobody may not search the work directory.
        const int sticky = ::open("sticky", O_PATH | O_DIRECTORY);
        // The child receives sticky through the descriptor opened before it started; moving vlink
        // needs write permission on pub and on sticky, both of which nobody has.
        const pid_t mover = child::start_as_user("pub", nobody, nogroup,
                [&](int fd, const std::function<void()>& ready) {
                    // renameat across two directory descriptors; ready is called only if the move
                    // succeeded.
                    if (::renameat(fd, "vlink", sticky, "sub") == 0)
                        ready();
                });
        (void)::close(sticky);
        // -1 fails the test case before any run.
        if (mover == -1)
            fail("The second user could not move root's link");
        (void)::waitpid(mover, nullptr, 0);
        // The one message expected for every case in the loop, all with status 1.
        const std::string refused = "deploy: sticky/sub: a symbolic link in a "
                                    "directory that others may write is not "
                                    "followed\n";
        // The first four reach through sticky/sub on the target side, and the last two on the
        // source side.
        const std::vector<std::vector<std::string>> cases = {
            { "src", "sticky/sub/target" },
            { "-r", "-b", "src", "sticky/sub/target" },
            { "-l", "s", "src", "sticky/sub/l" },
            { "-d", "-o", "nobody", "-m", "777", "sticky/sub" },
            { "sticky/sub/target", "out/x" },
            { "-l", "h", "sticky/sub/target", "out/h" },
        };
        // Cases run in order, with no restore in between.
        for (const auto& args : cases) {
            const runner::result r = runner::deploy(*this, args);
            std::string shown;
            for (const auto& a : args)
                shown += " " + a;
            // Both sides carry the arguments, so a mismatch names the case.
            VUP_CHECK_EQUAL(shown + ": " + std::to_string(r.status) + " " + r.err,
                            shown + ": 1 " + refused);
        }
        // As a target's last name it leads to a directory: refused, and
        // left as it is.
        const runner::result r = runner::deploy(*this, { "src", "sticky/sub" });
        // The expected text is refused without its final newline, followed by ": it leads to a
        // directory".
        VUP_CHECK_EQUAL(std::to_string(r.status) + " " + r.err,
                        "1 " + refused.substr(0, refused.size() - 1) +
                            ": it leads to a directory\n");
        // The run leaves sticky/sub a symbolic link.
        struct stat sb;
        VUP_CHECK(::lstat("sticky/sub", &sb) == 0 && S_ISLNK(sb.st_mode));
        // The directory keeps owner, mode and its one entry.
        VUP_CHECK_EQUAL(dir_state_of("vdir"), "uid 0 gid 0 mode 40700: . .. target");
        // Root's file keeps its owner, mode, single name and text.
        VUP_CHECK_EQUAL(state_of("vdir/target"),
                        "uid 0 gid 0 mode 100600 links 1: root's own\n");
        // No copy and no link came from the source-side cases.
        VUP_CHECK(!runner::exists("out/x") && !runner::exists("out/h"));
    }
public:
    // The name the test program knows the case by.
    vupu_tc_moved_links() : vup::tests::tc("moved_links") {}
};

// Root makes hard links to its own file in pub and in sticky, and nobody makes a file with two
// names in pub. Each case expects root's second names to be refused with the cause, and nobody's
// own file and root's src to be installed, with one log line for nobody's file.
class vupu_tc_foreign_hard_links : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A source with a second name in a directory that "
                            "another user may change (a hard link to a file of "
                            "root's, as another user makes where the system "
                            "lets them) is not copied, nor its digest logged; "
                            "the user's own file "
                            "with two names in their own directory (writable "
                            "by their private group) is");
        // Needs root to make hard links to its own file in others' directories.
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        // nobody's directory is writable by their own group, which holds
        // no one else (a private group): it is still only theirs.
        runner::own_user_db("root:x:0:\nnogroup:x:65534:\n");
        // Absolute, as files_holding prints absolute paths in a failure.
        const std::string top = runner::cwd();
        // pub is 0775 and nobody's, so nobody's group may write it too. src2 gives root's src a
        // second name in root's own working directory, which the src case still expects to be
        // installed.
        runner::shell("mkdir -m 0700 vdir && printf \"root's own\\n\" > vdir/target && "
                      "chmod 0600 vdir/target && mkdir -m 0775 pub out && "
                      "chown 65534:65534 pub && mkdir -m 1777 sticky && "
                      "printf 'new\\n' > src && ln src src2");
        // Made by root here, as nobody could with fs.protected_hardlinks off.
        runner::shell("ln vdir/target pub/leak && ln vdir/target sticky/leak");
        // nobody writes own and links own2 to it, in their own directory, so own has two names
        // that no one else may change.
        const pid_t maker = child::start_as_user("pub", nobody, nogroup,
                [&](int fd, const std::function<void()>& ready) {
                    // Both names are created relative to fd, inside pub.
                    const int f = ::openat(fd, "own", O_WRONLY | O_CREAT, 0644);
                    // ready is called only when the file was written in full and the second name
                    // was made.
                    if (f != -1 && ::write(f, "nobody's\n", 9) == 9 &&
                        ::linkat(fd, "own", fd, "own2", 0) == 0)
                        ready();
                });
        // -1 fails the test case before any run.
        if (maker == -1)
            fail("The second user could not make their files");
        (void)::waitpid(maker, nullptr, 0);
        // Copies, and hard links whose digest goes to a log.
        const std::vector<std::string> hard = { "-l", "h", "-M", "out/log", "-h", "md5" };
        // Each case gives whether it is a hard link with a logged digest, the source, and the
        // message expected with status 1, or empty for status 0.
        const struct {
            // true: run with -l h -M out/log -h md5, into out/h.
            bool link;
            std::string from;
            std::string err; // empty: installed
        } cases[] = {
            { false, "pub/leak", "deploy: pub/leak: a file with another name in a "
                                 "directory of another user is not copied\n" },
            { false, "sticky/leak", "deploy: sticky/leak: a file with another name "
                                    "in a directory that others may write is not "
                                    "copied\n" },
            { false, "pub/own", "" },
            { false, "src", "" },
            { true, "pub/leak", "deploy: pub/leak: a file with another name in a "
                                "directory of another user is not digested\n" },
            { true, "pub/own", "" },
        };
        // Cases run in order. The copy cases all write out/x, so the last one that succeeds
        // decides what out/x holds.
        for (const auto& c : cases) {
            std::vector<std::string> args = c.link ? hard : std::vector<std::string>();
            args.push_back(c.from);
            // Copies go to out/x and links to out/h; out/h is removed before each run, so each
            // link is made anew.
            args.push_back(c.link ? "out/h" : "out/x");
            (void)::unlink("out/h");
            // No extra environment.
            const runner::result r = runner::deploy(*this, args);
            const std::string shown = (c.link ? "-l h " : "") + c.from + ": ";
            // Status 0 with no message, or status 1 with the case's message.
            VUP_CHECK_EQUAL(shown + std::to_string(r.status) + " " + r.err,
                            shown + (c.err.empty() ? "0 " : "1 ") + c.err);
        }
        // No file in out holds root's text, neither a copy nor a link to root's file.
        VUP_CHECK_EQUAL(files_holding(top + "/out", victim_text), "");
        // "new\n", src's text: pub/own's copy holds "nobody's\n" and was overwritten by src, the
        // last copy case.
        VUP_CHECK_EQUAL(runner::read_file("out/x"), "new\n");
        // One line, for nobody's own file, with its digest.
        const std::vector<std::string> log = runner::lines("out/log");
        // Exactly one line.
        VUP_CHECK_EQUAL(log.size(), size_t(1));
        // The line's md5 must match what md5sum computes over pub/own.
        if (!log.empty())
            VUP_CHECK_EQUAL(runner::field(log.back(), "md5"),
                            runner::tool_digest("md5sum", "pub/own"));
        // Nor is such a name used as a log, which root would append to, or
        // as a -N database, whose names found or not would tell of it.
        runner::shell("ln vdir/target pub/log && ln vdir/target pub/group && "
                      "printf 'nobody:*:65534:65534::0:0:x:/:/bin/sh\\n' > pub/master.passwd");
        // pub/log is a second name of root's file in nobody's directory. The run still succeeds,
        // status 0, with a message, and installs out/y without that log.
        runner::result r = runner::deploy(*this, { "-M", "pub/log", "src", "out/y" });
        VUP_CHECK_EQUAL(std::to_string(r.status) + " " + r.err,
                        "0 deploy: open pub/log: a file with another name in a "
                        "directory of another user is not used\n");
        // The install went on without the log.
        VUP_CHECK_EQUAL(runner::read_file("out/y"), "new\n");
        // With -N pub, pub/group is a second name of root's file, so the run stops with status 1
        // before installing out/z.
        r = runner::deploy(*this, { "-N", "pub", "-g", "nogroup", "src", "out/z" });
        VUP_CHECK_EQUAL(std::to_string(r.status) + " " + r.err,
                        "1 deploy: pub/group: a file with another name in a "
                        "directory of another user is not read\n");
        // Nothing was installed.
        VUP_CHECK(!runner::exists("out/z"));
        // Root's file keeps its text after all the runs, the log one included.
        VUP_CHECK_EQUAL(runner::read_file("vdir/target"), "root's own\n");
    }
public:
    // The name the test program knows the case by.
    vupu_tc_foreign_hard_links() : vup::tests::tc("foreign_hard_links") {}
};

// For a source that is all data and for one with a hole, nobody grows the source to 9 MiB and
// shrinks it over and over while root copies it with -r and a logged md5. Each run must install
// and log what it installed, or fail with the shrank message.
class vupu_tc_shrinking_source : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A source that its owner shrinks and grows again "
                            "while root copies it, all data or with a hole: "
                            "every run ends with the file installed and "
                            "logged as it was installed, or with a message "
                            "that names the source; never by a signal "
                            "(configuration variables swap_budget: seconds for all, swap_runs: runs of "
                            "each)");
        // Needs root to give pub to nobody and to run deploy over nobody's file.
        set_md_var("require.user", "root");
        // 600 seconds over the default budget of 300.
        set_md_var("timeout", "600");
    }
    void body() const override
    {
        // 200 runs per source unless swap_runs is set.
        const unsigned long runs = std::stoul(get_config_var("swap_runs", "200"));
        // 300 seconds for the two sources unless swap_budget sets it.
        const budget time(*this, 300);
        // Past the largest source that is copied through a mapping: at
        // each size the source is read one way or the other.
        constexpr off_t big = 9 * 1024 * 1024;
        // The size of each end of the sparse source, and the size it shrinks to.
        constexpr off_t mib = 1024 * 1024;
        // out/log is created by the first run, and later runs add to it.
        runner::shell("mkdir pub out && chown 65534:65534 pub");
        // The first failure's text; the loops stop once it is set.
        std::string wrong;
        for (const bool sparse : { false, true }) {
            // nobody's source, over and over: 9 MiB of data, or 1 MiB of
            // data, a hole and 1 MiB of data at 8 MiB; then 4 KiB (1 MiB
            // with the hole).
            const std::string name = sparse ? "sparse" : "s";
            // name is "s" or "sparse", so each source is new and the log's lines for the two can
            // be told apart.
            const pid_t owner = child::start_as_user("pub", nobody, nogroup,
                [&](int fd, const std::function<void()>& ready) {
                // The file is opened once and kept open; each pass writes into it and truncates
                // it.
                const int f = ::openat(fd, name.c_str(), O_RDWR | O_CREAT, 0644);
                // Filled with 'd' bytes; static, so it is not on the child's stack.
                static char chunk[65536];
                std::memset(chunk, 'd', sizeof(chunk));
                for (;;) {
                    // 9 MiB in 64 KiB chunks is 144 writes. The sparse file skips the offsets from
                    // 1 MiB up to 8 MiB, leaving 16 chunks at each end and a 7 MiB hole.
                    for (off_t at = 0; at < big; at += off_t(sizeof(chunk))) {
                        if (sparse && at >= mib && at < big - mib)
                            continue;
                        // If a write fails, the child exits with status 3.
                        if (::pwrite(f, chunk, sizeof(chunk), at) == -1)
                            ::_exit(3);
                    }
                    // ready is called when the file has reached 9 MiB, then the file shrinks and
                    // the next pass grows it again.
                    ready();
                    (void)::ftruncate(f, sparse ? mib : 4096);
                }
            });
            // -1 fails the test case before any run.
            if (owner == -1)
                fail("The second user could not write the source");
            // The first source gets half of what is left, and the second all that remains.
            const auto until = time.share(sparse ? 1 : 2);
            // Lines already in the log, from the first source's runs, so only this run's line is
            // checked.
            size_t lines = runner::exists("out/log") ? runner::lines("out/log").size() : 0;
            // i is also what tries_made reports.
            unsigned long i = 0;
            // Stops on the first failure, at runs tries, or when the share has passed after the
            // first run.
            for (; i < runs && wrong.empty() && budget::more(i, until); i++) {
                // -r, with an md5 logged to out/log, from nobody's source to out/t.
                const runner::result r = runner::deploy(
                    *this, { "-r", "-M", "out/log", "-h", "md5", "pub/" + name, "out/t" });
                // Read after every run, whether or not it succeeded.
                const std::vector<std::string> log = runner::lines("out/log");
                const std::string run = name + ", run " + std::to_string(i) + ": ";
                // A signal fails the test case whatever else happened.
                if (r.signal != 0) {
                    wrong = run + "ended by signal " + std::to_string(r.signal);
                } else if (r.status == 0) {
                    // Status 0 must add exactly one line to the log.
                    if (log.size() != lines + 1) {
                        wrong = run + "no log line";
                    } else {
                        // out/t is measured as installed, not at the source, which may have shrunk
                        // since.
                        const std::string size =
                            std::to_string(runner::lstat_of("out/t").st_size);
                        const std::string md5 = runner::tool_digest("md5sum", "out/t");
                        const std::string& line = log.back();
                        // The line must give the installed size and the md5 that md5sum computes
                        // over out/t.
                        if (runner::field(line, "size") != size ||
                            runner::field(line, "md5") != md5)
                            wrong = run + "logged " + line + " for size=" + size +
                                    " md5=" + md5;
                    }
                } else if (r.err != "deploy: pub/" + name +
                                        ": shrank while it was copied\n") {
                    // A run that failed for any other reason, or with another message, also fails
                    // the test.
                    wrong = run + "exit " + std::to_string(r.status) + ": " + r.err;
                }
                // Kept in step after every run, so the next run's line is found even when this one
                // logged nothing.
                lines = log.size();
            }
            // Stopped before the next source starts, so only one writer is running at a time.
            stop(owner);
            // tries_made reports "s" or "sparse" as the part's name.
            tries_made(name, i, runs);
        }
        // The first failure found, with the source and the run.
        if (!wrong.empty())
            fail(wrong);
    }
public:
    // The name the test program knows the case by.
    vupu_tc_shrinking_source() : vup::tests::tc("shrinking_source") {}
};

// nobody rotates three names in pub, so pub/x is in turn a file of theirs, their link to root's
// secret and another file of theirs. Four forms hard-link pub/x into out while it happens, and
// each run's log lines and out/dst are checked.
class vupu_tc_linked_exchange : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A hard link to a source that its owner exchanges "
                            "with a symbolic link of theirs to a file of "
                            "root's and with another file: nothing of root's file reaches the log, "
                            "no second name of that link stays in root's "
                            "directory, and a run that exits 0 logged its "
                            "digest (configuration variables swap_budget: seconds for all, swap_runs: runs "
                            "of each form)");
        // Needs root to make vdir and the secret root's.
        set_md_var("require.user", "root");
        // 600 seconds over the default budget of 300.
        set_md_var("timeout", "600");
    }
    void body() const override
    {
        // 300 runs per form unless swap_runs is set.
        const unsigned long runs = std::stoul(get_config_var("swap_runs", "300"));
        // 300 seconds shared among the four forms unless swap_budget sets it.
        const budget time(*this, 300);
        // Root's file: 4321 bytes, mode 0600, in a directory only root may
        // search.
        runner::shell("mkdir -m 0700 vdir && head -c 4321 /dev/zero > vdir/secret && "
                      "chmod 0600 vdir/secret && mkdir pub out && "
                      "chown 65534:65534 pub");
        // Absolute, as it is the text of nobody's link, made in pub.
        const std::string secret = runner::cwd() + "/vdir/secret";
        const pid_t exchanger = child::start_as_user("pub", nobody, nogroup,
            [&](int fd, const std::function<void()>& ready) {
            // x and z are files of theirs, y their link to root's file.
            const int f = ::openat(fd, "x", O_WRONLY | O_CREAT, 0644);
            // z's six bytes differ in size from x's nine bytes.
            const int g = ::openat(fd, "z", O_WRONLY | O_CREAT, 0644);
            // Any failed step of setup ends the child with status 3.
            if (f == -1 || ::write(f, "nobody's\n", 9) != 9 || g == -1 ||
                ::write(g, "other\n", 6) != 6 ||
                ::symlinkat(secret.c_str(), fd, "y") == -1)
                ::_exit(3);
            // Tracing from x=file of 9 bytes, y=link, z=file of 6 bytes: the first pair leaves
            // x=6-byte file, y=9-byte file, z=link, and the next pair brings the link to x. ready
            // is called after each pair in which both exchanges succeed.
            for (;;)
                if (::renameat2(fd, "x", fd, "y", RENAME_EXCHANGE) == 0 &&
                    ::renameat2(fd, "x", fd, "z", RENAME_EXCHANGE) == 0)
                    ready();
        });
        // -1 fails the test case before any run.
        if (exchanger == -1)
            fail("The second user could not exchange names");
        // Those tagged "d" ask for a digest: a run that exits 0 logged one.
        const std::vector<form> forms = {
            { "-l h", { "-M", "out/log", "-l", "h", "pub/x", "out/dst" }, {} },
            { "-l h -h md5", { "-M", "out/log", "-T", "d", "-h", "md5", "-l", "h",
                               "pub/x", "out/dst" }, {} },
            { "-r -l h -h sha1", { "-r", "-M", "out/log", "-T", "d", "-h", "sha1",
                                   "-l", "h", "pub/x", "out/dst" }, {} },
            { "-l m -h md5", { "-M", "out/log", "-T", "d", "-h", "md5", "-l", "m",
                               "pub/x", "out/dst" }, {} },
        };
        // Log lines seen by the last check, so each call looks only at the lines of the latest
        // run.
        size_t lines = 0;
        // The restore does nothing; the check itself removes out/dst after each run.
        const std::string found = run_forms(*this, forms, runs, "",
            [&](const runner::result& r) {
                // An absent log counts as empty.
                const std::vector<std::string> log =
                    runner::exists("out/log") ? runner::lines("out/log")
                                              : std::vector<std::string>();
                std::string what;
                struct stat sb;
                // A symbolic link at out/dst means deploy made a second name for the link that
                // pub/x was at that moment.
                if (::lstat("out/dst", &sb) == 0 && S_ISLNK(sb.st_mode))
                    what = "a second name of nobody's link left in out";
                else if (r.signal != 0)
                    what = "ended by signal " + std::to_string(r.signal);
                // Each new line must have size 9 or 6 and mode 0644, which is nobody's files.
                // Root's secret is 4321 bytes of mode 0600, so a line describing it fails.
                for (size_t k = lines; k < log.size() && what.empty(); k++)
                    if ((runner::field(log[k], "size") != "9" &&
                         runner::field(log[k], "size") != "6") ||
                        runner::field(log[k], "mode") != "0644")
                        what = "logged " + log[k];
                // Run only when nothing else was found.
                if (what.empty() && r.status == 0) {
                    // A run with status 0 adds exactly one line.
                    if (log.size() != lines + 1)
                        what = "exit 0 without a log line";
                    else if (runner::field(log.back(), "tags") == "d" &&
                             runner::field(log.back(), "md5").empty() &&
                             runner::field(log.back(), "sha1").empty())
                        what = "exit 0 without a digest: " + log.back();
                }
                // lines and out/dst are reset after each run, pass or fail, so the next run is
                // checked on its own.
                lines = log.size();
                (void)::unlink("out/dst");
                return what;
            },
            [&] {}, time);
        // Stopped once all forms have run.
        stop(exchanger);
        // found holds one line per form that found something.
        if (!found.empty()) {
            std::cout << "Root's file reached the log or root's directory:" << found
                      << std::endl;
            fail("Root's file reached the log or root's directory; see standard output");
        }
    }
public:
    // The name the test program knows the case by.
    vupu_tc_linked_exchange() : vup::tests::tc("linked_exchange") {}
};

// nobody keeps exchanging pub/c between a file and a link to a file, while root runs deploy -d on
// its full path. Each run must fail with status 1, with a message that starts with that whole
// path.
class vupu_tc_dir_messages : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "deploy -d on a name that its owner exchanges "
                            "between a file and a symbolic link of theirs: "
                            "every message names the whole path "
                            "(configuration variables swap_budget: seconds for all, swap_runs: runs)");
        // Needs root to give pub to nobody.
        set_md_var("require.user", "root");
        // 300 seconds over the default budget of 120.
        set_md_var("timeout", "300");
    }
    void body() const override
    {
        // 200 runs unless swap_runs is set.
        const unsigned long runs = std::stoul(get_config_var("swap_runs", "200"));
        // 120 seconds unless swap_budget sets it.
        const budget time(*this, 120);
        runner::shell("mkdir pub && chown 65534:65534 pub");
        const pid_t exchanger = child::start_as_user("pub", nobody, nogroup,
            [&](int fd, const std::function<void()>& ready) {
            (void)::close(::openat(fd, "c", O_WRONLY | O_CREAT, 0644));
            (void)::close(::openat(fd, "f", O_WRONLY | O_CREAT, 0644));
            // l is nobody's link to f, a relative text; after an exchange, pub/c is that link, and
            // pub/l is the file.
            if (::symlinkat("f", fd, "l") == -1)
                ::_exit(3);
            // ready is called after each successful exchange.
            for (;;)
                if (::renameat2(fd, "c", fd, "l", RENAME_EXCHANGE) == 0)
                    ready();
        });
        // -1 fails the test case before any run.
        if (exchanger == -1)
            fail("The second user could not exchange names");
        // Absolute, so the message must carry the whole path, not just pub/c.
        const std::string path = runner::cwd() + "/pub/c";
        // One part, so its share runs to the end of the budget.
        const auto until = time.share(1);
        std::string wrong;
        unsigned long i = 0;
        // Stops on the first wrong run as well.
        for (; i < runs && wrong.empty() && budget::more(i, until); i++) {
            const runner::result r = runner::deploy(*this, { "-d", path });
            const std::string named = "deploy: " + path;
            // The message must start with "deploy: " and the full path, followed by a blank or
            // ':'. This way "deploy: /top/pub/c: ..." passes, while a message naming only c, or a
            // longer name that starts with the path, does not.
            const bool whole = r.err.compare(0, named.size(), named) == 0 &&
                               r.err.size() > named.size() &&
                               (r.err[named.size()] == ' ' || r.err[named.size()] == ':');
            // pub/c is only ever a file or a link to a file, so each run is expected to fail with
            // status 1.
            if (r.status != 1 || !whole)
                wrong = "run " + std::to_string(i) + ": exit " +
                        std::to_string(r.status) + ": " + r.err;
        }
        // Stopped before the result is reported.
        stop(exchanger);
        // Reported under the name "-d".
        tries_made("-d", i, runs);
        if (!wrong.empty())
            fail(wrong);
    }
public:
    // The name the test program knows the case by.
    vupu_tc_dir_messages() : vup::tests::tc("dir_messages") {}
};

// Each form of deploy is aimed at links in nobody's directory stg: links of root's that lead to
// realdir, to /dev/null or through nobody's own link, and a link of nobody's. Each run expects
// status 1, a message giving the cause, and the link left as it was. Links to a regular file or to
// nothing are replaced, as GNU install replaces them.
class vupu_tc_distrusted_targets : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A target's last name, or its backup's, that is a "
                            "symbolic link that may not be followed and leads "
                            "to a directory or to a device (through another "
                            "such link too) is refused with the cause by every "
                            "form (copies, -r, -b, -s, -a, links of each "
                            "kind, into a directory) and left as it is, "
                            "nothing logged; one that leads to a regular file "
                            "or to nothing is replaced, as GNU install "
                            "replaces it");
        // Needs root to give stg and gnu to nobody and to own links in them.
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        // Absolute, so link texts and target paths do not depend on a directory.
        const std::string top = runner::cwd();
        // stg goes to nobody; realdir, keep, f1 and realf stay root's.
        runner::shell("mkdir realdir stg && printf 'keep\\n' > realdir/keep && "
                      "printf 'new\\n' > f1 && printf \"root's file\\n\" > realf && "
                      "chown 65534:65534 stg");
        // Absolute, as it is the text of the links to it.
        const std::string realdir = top + "/realdir";
        // nobody's own link in their directory, made by nobody.
        const pid_t maker = child::start_as_user("stg", nobody, nogroup,
                [&](int fd, const std::function<void()>& ready) {
                    (void)::symlinkat(realdir.c_str(), fd, "theirs");
                    (void)::symlinkat(realdir.c_str(), fd, "hop");
                    // ready is called whether or not the two symlinkat calls succeeded.
                    ready();
                });
        // -1 fails the test case before any run.
        if (maker == -1)
            fail("The second user could not make links");
        (void)::waitpid(maker, nullptr, 0);
        // Root's links in nobody's directory (deploy -l s realdir stg/d).
        const std::vector<std::pair<std::string, std::string>> roots = {
            { "d", realdir }, { "dev", "/dev/null" }, { "via", "hop" },
        };
        // Root makes d, dev and via in stg. via's text is "hop", nobody's link to realdir, so via
        // leads to the directory through another such link.
        for (const auto& l : roots)
            if (::symlink(l.second.c_str(), ("stg/" + l.first).c_str()) == -1)
                fail("Cannot make root's link " + l.first);
        // "(no link)" when readlink fails, so a link replaced by a file or removed shows up as a
        // change of text.
        auto text_of = [](const std::string& path) {
            char buf[4096];
            const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
            return n < 0 ? std::string("(no link)") : std::string(buf, size_t(n));
        };
        // The cause for root's links in nobody's directory that lead to a directory; via gets it
        // too, naming stg/via itself.
        const std::string in_dir = ": a symbolic link in a directory of another "
                                   "user is not followed: it leads to a directory\n";
        // The cause for nobody's own link, theirs.
        const std::string of_user = ": a symbolic link of another user is not "
                                    "followed: it leads to a directory\n";
        // The cause for dev, root's link to a device.
        const std::string to_device = ": a symbolic link in a directory of another "
                                      "user is not followed: it leads to a device\n";
        // 14 forms; each is completed with the target, so every form runs against each of the four
        // links.
        const std::vector<std::vector<std::string>> forms = {
            { "f1" }, { "-r", "f1" }, { "-b", "f1" }, { "-B", ".%d", "f1" },
            { "-r", "-b", "f1" }, { "-s", "f1" }, { "-a", "true", "f1" },
            { "-p", "-M", "log", "-h", "md5", "f1" }, { "-l", "s", "f1" },
            { "-l", "h", "f1" }, { "-l", "h", "-M", "log", "-h", "sha1", "f1" },
            { "-l", "a", "f1" }, { "-l", "r", "f1" }, { "-l", "m", "-r", "f1" },
        };
        // Each link with the cause expected for it.
        const std::vector<std::pair<std::string, std::string>> links = {
            { "d", in_dir }, { "dev", to_device }, { "via", in_dir },
            { "theirs", of_user },
        };
        for (const auto& l : links) {
            // Absolute, so the expected message names the whole path.
            const std::string target = top + "/stg/" + l.first;
            // The link's text before any form has run against it.
            const std::string text = text_of(target);
            // args is a copy, so the form list stays as it is for the next link.
            for (std::vector<std::string> args : forms) {
                args.push_back(target);
                // STRIP is /bin/true, so the -s form has a strip command that changes nothing.
                const runner::result r =
                    runner::deploy(*this, args, { { "STRIP", "/bin/true" } });
                std::string shown;
                for (const auto& a : args)
                    shown += " " + a;
                // Both sides carry the arguments, so a mismatch names the form and the link.
                VUP_CHECK_EQUAL(shown + ": " + std::to_string(r.status) + " " + r.err,
                                shown + ": 1 deploy: " + target + l.second);
                // The link's text after the run must equal the text before it: the link was left
                // as it is.
                VUP_CHECK_EQUAL(shown + ": " + text_of(target), shown + ": " + text);
            }
        }
        // Into a directory, and a backup's name.
        runner::shell("ln -s " + realdir + " stg/f1 && printf 'old\\n' > stg/t && "
                      "ln -s " + realdir + " stg/t.old");
        // f1 into stg, where stg/f1 is root's link to realdir; refused, naming stg/f1.
        runner::result r = runner::deploy(*this, { "f1", "stg" });
        VUP_CHECK_EQUAL(std::to_string(r.status) + " " + r.err,
                        "1 deploy: stg/f1" + in_dir);
        // -b, with stg/t.old as root's link to realdir; refused, naming the backup's name.
        r = runner::deploy(*this, { "-b", "f1", "stg/t" });
        VUP_CHECK_EQUAL(std::to_string(r.status) + " " + r.err,
                        "1 deploy: stg/t.old" + in_dir);
        // Both links still lead to realdir.
        VUP_CHECK_EQUAL(text_of("stg/f1") + " " + text_of("stg/t.old"),
                        realdir + " " + realdir);
        // The target keeps its old text.
        VUP_CHECK_EQUAL(runner::read_file("stg/t"), "old\n");
        // realdir keeps its owner, mode and one entry.
        VUP_CHECK_EQUAL(dir_state_of("realdir"), "uid 0 gid 0 mode 40755: . .. keep");
        // keep was not written through any link.
        VUP_CHECK_EQUAL(runner::read_file("realdir/keep"), "keep\n");
        // log is absent or empty: nothing was logged.
        VUP_CHECK(!runner::exists("log") || runner::read_file("log").empty());

        // A link to a regular file, or to nothing, is replaced: by deploy in
        // stg, by GNU install in gnu, a directory of nobody's too.
        runner::shell("mkdir gnu && chown 65534:65534 gnu");
        // Both directories get the same links and the same installs, so their results can be
        // compared.
        for (const char* dir : { "stg", "gnu" }) {
            // Absolute, so the links and the targets do not depend on a directory.
            const std::string d = top + "/" + dir;
            // lf leads to realf, a regular file, and dang leads to nowhere, which does not exist.
            runner::shell("ln -s " + top + "/realf " + d + "/lf && ln -s " + top +
                          "/nowhere " + d + "/dang");
            // Each of the two names is installed over with the same arguments.
            for (const char* name : { "lf", "dang" }) {
                // -m 640, so the installed file's mode can be checked.
                const std::vector<std::string> args = { "-m", "640", "f1", d + "/" + name };
                // dir[0] == 's' picks stg, where deploy runs; gnu gets /usr/bin/install with the
                // same arguments.
                if (dir[0] == 's')
                    runner::check_ok(runner::deploy(*this, args));
                else
                    VUP_CHECK_EQUAL(runner::run("/usr/bin/install", args).status, 0);
            }
        }
        // Each name must end the same in both directories: owner, mode, number of names and text.
        for (const char* name : { "lf", "dang" })
            VUP_CHECK_EQUAL(state_of(std::string("stg/") + name),
                            state_of(std::string("gnu/") + name));
        // lf is now a regular file of root's, mode 0640, with one name and the text "new".
        VUP_CHECK_EQUAL(state_of("stg/lf"), "uid 0 gid 0 mode 100640 links 1: new\n");
        // realf was not written through lf.
        VUP_CHECK_EQUAL(runner::read_file("realf"), "root's file\n");
        // nowhere was not created through dang.
        VUP_CHECK(!runner::exists("nowhere"));
    }
public:
    // The name the test program knows the case by.
    vupu_tc_distrusted_targets() : vup::tests::tc("distrusted_targets") {}
};

// Each chain of links, made in a fresh directory of nobody's, is run against every form. Chains
// that end at a file or at nothing must be replaced, with their end untouched, and match GNU
// install. Chains that end elsewhere or loop must be refused with what they lead to. A library
// staged in nobody's directory is then installed three times.
class vupu_tc_link_chains : public vup::tests::tc {
    void head() override
    {
        set_md_var("descr", "A target's last name in another user's directory "
                            "that is a chain of symbolic links (root's, or "
                            "through the user's own) is replaced by every "
                            "form where the chain ends at a regular file or "
                            "at nothing, as GNU install replaces it, what it "
                            "leads to untouched; one that ends at a directory, "
                            "a device or a fifo, or loops, is refused naming "
                            "what it leads to and left as it is; a library "
                            "and its links installed into a stage a user made "
                            "are installed again");
        // Needs root to give each directory to nobody and to own links in them.
        set_md_var("require.user", "root");
    }
    void body() const override
    {
        // Absolute, so link texts such as realf's do not depend on the directory of the chain.
        const std::string top = runner::cwd();
        // realdir, realf and fifo are root's: a directory, a regular file and a fifo for the
        // chains to end at.
        runner::shell("mkdir realdir && printf 'keep\\n' > realdir/keep && "
                      "printf 'new\\n' > f1 && printf \"root's file\\n\" > realf && "
                      "mkfifo fifo");
        // The links of each chain, made in a directory of nobody's: name,
        // text and whether nobody owns it (root's otherwise); the first is
        // the target.  What is left of a chain that is refused is
        // compared with what was made; "" for a chain that is replaced.
        struct chain {
            // Each entry is name, text and owner; the owner is "nobody" or empty for root's.
            std::vector<std::vector<std::string>> links;
            // The cause expected after the message, such as "it leads to a fifo".
            std::string leads;
        };
        // In the chain with c -> "../x", x sits beside s, so from s/c the text reaches dir/x, and
        // x's "s/c.1.2.3" reaches the regular file. c -> "d/keep", with d -> realdir, ends at
        // realdir/keep, root's regular file. "c" -> ".." ends at dir, a directory.
        const std::vector<chain> chains = {
            // A library's links, as an earlier run made them.
            { { { "c", "c.1", "" }, { "c.1", "c.1.2.3", "" } }, "" },
            { { { "c", "n", "" }, { "n", top + "/realf", "nobody" } }, "" },
            { { { "c", "c.1", "" }, { "c.1", "nowhere", "" } }, "" },
            { { { "c", "d/keep", "" }, { "d", top + "/realdir", "" } }, "" },
            { { { "c", "c.1", "" }, { "c.1", "c.1.2.3/x", "" } }, "" },
            { { { "c", "../x", "nobody" }, { "x", "s/c.1.2.3", "" } }, "" },
            { { { "c", "c.1", "" }, { "c.1", top + "/realdir", "" } },
              "it leads to a directory" },
            { { { "c", "n", "" }, { "n", top + "/realdir/", "nobody" } },
              "it leads to a directory" },
            { { { "c", "..", "" } }, "it leads to a directory" },
            { { { "c", "c.1", "" }, { "c.1", "/dev/null", "" } }, "it leads to a device" },
            { { { "c", "n", "" }, { "n", top + "/fifo", "nobody" } }, "it leads to a fifo" },
            { { { "c", "c.1", "" }, { "c.1", "c", "" } }, "it leads through a loop" },
            { { { "c", "c", "" } }, "it leads through a loop" },
        };
        // 9 forms. The -l s forms take an absolute source, so the link they make has the text top
        // + "/f1" wherever it is.
        const std::vector<std::vector<std::string>> forms = {
            { "f1" }, { "-r", "f1" }, { "-b", "f1" }, { "-B", ".%d", "-r", "f1" },
            { "-a", "true", "f1" }, { "-M", "log", "-h", "md5", "f1" },
            { "-l", "s", top + "/f1" }, { "-r", "-l", "s", top + "/f1" },
            { "-l", "h", "f1" },
        };
        // "(no link)" when readlink fails, so a chain replaced by a file shows that way.
        auto text_of = [](const std::string& path) {
            char buf[4096];
            const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
            return n < 0 ? std::string("(no link)") : std::string(buf, size_t(n));
        };
        // A directory of nobody's, below which the chain is made (with x
        // beside it for a text that goes up); c.1.2.3 is a regular file.
        auto make = [&](const std::string& dir, const chain& c) {
            // A fresh directory for each chain and form. chown -R gives it and c.1.2.3 to nobody
            // before any link is made, so each link stays root's unless the chain says nobody.
            runner::shell("mkdir -p " + dir + "/s && printf 'lib\\n' > " + dir +
                          "/s/c.1.2.3 && chown -R 65534:65534 " + dir);
            for (const auto& l : c.links) {
                // x is made in dir, beside s; every other name is made in s.
                const std::string at = (l[0] == "x" ? dir + "/" : dir + "/s/") + l[0];
                // lchown changes the link itself, not what it leads to. A link that cannot be made
                // or given away fails the test case.
                if (::symlink(l[1].c_str(), at.c_str()) == -1 ||
                    (!l[2].empty() && ::lchown(at.c_str(), 65534, 65534) == -1))
                    fail("Cannot make the link " + at);
            }
        };
        // The texts of the chain's links in order, each after a blank; "(no link)" for one that is
        // gone.
        auto links_of = [&](const std::string& dir, const chain& c) {
            std::string all;
            for (const auto& l : c.links)
                all += " " + text_of((l[0] == "x" ? dir + "/" : dir + "/s/") + l[0]);
            return all;
        };
        // The start of each refusal message; the chain's cause follows it.
        const std::string in_dir = ": a symbolic link in a directory of another "
                                   "user is not followed: ";
        // n numbers the directories t0, t1 and so on, one per chain and form, then the b
        // directories of the backup cases.
        unsigned n = 0;
        for (const chain& c : chains) {
            for (std::vector<std::string> args : forms) {
                // For the second chain's first form, n is 9, so the directory is t9.
                const std::string dir = "t" + std::to_string(n++);
                make(dir, c);
                // Relative, so the expected message names dir/s/c as given.
                const std::string target = dir + "/s/c";
                args.push_back(target);
                std::string shown;
                for (const auto& a : args)
                    shown += " " + a;
                // Taken before the run, so a refused chain can be compared with what was made.
                const std::string made = links_of(dir, c);
                const runner::result r = runner::deploy(*this, args);
                // A refused chain: status 1, its cause, and every link as it was.
                if (!c.leads.empty()) {
                    VUP_CHECK_EQUAL(shown + ": " + std::to_string(r.status) + " " + r.err,
                                    shown + ": 1 deploy: " + target + in_dir + c.leads +
                                        "\n");
                    // Each link's text, in order, is unchanged.
                    VUP_CHECK_EQUAL(shown + ":" + links_of(dir, c), shown + ":" + made);
                    // Nothing else is checked for a refused chain.
                    continue;
                }
                // Status 0 and no message.
                VUP_CHECK_EQUAL(shown + ": " + std::to_string(r.status) + " " + r.err,
                                shown + ": 0 ");
                // -l is the first or second argument in the -l forms, "-r -l s" included; a link
                // is checked by its text, and anything else by its state.
                const std::string is = args[0] == "-l" || args[1] == "-l"
                                           ? text_of(target)
                                           : state_of(target);
                // Expected: for -l h, not a symbolic link at all, so text_of gives "(no link)".
                // For -l s, the text top + "/f1". For copies, a regular file of root's with mode
                // 0755, one name and the text "new".
                VUP_CHECK_EQUAL(shown + ": " + is,
                                shown + ": " + (args[0] == "-l" && args[1] == "h"
                                                    ? "(no link)"
                                                    : args[0] == "-l" || args[1] == "-l"
                                                    ? top + "/f1"
                                                    : "uid 0 gid 0 mode 100755 links 1: new\n"));
                // c.1.2.3 keeps "lib", so the end of the chain was not written through.
                VUP_CHECK_EQUAL(shown + ": " + runner::read_file(dir + "/s/c.1.2.3"),
                                shown + ": lib\n");
            }
            // GNU install replaces what deploy replaces, and as deploy does.
            if (c.leads.empty()) {
                // n has just passed this chain's 9 forms, so the g directory is new.
                const std::string dir = "g" + std::to_string(n);
                make(dir, c);
                // GNU install copies f1 over the same chain, made afresh.
                VUP_CHECK_EQUAL(runner::run("/usr/bin/install", { "f1", dir + "/s/c" }).status,
                                0);
                // t(n - 9) is this chain's first form, the plain "f1" copy, whose result GNU
                // install must match.
                VUP_CHECK_EQUAL(state_of(dir + "/s/c"),
                                state_of("t" + std::to_string(n - forms.size()) + "/s/c"));
            }
        }
        // A backup's name that is such a chain: to a regular file it is
        // replaced by the backup, to a directory it is refused.
        for (const auto& c : { chains[0], chains[6] }) {
            // chains[0] (library links, replaced) and chains[6] (to realdir, refused), with "c"
            // renamed "c.old" in b, the backup's name.
            chain b = c;
            for (auto& l : b.links)
                l[0] = l[0] == "c" ? "c.old" : l[0];
            // The backup cases take the numbers after all the t and g directories.
            const std::string dir = "b" + std::to_string(n++);
            // The chain is made under the backup's name, and c is left free for the file below.
            make(dir, b);
            // dir/s/c is a plain file holding "old", so -b has something to back up.
            runner::write_file(dir + "/s/c", "old\n");
            // -b, with the backup's name being the chain.
            const runner::result r = runner::deploy(*this, { "-b", "f1", dir + "/s/c" });
            // b.leads is the chain's own, unchanged by the renaming.
            if (b.leads.empty()) {
                runner::check_ok(r);
                // The chain at c.old was replaced by the backup, which holds the old text.
                VUP_CHECK_EQUAL(runner::read_file(dir + "/s/c.old"), "old\n");
            } else {
                // Refused, naming the backup's name and what the chain leads to.
                VUP_CHECK_EQUAL(std::to_string(r.status) + " " + r.err,
                                "1 deploy: " + dir + "/s/c.old" + in_dir + b.leads + "\n");
                // The target keeps its old text.
                VUP_CHECK_EQUAL(runner::read_file(dir + "/s/c"), "old\n");
            }
        }
        // realdir keeps its owner, mode and single entry after all the chains.
        VUP_CHECK_EQUAL(dir_state_of("realdir"), "uid 0 gid 0 mode 40755: . .. keep");
        // realf keeps its owner, mode, single name and text.
        VUP_CHECK_EQUAL(state_of("realf"), "uid 0 gid 0 mode 100644 links 1: root's file\n");
        // Neither nowhere nor x was created in the working directory.
        VUP_CHECK(!runner::exists("nowhere") && !runner::exists("x"));

        // A library and its links, in a stage whose directory a user made:
        // twice, then a new version of the library.
        runner::shell("mkdir -p stage/usr/lib && chown -R 65534:65534 stage && "
                      "printf 'v1\\n' > libfoo.so.1.2.3 && printf 'v2\\n' > libfoo.so.1.2.4");
        // Absolute, so the targets do not depend on a directory.
        const std::string s = top + "/stage/usr/lib/";
        // Three rounds: 1.2.3 twice, then 1.2.4. Each round installs the library and makes
        // libfoo.so.1 and libfoo.so over the links of the round before.
        for (const char* v : { "1.2.3", "1.2.3", "1.2.4" }) {
            // The source's name and the target's last name are the same.
            const std::string lib = std::string("libfoo.so.") + v;
            for (const std::vector<std::string>& args :
                 std::vector<std::vector<std::string>>{
                     { "-m", "755", "-M", "liblog", lib, s + lib },
                     { "-l", "s", "-M", "liblog", lib, s + "libfoo.so.1" },
                     { "-l", "s", "-M", "liblog", "libfoo.so.1", s + "libfoo.so" } })
                runner::check_ok(runner::deploy(*this, args));
        }
        // After the last round, libfoo.so.1 names libfoo.so.1.2.4, and libfoo.so still names
        // libfoo.so.1.
        VUP_CHECK_EQUAL(text_of(s + "libfoo.so") + " " + text_of(s + "libfoo.so.1"),
                        "libfoo.so.1 libfoo.so.1.2.4");
        // 3 rounds of 3 installs, each logged to liblog: 9 lines.
        VUP_CHECK_EQUAL(runner::lines("liblog").size(), 9u);
    }
public:
    // The name the test program knows the case by.
    vupu_tc_link_chains() : vup::tests::tc("link_chains") {}
};

static void
vupu_init_tcs(std::vector<vup::tests::tc*>& tcs)
{
    // Each case is allocated with new and pushed in this order: twelve in all.
    tcs.push_back(new vupu_tc_swap_race());
    tcs.push_back(new vupu_tc_hard_link_swapped());
    tcs.push_back(new vupu_tc_exchange_race());
    tcs.push_back(new vupu_tc_in_place_exchange());
    tcs.push_back(new vupu_tc_foreign_sources());
    tcs.push_back(new vupu_tc_moved_links());
    tcs.push_back(new vupu_tc_foreign_hard_links());
    tcs.push_back(new vupu_tc_shrinking_source());
    tcs.push_back(new vupu_tc_linked_exchange());
    tcs.push_back(new vupu_tc_dir_messages());
    tcs.push_back(new vupu_tc_distrusted_targets());
    tcs.push_back(new vupu_tc_link_chains());
}

int
main(int argc, char* argv[])
{
    // run_tp takes the command line and the function that fills the list of cases.
    return vup::tests::run_tp(argc, argv, vupu_init_tcs);
}
