/*
 * Sets up and runs a local text-to-image server written in Python. The install job finds Python
 * 3.11 or newer and makes a virtual environment under mlx_dir(). It writes the embedded
 * requirements and server script there, installs the packages with pip and pre-downloads the
 * default model into the cache folder. mlx_start runs server.py from that environment with the
 * bridge's port and the same cache folder, appending its output to server.log. mlx_generate
 * forwards a request to the server's /generate endpoint and returns its JSON; mlx_status reports
 * whether the environment's Python exists and whether the port answers.
 */
#include "commands/mlx.h"

#include <fcntl.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/draw_things.h"
#include "commands/records.h"
#include "install_state.h"
#include "platform/folders.h"
#include "platform/program_lookup.h"
#include "settings.h"
#include "support/asio_frame_warning.h"
#include "support/fs.h"
#include "support/http/client.h"
#include "support/http/reason.h"
#include "support/json.h"
#include "support/sys/capture.h"
#include "support/sys/fd.h"
#include "support/sys/file.h"
#include "support/sys/spawn.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {

namespace {

namespace asio = boost::asio;
namespace client = support::http::client;
namespace stdfs = std::filesystem;
namespace sys = support::sys;
using namespace std::chrono_literals;

// Used only by mlx_status, which must stay quick.
constexpr auto probe_time_limit = 200ms;
// Long enough for a first request, which also loads the pipeline inside the server before it
// generates.
constexpr auto generate_time_limit = 120s;
// clip_text keeps at most this many bytes of a tool's error output.
constexpr std::size_t clip_bytes = 800;

constexpr std::string_view python_missing =
    "Python ≥ 3.11 not found. Install via `brew install python@3.12` and retry.";
// Run with the environment's Python and with HF_HOME pointing at the cache folder, so the files
// land where the server later looks for them.
constexpr std::string_view prefetch_script =
    "from huggingface_hub import snapshot_download; snapshot_download('stabilityai/sd-turbo', "
    "allow_patterns=['*.json','*.txt','*.safetensors','*.bin'])";

// Rewritten to requirements.txt on every install run, then given to pip with --upgrade.
constexpr std::string_view requirements_text =
    R"(# The stack installed into the server's own virtual environment.
# torch is held at a version with stable Metal (MPS) support; torch with diffusers may one day
# give way to an MLX-native pipeline.
torch>=2.1.0
diffusers>=0.27.0
transformers>=4.39.0
accelerate>=0.27.0
safetensors>=0.4.0
huggingface_hub>=0.20.0

# The web server that hosts the /generate endpoint.
fastapi>=0.110.0
uvicorn[standard]>=0.29.0

# Image post-processing and the PNG answer.
pillow>=10.0.0
)";

// Written to server.py on every install run and also returned by mlx_server_py. It reads
// NIMO_MLX_PORT, which mlx_start sets to the bridge's port, and loads the model on its first
// /generate call.
constexpr std::string_view server_text =
    R"PY("""Text-to-image sidecar started by the bridge's mlx_start command.

It hosts POST /generate for the web app. The default model is stabilityai/sd-turbo (1 to 4
steps); heavier models work by changing the model id (NIMO_MLX_MODEL) and the step count.
"""

import base64
import io
import os
import sys
from typing import Optional

from fastapi import FastAPI, HTTPException
from pydantic import BaseModel
import uvicorn

MODEL_ID = os.environ.get("NIMO_MLX_MODEL", "stabilityai/sd-turbo")

app = FastAPI(title="NIMO MLX server")

_pipe = None


def _ensure_pipe():
    """Loads the pipeline once; the heavy imports live here so that /health stays fast."""
    global _pipe
    if _pipe is not None:
        return _pipe
    import torch
    from diffusers import AutoPipelineForText2Image

    device = "mps" if torch.backends.mps.is_available() else "cpu"
    dtype = torch.float16 if device == "mps" else torch.float32
    kwargs = {"torch_dtype": dtype}
    if dtype == torch.float16:
        kwargs["variant"] = "fp16"
    pipe = AutoPipelineForText2Image.from_pretrained(MODEL_ID, **kwargs)
    _pipe = pipe.to(device)
    return _pipe


class GenerateRequest(BaseModel):
    prompt: str
    steps: int = 4
    seed: Optional[int] = None
    width: int = 512
    height: int = 512
    negative_prompt: Optional[str] = None


@app.get("/health")
def health():
    return {"ok": True, "model_loaded": _pipe is not None}


@app.post("/generate")
def generate(req: GenerateRequest):
    try:
        pipe = _ensure_pipe()
    except Exception as exc:
        raise HTTPException(status_code=500, detail=f"pipeline init: {exc}")
    import torch

    generator = None
    if req.seed is not None:
        # Seeded on the CPU: the Metal generators are unreliable for reproducible seeds.
        generator = torch.Generator(device="cpu").manual_seed(req.seed)
    try:
        result = pipe(
            prompt=req.prompt,
            negative_prompt=req.negative_prompt,
            num_inference_steps=req.steps,
            guidance_scale=0.0,  # turbo and lightning models need 0
            width=req.width,
            height=req.height,
            generator=generator,
        )
    except Exception as exc:
        raise HTTPException(status_code=500, detail=f"generate: {exc}")
    image = result.images[0]
    buffer = io.BytesIO()
    image.save(buffer, format="PNG")
    return {
        "image_base64": base64.b64encode(buffer.getvalue()).decode("ascii"),
        "width": req.width,
        "height": req.height,
        "steps": req.steps,
    }


if __name__ == "__main__":
    try:
        uvicorn.run(app, host="127.0.0.1", port=int(os.environ.get("NIMO_MLX_PORT", "47712")), log_level="warning")
    except KeyboardInterrupt:
        sys.exit(0)
)PY";

using support::fs::entry_exists;
using support::fs::path_text;

/// The (major, minor) of a "--version" text such as "Python 3.12.1".
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version(std::string_view text) {
  while (text.starts_with("Python ")) text.remove_prefix(7);
  // The text is split on every dot, and each piece is kept even when empty. Example: "Python
  // 3.12.1" becomes "3", "12", "1" and yields (3, 12).
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A bare "3" has one part and gives no version.
  if (parts.size() < 2) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<std::uint32_t> {
    // The ten-digit cap keeps the uint64 sum from overflowing; the check against 0xffffffff then
    // keeps the result inside uint32. A suffix such as "12rc1" holds a non-digit and fails.
    if (part.empty() || part.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  };
  auto major = number(parts[0]);
  auto minor = number(parts[1]);
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

/// The first of python3.12, python3.11, python3 on PATH that reports 3.11 or newer.
std::optional<stdfs::path> find_python_311() {
  // The names are tried in this order of preference. A candidate whose run fails or whose version
  // is too old is skipped, so a python3 reporting 3.9 falls through to nullopt.
  for (const char* name : {"python3.12", "python3.11", "python3"}) {
    auto found = platform::find_in_path(name);
    if (!found) continue;
    auto run = sys::capture_output(
        sys::Command{.program = support::sys::program_from_path(*found), .args = {"--version"}});
    if (!run) continue;
    // The version text is taken from standard output, or from standard error when standard output
    // is empty after trimming.
    std::string text(support::text::trim_unicode(support::text::lossy_utf8(run->std_out)));
    if (text.empty())
      text = std::string(support::text::trim_unicode(support::text::lossy_utf8(run->std_err)));
    auto version = parse_version(text);
    if (version && (version->first > 3 || (version->first == 3 && version->second >= 11)))
      return found;
  }
  return std::nullopt;
}

support::Result<void> install_steps(JobTracker tracker) {
  auto python = find_python_311();
  // Every step returns its failure as an error, and run_mlx_diffusion_install turns that error
  // into the tracker's failure message.
  if (!python) return support::fail("{}", python_missing);
  tracker.push_line(fmt::format("Python: {}", path_text(*python)));

  const stdfs::path dir = mlx_dir();
  const stdfs::path venv = dir / "venv";
  // An existing venv entry is reused as it stands, so a second install skips creation and goes on
  // to pip.
  if (!entry_exists(venv)) {
    tracker.push_line(fmt::format("creating venv at {}", path_text(venv)));
    if (auto made = support::fs::create_dirs(dir); !made)
      return std::unexpected(std::move(made).error());
    auto created =
        sys::capture_output(sys::Command{.program = support::sys::program_from_path(*python),
                                         .args = {"-m", "venv", venv.string()}});
    if (!created) return std::unexpected(created.error().context("venv create failed to spawn"));
    if (!created->status.success())
      return support::fail("venv create failed: {}", support::text::lossy_utf8(created->std_err));
  }
  // Both files are written on every run, even when the venv already existed, so the installed
  // script always matches the one embedded here.
  if (auto written = support::fs::write_file_atomic(dir / "requirements.txt", requirements_text);
      !written)
    return std::unexpected(written.error().context("write requirements.txt"));
  if (auto written = support::fs::write_file_atomic(dir / "server.py", server_text); !written)
    return std::unexpected(written.error().context("write server.py"));

  tracker.push_line("running pip install (this pulls torch + diffusers, ~3 GB)");
  // The environment's own pip is run, so packages go into the venv and not into the system Python.
  auto pip = sys::capture_output(sys::Command{
      .program = (venv / "bin" / "pip").string(),
      .args = {"install", "--upgrade", "-r", (dir / "requirements.txt").string()},
  });
  if (!pip) return std::unexpected(pip.error().context("pip install spawn"));
  // pip's output can be very long, so only a clipped head of standard error reaches the message.
  if (!pip->status.success())
    return support::fail("pip install failed: {}",
                         clip_text(support::text::lossy_utf8(pip->std_err)));
  tracker.push_line("pip install complete");

  tracker.push_line("pre-pulling stabilityai/sd-turbo (~1.4 GB)");
  sys::Command prefetch{.program = mlx_venv_python().string(),
                        .args = {"-c", std::string(prefetch_script)}};
  set_hf_home(prefetch, dir / "cache");
  auto pulled = sys::capture_output(std::move(prefetch));
  if (!pulled) return std::unexpected(pulled.error().context("model prefetch spawn"));
  if (!pulled->status.success())
    return support::fail("model prefetch failed: {}",
                         clip_text(support::text::lossy_utf8(pulled->std_err)));
  tracker.push_line("model pre-pull complete");
  return {};
}

client::RequestSpec generate_request(const std::string& server_base,
                                     const ImageGenerateArgs& args) {
  // Missing width, height and steps take the same values as the server's own defaults (512, 512
  // and 4). A missing seed is sent as null, which the server reads as unseeded.
  nlohmann::json body{{"height", args.height.value_or(512)},
                      {"prompt", args.prompt},
                      {"seed", args.seed ? nlohmann::json(*args.seed) : nlohmann::json(nullptr)},
                      {"steps", args.steps.value_or(4)},
                      {"width", args.width.value_or(512)}};
  client::RequestSpec request;
  request.method = "POST";
  request.url = server_base + "/generate";
  request.headers.add("Content-Type", "application/json");
  request.body = support::json::dump_compact(body);
  return request;
}

client::Options generate_options() { return client::Options{.timeout = generate_time_limit}; }

}  // namespace

stdfs::path mlx_dir() { return platform::data_dir() / "mlx"; }

stdfs::path mlx_venv_python() { return mlx_dir() / "venv" / "bin" / "python"; }

// Appends a change to the command's environment; the server and the prefetch both point it at
// mlx_dir()/cache.
void set_hf_home(sys::Command& command, const stdfs::path& path) {
  command.env.changes.emplace_back("HF_HOME", path.string());
}

// Text of 800 bytes or less comes back whole. Longer text is cut at the character start that
// utf8_char_start finds for byte 800, so no multi-byte character is split, and "…" is appended.
// Example: 1000 bytes of ASCII become the first 800 bytes plus "…".
std::string clip_text(std::string_view text) {
  if (text.size() <= clip_bytes) return std::string(text);
  return std::string(text.substr(0, support::text::utf8_char_start(text, clip_bytes))) + "…";
}

std::string_view mlx_server_py() { return server_text; }

CommandResult mlx_status(const nlohmann::json&, AppState&) {
  const stdfs::path python = mlx_venv_python();
  // installed means only that the environment's Python entry exists; running means only that
  // something answers on the port within 200 ms, not that it is this server.
  return nlohmann::json{{"installed", entry_exists(python)},
                        {"port", settings::MLX_SERVER_PORT},
                        {"running", tcp_port_answers(settings::MLX_SERVER_PORT, probe_time_limit)},
                        {"venv", path_text(python)}};
}

CommandResult install_mlx_diffusion(const nlohmann::json&, std::shared_ptr<AppState> state) {
#if defined(__APPLE__)
  return start_mlx_diffusion_install(std::move(state));
#else
  (void)state;
  // On other systems the request is refused with 400 before the shared state is touched.
  return std::unexpected(bad_request_json("MLX-Stable-Diffusion is macOS-only in v1"));
#endif
}

CommandResult start_mlx_diffusion_install(std::shared_ptr<AppState> state) {
  // The busy and started replies are the same object, so a caller cannot tell from the reply
  // whether a new install began.
  const nlohmann::json installing{{"ok", true}, {"status", "installing"}};
  return start_installer<CommandResult>(
      state->mlx_diffusion_install, {
                                        .busy = installing,
                                        .first_lines = {"preparing MLX-Stable-Diffusion install"},
                                        .job = [state] { run_mlx_diffusion_install(state); },
                                        .started = installing,
                                    });
}

void run_mlx_diffusion_install(std::shared_ptr<AppState> state) {
  JobTracker tracker = state->mlx_diffusion_install;
  // The first failing step ends the job with its message; the steps after it are not run.
  if (auto done = install_steps(tracker); !done) {
    tracker.fail(std::move(done.error().message));
    return;
  }
  tracker.complete("MLX-Stable-Diffusion ready");
}

CommandResult install_mlx_diffusion_status(const nlohmann::json&, AppState& state) {
  return install_status_json(state.mlx_diffusion_install.snapshot());
}

CommandResult mlx_start(const nlohmann::json&, AppState&) {
  const stdfs::path python = mlx_venv_python();
  // The check is for the environment's Python alone; server.py is assumed to have been written by
  // the same install.
  if (!entry_exists(python))
    return std::unexpected(
        bad_request_json("MLX not installed yet — run install_mlx_diffusion first"));
  const stdfs::path dir = mlx_dir();
  const stdfs::path log = dir / "server.log";
  {
    // Created (0666 less the umask) when missing; the child gets it for appending below. Opened
    // here first so that a log that cannot be written is reported with the system's reason.
    auto opened = support::sys::open_at(AT_FDCWD, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    if (!opened) return std::unexpected(internal_error_json("log open: " + opened.error().message));
  }
  sys::Command command{
      .program = python.string(),
      .args = {(dir / "server.py").string()},
      .std_in = sys::Stdio::inherit(),
      .std_out = sys::Stdio::file(log, sys::FileMode::append),
      .std_err = sys::Stdio::same_as_stdout(),
  };
  // Without this variable the script falls back to its own default port, which need not match the
  // one that mlx_status and mlx_generate use.
  command.env.changes.emplace_back("NIMO_MLX_PORT", std::to_string(settings::MLX_SERVER_PORT));
  set_hf_home(command, dir / "cache");
  auto child = sys::spawn(command);
  if (!child)
    return std::unexpected(
        internal_error_json(fmt::format("spawn mlx server: {}", child.error().message)));
  // Dropped at once: the process-wide reaper collects the server whenever it ends.
  return nlohmann::json{{"log", path_text(log)}, {"ok", true}, {"port", settings::MLX_SERVER_PORT}};
}

asio::awaitable<CommandResult> mlx_generate(nlohmann::json args, std::shared_ptr<AppState>) {
  std::string base = fmt::format("http://127.0.0.1:{}", settings::MLX_SERVER_PORT);
  co_return co_await mlx_generate_at(std::move(args), std::move(base));
}

ASIO_FRAME_WARNING_OFF
asio::awaitable<CommandResult> mlx_generate_at(nlohmann::json args, std::string server_base) {
  std::expected<ImageGenerateArgs, CommandError> decoded = decode_or_400<ImageGenerateArgs>(args);
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  // Only the fields in generate_request are sent; negative_prompt is not, so the server's default
  // of None applies.
  client::RequestSpec request = generate_request(server_base, *decoded);
  client::Options options = generate_options();
  support::Result<client::Reply> reply =
      co_await client::fetch_async(std::move(request), std::move(options));
  if (!reply)
    co_return std::unexpected(internal_error_json("mlx unreachable: " + reply.error().message));
  // A non-2xx answer becomes a 500 carrying the status text and the server's raw body, which holds
  // the detail text of the server's HTTPException.
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(internal_error_json(
        fmt::format("HTTP {}: {}", support::http::status_text(reply->status), reply->body)));
  support::Result<nlohmann::json> body = support::json::parse(reply->body);
  if (!body) co_return std::unexpected(internal_error_json(std::move(body.error().message)));
  // On success the server's JSON is returned unchanged, including image_base64, width, height and
  // steps.
  co_return std::move(*body);
}
ASIO_FRAME_WARNING_ON

}  // namespace nimo_bridge::commands
