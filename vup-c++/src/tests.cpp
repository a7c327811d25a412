// C++ test cases, their results and the C++ test-program driver.
#define VUPXX_MODULE "vup-c++/src/tests.cpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <sstream>
#include <typeinfo>
#include <unordered_map>

#include <cxxabi.h>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include "vup-c++/application.hpp"
#include "vup-c++/config.hpp"
#include "vup-c++/exceptions.hpp"
#include "vup-c++/expand.hpp"
#include "vup-c++/formats.hpp"
#include "vup-c++/fs.hpp"
#include "vup-c++/io.hpp"
#include "vup-c++/signals.hpp"
#include "vup-c++/tests.hpp"
#include "vup-c++/text.hpp"
#include "vup-c++/ui.hpp"
#include "formats_internal.hpp"
#include "vup-c-private.h"
#include "sanity.hpp"
#include "stdout_lines.hpp"

namespace tests = vup::tests;

namespace {

inline void
check(vup_error_t err)
{
    if (vup_is_error(err))
        vup::throw_vup_error(err);
}

// An exception that left a head: kept here until vup_tc_init has returned,
// so that it never travels through the C binding's frames.
std::exception_ptr head_exception;

} // namespace

// ------------------------------------------------------------------------
// tcr
// ------------------------------------------------------------------------

const int tests::tcr::passed_state = vup_tcr_passed_state;
const int tests::tcr::failed_state = vup_tcr_failed_state;
const int tests::tcr::skipped_state = vup_tcr_skipped_state;

namespace {

// Initialises dest as a copy of src.
vup_error_t
copy_c_tcr(vup_tcr_t* dest, const vup_tcr_t* src)
{
    int state = vup_tcr_get_state(src);
    if (state == vup_tcr_passed_state)
        return vup_tcr_init(dest, state);
    else
        return vup_tcr_init_reason_fmt(
            dest, state, "%s", vup_dynstr_cstring(vup_tcr_get_reason(src)));
}

} // namespace

tests::tcr::tcr(const vup_tcr_t& c, adopt_tag) :
    m_tcr(c)
{
}

tests::tcr::tcr(int s)
{
    VUPXX_PRE(s == passed_state);
    check(vup_tcr_init(&m_tcr, s));
}

tests::tcr::tcr(int s, const std::string& r)
{
    VUPXX_PRE(s == failed_state || s == skipped_state);
    VUPXX_PRE(!r.empty());
    check(vup_tcr_init_reason_fmt(&m_tcr, s, "%s", r.c_str()));
}

tests::tcr::tcr(const tcr& o)
{
    check(copy_c_tcr(&m_tcr, &o.m_tcr));
}

tests::tcr::~tcr()
{
    vup_tcr_fini(&m_tcr);
}

// The new value is built first; when that fails the old one stays.
tests::tcr&
tests::tcr::operator=(const tcr& o)
{
    if (this != &o) {
        vup_tcr_t tmp;
        check(copy_c_tcr(&tmp, &o.m_tcr));
        vup_tcr_fini(&m_tcr);
        m_tcr = tmp;
    }
    return *this;
}

int
tests::tcr::get_state() const
{
    return vup_tcr_get_state(&m_tcr);
}

std::string
tests::tcr::get_reason() const
{
    return vup_dynstr_cstring(vup_tcr_get_reason(&m_tcr));
}

// ------------------------------------------------------------------------
// tc
// ------------------------------------------------------------------------

// The maps that lead the C binding's callbacks back to the C++ objects.
// They are never destroyed: every test-case child ends with exit(), and
// tearing down maps of thousands of entries there would touch (and so copy)
// every page that holds a node, once per child.  Entries are removed as the
// test cases go, so nothing is left in them when the driver ends.
std::map<vup_tc_t*, tests::tc*>&
tests::tc::wraps_map()
{
    static std::map<vup_tc_t*, tc*>* m = new std::map<vup_tc_t*, tc*>();
    return *m;
}

std::map<const vup_tc_t*, const tests::tc*>&
tests::tc::cwraps_map()
{
    static std::map<const vup_tc_t*, const tc*>* m =
        new std::map<const vup_tc_t*, const tc*>();
    return *m;
}

tests::tc::tc(const std::string& ident) :
    m_ident(ident),
    m_inited(false)
{
}

tests::tc::~tc()
{
    if (m_inited) {
        unregister();
        vup_tc_fini(&m_tc);
        vup_map_fini(&m_config);
    }
}

void
tests::tc::unregister()
{
    cwraps_map().erase(&m_tc);
    wraps_map().erase(&m_tc);
}

void
tests::tc::init(const std::map<std::string, std::string>& config)
{
    VUPXX_PRE(!m_inited);

    check(vup_map_init(&m_config));

    try {
        for (const auto& var : config) {
            char* value = ::strdup(var.second.c_str());
            if (value == NULL)
                throw std::bad_alloc();
            vup_error_t err = vup_map_insert(&m_config, var.first.c_str(),
                                             value, true);
            if (vup_is_error(err)) {
                std::free(value);
                vup::throw_vup_error(err);
            }
        }

        wraps_map()[&m_tc] = this;
        cwraps_map()[&m_tc] = this;
    } catch (...) {
        unregister();
        vup_map_fini(&m_config);
        throw;
    }

    head_exception = nullptr;
    vup_error_t err = vup_tc_init(&m_tc, m_ident.c_str(), wrap_head,
                                  wrap_body, wrap_cleanup, &m_config);
    if (vup_is_error(err)) {
        unregister();
        vup_map_fini(&m_config);
        vup::throw_vup_error(err);
    }

    if (head_exception) {
        std::exception_ptr e = head_exception;
        head_exception = nullptr;
        unregister();
        vup_tc_fini(&m_tc);
        vup_map_fini(&m_config);
        std::rethrow_exception(e);
    }

    m_inited = true;
}

tests::tcr
tests::tc::run(const vup::fs::path& workdir) const
{
    VUPXX_PRE(m_inited);

    vup_tcr_t ctcr;
    check(vup_tc_run(&m_tc, &ctcr, workdir.c_path()));

    // A body may end itself with an empty reason, which the result class
    // does not accept from its callers; such a result is taken over as the
    // C binding made it.
    return tcr(ctcr, tcr::adopt_tag());
}

void
tests::tc::cleanup() const
{
}

void
tests::tc::set_md_var(const std::string& name, const std::string& value)
{
    check(vup_tc_set_md_var(&m_tc, name.c_str(), "%s", value.c_str()));
}

std::string
tests::tc::get_md_var(const std::string& name) const
{
    return vup_tc_get_md_var(&m_tc, name.c_str());
}

bool
tests::tc::has_md_var(const std::string& name) const
{
    return vup_tc_has_md_var(&m_tc, name.c_str());
}

std::string
tests::tc::get_config_var(const std::string& name) const
{
    return vup_tc_get_config_var(&m_tc, name.c_str());
}

std::string
tests::tc::get_config_var(const std::string& name,
                          const std::string& default_value) const
{
    return vup_tc_get_config_var_wd(&m_tc, name.c_str(),
                                    default_value.c_str());
}

bool
tests::tc::has_config_var(const std::string& name) const
{
    return vup_tc_has_config_var(&m_tc, name.c_str());
}

void
tests::tc::pass()
{
    vup_tc_pass();
}

void
tests::tc::fail(const std::string& reason)
{
    vup_tc_fail("%s", reason.c_str());
}

void
tests::tc::skip(const std::string& reason)
{
    vup_tc_skip("%s", reason.c_str());
}

namespace {

// Writes byte c, or its code when it is a control character: the result
// file holds a reason as one line of text, and a NUL would cut it short.
void
put_shown(std::string& out, unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    if (c == '\0') {
        out += "<<NUL>>";
    } else if (c == '\n') {
        out += "<<NEWLINE>>";
    } else if (c < 0x20 || c == 0x7F) {
        out += "<<0x";
        out += digits[c >> 4];
        out += digits[c & 0xF];
        out += ">>";
    } else {
        out += static_cast<char>(c);
    }
}

void
put_line(std::string& out, const char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; i++)
        put_shown(out, static_cast<unsigned char>(text[i]));
}

// A value longer than this is shown in part: a window of window_size
// bytes that starts window_before bytes before the first difference, so
// that a reason stays readable and the results line small.
const std::size_t value_max = 1024;
const std::size_t window_size = 256;
const std::size_t window_before = 32;

// Appends the value on one line; a long one in part, after a note of its
// length and of the offsets of the first difference (npos: none) and of
// what is shown, and followed by <<...>> where more follows.
void
put_value(std::string& out, const std::string& value, std::size_t differ)
{
    if (value.size() <= value_max) {
        put_line(out, value.data(), value.size());
        return;
    }
    std::size_t start = 0;
    if (differ != std::string::npos && differ > window_before)
        start = std::min(differ - window_before, value.size());
    const std::size_t shown = std::min(window_size, value.size() - start);
    out += "<<" + std::to_string(value.size()) + " bytes";
    if (differ != std::string::npos)
        out += ", first difference at offset " + std::to_string(differ);
    if (start != 0)
        out += ", shown from offset " + std::to_string(start);
    out += ">>";
    put_line(out, value.data() + start, shown);
    if (start + shown < value.size())
        out += "<<...>>";
}

// Where the two texts first differ: the length of the shorter where it
// begins the other.
std::size_t
first_difference(const std::string& a, const std::string& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    while (i < n && a[i] == b[i])
        i++;
    return i;
}

} // namespace

void
tests::detail::show_char(std::ostream& os, const char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    // A byte above ASCII is not a character on its own.
    if (u >= 0x80) {
        static const char digits[] = "0123456789ABCDEF";
        const char code[] = { '<', '<', '0', 'x', digits[u >> 4],
                              digits[u & 0xF], '>', '>' };
        os.write(code, sizeof(code));
    } else {
        os.put(c);
    }
}

namespace {

template <class F>
void
put_floating(std::ostream& os, const F v)
{
    // Room for the longest shortest form of a long double.
    char text[64];
    const std::to_chars_result r = std::to_chars(text, text + sizeof(text),
                                                 v);
    if (r.ec == std::errc())
        os.write(text, r.ptr - text);
    else
        os << v;
}

} // namespace

void
tests::detail::show_floating(std::ostream& os, const float v)
{
    put_floating(os, v);
}

void
tests::detail::show_floating(std::ostream& os, const double v)
{
    put_floating(os, v);
}

void
tests::detail::show_floating(std::ostream& os, const long double v)
{
    put_floating(os, v);
}

void
tests::detail::show_chars(std::ostream& os, const char* s,
                          const std::size_t size)
{
    os.write(s, static_cast<std::streamsize>(::strnlen(s, size)));
}

void
tests::detail::show_address(std::ostream& os, const volatile void* p)
{
    os << const_cast<const void*>(p);
}

void
tests::detail::fail_unequal(const int line, const char* xtext,
                            const char* ytext, const std::string& xvalue,
                            const std::string& yvalue)
{
    const std::size_t differ = first_difference(xvalue, yvalue);
    std::string reason = "Line " + std::to_string(line) + ": ";
    put_line(reason, xtext, std::strlen(xtext));
    reason += " != ";
    put_line(reason, ytext, std::strlen(ytext));
    reason += " (";
    put_value(reason, xvalue, differ);
    reason += " != ";
    put_value(reason, yvalue, differ);
    reason += ")";
    tests::tc::fail(reason);
}

void
tests::detail::fail_one_line(const std::string& reason)
{
    std::string line;
    put_line(line, reason.data(), reason.size());
    tests::tc::fail(line);
}

void
tests::detail::fail_threw(const std::string& reason, const char* what)
{
    std::string line;
    put_line(line, reason.data(), reason.size());
    put_value(line, what != nullptr ? what : "", std::string::npos);
    tests::tc::fail(line);
}

void
tests::tc::require_prog(const std::string& prog) const
{
    VUPXX_PRE(!prog.empty());

    vup::fs::path p(prog);
    if (p.is_absolute()) {
        if (!vup::fs::is_executable(p))
            skip("The required program " + prog + " could not be found");
    } else if (p.branch_path() != vup::fs::path(".")) {
        fail("Relative paths are not allowed when searching for a program "
             "(" + prog + ")");
    } else {
        // "./sh" and "sh/" name the program sh, as the require.progs
        // property takes them.
        if (!vup::fs::have_prog_in_path(p.leaf_name()))
            skip("The required program " + prog +
                 " could not be found in the PATH");
    }
}

void
tests::tc::wrap_head(vup_tc_t* c)
{
    std::map<vup_tc_t*, tc*>& wraps = wraps_map();
    std::map<vup_tc_t*, tc*>::iterator iter = wraps.find(c);
    VUPXX_INV(iter != wraps.end());

    try {
        iter->second->head();
    } catch (...) {
        head_exception = std::current_exception();
    }
}

namespace {

// The text of the exception being handled: the message of a standard
// exception that has one, otherwise its type.
std::string
current_exception_text()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    try {
        throw;
    } catch (const std::exception& e) {
        const char* what = e.what();
        if (what != nullptr && what[0] != '\0')
            return what;
        type = &typeid(e);
    } catch (...) {
    }
    if (type == nullptr)
        return "Unknown exception";

    std::string name = type->name();
    int status = 0;
    char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr,
                                         &status);
    if (readable != nullptr) {
        name = readable;
        std::free(readable);
    }
    return "Exception of type " + name;
}

} // namespace

// The body and the cleanup run in children forked by the C binding.  No
// exception may unwind out of them into the C binding or, further up, into
// the driver's code in the child.  One that leaves the body fails the test
// case with its text; one that leaves the cleanup is reported on standard
// error, and the child ends unclean, which makes the run an error.
void
tests::tc::wrap_body(const vup_tc_t* c)
{
    std::map<const vup_tc_t*, const tc*>& cwraps = cwraps_map();
    std::map<const vup_tc_t*, const tc*>::iterator iter = cwraps.find(c);
    VUPXX_INV(iter != cwraps.end());

    std::string reason;
    try {
        iter->second->body();
        return;
    } catch (...) {
        reason = current_exception_text();
    }
    fail(reason);
}

void
tests::tc::wrap_cleanup(const vup_tc_t* c)
{
    std::map<const vup_tc_t*, const tc*>& cwraps = cwraps_map();
    std::map<const vup_tc_t*, const tc*>::iterator iter = cwraps.find(c);
    VUPXX_INV(iter != cwraps.end());

    std::string what;
    try {
        iter->second->cleanup();
        return;
    } catch (...) {
        what = current_exception_text();
    }
    ::warnx("Cleanup of test case `%s' threw: %s",
            iter->second->m_ident.c_str(), what.c_str());
    std::exit(EXIT_FAILURE);
}

// ------------------------------------------------------------------------
// The test-program driver
// ------------------------------------------------------------------------

class tp : public vup::application::app {
public:
    typedef void (*add_tcs_fn)(std::vector<tests::tc*>&);

private:
    typedef std::vector<tests::tc*> tc_vector;

    static const char* m_description;

    bool m_lflag;
    int m_results_fd;
    std::unique_ptr<vup::io::postream> m_results_os;
    vup::fs::path m_srcdir;
    vup::fs::path m_workdir;
    std::vector<std::string> m_tcnames;
    std::map<std::string, std::string> m_vars;
    add_tcs_fn m_add_tcs;
    tc_vector m_tcs;

    std::string specific_args() const override;
    options_set specific_options() const override;
    void process_option(int ch, const char* arg) override;
    int main() override;

    void handle_srcdir();
    void parse_vflag(const std::string& arg);
    tc_vector init_tcs();
    tc_vector filter_tcs(const tc_vector& tcs,
                         const std::vector<std::string>& names);
    int list_tcs();
    int run_tcs();
    std::ostream& results_stream();
    void check_written();

public:
    tp(add_tcs_fn add_tcs);
    ~tp() override;
};

const char* tp::m_description = "This is an independent vup test program.";

tp::tp(add_tcs_fn add_tcs) :
    app(m_description, "vup-test-program(1)", "vup(7)"),
    m_lflag(false),
    m_results_fd(STDOUT_FILENO),
    m_srcdir("."),
    m_workdir(vup::config::get("vup_workdir")),
    m_add_tcs(add_tcs)
{
}

tp::~tp()
{
    for (tests::tc* t : m_tcs)
        delete t;
}

std::string
tp::specific_args() const
{
    return "[test_case1 [.. test_caseN]]";
}

tp::options_set
tp::specific_options() const
{
    using vup::application::option;
    options_set opts;
    opts.insert(option('l', "", "List test cases and their purpose"));
    opts.insert(option('r', "fd", "The file descriptor to which the test "
                                  "program will send the results of the "
                                  "test cases"));
    opts.insert(option('s', "srcdir", "Directory where the test's data "
                                      "files are located"));
    opts.insert(option('v', "var=value", "Sets the configuration variable "
                                         "`var' to `value'"));
    opts.insert(option('w', "workdir", "Directory where the test's "
                                       "temporary files are located"));
    return opts;
}

void
tp::process_option(int ch, const char* arg)
{
    switch (ch) {
    case 'l':
        m_lflag = true;
        break;

    case 'r': {
        // A text that does not start with a number keeps the previous
        // descriptor; the value is checked before results are written.
        std::istringstream ss(arg);
        int fd;
        if (ss >> fd) {
            m_results_fd = fd;
        } else {
            // A number too large for a descriptor is not taken for text.
            const char* p = arg;
            while (*p == ' ' || *p == '\t')
                p++;
            if (*p == '+' || *p == '-')
                p++;
            if (*p >= '0' && *p <= '9')
                throw vup::application::usage_error(
                    "Invalid results file descriptor %s.", arg);
        }
        break;
    }

    case 's':
        if (*arg == '\0')
            throw std::runtime_error("-s requires a non-empty argument");
        m_srcdir = vup::fs::path(arg);
        break;

    case 'v':
        parse_vflag(arg);
        break;

    case 'w':
        if (*arg == '\0')
            throw std::runtime_error("-w requires a non-empty argument");
        m_workdir = vup::fs::path(arg);
        break;

    default:
        VUPXX_INV(false);
    }
}

void
tp::parse_vflag(const std::string& arg)
{
    if (arg.empty())
        throw std::runtime_error("-v requires a non-empty argument");

    std::vector<std::string> ws = vup::text::split(arg, "=");
    if (ws.size() == 1 && arg[arg.length() - 1] == '=') {
        m_vars[ws[0]] = "";
    } else {
        if (ws.size() != 2)
            throw std::runtime_error("-v requires an argument of the form "
                                     "var=value");
        m_vars[ws[0]] = ws[1];
    }
}

void
tp::handle_srcdir()
{
    if (!vup::fs::exists(m_srcdir / m_prog_name))
        throw std::runtime_error("Cannot find the test program in the "
                                 "source directory `" +
                                 m_srcdir.str() + "'");

    if (!m_srcdir.is_absolute())
        m_srcdir = m_srcdir.to_absolute();

    m_vars["srcdir"] = m_srcdir.str();
}

tp::tc_vector
tp::init_tcs()
{
    m_add_tcs(m_tcs);
    // Identifiers are unique: a second test case of the same name would
    // never run, and its place in the results would show the first's.
    std::unordered_map<std::string, const tests::tc*> seen;
    seen.reserve(m_tcs.size());
    for (tests::tc* t : m_tcs) {
        t->init(m_vars);
        const std::string id = t->get_md_var("ident");
        if (!seen.emplace(id, t).second) {
            const std::string rule = "the test case identifier `" + id +
                "' is unique in the program";
            vup_sanity_pre(VUPXX_MODULE, __LINE__, rule.c_str());
        }
    }
    return m_tcs;
}


tp::tc_vector
tp::filter_tcs(const tc_vector& tcs, const std::vector<std::string>& names)
{
    if (names.empty())
        return tcs;

    std::vector<std::string> ids;
    for (const tests::tc* t : tcs)
        ids.push_back(t->get_md_var("ident"));

    std::vector<std::string> chosen;
    for (const std::string& name : names) {
        std::vector<std::string> exp = vup::expand::expand_glob(name, ids);
        if (exp.empty())
            throw std::runtime_error("Unknown test case `" + name + "'");
        chosen.insert(chosen.end(), exp.begin(), exp.end());
    }

    // Each chosen identifier is looked up in an index of the first test
    // case that carries it, as a search from the start would find it.
    std::unordered_map<std::string, tests::tc*> first;
    first.reserve(tcs.size());
    for (size_t i = 0; i < tcs.size(); i++)
        first.emplace(ids[i], tcs[i]);

    tc_vector tcso;
    for (const std::string& id : chosen) {
        const auto found = first.find(id);
        VUPXX_INV(found != first.end());
        tcso.push_back(found->second);
    }
    return tcso;
}

int
tp::list_tcs()
{
    tc_vector tcs = filter_tcs(init_tcs(), m_tcnames);

    std::string::size_type maxlen = 0;
    for (const tests::tc* t : tcs) {
        const std::string id = t->get_md_var("ident");
        if (id.length() > maxlen)
            maxlen = id.length();
    }

    // A test case whose head set no description is listed with an empty
    // one, as the C driver lists it.
    for (const tests::tc* t : tcs) {
        const std::string descr = t->has_md_var("descr") ?
            t->get_md_var("descr") : std::string();
        vup::detail::write_stdout_lines(vup::ui::format_text_with_tag(
            descr, t->get_md_var("ident"), false, maxlen + 4));
    }

    return EXIT_SUCCESS;
}

std::ostream&
tp::results_stream()
{
    return *m_results_os;
}

// Ends the run when the last write of results did not go through (a full
// disk, say): results that cannot be written must not be lost unnoticed.
// The stream continues short writes itself, so errno tells why the last one
// failed; what it still holds is dropped, and a regular file has been cut
// back to its last whole line.
void
tp::check_written()
{
    if (m_results_os->fail()) {
        const int e = errno;
        m_results_os->close();
        throw std::runtime_error("Failed to write to file descriptor " +
                                 std::to_string(m_results_fd) + ": " +
                                 std::strerror(e));
    }
}

int
tp::run_tcs()
{
    tc_vector tcs = filter_tcs(init_tcs(), m_tcnames);

    if (!vup::fs::exists(m_workdir))
        throw std::runtime_error("Cannot find the work directory `" +
                                 m_workdir.str() + "'");

    int errcode = EXIT_SUCCESS;

    vup::signals::signal_holder sighup(SIGHUP);
    vup::signals::signal_holder sigint(SIGINT);
    vup::signals::signal_holder sigterm(SIGTERM);

    // The children close the results descriptor: a body never writes the
    // stream by mistake.
    vup_tc_set_results_fd(m_results_fd);
    vup_tc_be_driver();
    // However the run ends, the program takes in no more orphans after it.
    struct driver_end {
        ~driver_end() { vup_tc_leave_driver(); }
    } end_of_driving;
    // What the heads left in the standard streams goes before the
    // results, which may share their descriptors.
    std::cout.flush();
    std::cerr.flush();
    vup::formats::vup_tcs_writer w(results_stream(), std::cout, std::cerr,
                                   tcs.size());
    check_written();
    for (const tests::tc* t : tcs) {
        const std::string ident = t->get_md_var("ident");
        w.start_tc(ident);
        check_written();
        tests::tcr tcr = t->run(m_workdir);
        w.end_tc(tcr);
        check_written();

        sighup.process();
        sigint.process();
        sigterm.process();

        if (tcr.get_state() == tests::tcr::failed_state)
            errcode = EXIT_FAILURE;
    }

    return errcode;
}

int
tp::main()
{
    handle_srcdir();

    for (int i = 0; i < m_argc; i++)
        m_tcnames.push_back(m_argv[i]);

    if (m_lflag)
        return list_tcs();

    // Results written to a descriptor that cannot take them would be lost
    // without a word.
    if (m_results_fd < 0)
        throw vup::application::usage_error(
            "Invalid results file descriptor %d.", m_results_fd);
    if (::fcntl(m_results_fd, F_GETFD) == -1)
        throw std::runtime_error("Results file descriptor " +
                                 std::to_string(m_results_fd) +
                                 " is not open.");

    // Each line of results goes out whole or, to a regular file, not at
    // all, which the standard streams' own buffers cannot promise: those
    // of standard output and standard error go through a descriptor of
    // their own, which test cases and the programs they start do not get.
    int fd = m_results_fd;
    if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (fd == -1)
            throw std::runtime_error("Cannot use results file descriptor " +
                                     std::to_string(m_results_fd) + ": " +
                                     std::strerror(errno));
    }
    vup::io::file_handle fh(fd);
    m_results_os.reset(new vup::io::postream(fh));

    return run_tcs();
}

int
tests::run_tp(int argc, char* const* argv,
              void (*add_tcs)(std::vector<tc*>&))
{
    vup_fsize_as_error(argc > 0 ? argv[0] : "vup");
    tp p(add_tcs);
    return p.run(argc, argv);
}
