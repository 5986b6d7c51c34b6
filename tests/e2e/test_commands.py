"""The command route through the real bridge: names, aliases, argument decoding, body rules."""

import json
import os
import stat
import time
import unittest

from leaving_clients import ways_to_leave
from bridge_process import BridgeTest, curl

JSON = {"Content-Type": "application/json"}


def cmd(name, body=None, headers=None, timeout=30):
    merged = dict(JSON if body is not None else {})
    merged.update(headers or {})
    data = body if isinstance(body, (str, bytes)) or body is None else json.dumps(body)
    return curl("/cmd/" + name, method="POST", headers=merged, body=data, timeout=timeout)


class CommandRouteTest(BridgeTest):
    def test_unknown_names(self):
        for name in ["System_Info", "%20system_info", "nope"]:
            reply = cmd(name)
            self.assertEqual(reply.status, 501, name)
            self.assertEqual(reply.header("content-type"), "application/json")
        self.assertEqual(cmd("nope").body, b'{"error":"command \'nope\' not implemented on bridge"}')
        self.assertEqual(cmd("%ff").status, 400)
        self.assertEqual(cmd("%ff").body, b"Invalid URL: Invalid UTF-8 in `name`")
        self.assertEqual(curl("/cmd/fs_read").status, 405)

    def test_files_round_trip_through_aliases(self):
        written = cmd("fs_write", {"path": "notes/a.txt", "content": "hello", "chatId": "c1"})
        self.assertEqual(written.status, 200, written)
        path = os.path.join(self.bridge.home, "agent-workspace", "c1", "notes", "a.txt")
        with open(path) as f:
            self.assertEqual(f.read(), "hello")
        for name in ["fs_read", "file_read"]:
            reply = cmd(name, ["notes/a.txt", "c1"])
            self.assertEqual(reply.status, 200, reply)
        self.assertEqual(cmd("fs_read", {"path": "notes/a.txt", "chatId": "c1"}).body,
                         cmd("file_read", {"path": "notes/a.txt", "chatId": "c1"}).body)

    def test_fs_list_reports_every_kind_of_entry_in_the_system_order(self):
        """The reply's bytes against a listing built here: the system's own order of each folder,
        what each entry leads to (links followed), nothing for a dangling link."""
        root = os.path.join(self.bridge.home, "kinds")
        os.makedirs(os.path.join(root, "folder", "deeper"))
        os.makedirs(os.path.join(root, "locked"))
        for name, text in [("file.txt", "12345"), (".hidden", "ab"), ("folder/inner.txt", "xyz"),
                           ("folder/deeper/last", ""), ("locked/secret", "s")]:
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        os.symlink("file.txt", os.path.join(root, "link-to-file"))
        os.symlink("folder", os.path.join(root, "link-to-folder"))
        os.symlink("missing", os.path.join(root, "dangling"))
        os.mkfifo(os.path.join(root, "fifo"))
        for when, name in enumerate(["file.txt", ".hidden", "folder/inner.txt", "folder", "fifo",
                                     ""]):
            stamp = 1_000_000_000 + 100 * when
            os.utime(os.path.join(root, name), (stamp, stamp))
        os.chmod(os.path.join(root, "locked"), 0)

        def entry(path):
            try:
                st = os.stat(path)
            except OSError:
                st = None
            return {"isDir": bool(st) and stat.S_ISDIR(st.st_mode),
                    "modified": max(st.st_mtime_ns // 10**9, 0) if st else 0,
                    "name": os.path.basename(path), "path": path, "size": st.st_size if st else 0}

        def tree(folder, depth):
            try:
                names = os.listdir(folder)  # readdir's order
            except OSError:
                return []
            out = []
            for name in names:
                path = os.path.join(folder, name)
                out.append(path)
                if depth < 5 and stat.S_ISDIR(os.lstat(path).st_mode):
                    out += tree(path, depth + 1)
            return out

        def body(paths):
            reply = {"count": len(paths), "entries": [entry(p) for p in paths], "path": root}
            return json.dumps(reply, separators=(",", ":"), sort_keys=True).encode()

        plain = [os.path.join(root, name) for name in os.listdir(root)]
        self.assertEqual(cmd("fs_list", {"path": root}).body, body(plain))
        recursive = cmd("fs_list", {"path": root, "recursive": True})
        self.assertEqual(recursive.body, body([root] + tree(root, 1)))
        pattern = cmd("fs_list", {"path": root, "pattern": "**/*"})
        self.assertEqual(pattern.body, body(sorted(tree(root, 1))))

    def test_body_problems_count_as_no_body(self):
        expected = {"error": "invalid type: null, expected struct SearchArgs"}
        self.assertEqual(cmd("fs_search").json(), expected)
        self.assertEqual(cmd("fs_search", "{\"path\":", ).json(), expected)
        self.assertEqual(cmd("fs_search", {"path": ".", "pattern": "x"},
                             headers={"Content-Type": "text/plain"}).json(), expected)
        big = json.dumps({"path": ".", "pattern": "x", "pad": "x" * 3_000_000})
        reply = cmd("fs_search", big)
        self.assertEqual((reply.status, reply.json()), (400, expected))

    def test_decode_messages(self):
        self.assertEqual(cmd("fs_info", {}).json(), {"error": "missing field `path`"})
        self.assertEqual(cmd("fs_info", []).json(),
                         {"error": "invalid length 0, expected struct ResolveArgs with 3 elements"})
        self.assertEqual(cmd("fs_info", {"path": 5}).json(),
                         {"error": "invalid type: integer `5`, expected a string"})

    def test_shell_execute(self):
        ran = cmd("shell_execute", {"command": "echo 'a  b'; exit 3"})
        self.assertEqual(ran.status, 200, ran)
        self.assertEqual(ran.json()["exit_code"], 3)
        self.assertIn("a  b", ran.json()["stdout"])

    def wait_task(self, task_id, until, what):
        """Polls the task's status until `until` holds for it; fails after 10 s."""
        deadline = time.time() + 10
        while True:
            reply = cmd("shell_task_status", {"id": task_id})
            self.assertEqual(reply.status, 200, reply)
            status = reply.json()
            if until(status):
                return status
            if time.time() > deadline:
                self.fail(f"task never {what}: {status}")
            time.sleep(0.05)

    def test_background_task_runs_then_records_its_exit(self):
        # The task writes to both streams and ends only when the test lets it, so its running
        # state is seen for certain before its end is.
        gate = os.path.join(self.bridge.home, "task-gate")
        command = f"echo from-task; while [ ! -e '{gate}' ]; do sleep 0.05; done; echo to-stderr >&2; exit 7"
        started = cmd("shell_task_start", {"command": command, "cwd": self.bridge.home})
        self.assertEqual(started.status, 200, started)
        task_id = started.json()["id"]
        self.assertEqual(len(task_id), 36)
        running = self.wait_task(task_id, lambda s: s["output_tail"] == "from-task\n", "showed its output")
        self.assertEqual(running, {"cancelled": False, "command": command, "cwd": self.bridge.home,
                                   "exit_code": None, "finished_at": None, "id": task_id,
                                   "output_tail": "from-task\n", "running": True,
                                   "started_at": running["started_at"]})
        self.assertLessEqual(abs(running["started_at"] - time.time()), 60)
        listed = [t for t in cmd("shell_task_list").json()["tasks"] if t["id"] == task_id]
        self.assertEqual(len(listed), 1)
        self.assertTrue(listed[0]["running"])

        open(gate, "w").close()
        ended = self.wait_task(task_id, lambda s: not s["running"], "ended")
        self.assertEqual(ended["exit_code"], 7, ended)
        self.assertFalse(ended["cancelled"])
        self.assertEqual(ended["output_tail"], "from-task\nto-stderr\n")
        self.assertIsInstance(ended["finished_at"], int)
        self.assertGreaterEqual(ended["finished_at"], ended["started_at"])
        self.assertEqual(ended["started_at"], running["started_at"])
        listed = [t for t in cmd("shell_task_list").json()["tasks"] if t["id"] == task_id]
        self.assertEqual(listed, [ended])
        self.assertEqual(cmd("shell_task_kill", {"id": task_id}).json(),
                         {"cancelled": False, "ok": True, "reason": "already finished"})

    def test_background_task_kill(self):
        started = cmd("shell_task_start", {"command": "echo up; exec sleep 30"})
        task_id = started.json()["id"]
        self.wait_task(task_id, lambda s: s["output_tail"] == "up\n", "showed its output")
        self.assertEqual(cmd("shell_task_kill", {"id": task_id}).json(), {"cancelled": True, "ok": True})
        ended = self.wait_task(task_id, lambda s: not s["running"], "ended after its kill")
        self.assertEqual((ended["cancelled"], ended["exit_code"], ended["output_tail"]), (True, None, "up\n"))
        self.assertIsInstance(ended["finished_at"], int)
        self.assertEqual(cmd("shell_task_kill", {"id": task_id}).json()["reason"], "already finished")
        missing = cmd("shell_task_status", {"id": "no-such-task"})
        self.assertEqual((missing.status, missing.json()), (404, {"error": "task not found: no-such-task"}))

    def test_fs_search_classes_of_every_script(self):
        folder = os.path.join(self.bridge.home, "unicode-search")
        os.makedirs(folder)
        path = os.path.join(folder, "words.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("un café noir\nprix \u0661\u0662\u0663\na\u00a0b\nplain cafe 12\n")
        lines = ["un café noir", "prix \u0661\u0662\u0663", "a\u00a0b", "plain cafe 12"]
        for pattern, numbers in [
            (r"caf\w\b", [1, 4]),
            (r"\bcafé\b", [1]),
            (r"\bcaf\b", []),
            (r"\d\d\d", [2]),
            (r"^\D+$", [1, 3]),
            (r"a\sb", [3]),
            (r"(?i)CAFÉ", [1]),
            (r"^\p{L}+ \p{L}+", [1, 4]),
            (r"caf\u00e9", [1]),
            (r"caf\u{E9}", [1]),
            (r"\u0661\x{662}", [2]),
        ]:
            reply = cmd("fs_search", {"path": folder, "pattern": pattern})
            self.assertEqual(reply.status, 200, (pattern, reply))
            expected = [{"file": path, "matches": [{"line": n, "text": lines[n - 1]} for n in numbers]}]
            self.assertEqual(reply.json(), {"count": 1 if numbers else 0, "results": expected if numbers else []},
                             pattern)

        bad = cmd("fs_search", {"path": folder, "pattern": "caf("})
        self.assertEqual((bad.status, bad.json()),
                         (400, {"error": "invalid regex: missing closing parenthesis at offset 4"}))
        bad = cmd("fs_search", {"path": folder, "pattern": r"caf\u00e9("})
        self.assertEqual((bad.status, bad.json()),
                         (400, {"error": "invalid regex: missing closing parenthesis at offset 10"}))

        # A pattern that backtracks without end answers with its results instead of holding the
        # worker; one that must backtrack (a back-reference) answers an error.
        costly_folder = os.path.join(self.bridge.home, "costly-search")
        os.makedirs(costly_folder)
        costly = os.path.join(costly_folder, "long.txt")
        with open(costly, "w") as f:
            f.write("a" * 100_000 + "cx\n" + "a" * 100_000 + "c\n")
        reply = cmd("fs_search", {"path": costly_folder, "pattern": "^(a|a)*c$"})
        self.assertEqual((reply.status, reply.json()),
                         (200, {"count": 1, "results": [{"file": costly, "matches": [
                             {"line": 2, "text": "a" * 200}]}]}))
        reply = cmd("fs_search", {"path": costly_folder, "pattern": r"^(a|a)*c\1$"})
        self.assertEqual((reply.status, reply.json()),
                         (400, {"error": f"regex too costly: match limit exceeded (in {costly})"}))

    def test_fs_search_answers_where_backtracking_gives_up(self):
        # Patterns whose backtracking blows up on ordinary lines: each line gets its answer.
        folder = os.path.join(self.bridge.home, "nested-repeats")
        os.makedirs(folder)
        sentence = ("Although the weather was dreadful, the whole village gathered in the square to "
                    "watch the old clock tower strike midnight at once.!")
        self.assertEqual(len(sentence), 130)
        lines = [sentence, sentence[:-2], "a" * 41 + "b", "b" + "a" * 41, "no ex here", "fox"]
        path = os.path.join(folder, "lines.txt")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        for pattern, numbers in [
            (r"(\w+\s?)+$", [2, 3, 4, 5, 6]),
            (r"^(\w+\s*)*$", [3, 4, 5, 6]),
            (r"(.*)*x", [5, 6]),
            (r"(a|aa)+$", [4]),
        ]:
            reply = cmd("fs_search", {"path": folder, "pattern": pattern})
            self.assertEqual(reply.status, 200, (pattern, reply))
            expected = [{"file": path, "matches": [{"line": n, "text": lines[n - 1]} for n in numbers]}]
            self.assertEqual(reply.json(), {"count": 1, "results": expected}, pattern)

    def slow_tree(self):
        """Lines over which backtracking stays just below its limit at every start position: about
        20 ms per kB, some 15 minutes of one core for the whole tree."""
        folder = os.path.join(self.bridge.home, "slow-search")
        if os.path.isdir(folder):
            return folder
        line = ("a" * 22 + "b") * 43_000  # just below the size limit of a searched file
        for i in range(48):
            os.makedirs(os.path.join(folder, f"d{i % 4}"), exist_ok=True)
            with open(os.path.join(folder, f"d{i % 4}", f"f{i}.txt"), "w") as f:
                f.write(line + "\n")
        return folder

    def cpu_seconds(self):
        with open(f"/proc/{self.bridge.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def test_fs_search_stops_when_its_client_goes(self):
        """A search whose client closes its connection, or resets its HTTP/2 stream, stops: the
        bridge's cores go quiet at once instead of working on for the deadline."""
        body = json.dumps({"path": self.slow_tree(), "pattern": "(a|aa)+$"}).encode()

        for name, start in ways_to_leave("/cmd/fs_search", body):
            with self.subTest(name):
                leave = start()
                # The search works the cores; on a loaded machine it may take a while to get
                # half a second of them.
                working, deadline = self.cpu_seconds(), time.monotonic() + 20
                while self.cpu_seconds() - working <= 0.5 and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertGreater(self.cpu_seconds() - working, 0.5, "the search never got going")
                leave()
                time.sleep(1)
                quiet = self.cpu_seconds()
                time.sleep(3)
                self.assertLess(self.cpu_seconds() - quiet, 0.5, "the search went on without its client")
                self.assertEqual(cmd("get_current_time").status, 200)

    def test_fs_search_stops_at_its_time_limit(self):
        folder = self.slow_tree()
        started = time.monotonic()
        reply = cmd("fs_search", {"path": folder, "pattern": "(a|aa)+$"}, timeout=120)
        took = time.monotonic() - started
        self.assertEqual((reply.status, reply.json()),
                         (400, {"error": "search took too long: stopped after 30 s"}))
        self.assertLess(took, 90)
        # The bridge answers the next search at once.
        self.assertEqual(cmd("fs_search", {"path": folder, "pattern": "^x"}).json(),
                         {"count": 0, "results": []})

    def test_settings_rewrite_keeps_the_mode_and_writes_through_a_link(self):
        config = os.path.join(self.bridge.home, ".local/share/tavra/config.json")
        self.assertEqual(cmd("set_ollama_host", {"host": "http://one:1"}).status, 200)
        self.assertTrue(os.path.isfile(config))
        os.chmod(config, 0o640)
        inode = os.stat(config).st_ino
        self.assertEqual(cmd("set_ollama_host", {"host": "http://two:2"}).status, 200)
        self.assertEqual(oct(os.stat(config).st_mode & 0o7777), oct(0o640))
        self.assertNotEqual(os.stat(config).st_ino, inode, "written in place, not atomically")

        # A link to a dotfiles folder stays a link; the file it leads to gets the new settings.
        dotfiles = os.path.join(self.bridge.home, "dotfiles")
        os.makedirs(dotfiles, exist_ok=True)
        target = os.path.join(dotfiles, "tavra.json")
        os.replace(config, target)
        os.symlink(os.path.relpath(target, os.path.dirname(config)), config)
        try:
            self.assertEqual(cmd("set_ollama_host", {"host": "http://three:3"}).status, 200)
            self.assertTrue(os.path.islink(config))
            with open(target) as f:
                self.assertEqual(json.load(f)["ollama_base"], "http://three:3")
            self.assertEqual(oct(os.stat(target).st_mode & 0o7777), oct(0o640))
            self.assertEqual([n for n in os.listdir(dotfiles) if n != "tavra.json"], [])
        finally:
            os.unlink(config)
            os.replace(target, config)

    def test_system_commands(self):
        info = cmd("system_info")
        self.assertEqual(info.status, 200, info)
        self.assertEqual(cmd("set_ollama_host", {"host": "http://box:11434"}).status, 200)
        self.assertEqual(cmd("get_ollama_host").json(), "http://box:11434")
        self.assertEqual(cmd("set_ollama_host").json(),
                         {"error": "invalid type: null, expected struct SetOllamaHost"})


if __name__ == "__main__":
    unittest.main()
