"""What fs_search is compared with: random patterns and lines drawn from one small alphabet (so
that they meet), and pcre2grep run as the same matcher over the same lines.

The bridge matches with PCRE2 in UTF mode with Unicode classes, an invalid sequence matched by
nothing, and "$" at the very end only. pcre2grep 10.42 gets the same with `-U` (UTF, invalid
sequences allowed) and a leading "(*UCP)" (its `-u` and `-U` leave the classes ASCII-only). It
hands the engine each line without its line feed, so "$" has no line feed to stand before, as
in the bridge. It keeps a carriage return, so it is given copies of the files with the one that
ends each line taken off, as the bridge takes it off."""

import os
import re
import subprocess
from dataclasses import dataclass, field

PCRE2GREP = "/usr/bin/pcre2grep"
MATCHES_PER_FILE = 10
LINE_BYTES = 200
# Prepended to every pattern given to pcre2grep; its error offsets count it.
UCP = "(*UCP)"
# `-a`: a file is text whatever bytes it holds. `-m 10`: the first ten matching lines of a file.
OPTIONS = ["-U", "-a", "-H", "-n", "-m", str(MATCHES_PER_FILE)]
# Match limit, JIT stack, no memory, depth limit, heap limit: the line is not decided.
LIMIT_CODES = {-46, -47, -48, -53, -63}

_COMPILE_ERROR = re.compile(rb"Error in command-line regex at offset (\d+): (.*)")
_MATCH_ERROR = re.compile(rb"pcre2_match\(\) gave error (-?\d+)")


# ---- text ----

# Characters the lines and the patterns' literals are drawn from, with weights: a few ASCII
# letters, digits and marks, and letters, digits and spaces of other scripts, among them those
# whose case folds in more than one way (K and the Kelvin sign, s and the long s, ß and ẞ) and
# a title-case letter, a combining mark, a no-break space and a character outside the BMP.
ALPHABET = {
    "a": 12, "b": 6, "c": 4, "x": 2, "z": 1, "k": 1, "s": 1, "A": 2, "B": 1, "K": 1,
    "0": 2, "1": 2, "9": 1, " ": 5, "\t": 1, "_": 1, "-": 1, ".": 1, "!": 1, ",": 1,
    "é": 2, "É": 1, "ß": 1, "ẞ": 0.5, "Ж": 1, "ж": 1, "٣": 1, "日": 1, "ǅ": 0.5,
    "\u212a": 0.5, "ſ": 0.5, "\u0301": 0.5, "\u00a0": 0.5, "\u2028": 0.3, "\x0c": 0.3, "😀": 0.5,
}
_CHARS = list(ALPHABET)
_WEIGHTS = list(ALPHABET.values())
# Characters that mean something in a pattern outside a class.
_METACHARACTERS = set("\\^$.|?*+()[]{}")


def random_text(rng, length):
    return "".join(rng.choices(_CHARS, _WEIGHTS, k=length))


def random_run(rng, length):
    """Text of the shape that nested repeats choke on: runs of one character and a short word
    said over and over, between bits of random text."""
    out = []
    while sum(map(len, out)) < length:
        kind = rng.random()
        if kind < 0.4:
            out.append(random_text(rng, 1) * rng.randint(5, 30))
        elif kind < 0.7:
            out.append(random_text(rng, rng.randint(1, 3)) * rng.randint(3, 15))
        else:
            out.append(random_text(rng, rng.randint(0, 10)))
    return "".join(out)[:length]


def random_line(rng, long_chance=0.015):
    """Mostly 0 to 300 characters, the shorter the likelier; now and then up to 10,000."""
    length = rng.randint(1000, 10_000) if rng.random() < long_chance else \
        min(300, int(rng.expovariate(1 / 40)))
    return random_run(rng, length) if rng.random() < 0.3 else random_text(rng, length)


# Sequences that are not UTF-8: a byte that never starts one, a sequence cut short, a surrogate,
# an overlong form, a code point past U+10FFFF, a continuation byte alone.
INVALID_UTF8 = [b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80", b"\x80"]


def bridge_lines(data):
    """The lines the bridge searches in a file's bytes: split at line feeds (none after a final
    one), each without the one carriage return it may end with."""
    pieces = data.split(b"\n")
    if pieces[-1] == b"":
        pieces.pop()
    return [p[:-1] if p.endswith(b"\r") else p for p in pieces]


def reference_copy(data):
    """The same lines as a file that pcre2grep reads the same way: each ended by a line feed."""
    return b"".join(line + b"\n" for line in bridge_lines(data))


def clip(line, limit=LINE_BYTES):
    """At most `limit` bytes of a line, cut back to the start of a character."""
    if len(line) <= limit:
        return line
    cut = limit
    while cut > 0 and line[cut] & 0xC0 == 0x80:
        cut -= 1
    return line[:cut]


# ---- patterns ----

_CLASSES = ["[a-c]", "[^x]", "[[:alpha:]]", "[[:digit:]]", "[[:space:]]", "[[:upper:]]",
            "[[:punct:]]", "[[:word:]]", "[^[:alnum:]]", "[éa]", "[Ж-я]", "[\\d.]", "[^\\s!]",
            "[a-zé]", "[\\p{L}]", "[.]", "[-a]", "[]a]", "[^a-c\\d]", "[kK]", "[sß]"]
_ESCAPES = ["\\w", "\\W", "\\d", "\\D", "\\s", "\\S", "\\h", "\\p{L}", "\\P{L}", "\\p{Nd}",
            "\\p{Lu}", "\\p{Ll}", "\\x{e9}", "\\N", "\\X", "\\R", "\\p{Cyrillic}", "\\p{Mn}"]
# One character each, for lookbehinds, which must have a fixed length.
_SINGLE = ["\\w", "\\d", "\\s", "\\W", ".", "[a-c]", "[^x]", "\\p{L}", "[[:alpha:]]"]
_ASSERTIONS = ["^", "$", "\\b", "\\B", "\\A", "\\z", "\\Z", "\\G"]
# Backtracking control: what they do depends on where a match attempt starts.
_VERBS = ["(*COMMIT)", "(*PRUNE)", "(*SKIP)", "(*FAIL)", "(*ACCEPT)", "(*THEN)", "(*MARK:m)",
          "(*SKIP:m)", "(*PRUNE:m)"]
# The repeats that take backtracking exponential time on a line that almost matches.
_NESTED = ["(a|aa)+", "(a+)+", "(?:a*)*", "(\\w+\\s?)+", "(\\w+)*", "(.*a){3,}", "(?:a|a?)+",
           "(\\d+|\\w)+", "(?:[a-c]+\\s*)+", "(é|éé)+"]
_SETTINGS = [("(*NOTEMPTY)", 0.06), ("(*NOTEMPTY_ATSTART)", 0.06), ("(*NO_START_OPT)", 0.02),
             ("(*NO_AUTO_POSSESS)", 0.02), ("(*NO_DOTSTAR_ANCHOR)", 0.02), ("(*NO_JIT)", 0.02),
             ("(*LIMIT_MATCH=5000)", 0.01)]
_OPTIONS = ["(?i)", "(?m)", "(?s)", "(?x)", "(?is)", "(?-i)", "(?i)", "(?x)"]


def _literal(char):
    return "\\" + char if char in _METACHARACTERS else char


class PatternGenerator:
    """Patterns of the kinds people write and of the kinds that break matchers: literals,
    classes, anchors, groups of every sort, alternation, greedy, lazy and possessive repeats,
    nested repeats, lookarounds, back-references and calls, inline options, comments, leading
    settings and backtracking verbs. About one in twenty gets a fault put in, so that both
    sides must refuse it (or, where the fault happens to make sense, accept it)."""

    def __init__(self, rng):
        self.rng = rng

    def pattern(self):
        rng = self.rng
        self.groups = 0
        self.named = []
        self.spaced = False
        head = "".join(name for name, chance in _SETTINGS if rng.random() < chance)
        if rng.random() < 0.15:
            option = rng.choice(_OPTIONS)
            self.spaced = option == "(?x)"
            head += option
        text = head + self.alternation(0)
        if self.spaced and rng.random() < 0.3:
            text += " #" + random_text(rng, rng.randint(0, 5))  # a comment to the end
        if rng.random() < 0.05:
            text = self.broken(text)
        return text

    def alternation(self, depth):
        rng = self.rng
        count = rng.choices([1, 2, 3], [70, 20, 10])[0]
        branches = []
        for _ in range(count):
            branches.append("" if count > 1 and rng.random() < 0.05 else self.sequence(depth))
        return "|".join(branches)

    def sequence(self, depth):
        items = [self.item(depth) for _ in range(self.rng.randint(1, 4))]
        glue = " " if self.spaced and self.rng.random() < 0.5 else ""
        return glue.join(items)

    def item(self, depth):
        rng = self.rng
        kind = rng.choices(
            ["char", "word", "dot", "class", "escape", "assertion", "group", "lookahead",
             "lookbehind", "backref", "call", "keep", "quoted", "option", "verb", "nested",
             "comment"],
            [30, 10, 6, 8, 8, 5, 12 if depth < 3 else 0, 4 if depth < 3 else 0,
             3 if depth < 3 else 0, 2, 0.5, 0.5, 1, 2, 1.5, 3, 0.5])[0]
        if kind == "char":
            return self.quantified(_literal(random_text(rng, 1)))
        if kind == "word":
            return "".join(_literal(c) for c in random_text(rng, rng.randint(2, 4)))
        if kind == "dot":
            return self.quantified(".")
        if kind == "class":
            return self.quantified(rng.choice(_CLASSES))
        if kind == "escape":
            return self.quantified(rng.choice(_ESCAPES))
        if kind == "assertion":
            return rng.choice(_ASSERTIONS)
        if kind == "group":
            opener = rng.choices(["(", "(?:", "(?<n{}>", "(?i:", "(?>", "(?|"],
                                 [10, 8, 2, 2, 2, 1])[0]
            if opener == "(" or opener == "(?<n{}>":
                self.groups += 1
                if opener != "(":
                    opener = opener.format(self.groups)
                    self.named.append(f"n{self.groups}")
            return self.quantified(opener + self.alternation(depth + 1) + ")")
        if kind == "lookahead":
            return rng.choice(["(?=", "(?!"]) + self.alternation(depth + 1) + ")"
        if kind == "lookbehind":
            return rng.choice(["(?<=", "(?<!"]) + self.fixed_length() + ")"
        if kind == "backref":
            if not self.groups:
                return self.quantified(_literal(random_text(rng, 1)))
            choices = [f"\\{rng.randint(1, self.groups)}", "\\g{-1}"]
            choices += [f"\\k<{name}>" for name in self.named]
            return self.quantified(rng.choice(choices))
        if kind == "call":
            return f"(?{rng.randint(1, self.groups)})" if self.groups else "(?R)?"
        if kind == "keep":
            return "\\K"
        if kind == "verb":
            return rng.choice(_VERBS)
        if kind == "nested":
            nested = rng.choice(_NESTED)
            self.groups += not nested.startswith("(?:")
            return nested + rng.choice(["", "$", "!", "\\d", "b"])
        if kind == "comment":
            return "(?#" + random_text(rng, rng.randint(0, 4)) + ")"
        if kind == "quoted":
            return "\\Q" + random_text(rng, rng.randint(1, 3)).replace("\\", "") + "\\E"
        return rng.choice(["(?i)", "(?-i)", "(?s)", "(?m)"])

    def fixed_length(self):
        """Alternatives of fixed length each, which a lookbehind takes in PCRE2 10.42."""
        rng = self.rng

        def one():
            return "".join(rng.choice(_SINGLE) if rng.random() < 0.4 else
                           _literal(random_text(rng, 1)) for _ in range(rng.randint(1, 3)))
        return "|".join(one() for _ in range(rng.choices([1, 2], [80, 20])[0]))

    def quantified(self, atom):
        rng = self.rng
        roll = rng.random()
        if roll < 0.6:
            return atom
        low = rng.randint(0, 3)
        quantifier = rng.choices(
            ["*", "+", "?", "{%d,%d}" % (low, low + rng.randint(0, 3)), "{%d,}" % low, "{%d}" % low],
            [8, 8, 6, 5, 3, 3])[0]
        mode = rng.random()
        if mode < 0.2:
            quantifier += "?"
        elif mode < 0.3:
            quantifier += "+"
        return atom + quantifier

    def broken(self, text):
        """The pattern with something put in that is mostly a fault."""
        rng = self.rng
        where = rng.randint(0, len(text))
        fault = rng.choice(["(", ")", "[", "{3,1}", "\\", "*", "(?<=a+)", "\\p{Nope}", "(?<1>)", "(?",
                            "[z-a]", "\\k<missing>"])
        return text[:where] + fault + text[where:]


# ---- the reference ----

@dataclass
class Reference:
    """What pcre2grep says about one pattern over a list of files."""
    # (offset in the pattern as written, message) when the pattern does not compile.
    compile_error: tuple = None
    # Each decided file with matching lines: its first ten as [(line number, text clipped)].
    matches: dict = field(default_factory=dict)
    # Each file that pcre2grep could not decide: why ("limit: error -47", "timed out", "verbs: ...").
    undecided: dict = field(default_factory=dict)


def _run(pattern, root, files, timeout, options=()):
    argv = [PCRE2GREP, *OPTIONS, *options, "-e", UCP + pattern, "--", *files]
    return subprocess.run(argv, cwd=root, capture_output=True, timeout=timeout)


def _parse_matches(stdout, into):
    for record in stdout.split(b"\n")[:-1]:
        name, number, text = record.split(b":", 2)
        into.setdefault(name.decode(), []).append((int(number), clip(text)))


def _decide(pattern, root, files, timeout, options=()):
    if not files:  # pcre2grep would read its standard input
        return Reference()
    try:
        done = _run(pattern, root, files, timeout, options)
    except subprocess.TimeoutExpired:
        return Reference(undecided={name: "timed out" for name in files})
    compile_error = _COMPILE_ERROR.search(done.stderr)
    if done.returncode == 2 and compile_error:
        return Reference(compile_error=(int(compile_error.group(1)) - len(UCP),
                                        compile_error.group(2).decode()))
    out = Reference()
    if not _MATCH_ERROR.search(done.stderr):
        if done.stderr or done.returncode not in (0, 1):
            raise AssertionError(f"pcre2grep failed ({done.returncode}) on {pattern!r}: "
                                 f"{done.stderr[:500]!r}")
        _parse_matches(done.stdout, out.matches)
        return out
    for name in files:
        try:
            alone = _run(pattern, root, [name], timeout, options)
        except subprocess.TimeoutExpired:
            out.undecided[name] = "timed out"
            continue
        codes = sorted({int(code) for code in _MATCH_ERROR.findall(alone.stderr)})
        if codes:
            kind = "limit" if set(codes) <= LIMIT_CODES else "other"
            out.undecided[name] = f"{kind}: error {','.join(map(str, codes))}"
        else:
            _parse_matches(alone.stdout, out.matches)
    return out


# The same pattern run by the interpreter, and with no start-up optimizations.
_OTHER_WAYS = [(["--no-jit"], ""), ([], "(*NO_START_OPT)")]
# A backtracking verb, marks included ("(*:name)"); not the settings such as "(*NOTEMPTY)".
_VERB = re.compile(r"\(\*(?:ACCEPT|COMMIT|F|FAIL|MARK|PRUNE|SKIP|THEN)?[:)]")


def reference(pattern, root, files, timeout=20):
    """Runs pcre2grep over `files` (paths relative to `root`, read as given). When it reports an
    error on some line, each file is run again alone to learn which ones it could not decide.

    What backtracking verbs such as "(*PRUNE)" and "(*COMMIT)" do depends on the match attempts
    the engine makes, and those depend on its start-up optimizations, which differ between its
    compiled code and its interpreter: PCRE2 10.42 itself answers differently. A pattern with a
    verb is therefore run those ways too, and a file on which they disagree is not decided."""
    out = _decide(pattern, root, files, timeout)
    if out.compile_error or not _VERB.search(pattern):
        return out
    decided = [name for name in files if name not in out.undecided]
    for options, prefix in _OTHER_WAYS:
        other = _decide(prefix + pattern, root, decided, timeout, options)
        for name in decided:
            if name in out.undecided:
                continue
            if name in other.undecided or other.matches.get(name) != out.matches.get(name):
                out.undecided[name] = "verbs: the engine's ways disagree"
                out.matches.pop(name, None)
    return out


def write_reference_copies(files, mirror):
    """Writes the reference copy of each {relative path: bytes the bridge reads} under `mirror`."""
    for name, data in files.items():
        path = os.path.join(mirror, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(reference_copy(data))
