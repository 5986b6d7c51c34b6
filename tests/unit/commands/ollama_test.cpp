/*
 * Tests the Ollama commands: pull registration and cancellation, the list of running models,
 * library search, and the installer job. Pull ids map to cancel tokens that AppState's model_pulls
 * holds behind a lock, and the OllamaPulls fixture reads them directly. The HTTP tests point the
 * configured base or the *_at variants at a LocalHttpServer, a ShortBodyServer or a closed port.
 * The OllamaInstall fixture fakes brew, curl and the downloaded script in a bin folder, with
 * TMPDIR moved under the temporary home. It then polls the shared install job until it stops and
 * compares its log line by line.
 */
#include "commands/ollama.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/fake_bin.h"
#include "fake_cloud.h"
#include "test_env.h"

namespace nimo_bridge::commands {
namespace {

using nlohmann::json;
using test_support::CannedAnswer;
using test_support::FakeBin;
using test_support::LocalHttpServer;
using test_support::run_awaitable;
using test_support::SeenRequest;
namespace stdfs = std::filesystem;

// ---- Pull ids and cancellation marks ----

class OllamaPulls : public ::testing::Test {
 protected:
  TempHome home;
  // Unsets OLLAMA_HOST for the test's duration, so the pull URL comes from the default base.
  ScopedEnv ollama_host{"OLLAMA_HOST", nullptr};
  std::shared_ptr<AppState> state = AppState::create({});

  // Looks up the id under model_pulls' lock and returns its token, or nullptr when the id is not
  // registered.
  CancelToken token_of(const std::string& id) {
    return state->model_pulls.with_locked([&id](const auto& pulls) -> CancelToken {
      auto found = pulls.find(id);
      return found == pulls.end() ? nullptr : found->second;
    });
  }
  bool cancel(const std::string& id) {
    // Returns the reply's ok flag, which is true only when a registered id was found and
    // cancelled.
    return (*cancel_model_pull(json{{"id", id}}, *state))["ok"].get<bool>();
  }
};

TEST_F(OllamaPulls, NewIdIsHexAndCancelsOnce) {
  // No id is given, so one is generated.
  auto reply = register_pull(json{{"model", "llama3:8b"}}, *state);
  ASSERT_TRUE(reply);
  const std::string id = (*reply)["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(*reply, (json{{"id", id},
                          {"model", "llama3:8b"},
                          {"ollama_url", "http://localhost:11434/api/pull"}}));

  CancelToken token = token_of(id);
  ASSERT_TRUE(token);
  // A fresh token starts uncancelled.
  EXPECT_FALSE(token->load());
  EXPECT_TRUE(cancel(id));
  EXPECT_TRUE(token->load());
  // Cancelling removes the id, so a second cancel finds nothing and returns false, as does an
  // unknown id.
  EXPECT_FALSE(cancel(id));
  EXPECT_FALSE(cancel("never-registered"));
}

TEST_F(OllamaPulls, SameIdTwiceReplacesTheTokenWithoutCancellingIt) {
  ASSERT_TRUE(register_pull(json{{"model", "a"}, {"id", "p1"}}, *state));
  CancelToken first = token_of("p1");
  // json{"b", "p1"} is an array read positionally: model "b", id "p1".
  auto again = register_pull(json{"b", "p1"}, *state);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["id"], "p1");
  EXPECT_EQ((*again)["model"], "b");
  CancelToken second = token_of("p1");
  EXPECT_NE(first, second);
  EXPECT_TRUE(cancel("p1"));
  // The old token is dropped from the map without being set. Only the token registered last is
  // cancelled.
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
  EXPECT_FALSE(cancel("p1"));
}

TEST_F(OllamaPulls, UrlFollowsTheConfiguredBase) {
  auto remote = AppState::create(BridgeConfig{.ollama_base = "https://gpu-box:11434"});
  // A null id counts as absent, so an id is generated. The URL is the configured base plus
  // /api/pull.
  auto reply = register_pull(json{{"model", "m"}, {"id", nullptr}}, *remote);
  EXPECT_EQ((*reply)["ollama_url"], "https://gpu-box:11434/api/pull");
}

TEST_F(OllamaPulls, BadArgumentsAre400) {
  EXPECT_EQ(register_pull(json::object(), *state).error(),
            bad_request_json("missing field `model`"));
  EXPECT_EQ(register_pull(json{{"model", "m"}, {"id", 5}}, *state).error(),
            bad_request_json("invalid type: integer `5`, expected a string"));
  EXPECT_EQ(cancel_model_pull(json(nullptr), *state).error(),
            bad_request_json("invalid type: null, expected struct CancelArgs"));
  // None of the failed calls left an entry in model_pulls.
  EXPECT_TRUE(state->model_pulls.with_locked([](const auto& pulls) { return pulls.empty(); }));
}

// ---- Running models ----

TEST(OllamaRunningModels, PassesOllamasJsonOnWhateverTheStatus) {
  TempHome home;
  CannedAnswer answer;
  LocalHttpServer server([&](const SeenRequest&) { return answer; });
  auto state = AppState::create(BridgeConfig{.ollama_base = server.base_url()});
  // Whatever the HTTP status, a JSON body is returned as it stands, so Ollama's error object
  // becomes the reply. A body that is empty or not JSON becomes an empty models list.
  const std::pair<CannedAnswer, json> cases[] = {
      {{.status = 200, .body = R"({"models": [{"name": "m", "size": 1}]})"},
       json{{"models", {{{"name", "m"}, {"size", 1}}}}}},
      {{.status = 500, .body = R"({"error": "boom"})"}, json{{"error", "boom"}}},
      {{.status = 200, .body = "not json"}, json{{"models", json::array()}}},
      {{.status = 200, .body = ""}, json{{"models", json::array()}}},
  };
  for (const auto& [canned, expected] : cases) {
    answer = canned;
    EXPECT_EQ(*list_running_models(json(nullptr), *state), expected) << canned.body;
  }
  EXPECT_EQ(server.requests().at(0).target, "/api/ps");
  // The request carries no User-Agent value, unlike the search request.
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "");
}

TEST(OllamaRunningModels, StoppedOllamaIsAnEmptyList) {
  TempHome home;
  auto state = AppState::create(BridgeConfig{
      .ollama_base = "http://127.0.0.1:" + std::to_string(test_support::closed_port())});
  // An unreachable Ollama gives an empty list. The arguments are ignored.
  EXPECT_EQ(*list_running_models(json{{"ignored", 1}}, *state), (json{{"models", json::array()}}));
}

// ---- Library search ----

std::string model_link(const std::string& name) {
  // One search result: a list item linking to /library/<name>, the form the search reads.
  return "<li><a class=\"group\" href=\"/library/" + name + "\"><span>" + name +
         "</span></a></li>\n";
}

TEST(OllamaSearch, EncodesTheQueryAndReadsTheFirstFortyLinksOnce) {
  // The repeated model comes first, after 20 others and after the 40th link.
  std::string page = "<html>" + model_link("dup");
  for (int i = 0; i < 20; ++i) page += model_link("m" + std::to_string(i));
  page += model_link("dup");
  for (int i = 20; i < 50; ++i) page += model_link("m" + std::to_string(i));
  page += model_link("dup") + "</html>";
  // The 404 status is ignored, and the page is still parsed.
  LocalHttpServer server(
      [&](const SeenRequest&) { return CannedAnswer{.status = 404, .body = page}; });

  auto reply = run_awaitable(ollama_search_at(server.base_url(), json{{"query", "code llama/7b"}}));
  ASSERT_TRUE(reply) << reply.error().message;
  json expected = json::array({{{"name", "dup"}}});
  // The first forty links are dup, m0 to m19, dup again, and m20 to m37. Dropping the repeat
  // leaves dup plus 38 names, and the dup after the fortieth link is never read.
  for (int i = 0; i < 38; ++i) expected.push_back({{"name", "m" + std::to_string(i)}});
  EXPECT_EQ((*reply)["models"], expected);
  // The query is percent-encoded, with space as %20 and slash as %2F.
  EXPECT_EQ(server.requests().at(0).target, "/search?q=code%20llama%2F7b");
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "nimo-bridge/0.1");
}

TEST(OllamaSearch, LinksThatDoNotFitThePatternAreSkipped) {
  // Names such as ok.name-1_x, with dots, hyphens, underscores and digits, are kept, and so is a
  // link with empty text. Links with an empty name, a space in the name, link text spanning a
  // newline, or a path outside /library/ are skipped.
  const std::string page =
      "<a href=\"/library/ok.name-1_x\">x</a>"
      "<a href=\"/library/\">empty</a>"
      "<a href=\"/library/bad name\">space</a>"
      "<a href=\"/library/split\">across\na line</a>"
      "<a href=\"/models/other\">elsewhere</a>"
      "<a href=\"/library/last\"></a>";
  LocalHttpServer server(
      [&](const SeenRequest&) { return CannedAnswer{.body = page, .content_type = "text/html"}; });
  auto reply = run_awaitable(ollama_search_at(server.base_url(), json{{"query", ""}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json::parse(R"({"models": [{"name": "ok.name-1_x"}, {"name": "last"}]})"));
  // An empty query still sends q with no value.
  EXPECT_EQ(server.requests().at(0).target, "/search?q=");
}

/// A server that sends a head promising more body than it sends, then closes.
class ShortBodyServer {
 public:
  [[nodiscard]] std::string base_url() const { return server_.base_url(); }

 private:
  // The handler works on the raw connection instead of returning a CannedAnswer. That lets it send
  // a head claiming 1000 body bytes, a much shorter body, and then close.
  LocalHttpServer server_{[](test_support::HttpConnection& connection) {
    if (!connection.read_request()) return;
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<a href=\"/library/x\">x</a>");
    connection.end();
  }};
};

TEST(OllamaSearch, RequestAndBodyFailuresAre500) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  auto refused = run_awaitable(ollama_search_at(dead, json{{"query", "q"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_TRUE(refused.error().message.starts_with("ollama search: ")) << refused.error().message;
  // The prefix is followed by the client's own error text, so the message is longer than the
  // prefix alone.
  EXPECT_GT(refused.error().message.size(), std::string("ollama search: ").size());

  ShortBodyServer short_body;
  auto cut = run_awaitable(ollama_search_at(short_body.base_url(), json{{"query", "q"}}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().status, 500);
  // A body cut short after a good head is a read failure with its own prefix.
  EXPECT_TRUE(cut.error().message.starts_with("ollama search read: ")) << cut.error().message;

  // The arguments are checked before any connection, so the dead URL still yields 400: an empty
  // array has no element for the query.
  auto bad = run_awaitable(ollama_search_at(dead, json::array()));
  EXPECT_EQ(bad.error(),
            bad_request_json("invalid length 0, expected struct SearchArgs with 1 element"));
}

// ---- The installer ----

class OllamaInstall : public ::testing::Test {
 protected:
  TempHome home;
  FakeBin bin;
  stdfs::path tmp = home.path() / "tmp";
  // TMPDIR points at a folder under the temporary home, where the installer makes its download
  // folder. SetUp creates that folder before each test.
  ScopedEnv tmpdir{"TMPDIR", tmp.c_str()};
  std::shared_ptr<AppState> state = AppState::create({});

  void SetUp() override { stdfs::create_directories(tmp); }

  /// A fake curl that records its arguments, then writes `script` to its "-o" file and exits
  /// with `status`.
  void fake_curl(const std::string& script, int status = 0) {
    // The payload file holds the script that the fake download delivers.
    FakeBin::write_script(bin.dir() / "payload" / "install.sh", script);
    // The loop keeps the argument after "-o" as the output path, and the payload is copied there
    // line by line. `status` lets a test fake a failed download.
    bin.add("curl", bin.record_args("curl.args") +
                        "out=''; prev=''\n"
                        "for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                        "while IFS= read -r line; do printf '%s\\n' \"$line\"; done < '" +
                        (bin.dir() / "payload" / "install.sh").string() + "' > \"$out\"\n" +
                        "exit " + std::to_string(status) + "\n");
  }
  /// Script text that puts an `ollama` program on PATH.
  std::string installs_ollama() const {
    const std::string target = (bin.dir() / "ollama").string();
    // Makes an executable, empty ollama in bin, so the installer's PATH check finds it.
    return "printf '#!/bin/sh\\n' > '" + target + "'; chmod 755 '" + target + "'\n";
  }

  JobSnapshot finished() {
    // The install runs on its own thread, so this waits until the job stops before taking the
    // snapshot.
    EXPECT_TRUE(test_support::eventually([&] { return !state->ollama_install.is_running(); }));
    return state->ollama_install.snapshot();
  }
  // Rebuilds the command the installer logs after "running", using the script path curl got after
  // -o (args[5]). It returns an empty string, with a failed expectation, when curl was not called
  // with seven arguments.
  std::string script_command() const {
    const std::vector<std::string> args = bin.lines("curl.args");
    EXPECT_EQ(args.size(), 7u);
    if (args.size() != 7) return "";
    return "curl --proto =https --tlsv1.2 -fsSL -o '" + args[5] +
           "' https://ollama.com/install.sh && sh '" + args[5] + "'";
  }
};

TEST_F(OllamaInstall, WithoutBrewTheScriptIsDownloadedOverHttpsThenRun) {
  fake_curl("echo fetching ollama\necho 'a warning' >&2\n" + installs_ollama());
  // Without brew, the reply adds a hint with the brew command.
  auto reply = start_ollama_install(state);
  EXPECT_EQ(*reply,
            (json{{"ok", true}, {"status", "installing"}, {"hint", "brew install ollama"}}));
  auto done = finished();
  EXPECT_EQ(done.status, "complete");

  const std::vector<std::string> args = bin.lines("curl.args");
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"--proto", "=https", "--tlsv1.2", "-fsSL", "-o"}));
  EXPECT_EQ(args[6], "https://ollama.com/install.sh");
  const stdfs::path script = args[5];
  EXPECT_EQ(script.filename(), "install.sh");
  // The script lands in its own folder directly under TMPDIR.
  EXPECT_EQ(script.parent_path().parent_path(), tmp);
  EXPECT_FALSE(stdfs::exists(script.parent_path())) << "the download folder is removed afterwards";

  ASSERT_EQ(done.logs.size(), 5u);
  EXPECT_EQ(done.logs[0], "recommended command: brew install ollama");
  EXPECT_EQ(done.logs[1], "running " + script_command());
  // The two streams are read by two threads, so their lines may interleave either way.
  EXPECT_EQ((std::multiset<std::string>{done.logs[2], done.logs[3]}),
            (std::multiset<std::string>{"fetching ollama", "a warning"}));
  // The install ends by finding ollama on PATH and logging where it is.
  EXPECT_EQ(done.logs[4], "Ollama ready at " + (bin.dir() / "ollama").string());
}

TEST_F(OllamaInstall, BrewFirstThenTheScriptAsFallback) {
  struct Case {
    std::string name;
    std::string brew;    // empty: no brew on PATH
    std::string script;  // what the downloaded script does
    int curl_status;
    std::vector<std::string>
        lines;  // the log after "recommended command: ..."; "running" marks the script line
    std::string status;
  };
  // Brew's own output never reaches the log, while the script's output does. A failed curl is
  // reported as install.sh's exit, because curl and sh run as one command joined by &&. With no
  // brew on PATH, there is no "invoking" line.
  const Case cases[] = {
      {"brew installs",
       bin.record_args("brew.args") + installs_ollama() + "echo hidden\n",
       "",
       0,
       {"invoking brew install ollama", "Ollama ready at " + (bin.dir() / "ollama").string()},
       "complete"},
      {"brew succeeds without ollama",
       "exit 0\n",
       "",
       0,
       {"invoking brew install ollama",
        "ERROR: brew install succeeded but `ollama` is not on PATH"},
       "error"},
      {"brew fails, script fails",
       "echo hidden >&2; exit 1\n",
       "echo from script\nexit 3\n",
       0,
       {"invoking brew install ollama", "brew exited Some(1), falling back to install.sh",
        "running", "from script", "ERROR: install.sh exited Some(3)"},
       "error"},
      {"brew killed, script without ollama",
       "kill -9 $$\n",
       "exit 0\n",
       0,
       {"invoking brew install ollama", "brew exited None, falling back to install.sh", "running",
        "ERROR: install.sh succeeded but `ollama` is still not on PATH"},
       "error"},
      {"download fails",
       "",
       "echo never runs\n",
       22,
       {"running", "ERROR: install.sh exited Some(22)"},
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the fakes and recorded arguments keeps each case from seeing the previous case's
    // brew or ollama.
    for (const char* name : {"brew", "ollama", "brew.args", "curl.args"})
      stdfs::remove(bin.dir() / name);
    if (!c.brew.empty()) bin.add("brew", c.brew);
    fake_curl(c.script, c.curl_status);

    ASSERT_TRUE(start_ollama_install(state));
    auto done = finished();
    EXPECT_EQ(done.status, c.status);
    std::vector<std::string> expected{"recommended command: brew install ollama"};
    for (const auto& line : c.lines)
      expected.push_back(line == "running" ? "running " + script_command() : line);
    EXPECT_EQ(done.logs, expected);
    if (c.name == "brew installs") {
      EXPECT_EQ(bin.lines("brew.args"), (std::vector<std::string>{"install", "ollama"}));
    }
  }
}

TEST_F(OllamaInstall, AlreadyInstalledCompletesAndKeepsTheLog) {
  state->ollama_install.push_line("earlier line");
  bin.add("ollama", "exit 0\n");
  // With ollama already on PATH, the install completes at once, and earlier log lines stay.
  auto reply = install_ollama(json(nullptr), state);
  EXPECT_EQ(*reply, (json{{"ok", true}, {"status", "complete"}}));
  auto status = *install_ollama_status(json(nullptr), *state);
  EXPECT_EQ(status["status"], "complete");
  EXPECT_EQ(status["logs"], (json{"earlier line", "Ollama already installed"}));
}

TEST_F(OllamaInstall, ConcurrentRequestsStartOneInstaller) {
  // brew waits on a fifo until every request has answered, so the install stays running.
  const stdfs::path gate = bin.dir() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Each brew run is logged to brew.runs, and brew then blocks reading the fifo until the test
  // writes to it.
  bin.add("brew", "echo started >> '" + (bin.dir() / "brew.runs").string() + "'\nread line < '" +
                      gate.string() + "'\nexit 0\n");

  std::atomic<int> hints = 0;
  std::vector<std::thread> requests;
  for (int i = 0; i < 8; ++i)
    requests.emplace_back([&] {
      auto reply = start_ollama_install(state);
      // Only the request that starts the job gets a hint, while the others find it already
      // running.
      if (reply && reply->contains("hint")) ++hints;
    });
  for (auto& request : requests) request.join();
  // Exactly one of the eight concurrent requests started the installer.
  EXPECT_EQ(hints.load(), 1);
  EXPECT_TRUE(test_support::eventually([&] { return bin.lines("brew.runs").size() == 1; }));
  { std::ofstream(gate) << "go\n"; }
  auto done = finished();
  EXPECT_EQ(done.error, "brew install succeeded but `ollama` is not on PATH");
  EXPECT_EQ(bin.lines("brew.runs").size(), 1u);

  // start() marks the job running and clears its log. install_ollama then reports installing
  // without starting anything or adding a line.
  state->ollama_install.start();
  EXPECT_EQ(*install_ollama(json(nullptr), state), (json{{"ok", true}, {"status", "installing"}}));
  EXPECT_TRUE(state->ollama_install.snapshot().logs.empty());
}

}  // namespace
}  // namespace nimo_bridge::commands
