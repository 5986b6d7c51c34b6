/*
 * Tests the web search command from its pure helpers outward. Query encoding, the result-count
 * clamp, HTML stripping and redirect-link decoding are checked as plain functions. Then
 * web_search_with runs against one local HTTP server that answers as all three providers, chosen
 * by request path. The chain tries SearXNG first, then the HTML results page, then the
 * encyclopedia, and reports source "none" when none of them yields results. The last tests cover
 * the SearXNG reachability probe, which reads SEARXNG_URL, and the background docker install job
 * kept in AppState.
 */
#include "commands/search.h"

#include <string>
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

// ---- Pure rules ----

TEST(SearchQueryEncoding, EveryByteButTheUnreservedOnes) {
  // Each pair is a raw query and its expected encoding. Only letters, digits and "-._~" pass
  // through. Every other byte becomes uppercase %XX, including "%" itself, NUL and non-ASCII
  // bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"100%+&=?#", "100%25%2B%26%3D%3F%23"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  // Streaming the query into the failure message names the case that failed.
  for (const auto& [query, encoded] : cases) EXPECT_EQ(encode_query_value(query), encoded) << query;
}

// No value gives the default of 8. Zero is raised to 1, and anything above 20 is cut to 20, so 50
// gives 20.
TEST(SearchLimit, DefaultFloorAndCeiling) {
  EXPECT_EQ(search_limit(std::nullopt), 8u);
  EXPECT_EQ(search_limit(0), 1u);
  EXPECT_EQ(search_limit(5), 5u);
  EXPECT_EQ(search_limit(20), 20u);
  EXPECT_EQ(search_limit(50), 20u);
}

// Tags are removed before entities are decoded, so "&lt;b&gt;" survives as visible text. "&amp;"
// is decoded before "&lt;", so "&amp;lt;" becomes "&lt;" and then "<". Each replacement runs once,
// so "&amp;amp;" ends as "&amp;". Trimming removes Unicode white space as well as ASCII.
TEST(StripHtml, TagsThenEntitiesInOrderThenTrim) {
  const std::pair<std::string, std::string> cases[] = {
      {"a <b>bold</b> word", "a bold word"},
      {"<span\nclass=\"x\">multi-line tag</span>", "multi-line tag"},
      {"a<>b", "a<>b"},                                  // "<>" is not a tag
      {"&lt;b&gt;escaped&lt;/b&gt;", "<b>escaped</b>"},  // an escaped tag stays visible
      {"&amp;lt;", "<"},                                 // "&amp;" goes first
      {"Tom &amp;amp; Jerry", "Tom &amp; Jerry"},        // one pass of each replacement
      {"&quot;q&quot; &#x27;s&#39;", "\"q\" 's'"},
      {"&nbsp; padded &nbsp;", "padded"},
      {"  \n  <i></i>  ", ""},
      {"\u3000<b>wide</b> spaces\u00a0\u2003", "wide spaces"},  // white space of any script
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(strip_html(html), text) << html;
}

// The uddg parameter is percent-decoded with either hex case, and "+" stays as it is. Malformed
// escapes stay literal. If the decoded bytes are not UTF-8, the whole link is kept instead. Links
// starting with "//" get "https:" in front, and absolute links pass unchanged.
TEST(HtmlResultUrl, RedirectParameterProtocolRelativeAndPlainLinks) {
  const std::pair<std::string, std::string> cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1&amp;rut=xyz",
       "https://example.org/a?b=1"},
      {"/l/?kh=-1&uddg=https%3a%2f%2fexample.org%2F%C3%A9", "https://example.org/\xC3\xA9"},
      {"/l/?uddg=plain-target&x=1", "plain-target"},
      {"/l/?uddg=a+b%20%zz%2", "a+b %zz%2"},  // "+" and broken escapes stay
      {"//example.org/l/?uddg=%FF%FE", "https://example.org/l/?uddg=%FF%FE"},  // not UTF-8
      {"//example.org/path", "https://example.org/path"},
      {"https://example.org/x", "https://example.org/x"},
  };
  for (const auto& [link, url] : cases) EXPECT_EQ(html_result_url(link), url) << link;
}

// ---- The provider chain against one local server that plays all three providers ----

struct Providers {
  // With these defaults every provider comes up empty: SearXNG answers 500, the page has no result
  // blocks, and the encyclopedia lists are empty. Each test overrides only the provider it needs.
  CannedAnswer searxng{.status = 500, .body = "down"};
  CannedAnswer html_page{
      .status = 200, .body = "<html>nothing</html>", .content_type = "text/html"};
  CannedAnswer encyclopedia{.status = 200, .body = "[\"q\", [], [], []]"};
};

class WebSearchChain : public ::testing::Test {
 protected:
  Providers providers;
  // Routes by path prefix. "//search" arrives when the SearXNG base ends in a slash, so it must
  // reach SearXNG too. Any other path gets 404.
  LocalHttpServer server{[this](const SeenRequest& seen) {
    if (seen.target.starts_with("/search") || seen.target.starts_with("//search"))
      return providers.searxng;
    if (seen.target.starts_with("/html/")) return providers.html_page;
    if (seen.target.starts_with("/w/api.php")) return providers.encyclopedia;
    return CannedAnswer{.status = 404};
  }};

  // An empty searxng_base means this server. A test can pass its own base to check how a trailing
  // slash is joined.
  CommandResult search(json args, std::string searxng_base = "") {
    if (searxng_base.empty()) searxng_base = server.base_url();
    return run_awaitable(
        web_search_with(std::move(args), SearchEndpoints{.searxng = searxng_base,
                                                         .html_page = server.base_url(),
                                                         .encyclopedia = server.base_url()}));
  }
};

// Titles run t0, t1, ..., so tests can check both how many results come back and which ones.
json searxng_items(int count) {
  json items = json::array();
  for (int i = 0; i < count; ++i)
    items.push_back({{"title", "t" + std::to_string(i)}, {"url", "u"}, {"content", "c"}});
  return json{{"results", items}};
}

// Members are copied as JSON values without type checks. Title 42 stays a number, and missing
// content becomes a null snippet. A non-object item gives an all-null row, and extra members such
// as engine are dropped. A single request proves there was no fallback, and SearXNG gets no
// User-Agent.
TEST_F(WebSearchChain, SearxngAnswersFirstWithMembersCopiedAsJsonValues) {
  providers.searxng = {
      .body = json{{"results",
                    {{{"title", "T"}, {"url", "https://a"}, {"content", "C"}, {"engine", "x"}},
                     {{"title", 42}, {"url", "https://b"}},
                     "not an object"}}}
                  .dump()};
  auto reply = search(json{{"query", "a b"}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(*reply, json::parse(R"({"source": "searxng", "results": [
      {"title": "T", "url": "https://a", "snippet": "C"},
      {"title": 42, "url": "https://b", "snippet": null},
      {"title": null, "url": null, "snippet": null}]})"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/search?q=a%20b&format=json");
  EXPECT_EQ(seen[0].header("User-Agent"), "");
}

// The first four cases trace through search_limit: absent or null gives 8, 0 gives 1, and 50 gives
// 20. The last case is the array ["q", 2], accepted positionally and giving 2. Result t0 always
// comes first, so the limit keeps the front of the list.
TEST_F(WebSearchChain, LimitApplies) {
  providers.searxng = {.body = searxng_items(30).dump()};
  const std::pair<json, std::size_t> cases[] = {
      {json{{"query", "q"}}, 8},
      {json{{"query", "q"}, {"max_results", nullptr}}, 8},
      {json{{"query", "q"}, {"max_results", 0}}, 1},
      {json{{"query", "q"}, {"max_results", 3}}, 3},
      {json{{"query", "q"}, {"max_results", 50}}, 20},
      {json{"q", 2}, 2},
  };
  for (const auto& [args, count] : cases) {
    auto reply = search(args);
    ASSERT_TRUE(reply) << args;
    EXPECT_EQ((*reply)["results"].size(), count) << args;
    EXPECT_EQ((*reply)["results"][0]["title"], "t0");
  }
}

// Each bad argument fails with 400 and exactly this message. The empty request log at the end
// shows that no provider was contacted.
TEST_F(WebSearchChain, BadArgumentsAre400) {
  const std::pair<json, std::string> cases[] = {
      {json(nullptr), "invalid type: null, expected struct SearchArgs"},
      {json{{"query", "q"}, {"max_results", -1}}, "invalid value: integer `-1`, expected u32"},
      {json{{"query", "q"}, {"max_results", 2.5}},
       "invalid type: floating point `2.5`, expected u32"},
      {json::object(), "missing field `query`"},
  };
  for (const auto& [args, message] : cases) {
    auto reply = search(args);
    ASSERT_FALSE(reply) << args;
    EXPECT_EQ(reply.error().status, 400);
    EXPECT_EQ(reply.error().message, message);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Three result blocks. Title anchors have class result__a and snippet anchors result__snippet. The
// first title holds a double-escaped ampersand and a bold tag, and the first snippet spans two
// lines. The third block is left out when max_results is 2.
constexpr const char* html_page = R"(<html><body>
<div class="result results_links">
  <h2 class="result__title">
    <a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2Fone%3Fa%3D1&amp;rut=abc">First &amp;amp; <b>best</b></a>
  </h2>
  <a class="result__snippet" href="//duckduckgo.com/l/?uddg=x">The <b>first</b>
  snippet &quot;here&quot;</a>
</div>
<div class="result">
  <a rel="nofollow" class="result__a" href="//example.net/two">Second</a>
  <a class="result__snippet" href="x"></a>
</div>
<div class="result">
  <a rel="nofollow" class="result__a" href="https://example.com/three">Third</a>
  <a class="result__snippet">third snippet</a>
</div>
</body></html>)";

// An empty SearXNG list counts as no answer, so request two goes to /html/. One pass of entity
// decoding turns "&amp;amp;" into "&amp;". Only the outer white space of the snippet is trimmed,
// so the newline stays. An empty snippet anchor gives "" rather than null. This provider gets a
// browser-style User-Agent.
TEST_F(WebSearchChain, EmptySearxngFallsBackToTheHtmlPage) {
  providers.searxng = {.body = R"({"results": []})"};
  providers.html_page.body = html_page;
  auto reply = search(json{{"query", "x/y"}, {"max_results", 2}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json::parse(R"({"source": "duckduckgo", "results": [
      {"title": "First &amp; best", "url": "https://example.org/one?a=1", "snippet": "The first\n  snippet \"here\""},
      {"title": "Second", "url": "https://example.net/two", "snippet": ""}]})"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/html/?q=x%2Fy");
  EXPECT_EQ(seen[1].header("User-Agent"), "Mozilla/5.0 (compatible; nimo-bridge/0.1)");
}

// Under the defaults, SearXNG fails and the page has no results, so request three goes to the
// encyclopedia with the default limit of 8. Its reply holds the query, then lists of titles,
// descriptions and URLs. Rows stop at the shortest list, so three titles and two URLs give two
// results.
TEST_F(WebSearchChain, FailedSearxngAndEmptyPageFallBackToTheEncyclopedia) {
  providers.encyclopedia.body =
      R"(["q", ["A", "B", "C"], ["a", "b", "c"], ["https://a", "https://b"]])";
  auto reply = search(json{{"query", "q q"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json::parse(R"({"source": "wikipedia", "results": [
      {"title": "A", "url": "https://a", "snippet": "a"},
      {"title": "B", "url": "https://b", "snippet": "b"}]})"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].target,
            "/w/api.php?action=opensearch&limit=8&namespace=0&format=json&search=q%20q");
  EXPECT_EQ(seen[2].header("User-Agent"), "nimo-bridge/0.1");
}

// Each malformed encyclopedia reply is treated as no results, not as an error. Those replies are:
// not JSON, an object, a non-list second member, or an empty array.
TEST_F(WebSearchChain, NothingFoundAnywhereIsSourceNone) {
  const std::string bodies[] = {"not json", R"({"a": 1})", R"(["q", "not a list", [], []])", "[]"};
  for (const auto& body : bodies) {
    providers.encyclopedia.body = body;
    auto reply = search(json{{"query", "q"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json::parse(R"({"results": [], "source": "none"})")) << body;
  }
}

// The base and "/search" are joined by plain concatenation, giving "//search". The chain still
// treats the answer as SearXNG's.
TEST_F(WebSearchChain, TrailingSlashOfTheSearxngUrlIsKept) {
  providers.searxng = {.body = searxng_items(1).dump()};
  auto reply = search(json{{"query", "q"}}, server.base_url() + "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["source"], "searxng");
  EXPECT_EQ(server.requests().at(0).target, "//search?q=q&format=json");
}

TEST(WebSearch, EveryProviderUnreachableIsSourceNone) {
  // Nothing listens on closed_port, so every connection fails. Failed connections still give a
  // successful reply with source "none".
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  auto reply =
      run_awaitable(web_search_with(json{{"query", "q"}}, SearchEndpoints{dead, dead, dead}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json::parse(R"({"results": [], "source": "none"})"));
}

// ---- The SearXNG probe ----

TEST(SearxngStatus, ProbesTheBaseUrlItself) {
  // Captured by reference, so changing status later changes what the server answers.
  unsigned status = 200;
  LocalHttpServer server(
      [&](const SeenRequest&) { return CannedAnswer{.status = status, .body = "ok"}; });
  const std::string base = server.base_url() + "/";
  ScopedEnv url("SEARXNG_URL", base.c_str());
  // The probe reads SEARXNG_URL on each call. It takes null arguments and a null state.
  auto probe = [] { return run_awaitable(searxng_status(json(nullptr), nullptr)); };

  // The probe requests the base URL itself and reports it exactly as set, trailing slash included.
  // A 200 counts as running.
  EXPECT_EQ(*probe(), (json{{"running", true}, {"url", base}}));
  EXPECT_EQ(server.requests().at(0).target, "/");
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "");
  status = 404;
  // A non-success status reports not running rather than failing the command.
  EXPECT_EQ(*probe(), (json{{"running", false}, {"url", base}}));

  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  ScopedEnv dead_url("SEARXNG_URL", dead.c_str());
  // An unreachable address is also just not running.
  EXPECT_EQ(*probe(), (json{{"running", false}, {"url", dead}}));
}

TEST(SearxngStatus, DefaultUrlWithoutTheVariable) {
  // Unsetting the variable falls back to the local default. The other two endpoints are fixed
  // defaults.
  ScopedEnv unset("SEARXNG_URL", nullptr);
  EXPECT_EQ(searxng_base_url(), "http://localhost:8888");
  EXPECT_EQ(default_search_endpoints().html_page, "https://html.duckduckgo.com");
  EXPECT_EQ(default_search_endpoints().encyclopedia, "https://en.wikipedia.org");
}

// ---- The SearXNG installer ----

class SearxngInstall : public ::testing::Test {
 protected:
  // TempHome isolates the home directory, and FakeBin puts scripted executables on PATH.
  TempHome home;
  FakeBin bin;
  std::shared_ptr<AppState> state = AppState::create({});

  // Polls until the background job stops, then returns its final snapshot.
  JobSnapshot finished() {
    EXPECT_TRUE(test_support::eventually([&] { return !state->searxng_install.is_running(); }));
    return state->searxng_install.snapshot();
  }
};

// Builds the exact error text expected around a cause, including the manual docker command to run.
std::string failure_text(const std::string& cause) {
  return "Could not start SearXNG via docker: " + cause +
         ". Run manually: `docker run -d -p 127.0.0.1:8888:8080 searxng/searxng`. Or set "
         "SEARXNG_URL env var "
         "to point at an existing instance.";
}

TEST_F(SearxngInstall, RunsTheContainerOnLoopbackOnly) {
  bin.add("docker", bin.record_args("docker.args") + "exit 0\n");
  auto reply = start_searxng_install(state);
  EXPECT_EQ(*reply, (json{{"ok", true}, {"status", "installing"}}));
  auto done = finished();
  EXPECT_EQ(done.status, "complete");
  EXPECT_EQ(done.logs, (std::vector<std::string>{"starting SearXNG docker setup",
                                                 "SearXNG running on http://localhost:8888"}));
  EXPECT_EQ(
      bin.lines("docker.args"),
      (std::vector<std::string>{"run", "-d", "--name", "tavra-searxng", "--restart",
                                "unless-stopped", "-p", "127.0.0.1:8888:8080", "searxng/searxng"}));
}

// The three causes are: no docker on PATH, exit code 125 shown as "Some(125)", and death by signal
// with no exit code shown as "None". The message is stored as the error and appended to the log
// with "ERROR: ".
TEST_F(SearxngInstall, FailuresNameTheirCause) {
  struct Case {
    const char* docker;  // nullptr: no docker on PATH
    std::string cause;
  };
  const Case cases[] = {
      {nullptr, "docker not on PATH"},
      {"exit 125\n", "docker run exited Some(125)"},
      {"kill -9 $$\n", "docker run exited None"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's script, so the first case starts with no docker at all.
    std::filesystem::remove(bin.dir() / "docker");
    if (c.docker) bin.add("docker", c.docker);
    ASSERT_TRUE(start_searxng_install(state));
    auto done = finished();
    EXPECT_EQ(done.status, "error") << c.cause;
    EXPECT_EQ(done.error, failure_text(c.cause));
    EXPECT_EQ(done.logs.back(), "ERROR: " + failure_text(c.cause));
    EXPECT_EQ(done.logs.size(), 2u);  // a new run starts with a cleared log
  }
}

// A job already running, here started by hand, is not restarted. The reply is the same as for a
// fresh start, but the log is not cleared, and the status still reads installing.
TEST_F(SearxngInstall, RunningInstallIsNotStartedAgain) {
  state->searxng_install.start();
  state->searxng_install.push_line("earlier");
  auto reply = install_searxng(json(nullptr), state);
  EXPECT_EQ(*reply, (json{{"ok", true}, {"status", "installing"}}));
  EXPECT_EQ(state->searxng_install.snapshot().logs, std::vector<std::string>{"earlier"});
  auto status = install_searxng_status(json(nullptr), *state);
  EXPECT_EQ((*status)["status"], "installing");
}

}  // namespace
}  // namespace nimo_bridge::commands
