/*
 * Installs ComfyUI and its custom nodes. start_comfyui_install hands run_comfyui_install to
 * start_installer as a background job that reports through the comfyui_install JobTracker. The job
 * runs install_steps: it clones or pulls the checkout, picks an interpreter (creating ComfyUI/venv
 * when the base Python is externally managed), then pip installs the requirements and torch; on
 * success the folder is saved as comfy_path. install_custom_node runs within the request: a
 * shallow git clone into custom_nodes, then pip on the node's requirements.txt, both given
 * client_gone, with pip failures turned into advice by pip_failure_message.
 */
#include "commands/comfyui_install.h"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/comfyui.h"
#include "commands/process.h"
#include "commands/records.h"
#include "install_state.h"
#include "platform/folders.h"
#include "platform/program_lookup.h"
#include "settings.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/sys/capture.h"
#include "support/sys/spawn.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {

namespace {

namespace stdfs = std::filesystem;
namespace sys = support::sys;

constexpr std::string_view comfyui_install_log = "nimo_bridge::commands::comfyui_install";

// keep_output_tail keeps at most this many bytes of pip output in error messages.
constexpr std::size_t tail_bytes = 600;

// Prints the stdlib folder with no newline; externally_managed trims the output anyway.
constexpr std::string_view stdlib_probe =
    "import sysconfig,sys; sys.stdout.write(sysconfig.get_path('stdlib'))";

// Returned by ensure_venv when venv's error output points at a missing venv or ensurepip module.
constexpr std::string_view venv_missing_message =
    "Python's `venv` module is missing or incomplete on this system. Install it via your package "
    "manager:\n"
    "  • Debian/Ubuntu: sudo apt install python3-venv python3-pip\n"
    "  • Arch:          sudo pacman -S python-virtualenv python-pip\n"
    "  • Fedora/RHEL:   sudo dnf install python3-virtualenv python3-pip\n"
    "Then retry the ComfyUI install.";

using support::fs::entry_exists;
using support::fs::path_text;

/// An interpreter text as a program to start from another working folder: a relative path is
/// made absolute against the bridge's own folder, where it was found.
std::string interpreter_program(const std::string& interpreter) {
  // Only texts holding a slash are rewritten, since a bare name is looked up on PATH.
  if (interpreter.find('/') == std::string::npos) return interpreter;
  stdfs::path path(interpreter);
  if (!path.is_relative()) return interpreter;
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(path, ec);
  // When absolute() fails, the text is used unchanged.
  return ec ? interpreter : absolute.string();
}

// The recorded interpreter wins over PATH, in the same order as comfyui_python.
std::optional<std::string> base_interpreter(const AppState& state) {
  if (auto recorded = state.python_bin()) return recorded;
  if (auto found = platform::find_python_on_path()) return path_text(*found);
  return std::nullopt;
}

/// Whether the base interpreter's standard library folder is marked EXTERNALLY-MANAGED; every
/// failure of the probe counts as "no".
bool externally_managed(const std::string& python) {
  // Standard input and error are discarded, so the probe cannot wait for input and its error text
  // never mixes into the captured path.
  auto probe = sys::capture_output(sys::Command{
      .program = interpreter_program(python),
      .args = {"-c", std::string(stdlib_probe)},
      .std_in = sys::Stdio::null(),
      .std_err = sys::Stdio::null(),
  });
  // A spawn failure, a non-zero exit or output that is not valid UTF-8 all count as not externally
  // managed, so the install then uses the base interpreter directly.
  if (!probe || !probe->status.success() || !support::text::is_valid_utf8(probe->std_out))
    return false;
  const std::string_view folder = support::text::trim_unicode(probe->std_out);
  if (folder.empty()) return false;
  // EXTERNALLY-MANAGED in the stdlib folder is the PEP 668 marker that makes pip refuse installs
  // into that interpreter.
  return entry_exists(stdfs::path(std::string(folder)) / "EXTERNALLY-MANAGED");
}

/// The interpreter of ComfyUI/venv, creating the environment when it is missing.
support::Result<std::string> ensure_venv(const std::string& base, const stdfs::path& dir) {
  const stdfs::path venv = venv_python(dir / "venv");
  // An existing venv is reused as found; it is neither run nor recreated.
  if (entry_exists(venv)) return path_text(venv);
  // Runs in dir with the relative target "venv", so the environment lands at dir/venv, where
  // venv_python looks.
  auto made = sys::capture_output(sys::Command{
      .program = interpreter_program(base),
      .args = {"-m", "venv", "venv"},
      .cwd = dir,
      .std_in = sys::Stdio::null(),
  });
  if (!made) return std::unexpected(made.error().context("spawn `python -m venv venv`"));
  if (!made->status.success()) {
    // Lower-casing lets the substring checks below match however Python capitalises its message.
    const std::string err = support::text::lossy_utf8(made->std_err);
    const std::string lower = support::text::ascii_lower(err);
    if (lower.find("ensurepip") != std::string::npos ||
        lower.find("no module named 'venv'") != std::string::npos ||
        lower.find("no module named venv") != std::string::npos)
      return support::fail("{}", venv_missing_message);
    return support::fail("`python -m venv` failed: {}", support::text::trim_unicode(err));
  }
  // A zero exit is not enough on its own: the interpreter file must also exist afterwards.
  if (!entry_exists(venv))
    return support::fail("venv was created but {} is missing — partial install?", path_text(venv));
  return path_text(venv);
}

sys::Command pip_command(const std::string& python, const stdfs::path& dir,
                         std::vector<std::string> packages) {
  // pip runs in dir, so a relative "-r requirements.txt" names dir's own file.
  std::vector<std::string> args{"-m", "pip", "install"};
  for (auto& package : packages) args.push_back(std::move(package));
  return sys::Command{.program = interpreter_program(python), .args = std::move(args), .cwd = dir};
}

/// The installer's steps; the error is the failure message.
support::Result<stdfs::path> install_steps(JobTracker tracker, AppState& state) {
  // The install always targets the data folder's ComfyUI, not the configured comfy_path.
  const stdfs::path dir = comfyui_install_dir();
  const auto git = platform::find_in_path("git");
  if (entry_exists(dir)) {
    tracker.push_line(fmt::format("found existing dir at {}, pulling", path_text(dir)));
    // Without git, an existing checkout is used as it stands, with no error.
    if (git) {
      // Best effort: an old checkout still installs.
      (void)sys::run_to_end(sys::Command{
          .program = sys::program_from_path(*git),
          .args = {"pull", "--ff-only"},
          .cwd = dir,
          .std_in = sys::Stdio::inherit(),
          .std_out = sys::Stdio::null(),
          .std_err = sys::Stdio::null(),
      });
    }
  } else {
    // The parent folder is created before git is checked, so it can remain when git is missing.
    if (auto made = support::fs::create_dirs(dir.parent_path()); !made)
      return std::unexpected(made.error().context("mkdir"));
    tracker.push_line(fmt::format("cloning ComfyUI into {}", path_text(dir)));
    if (!git) return support::fail("git not on PATH — please install git first");
    // "--" keeps the URL and the path from being read as git options.
    sys::Command clone{
        .program = sys::program_from_path(*git),
        .args = {"clone", "--", std::string(settings::COMFYUI_REPO_URL), path_text(dir)},
        .std_in = sys::Stdio::null(),
    };
    if (auto cloned = run_piped_process(tracker, std::move(clone)); !cloned)
      return std::unexpected(std::move(cloned).error());
  }

  auto base = base_interpreter(state);
  if (!base) return support::fail("Python not found — run install_python first");
  std::string python = *base;
  // Only an externally managed base gets the venv; otherwise pip installs into the base
  // interpreter itself.
  if (externally_managed(*base)) {
    tracker.push_line(
        "detected PEP 668 externally-managed environment, creating venv at ComfyUI/venv");
    auto venv = ensure_venv(*base, dir);
    if (!venv) return std::unexpected(std::move(venv).error());
    python = *venv;
  }

  tracker.push_line("installing pip requirements");
  // requirements.txt goes first, then torch; the first failing pip run ends the install with its
  // error.
  if (auto done = run_piped_process(tracker, pip_command(python, dir, {"-r", "requirements.txt"}));
      !done)
    return std::unexpected(std::move(done).error());
  tracker.push_line("installing torch + torchvision + torchaudio");
  if (auto done = run_piped_process(
          tracker, pip_command(python, dir, {"torch", "torchvision", "torchaudio"}));
      !done)
    return std::unexpected(std::move(done).error());
  return dir;
}

/// The advice for a failed pip run of a custom node, from its error and standard output.
std::string pip_failure_message(const std::string& std_err, const std::string& std_out) {
  // Standard error comes first, then standard output, so the tail quoted below ends with pip's
  // standard output.
  const std::string all =
      support::text::lossy_utf8(std_err) + "\n" + support::text::lossy_utf8(std_out);
  const std::string lower = support::text::ascii_lower(all);
  auto has = [&lower](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  // Checks run in order and the first match wins: text holding both
  // "externally-managed-environment" and "no matching distribution" gets the PEP 668 advice. Only
  // the last three messages quote raw output.
  if (has("externally-managed-environment"))
    return "pip refused to install because Python is PEP 668 externally-managed. Reinstall ComfyUI "
           "through NIMO — "
           "the new installer auto-creates a venv at ComfyUI/venv that sidesteps this restriction.";
  if (has("no module named 'pip'") || has("no module named pip"))
    return "Your Python install is missing pip. On Debian/Ubuntu: sudo apt install python3-pip. On "
           "Arch: sudo pacman "
           "-S python-pip.";
  if (has("could not find a version") || has("no matching distribution"))
    return "pip couldn't resolve one of the node's dependencies — likely a Python or platform "
           "incompatibility. Raw "
           "output:\n" +
           keep_output_tail(all);
  if (has("error: subprocess-exited-with-error"))
    return "A pip build step failed (usually a missing C/C++ compiler or system header). Raw "
           "output:\n" +
           keep_output_tail(all);
  return "pip install failed:\n" + keep_output_tail(all);
}

}  // namespace

stdfs::path comfyui_install_dir() { return platform::data_dir() / "ComfyUI"; }

CommandResult install_comfyui(const nlohmann::json&, std::shared_ptr<AppState> state) {
  return start_comfyui_install(std::move(state));
}

CommandResult start_comfyui_install(std::shared_ptr<AppState> state) {
  // The busy and started answers are the same installing reply, so the caller sees status
  // "installing" whether or not this call began the job.
  const nlohmann::json installing{{"ok", true}, {"status", "installing"}};
  return start_installer<CommandResult>(
      state->comfyui_install,
      {
          .busy = installing,
          .precheck = [state]() -> std::optional<CommandResult> {
            // A configured folder holding main.py marks the install complete without running the
            // job; returning nullopt lets start_installer go ahead.
            auto configured = state->comfy_path();
            if (!configured || !entry_exists(stdfs::path(*configured) / "main.py"))
              return std::nullopt;
            state->comfyui_install.complete(
                fmt::format("ComfyUI already installed at {}", *configured));
            return nlohmann::json{{"ok", true}, {"status", "complete"}};
          },
          .job = [state] { run_comfyui_install(state); },
          .started = installing,
      });
}

void run_comfyui_install(std::shared_ptr<AppState> state) {
  JobTracker tracker = state->comfyui_install;
  // install_steps' error message becomes the job's failure text.
  auto installed = install_steps(tracker, *state);
  if (!installed) {
    tracker.fail(std::move(installed.error().message));
    return;
  }
  const std::string text = path_text(*installed);
  // The install itself succeeded; find_comfyui finds it again if the path was not saved.
  if (auto saved =
          state->update_config([&text](BridgeConfig& config) { config.comfy_path = text; });
      !saved)
    support::log::warn(comfyui_install_log, "could not save comfy_path {} to config.json: {}", text,
                       saved.error().message);
  tracker.complete(fmt::format("ComfyUI installed at {}", text));
}

CommandResult install_comfyui_status(const nlohmann::json&, AppState& state) {
  return install_status_json(state.comfyui_install.snapshot());
}

std::string custom_node_folder_name(std::string_view repo) {
  repo = support::text::without_trailing_slashes(repo);
  if (auto slash = repo.rfind('/'); slash != std::string_view::npos) repo.remove_prefix(slash + 1);
  while (repo.ends_with(".git")) repo.remove_suffix(4);
  // "." and ".." would name custom_nodes itself or the ComfyUI folder, not a clone.
  if (repo == "." || repo == "..") return {};
  return std::string(repo);
}

std::string keep_output_tail(std::string_view text) {
  // Worked example: for a 1,000-byte text, utf8_next_start picks the cut at or after byte 400, so
  // at most 600 bytes follow the "…".
  if (text.size() <= tail_bytes) return std::string(text);
  return "…" +
         std::string(text.substr(support::text::utf8_next_start(text, text.size() - tail_bytes)));
}

CommandResult install_custom_node(const nlohmann::json& args, AppState& state,
                                  std::stop_token client_gone) {
  auto decoded = decode_or_400<InstallNodeArgs>(args);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  const std::string& repo = decoded->repo;
  // Both checks run before anything touches the disk; the clone also passes "--" before the repo.
  if (auto clean = refuse_nul("repo", repo); !clean)
    return std::unexpected(std::move(clean).error());
  if (auto plain = refuse_option_like("repo", repo); !plain)
    return std::unexpected(std::move(plain).error());
  auto configured = state.comfy_path();
  // Only a configured path is needed; it is not checked for main.py here.
  if (!configured) return std::unexpected(bad_request_json("ComfyUI not installed"));
  const stdfs::path comfy(*configured);
  const stdfs::path nodes = comfy / "custom_nodes";
  if (auto made = support::fs::create_dirs(nodes); !made)
    return std::unexpected(internal_error_json(std::move(made.error().message)));
  auto git = platform::find_in_path("git");
  if (!git) return std::unexpected(internal_error_json("git not on PATH"));
  // Output is discarded and client_gone is passed along for stopping the clone; git picks the
  // folder name inside custom_nodes.
  auto cloned = sys::run_to_end(
      sys::Command{
          .program = sys::program_from_path(*git),
          .args = {"clone", "--depth", "1", "--", repo},
          .cwd = nodes,
          .std_in = sys::Stdio::inherit(),
          .std_out = sys::Stdio::null(),
          .std_err = sys::Stdio::null(),
      },
      client_gone);
  if (!cloned)
    return std::unexpected(
        internal_error_json(fmt::format("spawn git: {}", cloned.error().message)));
  if (!cloned->success())
    return std::unexpected(
        internal_error_json(fmt::format("git clone exited {}", exit_code_text(*cloned))));

  // The clone's folder is derived from the repo text by custom_node_folder_name; an empty name, or
  // a folder without requirements.txt, ends with ok and no pip run.
  const std::string name = custom_node_folder_name(repo);
  if (name.empty()) return nlohmann::json{{"ok", true}};
  const stdfs::path node = nodes / name;
  if (!entry_exists(node) || !entry_exists(node / "requirements.txt"))
    return nlohmann::json{{"ok", true}};
  auto python = comfyui_python(state, comfy);
  if (!python)
    return std::unexpected(internal_error_json("Python not available — run install_python"));
  sys::Command pip = pip_command(*python, node, {"-r", "requirements.txt"});
  // pip gets no input, so a prompt cannot block it; its output is captured for
  // pip_failure_message.
  pip.std_in = sys::Stdio::null();
  // client_gone is moved here because this is its last use.
  auto ran = sys::capture_output(std::move(pip), std::move(client_gone));
  if (!ran)
    return std::unexpected(internal_error_json(fmt::format("spawn pip: {}", ran.error().message)));
  if (ran->status.success()) return nlohmann::json{{"ok", true}};
  return std::unexpected(internal_error_json(pip_failure_message(ran->std_err, ran->std_out)));
}

}  // namespace nimo_bridge::commands
