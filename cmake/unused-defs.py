#!/usr/bin/env python3
"""Lists what the stand-ins' headers define and no code uses.

    unused-defs.py SOURCE_DIR

The headers checked are those of the kernel stand-in
(platform/kernel/include/) and of the vudex stand-in
(platform/vudex/include/).  A definition is a macro, a typedef, a structure,
union or enumeration tag, an enumeration constant, a structure member, a
function or an extern variable.  It is used when its name occurs in code that
can see the header (a file that includes it, directly or through other
headers, or that such a file includes) outside the definition itself;
occurrences in comments and strings do not count.  An occurrence inside
other definitions of the headers counts only while the innermost of them is
used, so a macro used only by an unused macro is unused too.  A function's or
a variable's own definition or declaration at file scope of a source is no
use; a positional initializer of a structure sets, and so uses, every member.

Header guards are not definitions.  The members of a structure whose size a
header asserts (_Static_assert, static_assert, CTASSERT) describe a layout
that outside bytes follow, and are not checked.

Each unused definition is printed as "file:line: NAME"; the exit status is 1
when there is any, 0 otherwise.
"""

import os
import re
import sys

GROUPS = [
    ('kernel', 'platform/kernel/include'),
    ('vudex', 'platform/vudex/include'),
]
SOURCE_EXT = ('.c', '.h', '.cpp', '.hpp', '.cc', '.hh', '.cxx')
SKIP_DIRS = ('.git',)

IDENT = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
KEYWORDS = set('''
    auto break case char const continue default do double else enum extern
    float for goto if inline int long register restrict return short signed
    sizeof static struct switch typedef union unsigned void volatile while
    _Bool _Static_assert _Noreturn __attribute__ __typeof__ typeof bool
    static_assert __inline __inline__ __restrict __volatile__ __asm__ asm
    __extension__ class namespace template typename using public private
    protected operator new delete true false nullptr constexpr
'''.split())


# ---- tokens ---------------------------------------------------------------

def tokenize(text):
    """Tokens of C or C++ text without comments and literals.

    Returns a list of (kind, value, line, pp, offset) where kind is 'id',
    'num', 'punct', 'lit' or 'hdr' (the name of an #include), pp is the index
    of the preprocessor directive the token is part of (None outside
    directives) and offset the token's place in the text."""
    toks = []
    i, n, line = 0, len(text), 1
    pp = None
    ppcount = 0
    at_line_start = True
    while i < n:
        c = text[i]
        if c == '\n':
            line += 1
            i += 1
            pp = None
            at_line_start = True
            continue
        if c == '\\' and i + 1 < n and text[i + 1] == '\n':
            line += 1
            i += 2
            continue
        if c in ' \t\r\f\v':
            i += 1
            continue
        if c == '/' and text.startswith('//', i):
            while i < n and text[i] != '\n':
                if text[i] == '\\' and i + 1 < n and text[i + 1] == '\n':
                    line += 1
                    i += 1
                i += 1
            continue
        if c == '/' and text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            line += text.count('\n', i, j)
            i = j
            continue
        if c == '#' and at_line_start:
            ppcount += 1
            pp = ppcount
            toks.append(('punct', '#', line, pp, i))
            i += 1
            at_line_start = False
            continue
        at_line_start = False
        if c == '"' or c == "'":
            if c == '"' and pp is not None and toks and toks[-1][1] == 'include':
                # #include "file": keep the name
                j = text.find('"', i + 1)
                toks.append(('hdr', text[i + 1:j], line, pp, i))
                i = j + 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == '\\':
                    j += 1
                elif text[j] == '\n':
                    break
                j += 1
            toks.append(('lit', '', line, pp, i))
            i = j + 1
            continue
        if c == '<' and pp is not None and toks and toks[-1][1] == 'include':
            j = text.find('>', i + 1)
            toks.append(('hdr', text[i + 1:j], line, pp, i))
            i = j + 1
            continue
        m = IDENT.match(text, i)
        if m:
            # a prefix of a literal (u8"", L'x', R"(...)") goes with it
            toks.append(('id', m.group(0), line, pp, i))
            i = m.end()
            continue
        if c.isdigit() or (c == '.' and i + 1 < n and text[i + 1].isdigit()):
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] in '._' or
                             (text[j] in '+-' and text[j - 1] in 'eEpP')):
                j += 1
            toks.append(('num', text[i:j], line, pp, i))
            i = j
            continue
        if text.startswith('##', i):
            toks.append(('punct', '##', line, pp, i))
            i += 2
            continue
        if text.startswith('->', i) or text.startswith('::', i):
            toks.append(('punct', text[i:i + 2], line, pp, i))
            i += 2
            continue
        toks.append(('punct', c, line, pp, i))
        i += 1
    return toks


def read(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        return f.read()


# ---- definitions of a header ------------------------------------------------

class Def:
    def __init__(self, name, kind, path, line, lo, hi, layout=False):
        self.name, self.kind, self.path, self.line = name, kind, path, line
        self.lo, self.hi = lo, hi      # token index range [lo, hi)
        self.layout = layout           # member of an asserted layout
        self.params = set()            # macro parameters
        self.parent = None             # a member's structure tag


def matching(toks, i, open_, close):
    """Index of the token closing the bracket at toks[i]."""
    depth = 0
    for j in range(i, len(toks)):
        v = toks[j][1] if toks[j][0] == 'punct' else None
        if v == open_:
            depth += 1
        elif v == close:
            depth -= 1
            if depth == 0:
                return j
    return len(toks) - 1


def declarator_name(toks, lo, hi):
    """The name a declaration piece toks[lo:hi] declares, or None."""
    # (*name)(...) or (**name)[...]: a pointer to a function or an array
    for j in range(lo, hi - 2):
        if toks[j][1] == '(' and toks[j + 1][1] == '*':
            k = j + 1
            while k < hi and toks[k][1] in ('*', 'const', 'volatile'):
                k += 1
            if k < hi and toks[k][0] == 'id' and toks[k + 1][1] == ')':
                return k
    # otherwise the last identifier outside brackets, before any "=" or ":"
    last = None
    for j, kind, v in outside_brackets(toks, lo, hi):
        if kind == 'punct' and v in ('=', ':'):
            break
        if kind == 'id' and v not in KEYWORDS:
            last = j
    return last


def outside_brackets(toks, lo, hi):
    """(index, kind, value) of each token of toks[lo:hi] outside brackets."""
    depth = 0
    for j in range(lo, hi):
        kind, v = toks[j][0], toks[j][1]
        if kind == 'punct' and v in '([{':
            depth += 1
        elif kind == 'punct' and v in ')]}':
            depth -= 1
        elif depth == 0:
            yield j, kind, v


def split_depth0(toks, lo, hi, sep):
    pieces, start = [], lo
    for j, kind, v in outside_brackets(toks, lo, hi):
        if kind == 'punct' and v == sep:
            pieces.append((start, j))
            start = j + 1
    pieces.append((start, hi))
    return [(a, b) for a, b in pieces if a < b]


class Header:
    def __init__(self, root, rel):
        self.rel = rel
        self.toks = tokenize(read(os.path.join(root, rel)))
        self.defs = []
        self.fnmacros = set()
        self.asserted = set()   # structure tags whose size is asserted
        self.aliases = {}       # typedef name -> structure tag

    def add(self, name, kind, tok, lo, hi, layout=False, parent=None):
        d = Def(name, kind, self.rel, self.toks[tok][2], lo, hi, layout)
        d.parent = parent
        self.defs.append(d)
        return d

    def parse_directives(self, fnmacros):
        toks = self.toks
        self.find_asserted()
        # preprocessor directives
        directives = []
        i = 0
        while i < len(toks):
            if toks[i][3] is not None:
                j = i
                while j < len(toks) and toks[j][3] == toks[i][3]:
                    j += 1
                directives.append((i, j))
                i = j
            else:
                i += 1
        guard = None
        for n, (lo, hi) in enumerate(directives):
            words = [t[1] for t in toks[lo:hi]]
            if len(words) >= 3 and words[1] == 'ifndef' and guard is None:
                nxt = directives[n + 1] if n + 1 < len(directives) else None
                if nxt and [t[1] for t in toks[nxt[0]:nxt[0] + 3]] == \
                        ['#', 'define', words[2]] and n == 0:
                    guard = words[2]
            if len(words) >= 3 and words[1] == 'define' and words[2] != guard:
                d = self.add(words[2], 'macro', lo + 2, lo, hi)
                if hi > lo + 3 and toks[lo + 3][1] == '(' and \
                        toks[lo + 3][4] == toks[lo + 2][4] + len(words[2]):
                    fnmacros.add(words[2])
                    close = matching(toks, lo + 3, '(', ')')
                    d.params = {t[1] for t in toks[lo + 4:close] if t[0] == 'id'}
            elif len(words) >= 3 and words[1] in ('undef',) and words[2] != guard:
                self.add(words[2], 'macro', lo + 2, lo, hi)
            elif len(words) >= 3 and words[1] in ('ifndef', 'ifdef') and words[2] != guard:
                # "#ifndef X" just before "#define X" belongs to that definition
                nxt = directives[n + 1] if n + 1 < len(directives) else None
                if nxt and [t[1] for t in toks[nxt[0]:nxt[0] + 3]] == \
                        ['#', 'define', words[2]]:
                    self.add(words[2], 'macro', lo + 2, lo, hi)

    def parse_body(self, fnmacros):
        """The declarations outside directives."""
        toks = self.toks
        body = [j for j in range(len(toks)) if toks[j][3] is None]
        self.parse_decls(body, fnmacros)

    def find_asserted(self):
        toks = self.toks
        for j in range(len(toks) - 4):
            if toks[j][1] in ('_Static_assert', 'static_assert', 'CTASSERT',
                              '__CTASSERT') and toks[j + 1][1] == '(':
                close = matching(toks, j + 1, '(', ')')
                for k in range(j + 2, close - 1):
                    if toks[k][1] == 'sizeof':
                        for m in range(k + 1, min(k + 5, close)):
                            if toks[m][1] in ('struct', 'union') and toks[m + 1][0] == 'id':
                                self.asserted.add(toks[m + 1][1])

    def parse_decls(self, idx, fnmacros):
        """Top-level declarations made of the tokens at the indices idx."""
        toks = self.toks
        # a view of the non-directive tokens, remembering original indices
        view = [toks[j] for j in idx]
        pos = 0
        while pos < len(view):
            start = pos
            # a top-level macro invocation: NAME(args) [;]
            if view[pos][0] == 'id' and view[pos][1] in fnmacros and \
                    pos + 1 < len(view) and view[pos + 1][1] == '(':
                close = matching(view, pos + 1, '(', ')')
                end = close + 1
                if end < len(view) and view[end][1] == ';':
                    end += 1
                # MACRO(name, ...) declares name, unless name is a macro
                if view[pos + 2][0] == 'id' and view[pos + 2][1] not in fnmacros \
                        and view[pos + 2][1] not in KEYWORDS:
                    self.add(view[pos + 2][1], 'decl', idx[pos + 2],
                             idx[start], idx[end - 1] + 1)
                pos = end
                continue
            if view[pos][1] == '}':
                pos += 1        # the end of a namespace or of extern "C"
                continue
            # up to ";" at depth 0, or the end of a function body
            depth = 0
            saw_paren = saw_eq = False
            end = None
            j = pos
            while j < len(view):
                kind, v = view[j][0], view[j][1]
                if kind == 'punct' and v in '([':
                    if depth == 0 and v == '(':
                        saw_paren = True
                    depth += 1
                elif kind == 'punct' and v in ')]':
                    depth -= 1
                elif kind == 'punct' and v == '{':
                    close = matching(view, j, '{', '}')
                    first = view[pos][1]
                    if depth == 0 and saw_paren and not saw_eq and \
                            first not in ('struct', 'union', 'enum', 'typedef'):
                        end = close + 1     # a function body
                        break
                    j = close
                elif kind == 'punct' and v == '=' and depth == 0:
                    saw_eq = True
                elif kind == 'punct' and v == ';' and depth == 0:
                    end = j + 1
                    break
                elif kind == 'id' and v == 'extern' and j + 1 < len(view) and \
                        view[j + 1][0] == 'lit' and j == pos:
                    # extern "C" {
                    end = j + 3
                    break
                j += 1
            if end is None:
                end = len(view)
            if view[pos][1] == 'namespace':
                # namespace NAME { ... }: the contents are top-level too
                pos += 3
                continue
            extern_c = view[pos][1] == 'extern' and pos + 1 < len(view) and \
                view[pos + 1][0] == 'lit'
            if not extern_c:
                self.parse_statement(view, idx, pos, end)
            pos = end

    def parse_statement(self, view, idx, lo, hi):
        """One top-level declaration view[lo:hi]."""
        if hi <= lo:
            return
        first = view[lo][1]
        if first in ('}', ';', '{'):
            return
        span = (idx[lo], idx[hi - 1] + 1)
        is_typedef = first == 'typedef'
        # a structure, union or enumeration body inside
        body = None
        for j in range(lo, hi):
            if view[j][1] == '{':
                body = j
                break
        if body is not None and any(view[k][1] in ('struct', 'union', 'enum', 'class')
                                    for k in range(lo, body)):
            kw = body - 1
            tag = None
            if view[kw][0] == 'id' and view[kw][1] not in ('struct', 'union', 'enum', 'class'):
                tag = kw
                kw -= 1
            close = matching(view, body, '{', '}')
            kind = view[kw][1]
            if tag is not None:
                self.add(view[tag][1], 'tag', idx[tag], *span)
            if kind == 'enum':
                self.parse_enum(view, idx, body + 1, close)
            else:
                layout = tag is not None and view[tag][1] in self.asserted
                parent = view[tag][1] if tag is not None else None
                if is_typedef:
                    # the typedef's name stands for the same structure
                    k = declarator_name(view, close + 1, hi - 1)
                    if k is not None:
                        if parent is None:
                            parent = view[k][1]
                        self.aliases[view[k][1]] = parent
                self.parse_members(view, idx, body + 1, close, layout, parent)
            # declarators after the body
            if is_typedef or close + 1 < hi - 1:
                for a, b in split_depth0(view, close + 1, hi - 1 if view[hi - 1][1] == ';' else hi, ','):
                    k = declarator_name(view, a, b)
                    if k is not None:
                        self.add(view[k][1], 'typedef' if is_typedef else 'decl',
                                 idx[k], *span)
            return
        # struct TAG; (a forward declaration)
        if hi - lo == 3 and first in ('struct', 'union') and view[lo + 2][1] == ';':
            self.add(view[lo + 1][1], 'tag', idx[lo + 1], *span)
            return
        if first == 'template' or first == 'using' or first == 'class':
            return
        end = hi - 1 if view[hi - 1][1] == ';' else hi
        if is_typedef:
            k = declarator_name(view, lo + 1, end)
            if k is not None:
                self.add(view[k][1], 'typedef', idx[k], *span)
            return
        # a function: the name before the first "(" at depth 0
        depth = 0
        for j in range(lo, end):
            v = view[j][1]
            if view[j][0] == 'punct' and v == '(' and depth == 0:
                if j > lo and view[j - 1][0] == 'id' and \
                        view[j - 1][1] not in KEYWORDS and \
                        not (j + 1 < end and view[j + 1][1] == '*'):
                    self.add(view[j - 1][1], 'function', idx[j - 1], *span)
                    return
                break
            if view[j][0] == 'punct' and v in '([{':
                depth += 1
            elif view[j][0] == 'punct' and v in ')]}':
                depth -= 1
        # variables
        for a, b in split_depth0(view, lo, end, ','):
            k = declarator_name(view, a, b)
            if k is not None:
                self.add(view[k][1], 'variable', idx[k], *span)

    def parse_enum(self, view, idx, lo, hi):
        for a, b in split_depth0(view, lo, hi, ','):
            if view[a][0] == 'id':
                self.add(view[a][1], 'enumerator', idx[a], idx[a], idx[b - 1] + 1)

    def parse_members(self, view, idx, lo, hi, layout, parent):
        j = lo
        while j < hi:
            start = j
            depth = 0
            inner = None
            while j < hi:
                v = view[j][1]
                if view[j][0] == 'punct' and v == '{':
                    inner = (j, matching(view, j, '{', '}'))
                    j = inner[1]
                elif view[j][0] == 'punct' and v in '([':
                    depth += 1
                elif view[j][0] == 'punct' and v in ')]':
                    depth -= 1
                elif view[j][0] == 'punct' and v == ';' and depth == 0:
                    break
                j += 1
            end = j
            span = (idx[start], idx[min(end, hi - 1)] + 1)
            if view[start][1] in ('public', 'private', 'protected'):
                j = start + 2
                continue
            if inner is not None:
                kw = view[inner[0] - 1][1]
                if kw == 'enum':
                    self.parse_enum(view, idx, inner[0] + 1, inner[1])
                else:
                    self.parse_members(view, idx, inner[0] + 1, inner[1], layout,
                                       parent)
                pieces = split_depth0(view, inner[1] + 1, end, ',')
            else:
                pieces = split_depth0(view, start, end, ',')
            for a, b in pieces:
                # a member function of a C++ structure: its name
                k = None
                for m in range(a, b):
                    if view[m][1] == '(' and m > a and view[m - 1][0] == 'id' and \
                            not (m + 1 < b and view[m + 1][1] == '*'):
                        k = m - 1
                        break
                if k is None:
                    k = declarator_name(view, a, b)
                if k is not None:
                    self.add(view[k][1], 'member', idx[k], *span, layout=layout,
                             parent=parent)
            j = end + 1


def file_scope_walk(t):
    """Yields (index, identifier, at file scope) for the identifiers of t.

    The braces of a namespace or of extern "C" do not leave file scope; an
    identifier after "=" in a file-scope declaration is inside it."""
    stack = []
    init = False
    for j, tok in enumerate(t):
        kind, v = tok[0], tok[1]
        if kind == 'punct' and tok[3] is None:
            if v == '{':
                opener = t[j - 1] if j > 0 else None
                scopey = opener is not None and (
                    opener[0] == 'lit' or
                    (j > 1 and t[j - 2][1] == 'namespace') or opener[1] == 'namespace')
                stack.append(not scopey)
            elif v == '}':
                if stack:
                    stack.pop()
            elif v == '=' and not any(stack):
                init = True
            elif v == ';' and not any(stack):
                init = False
        if kind == 'id':
            yield j, v, (not any(stack) and not init and tok[3] is None)


def is_declaration(t, j, at_scope):
    """Whether the function or variable name at t[j] is declared or defined
    there rather than used."""
    nxt = t[j + 1][1] if j + 1 < len(t) else ''
    if nxt == '(' and t[j + 1][0] == 'punct':
        close = matching(t, j + 1, '(', ')')
        after = t[close + 1][1] if close + 1 < len(t) else ''
        if after == '{':
            return True             # a function definition
        if at_scope and j > 0 and t[j - 1][0] in ('id', 'punct') and \
                t[j - 1][1] not in ('=', '(', ',', 'return'):
            return True             # a prototype
        return False
    if not at_scope:
        return False
    prv = t[j - 1][1] if j > 0 else ''
    if nxt in ('[', ';', '=', ','):
        return True                 # a file-scope variable
    if prv == '(' and j > 1 and t[j - 2][0] == 'id':
        return True                 # DEFINING_MACRO(name, ...)
    return False


def positional_inits(t, aliases):
    """Tags of structures that t fills by a positional initializer."""
    tags = []
    for j in range(len(t) - 2):
        if t[j][1] == 'struct' and t[j + 1][0] == 'id':
            tag, k = t[j + 1][1], j + 2
        elif t[j][0] == 'id' and t[j][1] in aliases:
            tag, k = aliases[t[j][1]], j + 1
        else:
            continue
        while k < len(t) and t[k][1] not in ('=', ';', '{', ')', '(') and k < j + 12:
            if t[k][1] == '[':
                k = matching(t, k, '[', ']')
            k += 1
        if k + 1 < len(t) and t[k][1] == '=' and t[k + 1][1] == '{':
            m = k + 1
            while m < len(t) and t[m][1] == '{':
                m += 1
            if m < len(t) and t[m][1] != '.' and t[m][1] != '}':
                tags.append(tag)
    return tags


# ---- the tree ------------------------------------------------------------------

def tree_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames
                             if d not in SKIP_DIRS and not d.startswith('build') and
                             not os.path.exists(os.path.join(dirpath, d, 'CMakeCache.txt')))
        for f in sorted(filenames):
            if f.endswith(SOURCE_EXT):
                yield os.path.normpath(os.path.join(rel, f))


def includes(toks):
    out = []
    for j in range(len(toks) - 2):
        if toks[j][1] == '#' and toks[j + 1][1] == 'include' and toks[j + 2][0] == 'hdr':
            out.append(toks[j + 2][1])
    return out


def resolve(name, rel, files_by_suffix):
    """Tree files an #include of name in rel may mean."""
    here = os.path.normpath(os.path.join(os.path.dirname(rel), name))
    if here in files_by_suffix.get(os.path.basename(name), ()):
        return [here]
    return [f for f in files_by_suffix.get(os.path.basename(name), ())
            if f == name or f.endswith('/' + name)]


def main():
    if len(sys.argv) != 2:
        sys.stderr.write('usage: unused-defs.py SOURCE_DIR\n')
        return 2
    root = sys.argv[1]
    files = list(tree_files(root))
    toks = {f: tokenize(read(os.path.join(root, f))) for f in files}
    by_base = {}
    for f in files:
        by_base.setdefault(os.path.basename(f), []).append(f)
    incl = {f: [g for h in includes(toks[f]) for g in resolve(h, f, by_base)]
            for f in files}

    status = 0
    for group, incdir in GROUPS:
        headers = [f for f in files if f.startswith(incdir + '/')]
        if not headers:
            sys.stderr.write('unused-defs.py: no headers of the %s stand-in in %s\n'
                             % (group, os.path.join(root, incdir)))
            return 2
        hset = set(headers)
        # files that see the headers: they include one, directly or not
        sees = set(hset)
        changed = True
        while changed:
            changed = False
            for f in files:
                if f not in sees and any(g in sees for g in incl[f]):
                    sees.add(f)
                    changed = True
        # and what such files include is compiled in their company
        scope = set(sees)
        changed = True
        while changed:
            changed = False
            for f in list(scope):
                for g in incl[f]:
                    if g not in scope:
                        scope.add(g)
                        changed = True

        fnmacros = set()
        parsed = []
        for h in sorted(headers):
            hd = Header(root, h)
            hd.toks = toks[h]
            parsed.append(hd)
        for hd in parsed:
            hd.parse_directives(fnmacros)
        for hd in parsed:
            hd.parse_body(fnmacros)
        defs = [d for hd in parsed for d in hd.defs]
        names = {d.name for d in defs}
        funcvars = {d.name for d in defs if d.kind in ('function', 'variable', 'decl')}
        # uses[name]: for each occurrence, the definitions one of which must
        # be used for it to count (none: it counts as it is)
        uses = {n: [] for n in names}
        for f in sorted(scope):
            t = toks[f]
            if f in hset:
                spans = [d for d in defs if d.path == f]
                for j, tok in enumerate(t):
                    if tok[0] != 'id' or tok[1] not in names:
                        continue
                    inside = [d for d in spans if d.lo <= j < d.hi]
                    if any(d.name == tok[1] for d in inside):
                        continue
                    if any(tok[1] in d.params for d in inside if d.kind == 'macro'):
                        continue
                    # it counts when the innermost definition around it is used
                    if inside:
                        width = min(d.hi - d.lo for d in inside)
                        inside = [d for d in inside if d.hi - d.lo == width]
                    uses[tok[1]].append(frozenset(id(d) for d in inside))
                continue
            for j, v, at_scope in file_scope_walk(t):
                if v not in names:
                    continue
                if v in funcvars and is_declaration(t, j, at_scope):
                    continue
                uses[v].append(frozenset())

        # a structure filled by a positional initializer has every member set
        members = {}
        for d in defs:
            if d.kind == 'member' and d.parent:
                members.setdefault(d.parent, set()).add(d.name)
        aliases = {}
        for hd in parsed:
            aliases.update(hd.aliases)
        for f in sorted(scope):
            t = toks[f]
            for tag in positional_inits(t, aliases):
                for m in members.get(tag, ()):
                    uses[m].append(frozenset())

        used = set()
        byid = {id(d): d for d in defs}
        changed = True
        while changed:
            changed = False
            for n in names:
                if n in used:
                    continue
                for need in uses[n]:
                    if not need or any(byid[k].name in used for k in need):
                        used.add(n)
                        changed = True
                        break
        seen = set()
        for d in sorted(defs, key=lambda d: (d.path, d.line)):
            if d.name in used or d.layout or (d.name, d.path, d.line) in seen:
                continue
            seen.add((d.name, d.path, d.line))
            print('%s:%d: %s' % (d.path, d.line, d.name))
            status = 1
    return status


if __name__ == '__main__':
    sys.exit(main())
