"""fs_search against pcre2grep, the same engine driven by another program: for random patterns
over random files, the bridge reports the lines pcre2grep reports, limited the same way (ten
lines a file, each cut to 200 bytes on a character, at most max_results files, in walk order),
and refuses the patterns pcre2grep refuses, with the same message. Where pcre2grep gives up on a
line (a resource limit of its backtracking), the bridge need only answer.

Then the searches that pcre2grep cannot decide, with answers known by construction: nested
repeats over a line that almost matches, empty matches that a leading setting forbids, and
searches that take longer than anyone waits, which must stop when their client goes.

FS_SEARCH_DIFF_SEED picks another seed for the generated patterns, FS_SEARCH_DIFF_PATTERNS
another number of them."""

import http.client
import json
import os
import random
import shutil
import socket
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import fs_search_reference as ref
from bridge_process import Bridge

SEED = int(os.environ.get("FS_SEARCH_DIFF_SEED", "20250611"))
PATTERNS = int(os.environ.get("FS_SEARCH_DIFF_PATTERNS", "400"))
PATTERNS_PER_FOLDER = 16
MAX_DEPTH = 8
MAX_FILE_SIZE = 1_000_000
# An answer slower than this counts as none: the bridge's own limit for a search is 30 s.
ANSWER_WITHIN = 40
GIVING_UP = ("regex too costly: ", "search took too long: ")
# Mismatches shown with a minimal line, and how many searches each minimisation may take.
SHOWN = 4
SHRINK_STEPS = 120


def missing_reference():
    if not os.access(ref.PCRE2GREP, os.X_OK):
        return f"{ref.PCRE2GREP} is not installed (Debian package pcre2-utils)"
    return None


class Client:
    """Keep-alive connections to the bridge, one per thread."""

    def __init__(self):
        self.local = threading.local()

    def search(self, body, timeout=ANSWER_WITHIN):
        """(status, decoded JSON) of one fs_search; (None, None) when no answer came in time."""
        data = json.dumps(body)
        for attempt in range(2):
            connection = getattr(self.local, "connection", None)
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", 47711, timeout=timeout)
                self.local.connection = connection
            connection.timeout = timeout
            try:
                connection.request("POST", "/cmd/fs_search", data, {"Content-Type": "application/json"})
                reply = connection.getresponse()
                return reply.status, json.loads(reply.read())
            except socket.timeout:
                self.close()
                return None, None
            except (http.client.HTTPException, ConnectionError):
                self.close()  # the bridge ended an idle connection: once more on a new one
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def close(self):
        connection = getattr(self.local, "connection", None)
        if connection is not None:
            connection.close()
            self.local.connection = None


def walk_order(root):
    """The files fs_search reads under `root`, in its order: each folder's entries as the system
    lists them, a folder's files searched where the folder stands in its parent's list, folders
    entered to MAX_DEPTH levels, links followed to files but not to folders; files that are not
    UTF-8 or are larger than the limit left out. Relative paths."""
    out = []

    def visit(folder, depth):
        with os.scandir(folder) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    if depth < MAX_DEPTH:
                        visit(entry.path, depth + 1)
                    continue
                if not entry.is_file(follow_symlinks=True):
                    continue
                if entry.stat().st_size > MAX_FILE_SIZE:
                    continue
                with open(entry.path, "rb") as f:
                    data = f.read()
                try:
                    data.decode("utf-8")
                except UnicodeDecodeError:
                    continue
                out.append((os.path.relpath(entry.path, root), data))

    visit(root, 1)
    return out


def random_file(rng, lines, crlf_chance):
    """Random lines, some ended by "\\r\\n"; now and then no line feed after the last one."""
    ends = [b"\r\n" if rng.random() < crlf_chance else b"\n" for _ in range(lines)]
    text = b"".join(ref.random_line(rng).encode() + end for end in ends)
    if text and rng.random() < 0.2:
        text = text.rstrip(b"\n")
    return text


def make_tree(rng, root, big_file):
    """A folder of the kinds of entries fs_search meets: files of random lines (one with enough
    matching lines to reach the per-file limit, one of long lines), one that is not UTF-8, one
    too large, a link to a file and one to a folder, a file with a name that is not ASCII, and a
    chain of folders deeper than the walk goes, a small file at each level."""
    os.makedirs(root)

    def write(name, data):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    for i in range(4):
        write(f"f{i}.txt", random_file(rng, rng.randint(1, 12), 0.3 if i == 1 else 0.05))
    write("many.txt", random_file(rng, 60, 0.1))
    write("long.txt", b"".join(ref.random_line(rng, long_chance=1).encode() + b"\n" for _ in range(2)))
    write("naïve é.txt", random_file(rng, 3, 0))
    bad = random_file(rng, 6, 0).split(b"\n")
    bad.insert(rng.randint(0, len(bad)), b"a" + rng.choice(ref.INVALID_UTF8) + b"b")
    write("bad.txt", b"\n".join(bad))
    os.link(big_file, os.path.join(root, "big.txt"))
    os.symlink("f0.txt", os.path.join(root, "link.txt"))
    chain = ""
    for level in range(1, MAX_DEPTH + 2):
        chain = os.path.join(chain, f"d{level}")
        write(os.path.join(chain, "f.txt"), random_file(rng, 2, 0))
    os.symlink("d1", os.path.join(root, "dirlink"))


def expected_entries(order, found):
    """[(file, matches)] in walk order for the files with matching lines, and (file, None) for
    those that pcre2grep did not decide."""
    out = []
    for name, _ in order:
        if name in found.undecided:
            out.append((name, None))
        elif name in found.matches:
            out.append((name, found.matches[name]))
    return out


def compare(expected, results, limit):
    """Problems of the bridge's results against the expected entries: [(file, what)]."""
    got = [(r["file"], [(m["line"], m["text"].encode()) for m in r["matches"]]) for r in results]
    problems, at, count = [], 0, 0

    def extra():
        nonlocal at, count
        problems.append((got[at][0], f"{got[at][0]}: reported, but pcre2grep finds no line in it"))
        at, count = at + 1, count + 1

    for index, (name, want) in enumerate(expected):
        later = {n for n, _ in expected[index:]}
        while count < limit and at < len(got) and got[at][0] not in later:
            extra()
        if count == limit:
            break
        here = at < len(got) and got[at][0] == name
        if want is None:  # undecided: the bridge may report the file or not
            if here:
                at, count = at + 1, count + 1
            continue
        if not here:
            problems.append((name, f"{name}: not reported"))
            continue
        if got[at][1] != want:
            problems.append((name, f"{name}: lines differ"))
        at, count = at + 1, count + 1
    while at < len(got):
        extra()
    return problems


def first_difference(want, got):
    """The first line number on which two lists of (line, text) disagree."""
    lines = sorted(set(want) ^ set(got))
    return lines[0][0] if lines else None


class GeneratedPatternsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = missing_reference()
        if problem:
            raise unittest.SkipTest(problem)
        cls.bridge = Bridge()
        cls.client = Client()
        cls.work = os.path.join(cls.bridge.home, "search")
        cls.mirror = os.path.join(cls.bridge.home, "reference")
        os.makedirs(cls.work)
        big = os.path.join(cls.bridge.home, "big.txt")
        rng = random.Random(SEED)
        with open(big, "wb") as f:
            while f.tell() <= MAX_FILE_SIZE:
                f.write(ref.random_line(rng).encode() + b"\n")
        cls.big = big

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.bridge.cleanup()

    def bridge_says(self, folder, pattern, limit=None):
        body = {"path": folder, "pattern": pattern}
        if limit is not None:
            body["max_results"] = limit
        return self.client.search(body)

    def check(self, case):
        """One pattern over its folder: a verdict, and what went wrong if anything did."""
        folder, mirror, order, pattern, limit = case
        found = ref.reference(pattern, mirror, [name for name, _ in order])
        try:
            status, answer = self.bridge_says(folder, pattern, limit)
        except ConnectionError:
            if self.bridge.process.poll() is None:
                raise
            # The bridge is gone: this pattern or one searched at the same time ended it.
            raise AssertionError(f"the bridge exited ({self.bridge.process.returncode}) while searching "
                                 f"for {pattern!r}:\n{self.bridge.stderr()[-3000:]}") from None
        verdict = {"pattern": pattern, "folder": folder, "limit": limit, "status": status,
                   "answer": answer, "undecided": found.undecided, "problems": []}
        error = answer.get("error", "") if isinstance(answer, dict) else ""
        if found.compile_error:
            offset, message = found.compile_error
            verdict["kind"] = "refused"
            if (status, error) != (400, f"invalid regex: {message} at offset {offset}"):
                verdict["problems"].append((None, f"pcre2grep refuses it ({message} at offset {offset})"))
            return verdict
        verdict["kind"] = "undecided" if found.undecided else "decided"
        if status == 200:
            prefix = folder + "/"
            for result in answer["results"]:
                result["file"] = result["file"].removeprefix(prefix)
            verdict["problems"] = compare(expected_entries(order, found), answer["results"],
                                          50 if limit is None else limit)
            verdict["expected"] = found.matches
        elif status is None:
            verdict["problems"].append((None, f"no answer within {ANSWER_WITHIN} s"))
        elif status == 400 and error.startswith("invalid regex: "):
            verdict["problems"].append((None, "the bridge refuses a pattern that pcre2grep compiles"))
        elif not (found.undecided and status == 400 and error.startswith(GIVING_UP)):
            verdict["problems"].append((None, "the bridge gives up where pcre2grep decides" if status == 400
                                        and error.startswith(GIVING_UP) else "an answer of neither kind"))
        return verdict

    def single_line(self, pattern, line):
        """(the bridge's verdict, pcre2grep's) on a folder holding `line` alone."""
        self.probes += 1
        folder = os.path.join(self.work, f"probe{self.probes}")
        mirror = os.path.join(self.mirror, f"probe{self.probes}")
        for path in (folder, mirror):
            os.makedirs(path)
            with open(os.path.join(path, "l.txt"), "wb") as f:
                f.write(line + b"\n")
        status, answer = self.bridge_says(folder, pattern)
        found = ref.reference(pattern, mirror, ["l.txt"])
        shutil.rmtree(folder)
        shutil.rmtree(mirror)
        theirs = "undecided" if found.undecided else "match" if found.matches else "no match"
        if status == 200:
            ours = "match" if answer["count"] else "no match"
        else:  # without the name of the probe's file
            ours = f"{status} {answer['error'].split(' (in ')[0] if answer else 'no answer'}"
        return ours, theirs

    def minimal_line(self, pattern, line):
        """The line cut down, a character at a time or more, while the two still disagree."""
        verdicts = self.single_line(pattern, line)
        if verdicts[0] == verdicts[1] or verdicts[1] == "undecided":
            return None, verdicts
        text, steps, chunk = line.decode(), 0, max(1, len(line) // 2)
        while chunk >= 1 and steps < SHRINK_STEPS:
            at, shrunk = 0, False
            while at < len(text) and steps < SHRINK_STEPS:
                candidate = text[:at] + text[at + chunk:]
                steps += 1
                if self.single_line(pattern, candidate.encode()) == verdicts:
                    text, shrunk = candidate, True
                else:
                    at += chunk
            if not shrunk:
                chunk //= 2
        return text, verdicts

    def describe(self, verdict, files):
        """A mismatch, with a minimal (pattern, line) where one line shows it."""
        head = f"pattern {verdict['pattern']!r}"
        if verdict["limit"] is not None:
            head += f" max_results {verdict['limit']}"
        text = [head, f"  bridge: {verdict['status']} {json.dumps(verdict['answer'])[:600]}"]
        error = verdict["answer"].get("error", "") if verdict["answer"] else ""
        if error.startswith(GIVING_UP[0]) and " (in " in error:
            # The file it names: its first line on which the bridge gives up alone.
            name = error.rsplit(" (in ", 1)[1][:-1].removeprefix(verdict["folder"] + "/")
            for line in ref.bridge_lines(files.get(name, b"")):
                small, verdicts = self.minimal_line(verdict["pattern"], line)
                if small is not None:
                    text.append(f"  repro: pattern {verdict['pattern']!r} line {small!r}: "
                                f"bridge {verdicts[0]}, pcre2grep {verdicts[1]}")
                    break
        for name, what in verdict["problems"][:3]:
            text.append(f"  {what}")
            if name is None or verdict["status"] != 200:
                continue
            want = verdict["expected"].get(name, [])
            got = next(([(m["line"], m["text"].encode()) for m in r["matches"]]
                        for r in verdict["answer"]["results"] if r["file"] == name), [])
            number = first_difference(want, got)
            if number is None:
                continue
            line = ref.bridge_lines(files[name])[number - 1]
            reports = "reports" if (number, ref.clip(line)) in want else "does not report"
            text.append(f"  line {number}: pcre2grep {reports} it")
            small, verdicts = self.minimal_line(verdict["pattern"], line)
            if small is not None:
                text.append(f"  repro: pattern {verdict['pattern']!r} line {small!r}: "
                            f"bridge {verdicts[0]}, pcre2grep {verdicts[1]}")
            else:
                text.append(f"  the line alone ({line[:120]!r}...) gives bridge {verdicts[0]}, "
                            f"pcre2grep {verdicts[1]}")
        return "\n".join(text)

    def test_random_patterns_match_the_same_lines(self):
        rng = random.Random(SEED)
        generator = ref.PatternGenerator(rng)
        cases, trees = [], {}
        for batch in range((PATTERNS + PATTERNS_PER_FOLDER - 1) // PATTERNS_PER_FOLDER):
            folder = os.path.join(self.work, f"b{batch}")
            make_tree(rng, folder, self.big)
            order = walk_order(folder)
            mirror = os.path.join(self.mirror, f"b{batch}")
            ref.write_reference_copies(dict(order), mirror)
            trees[folder] = dict(order)
            for _ in range(min(PATTERNS_PER_FOLDER, PATTERNS - len(cases))):
                limit = rng.choice([0, 1, 2, 3]) if rng.random() < 0.1 else None
                cases.append((folder, mirror, order, generator.pattern(), limit))

        workers = max(2, len(os.sched_getaffinity(0)))
        with ThreadPoolExecutor(workers) as pool:
            verdicts = list(pool.map(self.check, cases))

        counts = {"patterns": len(verdicts), "agreeing": 0, "refused by both": 0,
                  "undecided by pcre2grep": 0, "of them given up by the bridge": 0}
        reasons = {}  # why pcre2grep did not decide, over the patterns it did not
        wrong = []
        for verdict in verdicts:
            if verdict["problems"]:
                wrong.append(verdict)
                continue
            counts["agreeing"] += 1
            counts["refused by both"] += verdict["kind"] == "refused"
            if verdict["kind"] == "undecided":
                counts["undecided by pcre2grep"] += 1
                counts["of them given up by the bridge"] += verdict["status"] != 200
                for why in {why.split(":")[0] for why in verdict["undecided"].values()}:
                    reasons[why] = reasons.get(why, 0) + 1
        summary = f"seed {SEED}: " + ", ".join(f"{name} {n}" for name, n in counts.items())
        summary += " (" + ", ".join(f"{why} {n}" for why, n in sorted(reasons.items())) + ")"
        print(f"\n{summary}, mismatches {len(wrong)}", file=sys.stderr)
        if wrong:
            self.probes = 0
            shown = [self.describe(v, trees[v["folder"]]) for v in wrong[:SHOWN]]
            self.fail(f"{len(wrong)} of {len(verdicts)} patterns disagree ({summary})\n\n" +
                      "\n\n".join(shown))


def search(body, timeout=ANSWER_WITHIN):
    client = Client()
    try:
        return client.search(body, timeout)
    finally:
        client.close()


class KnownAnswersTest(unittest.TestCase):
    """Searches whose answer is known by construction, each over a folder of its own."""

    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge()
        cls.folders = 0

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()

    def folder(self, lines):
        type(self).folders += 1
        folder = os.path.join(self.bridge.home, f"case{self.folders}")
        os.makedirs(folder)
        with open(os.path.join(folder, "f.txt"), "w") as f:
            f.write("".join(line + "\n" for line in lines))
        return folder

    def assert_lines(self, pattern, lines, numbers):
        """fs_search of `pattern` over a file of `lines` reports exactly the lines `numbers`."""
        folder = self.folder(lines)
        status, answer = search({"path": folder, "pattern": pattern})
        matches = [{"line": n, "text": ref.clip(lines[n - 1].encode()).decode()} for n in numbers]
        want = {"count": 1, "results": [{"file": folder + "/f.txt", "matches": matches}]} if numbers \
            else {"count": 0, "results": []}
        self.assertEqual((status, answer), (200, want))

    def test_nested_repeats_over_a_line_that_almost_matches(self):
        """Backtracking takes exponential time on the first line and reaches its limit; the
        search still decides it (no match) and reports the line that matches."""
        for pattern, matching in [("(\\w+\\s?)+$", "aaa"), ("(a+)+$", "aaa"), ("^(a+)+$", "aaa"),
                                  ("(\\w+)*\\d$", "a1")]:
            for length in (79, 80, 10_000):
                with self.subTest(pattern=pattern, length=length):
                    self.assert_lines(pattern, ["a" * length + "!", matching], [2])

    def test_leading_settings_that_forbid_empty_matches(self):
        """(*NOTEMPTY) forbids an empty match anywhere, (*NOTEMPTY_ATSTART) only where the search
        starts, the start of the line: the setting holds however the line gets decided, also
        after backtracking reached its limit, and also far into a long line. pcre2grep decides
        these and agrees."""
        c = "c" * 1024
        cases = [
            # The optional group matches only empty, which is forbidden, at every position.
            ("(*NOTEMPTY)(?:(a|aa)+$)?", ["a" * 30 + "!", "bbb"], []),
            # Empty matches are allowed after the start: at 1024, just after the c's.
            ("(*NOTEMPTY_ATSTART)(?<=c)(?=a)(?:(a|aa)+$)?", [c + "a" * 30 + "!", "bbb", "ca"], [1, 3]),
            ("(*NOTEMPTY_ATSTART)(?<=c)(?=a)", [c + "a", "a", "ca"], [1, 3]),
            ("(*NOTEMPTY_ATSTART)(?:(a|aa)+$)?", ["a" * 30 + "!", "", "b"], [1, 3]),
        ]
        for pattern, lines, numbers in cases:
            with self.subTest(pattern=pattern):
                if not missing_reference():
                    mirror = self.folder(lines)
                    found = ref.reference(pattern, mirror, ["f.txt"])
                    self.assertEqual(([n for n, _ in found.matches.get("f.txt", [])], found.undecided),
                                     (numbers, {}), "pcre2grep disagrees with the expected answer")
                self.assert_lines(pattern, lines, numbers)


class ClientGoneTest(unittest.TestCase):
    """Searches that no matcher decides in time (exponential paths past a lookahead that scans
    the rest of the line at every position; a back-reference compared at every length at every
    position) answer "search took too long" after 30 s; a client that leaves before then must not
    leave a core working for them. Each over a bridge of its own, which is killed when it
    keeps working."""

    def cpu_seconds(self, bridge):
        with open(f"/proc/{bridge.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def test_search_stops_when_its_client_goes(self):
        for pattern, line in [("(a|aa)+$|(?=.*z)", "a" * 40 + "!" + "b" * 200_000),
                              ("(.*)\\1x", "a" * 200_000 + "yx")]:
            with self.subTest(pattern=pattern):
                bridge = Bridge()
                busy, client = True, None
                try:
                    folder = os.path.join(bridge.home, "slow")
                    os.makedirs(folder)
                    with open(os.path.join(folder, "f.txt"), "w") as f:
                        f.write(line + "\n")
                    body = json.dumps({"path": folder, "pattern": pattern}).encode()
                    client = socket.create_connection(("127.0.0.1", 47711), timeout=5)
                    client.sendall(b"POST /cmd/fs_search HTTP/1.1\r\nHost: 127.0.0.1:47711\r\n"
                              b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                              + body)
                    start = self.cpu_seconds(bridge)
                    time.sleep(2)
                    # On a loaded machine the search may take a while to get its first second.
                    deadline = time.monotonic() + 20
                    while self.cpu_seconds(bridge) - start < 0.5 and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertGreater(self.cpu_seconds(bridge) - start, 0.5, "the search never got going")
                    client.close()
                    time.sleep(2)
                    samples = [self.cpu_seconds(bridge)]
                    for _ in range(4):
                        time.sleep(0.5)
                        samples.append(self.cpu_seconds(bridge))
                    busy = samples[-1] - samples[0] >= 0.3
                    self.assertFalse(busy, f"2 s after its client went the search still works: CPU "
                                           f"seconds {[round(t - samples[0], 2) for t in samples]}")
                finally:
                    if client is not None:
                        client.close()
                    if busy:  # it would hold up its own shutdown
                        bridge.process.kill()
                        bridge.process.wait()
                    bridge.cleanup()


if __name__ == "__main__":
    unittest.main()
