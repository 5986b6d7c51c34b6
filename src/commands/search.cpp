/*
 * Runs a web search against up to three providers in a fixed order: a SearXNG JSON endpoint, then
 * an HTML results page, then an opensearch encyclopedia endpoint. Each provider gets one GET
 * request with its own time limit, and the first non-empty list is returned, tagged with its
 * source. Any failure along the way turns into an empty list, so the next provider is tried. The
 * file also checks whether the SearXNG base URL answers, starts SearXNG through docker as a
 * background job kept in AppState, and holds the helpers that encode queries, strip HTML and
 * unwrap result links.
 */
#include "commands/search.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/args.h"
#include "commands/process.h"
#include "commands/records.h"
#include "install_state.h"
#include "platform/program_lookup.h"
#include "settings.h"
#include "support/asio_frame_warning.h"
#include "support/charset.h"
#include "support/http/client.h"
#include "support/json.h"
#include "support/regex.h"
#include "support/sys/capture.h"
#include "support/sys/spawn.h"
#include "support/text.h"
#include "support/unicode_case.h"

namespace nimo_bridge::commands {

namespace {

namespace asio = boost::asio;
namespace client = support::http::client;
using namespace std::chrono_literals;
using Results = std::vector<nlohmann::json>;

// search_limit falls back to this when the arguments give no max_results. The clamped limit caps
// every provider's list and is also sent as the encyclopedia's limit parameter.
constexpr std::uint32_t default_limit = 8;
constexpr std::uint32_t max_limit = 20;

// Each value becomes the timeout option of one provider's request. probe_time_limit is used only
// by the SearXNG status check.
constexpr auto searxng_time_limit = 8s;
constexpr auto html_page_time_limit = 8s;
constexpr auto encyclopedia_time_limit = 6s;
constexpr auto probe_time_limit = 3s;

// Only the HTML page and encyclopedia requests set a user agent. The SearXNG search and the status
// probe leave the client's own setting.
constexpr std::string_view html_page_user_agent = "Mozilla/5.0 (compatible; nimo-bridge/0.1)";
constexpr std::string_view encyclopedia_user_agent = "nimo-bridge/0.1";

// The page's result blocks: the link and title of a result, then its snippet. (?s) lets the
// dots cross line ends; the starred groups are lazy, so each match stops at the first closing
// tag and the next match starts with the next result.
constexpr std::string_view html_results_pattern =
    R"re((?s)<a[^>]+class="result__a"[^>]+href="([^"]+)"[^>]*>(.*?)</a>.*?<a[^>]+class="result__snippet"[^>]*>(.*?)</a>)re";
// Pins the pattern's length, so any edit to the pattern must also update this count.
static_assert(html_results_pattern.size() == 110);

// Passed to docker run as --name. While a container with this name exists, docker refuses a second
// run, and the install job fails with that exit.
constexpr std::string_view searxng_container_name = "tavra-searxng";

// ---- The pieces of a provider step, all outside the coroutines. ----

client::RequestSpec get_request(std::string url) {
  return client::RequestSpec{.method = "GET", .url = std::move(url)};
}

client::Options client_options(std::chrono::milliseconds time_limit,
                               std::optional<std::string_view> agent) {
  // A missing agent leaves the client's default user agent in place.
  client::Options options{.timeout = time_limit};
  if (agent) options.user_agent = std::string(*agent);
  return options;
}

// Gives null both for a non-object item and for a missing key, so every result carries all three
// keys.
nlohmann::json member_or_null(const nlohmann::json& item, std::string_view key) {
  if (!item.is_object()) return nullptr;
  auto found = item.find(key);
  return found == item.end() ? nlohmann::json(nullptr) : *found;
}

nlohmann::json search_result(nlohmann::json title, nlohmann::json url, nlohmann::json snippet) {
  return nlohmann::json{
      {"snippet", std::move(snippet)}, {"title", std::move(title)}, {"url", std::move(url)}};
}

// Builds the reply shape {"results": [...], "source": name}, which every web_search_with outcome
// uses, including the empty one.
nlohmann::json search_reply(Results results, std::string_view source) {
  return nlohmann::json{{"results", nlohmann::json(std::move(results))}, {"source", source}};
}

/// SearXNG's JSON: the first `limit` items of "results", their members copied as they are.
Results searxng_results(const client::Reply& reply, std::uint32_t limit) {
  // A non-2xx status counts as no results, so the caller moves on to the next provider.
  if (reply.status < 200 || reply.status > 299) return {};
  auto body = support::json::parse(reply.body);
  if (!body || !body->is_object()) return {};
  auto items = body->find("results");
  if (items == body->end() || !items->is_array()) return {};
  Results results;
  for (const auto& item : *items) {
    // The check comes before the push, and the limit is at least 1 after search_limit, so at most
    // `limit` items are copied.
    if (results.size() == limit) break;
    results.push_back(search_result(member_or_null(item, "title"), member_or_null(item, "url"),
                                    member_or_null(item, "content")));
  }
  return results;
}

// Compiled once, on the first call. If compilation fails, the HTML provider always yields an empty
// list and the search falls through to the encyclopedia.
const support::Regex* html_results_regex() {
  static const support::Result<support::Regex> compiled =
      support::Regex::compile(html_results_pattern);
  return compiled ? &*compiled : nullptr;
}

/// The HTML page's results: the first `limit` matches of the results pattern, in page order.
Results html_page_results(const client::Reply& reply, std::uint32_t limit) {
  const support::Regex* pattern = html_results_regex();
  if (pattern == nullptr) return {};
  // The page in the charset its Content-Type names, UTF-8 by default; invalid sequences become
  // U+FFFD rather than failing the step.
  const std::string text =
      support::charset::body_text(reply.body, reply.headers.get("content-type").value_or(""));
  Results results;
  // Slot 0 is the whole match, 1 the href, 2 the title's HTML and 3 the snippet's HTML.
  std::array<std::string_view, 4> groups;
  std::size_t from = 0;
  while (results.size() < limit && pattern->find(text, from, groups)) {
    // Title and snippet lose their tags and entities. The href goes through html_result_url, which
    // unwraps redirect links.
    results.push_back(
        search_result(strip_html(groups[2]), html_result_url(groups[1]), strip_html(groups[3])));
    // A match is never empty, so the next search starts past this one.
    from = static_cast<std::size_t>(groups[0].data() + groups[0].size() - text.data());
  }
  return results;
}

/// The opensearch reply [query, titles, descriptions, links]: as many results as the shortest
/// of the three lists holds, at most `limit`.
Results encyclopedia_results(const client::Reply& reply, std::uint32_t limit) {
  // The reply's status is not checked: any body that parses as a JSON array is used.
  auto body = support::json::parse(reply.body);
  if (!body || !body->is_array()) return {};
  static const nlohmann::json empty = nlohmann::json::array();
  // A missing or non-array position yields the shared empty array, which drives count to 0. For
  // example, ["q", ["A","B"], ["a"], ["u1","u2"]] with limit 8 gives count 1: title "A", snippet
  // "a", url "u1".
  auto list = [&](std::size_t index) -> const nlohmann::json& {
    return index < body->size() && (*body)[index].is_array() ? (*body)[index] : empty;
  };
  const nlohmann::json& titles = list(1);
  const nlohmann::json& descriptions = list(2);
  const nlohmann::json& links = list(3);
  const std::size_t count =
      std::min({titles.size(), descriptions.size(), links.size(), std::size_t{limit}});
  Results results;
  for (std::size_t i = 0; i < count; ++i)
    results.push_back(search_result(titles[i], links[i], descriptions[i]));
  return results;
}

// `encoded` must already be percent-encoded. `base` is inserted as is, so a base ending in "/"
// produces "//search".
std::string searxng_url(const std::string& base, const std::string& encoded) {
  return fmt::format("{}/search?q={}&format=json", base, encoded);
}

std::string html_page_url(const std::string& base, const std::string& encoded) {
  return fmt::format("{}/html/?q={}", base, encoded);
}

std::string encyclopedia_url(const std::string& base, const std::string& encoded,
                             std::uint32_t limit) {
  return fmt::format("{}/w/api.php?action=opensearch&limit={}&namespace=0&format=json&search={}",
                     base, limit, encoded);
}

// ---- The provider steps: one request each; any failure is an empty list. ----

using ResultsParser = Results (*)(const client::Reply& reply, std::uint32_t limit);

// Turns every transport failure into an empty list. Status and body checks are left to `parse`, so
// one step never fails the whole search.
asio::awaitable<Results> provider_step(std::string url, client::Options options,
                                       ResultsParser parse, std::uint32_t limit) {
  client::RequestSpec request = get_request(std::move(url));
  support::Result<client::Reply> reply =
      co_await client::fetch_async(std::move(request), std::move(options));
  if (!reply) co_return Results{};
  co_return parse(*reply, limit);
}

/// True when `url` answers with a 2xx status within `time_limit`; the body is never read.
asio::awaitable<bool> answers_success(std::string url, std::chrono::milliseconds time_limit) {
  client::RequestSpec request = get_request(std::move(url));
  client::Options options = client_options(time_limit, std::nullopt);
  // open_stream returns once the status is known, so the probe waits for the status only.
  support::Result<client::StreamReply> reply =
      co_await client::open_stream(std::move(request), std::move(options));
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

nlohmann::json probe_reply(bool running, std::string url) {
  return nlohmann::json{{"running", running}, {"url", std::move(url)}};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// "%" and two hexadecimal digits become that byte; any other "%" and "+" stay as they are.
std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" is decoded only when two more characters follow it. "%41" becomes "A", while "%4" at
    // the end and "%zz" are copied as they are.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For example, "%2F" gives 2*16+15 = 47, which is "/".
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Each search resumes after the inserted text. The replacement is never rescanned, and a `to`
  // that contains `from` cannot loop.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

const support::Regex* tag_regex() {
  // Matches from "<" to the next ">". A "<" with no ">" after it is kept as text.
  static const support::Result<support::Regex> compiled = support::Regex::compile("<[^>]+>");
  return compiled ? &*compiled : nullptr;
}

// Copies the text between tag matches, so "a<b>c</b>" gives "ac". If the regex failed to compile,
// the input comes back unchanged.
std::string without_tags(std::string_view html) {
  const support::Regex* pattern = tag_regex();
  if (pattern == nullptr) return std::string(html);
  std::string out;
  std::array<std::string_view, 1> match;
  std::size_t from = 0;
  while (pattern->find(html, from, match)) {
    // The match's offset in `html` comes from its pointer, since find reports views into the
    // searched text.
    const auto start = static_cast<std::size_t>(match[0].data() - html.data());
    out.append(html.substr(from, start - from));
    from = start + match[0].size();
  }
  out.append(html.substr(from));
  return out;
}

/// Why the container could not be started, as the failure text names it.
// docker's -p value: the container's port published on 127.0.0.1 only.
std::string searxng_port_mapping() {
  // Formats as publish host, host port and container port, joined by ":", which is the form docker
  // run -p takes.
  return fmt::format("{}:{}:{}", settings::SEARXNG_PUBLISH_HOST, settings::SEARXNG_PORT,
                     settings::SEARXNG_CONTAINER_PORT);
}

// Fails in three ways: docker is not found on PATH, the process cannot be spawned, or docker exits
// unsuccessfully. The container runs detached and restarts unless it is stopped.
support::Result<void> start_searxng_container() {
  auto docker = platform::find_in_path("docker");
  if (!docker) return support::fail("docker not on PATH");
  std::string program = support::sys::program_from_path(*docker);
  auto run = support::sys::run_to_end(support::sys::Command{
      .program = std::move(program),
      .args = {"run", "-d", "--name", std::string(searxng_container_name), "--restart",
               "unless-stopped", "-p", searxng_port_mapping(), "searxng/searxng"},
  });
  if (!run) return std::unexpected(run.error().context("spawn docker"));
  if (!run->success()) return support::fail("docker run exited {}", exit_code_text(*run));
  return {};
}

}  // namespace

// Keeps only ASCII letters, digits and "-._~". Every other byte becomes "%" plus two uppercase hex
// digits, so a space is "%20", never "+". For example, "a b/é" gives "a%20b%2F%C3%A9".
std::string encode_query_value(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high nibble comes first: "/" (0x2F) gives "2" then "F".
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0xF]);
    }
  }
  return out;
}

// The environment is read on every call, so a changed SEARXNG_URL applies to the next search or
// probe.
std::string searxng_base_url() {
  if (const char* configured = std::getenv("SEARXNG_URL")) return configured;
  return std::string(settings::SEARXNG_DEFAULT_URL);
}

SearchEndpoints default_search_endpoints() {
  return SearchEndpoints{
      .searxng = searxng_base_url(),
      .html_page = fmt::format("https://{}", settings::WEB_SEARCH_HTML_HOST),
      .encyclopedia = fmt::format("https://{}", settings::WEB_SEARCH_ENCYCLOPEDIA_HOST),
  };
}

// For example, no max_results gives 8, 0 gives 1 and 50 gives 20.
std::uint32_t search_limit(std::optional<std::uint32_t> max_results) {
  return std::clamp(max_results.value_or(default_limit), std::uint32_t{1}, max_limit);
}

// The AppState is not used. The search needs only the default endpoints.
asio::awaitable<CommandResult> web_search(nlohmann::json args, std::shared_ptr<AppState>) {
  co_return co_await web_search_with(std::move(args), default_search_endpoints());
}

ASIO_FRAME_WARNING_OFF
asio::awaitable<CommandResult> web_search_with(nlohmann::json args, SearchEndpoints endpoints) {
  std::expected<WebSearchArgs, CommandError> decoded = decode_or_400<WebSearchArgs>(args);
  // Invalid arguments end the command with the decoding error before any request is made.
  if (!decoded) co_return std::unexpected(std::move(decoded).error());
  const std::uint32_t limit = search_limit(decoded->max_results);
  // Encoded once and reused in all three provider URLs.
  const std::string encoded = encode_query_value(decoded->query);

  // Named locals only: GCC 12 mishandles temporaries in the operands of co_await.
  std::string url = searxng_url(endpoints.searxng, encoded);
  client::Options options = client_options(searxng_time_limit, std::nullopt);
  Results found =
      co_await provider_step(std::move(url), std::move(options), searxng_results, limit);
  // The first non-empty list wins, and the later providers are never contacted.
  if (!found.empty()) co_return search_reply(std::move(found), "searxng");

  url = html_page_url(endpoints.html_page, encoded);
  options = client_options(html_page_time_limit, html_page_user_agent);
  found = co_await provider_step(std::move(url), std::move(options), html_page_results, limit);
  if (!found.empty()) co_return search_reply(std::move(found), "duckduckgo");

  url = encyclopedia_url(endpoints.encyclopedia, encoded, limit);
  options = client_options(encyclopedia_time_limit, encyclopedia_user_agent);
  found = co_await provider_step(std::move(url), std::move(options), encyclopedia_results, limit);
  if (!found.empty()) co_return search_reply(std::move(found), "wikipedia");
  // When every provider yields nothing, the reply still succeeds, with an empty list and source
  // "none".
  co_return search_reply({}, "none");
}
ASIO_FRAME_WARNING_ON

asio::awaitable<CommandResult> searxng_status(nlohmann::json, std::shared_ptr<AppState>) {
  std::string base = searxng_base_url();
  // Probes the base URL itself rather than its search path. Any 2xx status counts as running.
  const bool running = co_await answers_success(base, probe_time_limit);
  co_return probe_reply(running, std::move(base));
}

CommandResult install_searxng(const nlohmann::json&, std::shared_ptr<AppState> state) {
  return start_searxng_install(std::move(state));
}

CommandResult start_searxng_install(std::shared_ptr<AppState> state) {
  const nlohmann::json reply{{"ok", true}, {"status", "installing"}};
  // The same reply is returned whether a new job starts or one is already busy. The job captures
  // `state` by shared pointer, which keeps it alive while the job runs.
  return start_installer<CommandResult>(state->searxng_install,
                                        {
                                            .busy = reply,
                                            .first_lines = {"starting SearXNG docker setup"},
                                            .job = [state] { run_searxng_install(state); },
                                            .started = reply,
                                        });
}

void run_searxng_install(std::shared_ptr<AppState> state) {
  JobTracker tracker = state->searxng_install;
  if (auto started = start_searxng_container(); !started) {
    // The failure text repeats docker's error and suggests the manual command, using the same port
    // mapping as the automatic run.
    return tracker.fail(fmt::format(
        "Could not start SearXNG via docker: {}. Run manually: `docker run -d -p {} "
        "searxng/searxng`. Or set SEARXNG_URL env var to point at an existing instance.",
        started.error().message, searxng_port_mapping()));
  }
  // The message names the default URL even when SEARXNG_URL points elsewhere.
  tracker.complete(fmt::format("SearXNG running on {}", settings::SEARXNG_DEFAULT_URL));
}

CommandResult install_searxng_status(const nlohmann::json&, AppState& state) {
  // Reports the install job's state from a snapshot of its tracker.
  return install_status_json(state.searxng_install.snapshot());
}

std::string strip_html(std::string_view html) {
  // Tags are removed before entities are decoded, so "&lt;b&gt;" survives as the literal text
  // "<b>". For example, "<b>Fish &amp; chips</b> " gives "Fish & chips".
  std::string text = without_tags(html);
  // "&amp;" first, so that an entity escaped twice ends as the character it finally names.
  constexpr std::pair<std::string_view, std::string_view> entities[] = {
      {"&amp;", "&"},  {"&quot;", "\""}, {"&lt;", "<"},   {"&gt;", ">"},
      {"&#x27;", "'"}, {"&#39;", "'"},   {"&nbsp;", " "},
  };
  for (const auto& [entity, character] : entities) replace_all(text, entity, character);
  // Trims Unicode white space, which also covers the spaces that "&nbsp;" turned into.
  return std::string(support::text::trim_unicode(text));
}

std::string html_result_url(std::string_view link) {
  if (const std::size_t at = link.find("uddg="); at != std::string_view::npos) {
    std::string_view target = link.substr(at + 5);
    target = target.substr(0, target.find('&'));
    if (target.find('%') == std::string_view::npos) return std::string(target);
    std::string decoded = percent_decode_lenient(target);
    // If decoding produces invalid UTF-8, the target is discarded and the whole link is handled
    // below.
    if (support::text::is_valid_utf8(decoded)) return decoded;
  }
  // A protocol-relative link gets "https:" in front. Any other link is returned unchanged.
  if (link.starts_with("//")) return fmt::format("https:{}", link);
  return std::string(link);
}

}  // namespace nimo_bridge::commands
