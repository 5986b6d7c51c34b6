/*
 * Tests for installing ComfyUI and its custom nodes against fake git and python scripts placed in
 * a temporary bin folder. The fakes append each call's folder and arguments to log files in that
 * folder, so the tests can check which commands ran, where, and with which interpreter. The fake
 * python answers the standard-library query with a folder the test controls, and a marker file in
 * that folder decides whether the install takes the virtual environment path. The ComfyInstall
 * fixture runs the whole install job synchronously and reads its snapshot. The CustomNode fixture
 * points the state at an existing ComfyUI folder and calls install_custom_node directly.
 */
#include "commands/comfyui_install.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/fake_bin.h"
#include "config.h"
#include "settings.h"
#include "support/files.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using test_support::touch;

using nlohmann::json;
using test_support::FakeBin;
namespace stdfs = std::filesystem;

/// A git that records its arguments and, for "clone", makes the last argument a checkout with
/// main.py and requirements.txt (in the working folder for a node clone).
std::string fake_git(const FakeBin& bin) {
  // Each call logs "$PWD|$*". For a clone, a relative last argument is reduced to its last path
  // part, without a trailing slash and with up to two ".git" endings removed. An existing target
  // makes it exit 128, and GIT_EXIT can force any exit status.
  return "echo \"$PWD|$*\" >> '" + (bin.dir() / "git.log").string() +
         "'\n"
         "if [ \"$1\" = clone ]; then\n"
         "  for last; do :; done\n"
         "  case \"$last\" in /*) d=\"$last\";; *) d=\"${last%/}\"; d=\"${d##*/}\"; "
         "d=\"${d%.git}\"; d=\"${d%.git}\";; esac\n"
         "  [ -e \"$d\" ] && exit 128\n"
         "  mkdir -p \"$d\" && : > \"$d/main.py\" && : > \"$d/requirements.txt\"\n"
         "fi\n"
         "exit ${GIT_EXIT:-0}\n";
}

/// A python whose standard library lies in `stdlib`; it records pip runs with the interpreter's
/// own path and answers the venv creation as `venv_body` says.
std::string fake_python(const FakeBin& bin, const stdfs::path& stdlib, const std::string& venv_body,
                        const std::string& pip_body = "echo pip ok\n") {
  // A -c run prints the stdlib folder and exits. A venv run gets venv_body, which ends the script
  // when it exits. Every other run, such as pip, is logged with $0 (the interpreter's own path)
  // and then runs pip_body.
  return "if [ \"$1\" = -c ]; then printf '%s\\n' '" + stdlib.string() +
         "'; exit 0; fi\n"
         "if [ \"$2\" = venv ]; then\n" +
         venv_body +
         "fi\n"
         "echo \"$0|$PWD|$*\" >> '" +
         (bin.dir() / "pip.log").string() + "'\n" + pip_body;
}

class ComfyInstall : public ::testing::Test {
 protected:
  TempHome home;
  FakeBin bin;
  std::shared_ptr<AppState> state = AppState::create({});
  // Under the temporary home, so each test starts with no EXTERNALLY-MANAGED marker.
  stdfs::path stdlib = home.path() / "stdlib";

  void SetUp() override {
    stdfs::create_directories(stdlib);
    // The fake scripts call mkdir and cp, so the real tools are linked in beside them.
    link_real_tools(bin, {"mkdir", "cp"});
  }
  stdfs::path dir() const { return comfyui_install_dir(); }
  // start marks the job as begun, and then the install runs to its end on this thread before the
  // snapshot is read.
  JobSnapshot run() {
    state->comfyui_install.start();
    run_comfyui_install(state);
    return state->comfyui_install.snapshot();
  }
};

TEST_F(ComfyInstall, AlreadyInstalledCompletesAtOnce) {
  const stdfs::path comfy = home.path() / "ComfyUI";
  touch(comfy / "main.py");
  (void)state->update_config([&](BridgeConfig& c) { c.comfy_path = comfy.string(); });
  EXPECT_EQ(*start_comfyui_install(state), (json{{"ok", true}, {"status", "complete"}}));
  auto snap = state->comfyui_install.snapshot();
  EXPECT_EQ(snap.status, "complete");
  EXPECT_EQ(snap.logs.back(), "ComfyUI already installed at " + comfy.string());
  EXPECT_EQ((*install_comfyui_status(json::object(), *state))["status"], "complete");
}

TEST_F(ComfyInstall, FreshInstallWithoutPep668) {
  bin.add("git", fake_git(bin));
  // Venv creation would fail, but with no marker in stdlib it must never be tried.
  bin.add("python3", fake_python(bin, stdlib, "exit 1\n"));
  auto snap = run();
  ASSERT_EQ(snap.status, "complete") << (snap.error ? *snap.error : "");
  EXPECT_EQ(snap.logs.back(), "ComfyUI installed at " + dir().string());
  EXPECT_EQ(state->comfy_path(), dir().string());
  EXPECT_EQ(load_config().comfy_path, dir().string());
  const auto git = bin.lines("git.log");
  ASSERT_EQ(git.size(), 1u);
  // The "--" keeps the repository URL from being read as an option.
  EXPECT_TRUE(git[0].ends_with("|clone -- " + std::string(settings::COMFYUI_REPO_URL) + " " +
                               dir().string()))
      << git[0];
  const std::string python = (bin.dir() / "python3").string();
  // Both pip runs use the base interpreter inside the install folder: requirements first, then
  // torch.
  EXPECT_EQ(bin.lines("pip.log"),
            (std::vector<std::string>{
                python + "|" + dir().string() + "|-m pip install -r requirements.txt",
                python + "|" + dir().string() + "|-m pip install torch torchvision torchaudio"}));
  // Output from the installer's child processes is copied into the job log.
  EXPECT_NE(std::find(snap.logs.begin(), snap.logs.end(), "pip ok"), snap.logs.end());
}

TEST_F(ComfyInstall, Pep668CreatesVenvAndUsesIt) {
  // The marker in the interpreter's stdlib folder selects the venv path.
  touch(stdlib / "EXTERNALLY-MANAGED");
  bin.add("git", fake_git(bin));
  const stdfs::path venv_python = dir() / "venv" / "bin" / "python";
  // The created environment's interpreter is a copy of this fake.
  bin.add("python3",
          fake_python(bin, stdlib, "mkdir -p venv/bin && cp \"$0\" venv/bin/python && exit 0\n"));
  auto snap = run();
  ASSERT_EQ(snap.status, "complete") << (snap.error ? *snap.error : "");
  EXPECT_NE(
      std::find(snap.logs.begin(), snap.logs.end(),
                "detected PEP 668 externally-managed environment, creating venv at ComfyUI/venv"),
      snap.logs.end());
  const auto pip = bin.lines("pip.log");
  ASSERT_EQ(pip.size(), 2u);
  for (const auto& line : pip) EXPECT_TRUE(line.starts_with(venv_python.string() + "|")) << line;

  // Again over the existing folder: pulled, the environment kept, no second venv run.
  stdfs::remove(bin.dir() / "pip.log");
  // Any venv run now would leave a line in venv.log, so an empty log shows that the existing
  // environment was kept.
  bin.add("python3",
          fake_python(bin, stdlib,
                      "echo venv-ran >> '" + (bin.dir() / "venv.log").string() + "'; exit 1\n"));
  snap = run();
  ASSERT_EQ(snap.status, "complete") << (snap.error ? *snap.error : "");
  EXPECT_TRUE(bin.lines("venv.log").empty());
  // An existing folder is updated with a fast-forward pull instead of a new clone.
  EXPECT_TRUE(bin.lines("git.log").back().ends_with("|pull --ff-only"));
  EXPECT_EQ(snap.logs.front(), "found existing dir at " + dir().string() + ", pulling");
}

TEST_F(ComfyInstall, Failures) {
  struct Case {
    std::string name;
    bool git;
    bool managed;
    std::string venv_body;
    std::string pip_body;
    std::string error;
  };
  // The expected error when venv creation fails with the ensurepip message.
  const std::string venv_missing =
      "Python's `venv` module is missing or incomplete on this system. Install it via your package "
      "manager:\n"
      "  • Debian/Ubuntu: sudo apt install python3-venv python3-pip\n"
      "  • Arch:          sudo pacman -S python-virtualenv python-pip\n"
      "  • Fedora/RHEL:   sudo dnf install python3-virtualenv python3-pip\n"
      "Then retry the ComfyUI install.";
  // The cases cover no git on PATH, and a venv failure with the ensurepip message that gets
  // install advice. Other venv errors are trimmed of surrounding spaces, including non-ASCII ones.
  // The rest are a venv run that exits 0 without making the interpreter, and a failing pip run.
  const std::vector<Case> cases = {
      {"no git", false, false, "exit 0\n", "exit 0\n",
       "git not on PATH — please install git first"},
      {"no ensurepip", true, true, "echo 'ensurepip is not available' >&2; exit 1\n", "exit 0\n",
       venv_missing},
      {"venv error", true, true, "echo '  disk full  ' >&2; exit 1\n", "exit 0\n",
       "`python -m venv` failed: disk full"},
      {"venv error, wide spaces", true, true,
       "printf '\\343\\200\\200disk full\\302\\240\\n' >&2; exit 1\n", "exit 0\n",
       "`python -m venv` failed: disk full"},
      {"venv partial", true, true, "exit 0\n", "exit 0\n",
       "venv was created but " + (comfyui_install_dir() / "venv" / "bin" / "python").string() +
           " is missing — partial install?"},
      {"pip fails", true, false, "exit 0\n", "echo broken; exit 1\n", "command exited Some(1)"},
  };
  for (const Case& c : cases) {
    // Each case starts from scratch, with no install folder, no marker and no git unless the case
    // adds them; errors about things already absent are ignored.
    std::error_code ec;
    stdfs::remove_all(dir(), ec);
    stdfs::remove(stdlib / "EXTERNALLY-MANAGED", ec);
    stdfs::remove(bin.dir() / "git", ec);
    if (c.managed) touch(stdlib / "EXTERNALLY-MANAGED");
    if (c.git) bin.add("git", fake_git(bin));
    bin.add("python3", fake_python(bin, stdlib, c.venv_body, c.pip_body));
    auto snap = run();
    EXPECT_EQ(snap.status, "error") << c.name;
    EXPECT_EQ(snap.error, c.error) << c.name;
  }
}

TEST_F(ComfyInstall, AFolderThatCannotBeMadeNamesTheSystemError) {
  bin.add("git", fake_git(bin));
  bin.add("python3", fake_python(bin, stdlib, "exit 1\n"));
  // A file where the data folder should be makes folder creation fail with the system's error
  // text.
  touch(dir().parent_path());  // the data folder is a file
  auto snap = run();
  EXPECT_EQ(snap.status, "error");
  EXPECT_EQ(snap.error, "mkdir: Not a directory (os error 20)");
}

TEST_F(ComfyInstall, NoPython) {
  bin.add("git", fake_git(bin));
  auto snap = run();
  // With no python3 in the fake bin, the job fails with this advice.
  EXPECT_EQ(snap.error, "Python not found — run install_python first");
}

TEST(CustomNodeName, FolderNameRule) {
  // A trailing slash and up to two ".git" endings are removed; a name that ends up empty, from
  // ".git" or "..", gives an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://host/org/MyNode.git/", "MyNode"},
      {"https://host/org/MyNode.git.git", "MyNode"},
      {"https://host/org/MyNode", "MyNode"},
      {"MyNode", "MyNode"},
      {"https://host/org/.git", ""},
      {"https://host/org/..", ""},
  };
  for (const auto& [repo, name] : cases) EXPECT_EQ(custom_node_folder_name(repo), name) << repo;
}

TEST(CustomNodeTail, KeepsLast600BytesOnCharacterBoundary) {
  // Exactly 600 bytes pass unchanged, while one byte more is cut and marked with a leading
  // ellipsis.
  const std::string exact(600, 'a');
  EXPECT_EQ(keep_output_tail(exact), exact);
  EXPECT_EQ(keep_output_tail("b" + exact), "…" + exact);
  // "é" is two bytes; the cut falls after its first byte and moves forward past it.
  const std::string split = "é" + std::string(599, 'c');
  EXPECT_EQ(keep_output_tail(split), "…" + std::string(599, 'c'));
}

class CustomNode : public ::testing::Test {
 protected:
  TempHome home;
  FakeBin bin;
  AppState state{{}, "bridge-test"};
  stdfs::path comfy = home.path() / "ComfyUI";

  void SetUp() override {
    link_real_tools(bin, {"mkdir", "cp"});
    touch(comfy / "main.py");
    (void)state.update_config([this](BridgeConfig& c) { c.comfy_path = comfy.string(); });
    bin.add("git", fake_git(bin));
    // Only the interpreter path is set here; each test adds its own python3 script where it needs
    // one.
    state.set_python_bin((bin.dir() / "python3").string());
  }
};

TEST_F(CustomNode, RefusalsBeforeAnyChild) {
  AppState bare({}, "bridge-bare");
  // A state with no ComfyUI folder configured is refused as a bad request.
  EXPECT_EQ(install_custom_node(json{{"repo", "https://host/x"}}, bare).error(),
            bad_request_json("ComfyUI not installed"));
  EXPECT_EQ(install_custom_node(json::object(), state).error(),
            bad_request_json("missing field `repo`"));
  // A repo that looks like a git option is refused before git runs, which the empty git log shows.
  auto option = install_custom_node(json{{"repo", "--upload-pack=touch /tmp/x"}}, state);
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().status, 400);
  EXPECT_TRUE(bin.lines("git.log").empty());
  // With git gone, the lookup for it fails with a 500.
  stdfs::remove(bin.dir() / "git");
  EXPECT_EQ(install_custom_node(json{{"repo", "https://host/x"}}, state).error(),
            internal_error_json("git not on PATH"));
}

TEST_F(CustomNode, ACustomNodesFolderThatCannotBeMadeNamesTheSystemError) {
  // custom_nodes is a file, so creating the folder fails and git is never started.
  touch(comfy / "custom_nodes");
  EXPECT_EQ(install_custom_node(json{{"repo", "https://host/x"}}, state).error(),
            internal_error_json("Not a directory (os error 20)"));
  EXPECT_TRUE(bin.lines("git.log").empty());
}

TEST_F(CustomNode, ClonesAndInstallsRequirements) {
  // The stdlib answer is the home folder, which has no marker, so pip runs with the configured
  // interpreter.
  bin.add("python3", fake_python(bin, home.path(), "exit 1\n"));
  EXPECT_EQ(*install_custom_node(json{{"repo", "https://host/org/MyNode.git/"}}, state),
            (json{{"ok", true}}));
  const auto git = bin.lines("git.log");
  ASSERT_EQ(git.size(), 1u);
  // Node clones are shallow and run inside custom_nodes.
  EXPECT_EQ(git[0],
            (comfy / "custom_nodes").string() + "|clone --depth 1 -- https://host/org/MyNode.git/");
  EXPECT_EQ(bin.lines("pip.log"),
            std::vector<std::string>{(bin.dir() / "python3").string() + "|" +
                                     (comfy / "custom_nodes" / "MyNode").string() +
                                     "|-m pip install -r requirements.txt"});
  // The same repo again: git fails at the existing folder.
  EXPECT_EQ(install_custom_node(json{{"repo", "https://host/org/MyNode.git/"}}, state).error(),
            internal_error_json("git clone exited Some(128)"));
}

TEST_F(CustomNode, PipFailureAdvice) {
  struct Case {
    std::string pip_body;
    std::string starts;
  };
  // Each known pip message gets its own advice; any other failure shows stderr, a blank line, then
  // stdout.
  const std::vector<Case> cases = {
      {"echo 'error: externally-managed-environment' >&2; exit 1\n",
       "pip refused to install because Python is PEP 668"},
      {"echo 'No module named pip' >&2; exit 1\n", "Your Python install is missing pip."},
      {"echo 'ERROR: No matching distribution found for foo' >&2; exit 1\n",
       "pip couldn't resolve one of the node's dependencies — likely a Python or platform "
       "incompatibility. Raw output:\n"
       "ERROR: No matching distribution found for foo\n\n"},
      {"echo 'error: subprocess-exited-with-error' >&2; exit 1\n", "A pip build step failed"},
      {"echo out; echo err >&2; exit 2\n", "pip install failed:\nerr\n\nout\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    bin.add("python3", fake_python(bin, home.path(), "exit 1\n", c.pip_body));
    auto reply =
        install_custom_node(json{{"repo", "https://host/org/Node" + std::to_string(n++)}}, state);
    ASSERT_FALSE(reply) << c.starts;
    EXPECT_EQ(reply.error().status, 500);
    EXPECT_TRUE(reply.error().message.starts_with(c.starts)) << reply.error().message;
  }
  // Long output keeps only its tail.
  bin.add("python3", fake_python(bin, home.path(), "exit 1\n",
                                 "i=0; while [ $i -lt 100 ]; do echo 'No matching distribution "
                                 "xxxxxxxx'; i=$((i+1)); done; exit 1\n"));
  auto reply = install_custom_node(json{{"repo", "https://host/org/Long"}}, state);
  ASSERT_FALSE(reply);
  const std::string& message = reply.error().message;
  const std::size_t tail = message.find("…");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_EQ(message.size() - tail - std::string("…").size(), 600u);
}

TEST_F(CustomNode, NodeWithoutRequirements) {
  // A git whose clone makes no requirements.txt.
  bin.add("git", "mkdir -p Plain\nexit 0\n");
  EXPECT_EQ(*install_custom_node(json{{"repo", "https://host/org/Plain"}}, state),
            (json{{"ok", true}}));
  // Without requirements.txt no pip run happens, and the install still succeeds.
  EXPECT_TRUE(bin.lines("pip.log").empty());
}

}  // namespace
}  // namespace nimo_bridge::commands
