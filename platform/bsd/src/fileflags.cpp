// File-flag names and the file-flag calls that Linux lacks.

#include <velkor-bsd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>

namespace {

struct flag_name {
    const char *name;     // sets the flag
    const char *negated;  // clears it
    unsigned long bit;
};

// In the order flags_to_string lists them.
const flag_name names[] = {
    {"arch", "noarch", SF_ARCHIVED},
    {"nodump", "dump", UF_NODUMP},
    {"opaque", "noopaque", UF_OPAQUE},
    {"sappnd", "nosappnd", SF_APPEND},
    {"schg", "noschg", SF_IMMUTABLE},
    {"uappnd", "nouappnd", UF_APPEND},
    {"uchg", "nouchg", UF_IMMUTABLE},
};

// Other spellings accepted on input.
const flag_name aliases[] = {
    {"arched", "noarched", SF_ARCHIVED},
    {"sappend", "nosappend", SF_APPEND},
    {"schange", "noschange", SF_IMMUTABLE},
    {"simmutable", "nosimmutable", SF_IMMUTABLE},
    {"uappend", "nouappend", UF_APPEND},
    {"uchange", "nouchange", UF_IMMUTABLE},
    {"uimmutable", "nouimmutable", UF_IMMUTABLE},
};

// The length test comes first, so a prefix never matches; for example "uch" does not match "uchg".
bool same(const char *word, size_t len, const char *name)
{
    return strlen(name) == len && memcmp(word, name, len) == 0;
}

// Searches names and then aliases, testing each entry's setting spelling before its negated one,
// and the first match wins. The bit and whether the word sets it are reported through bit and set.
bool lookup(const char *word, size_t len, unsigned long *bit, bool *set)
{
    for (const auto *table : {names, aliases}) {
        const size_t n = table == names ? sizeof(names) / sizeof(names[0])
                                        : sizeof(aliases) / sizeof(aliases[0]);
        for (size_t i = 0; i < n; i++) {
            if (same(word, len, table[i].name)) {
                *bit = table[i].bit;
                *set = true;
                return true;
            }
            if (same(word, len, table[i].negated)) {
                *bit = table[i].bit;
                *set = false;
                return true;
            }
        }
    }
    return false;
}

// Runs of separators count as one, and leading or trailing ones are skipped.
bool is_separator(char c)
{
    return c == ',' || c == ' ' || c == '\t';
}

} // namespace

// A later word overrides an earlier one for the same bit, so "uchg,nouchg" gives set 0 and clr
// UF_IMMUTABLE. Empty or all-separator text gives 0 for both. On failure *setp and *clrp are not
// written, and *stringp points at the bad word and the text after it.
extern "C" int string_to_flags(char **stringp, unsigned long *setp,
                               unsigned long *clrp)
{
    unsigned long set = 0, clr = 0;
    char *p = *stringp;

    for (;;) {
        while (is_separator(*p))
            p++;
        if (*p == '\0')
            break;
        char *start = p;
        while (*p != '\0' && !is_separator(*p))
            p++;
        unsigned long bit;
        bool on;
        if (!lookup(start, size_t(p - start), &bit, &on)) {
            *stringp = start;
            return 1;
        }
        if (on) {
            set |= bit;
            clr &= ~bit;
        } else {
            clr |= bit;
            set &= ~bit;
        }
    }
    *setp = set;
    if (clrp != nullptr)
        *clrp = clr;
    return 0;
}

// SF_ARCHIVED|UF_IMMUTABLE gives "arch,uchg". Bits with no name are ignored, and a null def counts
// as empty text.
extern "C" char *flags_to_string(unsigned long flags, const char *def)
{
    try {
        std::string text;
        for (const auto &n : names) {
            if ((flags & n.bit) == 0)
                continue;
            if (!text.empty())
                text += ',';
            text += n.name;
        }
        if (text.empty())
            text = def != nullptr ? def : "";
        return strdup(text.c_str());
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
}

extern "C" unsigned long file_flags(const struct stat *)
{
    return 0;
}

extern "C" int chflags(const char *path, unsigned long flags)
{
    struct stat sb;
    // stat comes first, so a missing path fails with stat's error even when flags is 0.
    if (stat(path, &sb) == -1)
        return -1;
    if (flags != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return 0;
}
