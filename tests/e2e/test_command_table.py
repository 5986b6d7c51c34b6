"""Every command name through POST /cmd on the real port, and one main path of each back-end
family through the route, with stand-ins on loopback and fake programs on PATH.

Programs that would install, download or start something are shadowed by fakes that only log
their arguments and fail, so no command here acts outside the temporary HOME."""

import base64
import json
import os
import stat
import time
import unittest

from bridge_process import Bridge, curl
from stand_in import StandIn
from tls_stand_in import Authority, Tunnel

JSON = {"Content-Type": "application/json"}


def cmd(name, body=None):
    if body is None:
        return curl("/cmd/" + name, method="POST")
    return curl("/cmd/" + name, method="POST", headers=JSON, body=json.dumps(body))


# Every program a command of the table may start. Each fake appends its name and arguments to
# $HOME/ran.log and fails, except xdg-open, which succeeds as an opener does.
SHADOWED = ["brew", "git", "docker", "podman", "lms", "python3", "python", "pip", "pip3", "uv",
            "curl", "wget", "ollama", "whisper", "whisper-cli", "searxng-run", "xdg-open"]


def write_program(folder, name, script):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/bash\n" + script)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def fake_bin(home):
    folder = os.path.join(home, "bin")
    os.makedirs(folder, exist_ok=True)
    for name in SHADOWED:
        status = 0 if name == "xdg-open" else 1
        write_program(folder, name, f'echo "{name} $*" >> "$HOME/ran.log"\nexit {status}\n')
    return folder


def decode_length(record, fields):
    return {"error": f"invalid length 0, expected struct {record} with {fields} "
                     + ("element" if fields == 1 else "elements")}


class Keys(frozenset):
    """Expected: an object with exactly these keys (their values depend on the machine)."""


# Commands with a record: name -> (arguments, expected status, expected reply). The arguments
# are chosen so that the decode message names the record: a row wired to another handler
# answers with another record's name.
NOT_ON_LINUX_IMAGE = {"error": "MLX-Stable-Diffusion is macOS-only in v1"}
APPLE_ONLY_VIDEO = {"error": "MLX video is Apple Silicon only \u2014 use the ComfyUI backend on this OS"}
RECORD_ROWS = {
    "set_onboarding_done": ([], 200, None),  # its decode failures count as `done` true
    "set_ollama_host": ([], 400, decode_length("SetOllamaHost", 1)),
    "fs_read": ([], 400, decode_length("ResolveArgs", 3)),
    "file_read": ([], 400, decode_length("ResolveArgs", 3)),
    "fs_write": ([], 400, decode_length("WriteArgs", 4)),
    "file_write": ([], 400, decode_length("WriteArgs", 4)),
    "fs_list": ([], 400, decode_length("ListArgs", 5)),
    "fs_search": ([], 400, decode_length("SearchArgs", 5)),
    "fs_info": ({"path": "missing.txt", "chatId": "table"}, 404, Keys({"error"})),
    "save_text_file_dialog": ([], 400, decode_length("SaveTextArgs", 4)),
    "save_binary_file_dialog": ([], 400, decode_length("SaveBinaryArgs", 4)),
    "shell_execute": ([], 400, decode_length("ShellArgs", 4)),
    "execute_code": ([], 400, decode_length("ShellArgs", 4)),
    "repo_map": ([5], 400, {"error": "invalid type: integer `5`, expected a string"}),
    "shell_task_start": ([], 400, decode_length("StartArgs", 3)),
    "shell_task_status": ({"id": "zz"}, 404, {"error": "task not found: zz"}),
    "shell_task_kill": ([], 400, decode_length("IdArgs", 1)),
    "set_comfyui_path": ([], 400, decode_length("SetPathArgs", 1)),
    "set_comfyui_host": ([], 400, decode_length("SetHostArgs", 1)),
    "set_comfyui_port": ([], 400, decode_length("SetPortArgs", 1)),
    "install_custom_node": ([], 400, decode_length("InstallNodeArgs", 1)),
    "lmstudio_load_model": ([], 400, decode_length("LmsModelArg", 1)),
    "lmstudio_unload_model": ({"model": "m"}, 500, {"error": "lms unload failed: "}),
    "web_search": ([], 400, decode_length("SearchArgs", 2)),
    "cancel_model_pull": ([], 400, decode_length("CancelArgs", 1)),
    "register_pull": ([], 400, decode_length("PullArgs", 2)),
    "ollama_search": ([], 400, decode_length("SearchArgs", 1)),
    "download_model_to_path": ([], 400, decode_length("DownloadArgs", 3)),
    "download_model": ([], 400, decode_length("DownloadArgs", 3)),
    "pause_download": ([], 400, decode_length("IdArgs", 1)),
    "resume_download": ({"id": "zz"}, 404, {"error": "no download zz"}),
    "cancel_download": ({"id": "zz"}, 404, {"error": "no download zz"}),
    "transcribe": ([], 400, decode_length("TranscribeArgs", 3)),
    "mlx_generate": ([], 400, decode_length("GenerateArgs", 5)),
    # Refused before their arguments are looked at, as on every system that is not Apple's.
    "video_install_model": ([], 400, APPLE_ONLY_VIDEO),
    "video_generate": ([], 400, APPLE_ONLY_VIDEO),
}

# Every name of the table, in its order.
ALL_NAMES = """
system_info process_list get_current_time is_onboarding_done set_onboarding_done get_ollama_host
set_ollama_host bridge_identity setup_profile draw_things_status open_draw_things_appstore
open_draw_things_pointer mlx_status install_mlx_diffusion install_mlx_diffusion_status mlx_start
mlx_generate exit_app fs_read file_read fs_write file_write fs_list fs_search fs_info pick_folder
pick_file save_text_file_dialog save_binary_file_dialog shell_execute execute_code repo_map
shell_task_start shell_task_status shell_task_kill shell_task_list python_check install_python
install_python_status comfyui_status find_comfyui set_comfyui_path set_comfyui_host
set_comfyui_port start_comfyui stop_comfyui install_comfyui install_comfyui_status
install_custom_node lmstudio_server_status start_lmstudio_server stop_lmstudio_server
install_lmstudio install_lmstudio_status lmstudio_list_loaded lmstudio_load_model
lmstudio_unload_model searxng_status install_searxng install_searxng_status web_search
search_status cancel_model_pull list_running_models register_pull ollama_search install_ollama
install_ollama_status download_model_to_path download_model download_progress pause_download
resume_download cancel_download whisper_status transcribe video_status video_list_models
video_install_mlx video_install_mlx_status video_install_model video_install_model_status
video_generate video_progress video_cancel
""".split()

# The second names, each with the arguments for which it must answer exactly as its first.
ALIASES = {"file_read": "fs_read", "file_write": "fs_write", "execute_code": "shell_execute",
           "download_model": "download_model_to_path",
           "open_draw_things_pointer": "open_draw_things_appstore"}


INSTALL_STATUS = Keys({"download_progress", "download_speed", "download_total", "error", "logs", "status"})
NO_SHELL = {"error": "native file dialogs need the desktop shell, which is not running "
                     "(NIMO_BRIDGE_NO_WINDOW is set or no display could be opened)"}

# Commands without a record, sent with no body: name -> (status, expected reply), the reply its
# own handler gives in a fresh HOME with the fakes above: an exact value, Keys, or a type.
NO_RECORD_ROWS = {
    "system_info": (200, Keys({"arch", "cpu", "cpu_count", "memory_free_gb", "memory_total_gb", "os"})),
    "process_list": (200, list),
    "get_current_time": (200, Keys({"iso_local", "iso_utc", "timezone", "timezone_offset", "unix"})),
    "is_onboarding_done": (200, bool),
    "get_ollama_host": (200, "http://localhost:11434"),
    "bridge_identity": (200, Keys({"bridge_id", "pairing_code", "platform", "registered_at", "verifying_key_pem"})),
    "setup_profile": (200, Keys({"providers", "system"})),
    "draw_things_status": (200, Keys({"app_path", "installed", "port", "running"})),
    "open_draw_things_appstore": (200, Keys({"installed", "instructions", "ok", "url"})),
    "open_draw_things_pointer": (200, Keys({"installed", "instructions", "ok", "url"})),
    "mlx_status": (200, Keys({"installed", "port", "running", "venv"})),
    "install_mlx_diffusion": (400, NOT_ON_LINUX_IMAGE),
    "install_mlx_diffusion_status": (200, INSTALL_STATUS),
    "mlx_start": (400, {"error": "MLX not installed yet \u2014 run install_mlx_diffusion first"}),
    "exit_app": (200, None),
    "pick_folder": (500, NO_SHELL),
    "pick_file": (500, NO_SHELL),
    "shell_task_list": (200, Keys({"tasks"})),
    "python_check": (200, Keys({"found", "path"})),
    "install_python": (200, Keys({"ok", "status"})),
    "install_python_status": (200, INSTALL_STATUS),
    "comfyui_status": (200, Keys({"host", "path", "port", "running"})),
    "find_comfyui": (200, Keys({"path"})),
    "start_comfyui": (400, {"error": "ComfyUI path not set \u2014 run install_comfyui or set_comfyui_path"}),
    "stop_comfyui": (200, Keys({"ok", "was_running"})),
    "install_comfyui": (200, Keys({"ok", "status"})),
    "install_comfyui_status": (200, INSTALL_STATUS),
    "lmstudio_server_status": (200, Keys({"port", "running"})),
    "start_lmstudio_server": (500, {"error": "lms server start exited Some(1)"}),
    "stop_lmstudio_server": (200, {"ok": True}),
    "install_lmstudio": (200, Keys({"ok", "pointer", "status"})),
    "install_lmstudio_status": (200, INSTALL_STATUS),
    "lmstudio_list_loaded": (500, Keys({"error"})),
    "searxng_status": (200, {"running": False, "url": "http://127.0.0.1:9"}),
    "install_searxng": (200, Keys({"ok", "status"})),
    "install_searxng_status": (200, INSTALL_STATUS),
    "search_status": (200, {"running": False, "url": "http://127.0.0.1:9"}),
    "list_running_models": (200, {"models": []}),
    "install_ollama": (200, Keys({"ok", "status"})),
    "install_ollama_status": (200, INSTALL_STATUS),
    "download_progress": (200, dict),
    "whisper_status": (200, Keys({"available", "binary"})),
    "video_status": (200, Keys({"appleSilicon", "available", "installedModels", "mlxInstalled", "mlxVersion",
                                "modelsRoot", "outputsRoot", "pythonBin", "running"})),
    "video_list_models": (200, list),
    "video_install_mlx": (400, APPLE_ONLY_VIDEO),
    "video_install_mlx_status": (200, INSTALL_STATUS),
    "video_install_model_status": (200, INSTALL_STATUS),
    "video_progress": (200, Keys({"error", "logs", "running", "status"})),
    "video_cancel": (200, Keys({"ok", "was_running"})),
}


def matches(value, expected):
    if isinstance(expected, Keys):
        return isinstance(value, dict) and set(value) == expected
    if isinstance(expected, type):
        return isinstance(value, expected)
    return value == expected


class CommandTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.home = tempfile.mkdtemp(prefix="bridge-table-")
        cls.bin = fake_bin(cls.home)
        cls.bridge = Bridge(home=cls.home, env={
            "PATH": cls.bin + ":/usr/bin:/bin",
            # Web search and the SearXNG probe go to a closed port unless a test says otherwise.
            "SEARXNG_URL": "http://127.0.0.1:9",
        })

    @classmethod
    def tearDownClass(cls):
        import shutil
        cls.bridge.cleanup()
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_names_are_the_85_of_the_table(self):
        self.assertEqual(len(ALL_NAMES), 85)
        self.assertEqual(len(set(ALL_NAMES)), 85)
        # Each name has exactly one row: its arguments (or none) and the reply of its own handler.
        self.assertEqual(set(RECORD_ROWS) | set(NO_RECORD_ROWS), set(ALL_NAMES))
        self.assertFalse(set(RECORD_ROWS) & set(NO_RECORD_ROWS))

    def test_every_name_reaches_its_handler(self):
        for name in ALL_NAMES:
            with self.subTest(name=name):
                if name in RECORD_ROWS:
                    args, status, expected = RECORD_ROWS[name]
                else:
                    args, (status, expected) = None, NO_RECORD_ROWS[name]
                reply = cmd(name, args)
                self.assertNotEqual(reply.status, 501, f"{name}: {reply.body!r}")
                self.assertEqual(reply.header("content-type"), "application/json", name)
                value = reply.json()
                self.assertEqual(reply.status, status, f"{name}: {reply.body!r}")
                self.assertTrue(matches(value, expected), f"{name}: {reply.body[:300]!r}")
                if reply.status != 200:
                    self.assertEqual(list(value), ["error"], name)
        self.assertIsNone(self.bridge.process.poll(), "the bridge exited during the sweep")

    def test_each_alias_answers_as_its_first_name(self):
        workspace = {"chatId": "aliases"}
        target = os.path.join(self.home, "agent-workspace", "aliases", "same.txt")
        replies = []
        for name in ["fs_write", "file_write"]:
            reply = cmd(name, {"path": "same.txt", "content": f"by {name}", **workspace})
            self.assertEqual(reply.status, 200, reply)
            replies.append(reply.body)
            with open(target) as f:
                self.assertEqual(f.read(), f"by {name}")
            self.assertEqual(cmd("file_read", {"path": "same.txt", **workspace}).body,
                             cmd("fs_read", {"path": "same.txt", **workspace}).body)
        self.assertEqual(replies[0], replies[1])
        cases = [
            ("file_read", {"path": "same.txt", **workspace}),
            ("file_read", {"path": "missing.txt", **workspace}),
            ("file_write", {"path": "x.txt"}),
            ("execute_code", {"command": "echo out; echo err >&2; exit 5"}),
            ("execute_code", {"command": "   "}),
            ("download_model", ["u"]),
            # A closed local port: the download is registered under the given id, then fails.
            ("download_model", {"url": "http://127.0.0.1:9/weights", "id": "same-id",
                                "path": os.path.join(self.home, "downloads", "weights.bin")}),
            ("open_draw_things_pointer", None),
        ]
        for alias, args in cases:
            with self.subTest(alias=alias, args=args):
                first = cmd(ALIASES[alias], args)
                second = cmd(alias, args)
                self.assertEqual((second.status, second.body), (first.status, first.body))
                self.assertNotEqual(first.status, 501)
        self.assertEqual(set(a for a, _ in cases), set(ALIASES))


class FamilyRoutesTest(unittest.TestCase):
    """One main path of each back-end family, through POST /cmd."""

    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.home = tempfile.mkdtemp(prefix="bridge-families-")
        cls.bin = fake_bin(cls.home)
        cls.searx = StandIn({"/search": (200, "application/json", {"results": [
            {"title": "First", "url": "https://one.example/", "content": "snippet one"},
            {"title": "Second", "url": "https://two.example/"},
            {"title": "Third", "url": "https://three.example/", "content": "cut by the limit"},
        ]})})
        cls.bridge = Bridge(home=cls.home, env={"PATH": cls.bin + ":/usr/bin:/bin",
                                                "SEARXNG_URL": cls.searx.url})

    @classmethod
    def tearDownClass(cls):
        import shutil
        cls.bridge.cleanup()
        cls.searx.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def ran(self):
        try:
            with open(os.path.join(self.home, "ran.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_ran(self, line):
        deadline = time.time() + 5
        while line not in self.ran():
            if time.time() > deadline:
                self.fail(f"{line!r} never ran: {self.ran()}")
            time.sleep(0.05)

    def test_comfyui_status_probes_the_configured_server(self):
        comfy = StandIn({"/system_stats": (200, "application/json", {"system": {}})})
        try:
            self.assertEqual(cmd("set_comfyui_host", {"host": "127.0.0.1"}).status, 200)
            self.assertEqual(cmd("set_comfyui_port", {"port": comfy.port}).status, 200)
            reply = cmd("comfyui_status")
            self.assertEqual((reply.status, reply.json()),
                             (200, {"host": "127.0.0.1", "path": None, "port": comfy.port, "running": True}))
            self.assertEqual(comfy.requests, [("GET", "/system_stats")])
            comfy.routes["/system_stats"] = (503, "text/plain", b"busy")
            self.assertFalse(cmd("comfyui_status").json()["running"])
        finally:
            comfy.close()

    def test_web_search_takes_searxng_results(self):
        reply = cmd("web_search", {"query": "caf\u00e9 au lait", "max_results": 2})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.json(), {"source": "searxng", "results": [
            {"title": "First", "url": "https://one.example/", "snippet": "snippet one"},
            {"title": "Second", "url": "https://two.example/", "snippet": None},
        ]})
        self.assertEqual(self.searx.requests[-1], ("GET", "/search?q=caf%C3%A9%20au%20lait&format=json"))

    def test_lmstudio_model_load_runs_its_cli(self):
        lms = write_program(os.path.join(self.home, "bin"), "lms",
                            'echo "lms $*" >> "$HOME/ran.log"\n'
                            '[ "$2" = broken ] && { echo "  no such model  " >&2; exit 3; }\nexit 0\n')
        reply = cmd("lmstudio_load_model", {"model": "qwen-7b"})
        self.assertEqual((reply.status, reply.json()), (200, {"model": "qwen-7b", "ok": True}))
        self.assertIn("lms load qwen-7b", self.ran())
        reply = cmd("lmstudio_unload_model", {"model": "broken"})
        self.assertEqual((reply.status, reply.json()), (500, {"error": "lms unload failed: no such model"}))
        reply = cmd("lmstudio_load_model", {"model": "--help"})
        self.assertEqual(reply.status, 400, reply)
        self.assertNotIn("lms load --help", self.ran())
        self.assertTrue(os.path.exists(lms))

    def test_transcribe_hands_the_audio_to_whisper(self):
        heard = os.path.join(self.home, "heard.wav")
        write_program(os.path.join(self.home, "bin"), "whisper-cli",
                      'echo "whisper-cli $*" >> "$HOME/ran.log"\n'
                      f'cp "$2" "{heard}"\n'
                      'printf "  hello from whisper\\n\\n"\n')
        audio = b"RIFF\x00\x01fake wave"
        reply = cmd("transcribe", {"audioBase64": base64.b64encode(audio).decode(), "language": "en"})
        self.assertEqual((reply.status, reply.json()), (200, {"text": "hello from whisper"}), reply)
        with open(heard, "rb") as f:
            self.assertEqual(f.read(), audio)
        line = [entry for entry in self.ran() if entry.startswith("whisper-cli ")][-1]
        self.assertIn(" -l en ", line)
        self.assertTrue(line.endswith("--no-prints --print-colors false -otxt"), line)
        bad = cmd("transcribe", {"audioBase64": "!!!!"})
        self.assertEqual(bad.status, 400, bad)
        self.assertTrue(bad.json()["error"].startswith("invalid base64: "), bad.json())

    def test_draw_things_page_opens_through_the_opener(self):
        reply = cmd("open_draw_things_appstore")
        self.assertEqual(reply.status, 200, reply)
        answer = reply.json()
        self.assertEqual((answer["installed"], answer["ok"]), (False, True))
        self.assertTrue(answer["url"].startswith("https://"), answer)
        self.wait_ran("xdg-open " + answer["url"])
        status = cmd("draw_things_status").json()
        self.assertEqual((status["installed"], status["port"]), (False, 7860))

    def test_mlx_image_answers_for_this_system(self):
        reply = cmd("install_mlx_diffusion")
        self.assertEqual((reply.status, reply.json()), (400, NOT_ON_LINUX_IMAGE))
        status = cmd("mlx_status").json()
        self.assertFalse(status["installed"])
        venv_python = status["venv"]
        self.assertTrue(venv_python.startswith(self.home), venv_python)
        os.makedirs(os.path.dirname(venv_python), exist_ok=True)
        write_program(os.path.dirname(venv_python), os.path.basename(venv_python), "exit 0\n")
        self.assertTrue(cmd("mlx_status").json()["installed"])

    def test_video_reports_installed_models(self):
        models = cmd("video_list_models").json()
        self.assertGreater(len(models), 0)
        self.assertFalse(any(model["installed"] for model in models))
        chosen = models[0]["id"]
        root = cmd("video_status").json()["modelsRoot"]
        self.assertTrue(root.startswith(self.home), root)
        os.makedirs(os.path.join(root, chosen))
        with open(os.path.join(root, chosen, "weights.safetensors"), "w") as f:
            f.write("w")
        status = cmd("video_status").json()
        self.assertEqual(status["installedModels"], [chosen])
        self.assertEqual((status["appleSilicon"], status["available"]), (False, False))
        self.assertEqual([m["id"] for m in cmd("video_list_models").json() if m["installed"]], [chosen])


SEARCH_PAGE_HOST = "html.duckduckgo.com"


def search_page(title, snippet):
    """A results page of the HTML search page with one result (texts as given, bytes or str)."""
    return (b'<div class="result"><a rel="nofollow" class="result__a" '
            b'href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fone.example%2F&amp;rut=x">' + title +
            b'</a><a class="result__snippet" href="x">' + snippet + b'</a></div>')


class SearchPageTest(unittest.TestCase):
    """The public HTML search page, played over HTTPS by a stand-in under its own name, reached
    through the bridge's proxy, which maps the page's host to the stand-in."""

    @classmethod
    def setUpClass(cls):
        cls.authority = Authority([SEARCH_PAGE_HOST])
        try:
            launcher = cls.authority.launcher()
        except unittest.SkipTest:
            cls.authority.close()
            raise
        cls.page = StandIn({}, tls=cls.authority.server_context())
        cls.tunnel = Tunnel(cls.page.port)
        # SearXNG finds nothing, so the chain goes on to the page.
        cls.searx = StandIn({"/search": (200, "application/json", {"results": []})})
        cls.bridge = Bridge(launcher=launcher, env={"SEARXNG_URL": cls.searx.url, "https_proxy": cls.tunnel.url})

    @classmethod
    def tearDownClass(cls):
        cls.bridge.cleanup()
        for fixture in (cls.searx, cls.tunnel, cls.page, cls.authority):
            fixture.close()

    def test_page_is_read_in_the_charset_of_its_content_type(self):
        cases = [
            ("text/html; charset=ISO-8859-1", "Café crème", "Un café <b>noir</b> à emporter", "latin-1",
             "Café crème", "Un café noir à emporter"),
            ('text/html; charset="windows-1252"', "“Quoted” €5", "Grüße", "cp1252", "“Quoted” €5", "Grüße"),
            # No charset: UTF-8, and bytes that are not UTF-8 become U+FFFD.
            ("text/html", "Café crème", "€", "utf-8", "Café crème", "€"),
            ("text/html", "Café", "crème", "latin-1", "Caf\ufffd", "cr\ufffdme"),
        ]
        for content_type, title, snippet, encoding, want_title, want_snippet in cases:
            with self.subTest(content_type=content_type, encoding=encoding):
                body = search_page(title.encode(encoding), snippet.encode(encoding))
                self.page.routes["/html/"] = (200, content_type, body)
                reply = cmd("web_search", {"query": "café"})
                self.assertEqual(reply.status, 200, reply)
                self.assertEqual(reply.json(), {"source": "duckduckgo", "results": [
                    {"title": want_title, "url": "https://one.example/", "snippet": want_snippet}]})
        self.assertEqual(self.page.requests[-1], ("GET", "/html/?q=caf%C3%A9"))
        self.assertEqual(self.tunnel.targets[-1], SEARCH_PAGE_HOST + ":443")


if __name__ == "__main__":
    unittest.main()
