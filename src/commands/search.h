#pragma once
// Web search through a chain of providers (a local SearXNG, a public HTML search page, an
// encyclopedia's opensearch interface), the SearXNG probe, and the SearXNG installer, which
// starts SearXNG as a Docker container.
//
// web_search and the probe keep nothing between requests: SEARXNG_URL is read and the HTTP
// clients are built anew for every request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/error.h"
#include "state.h"

namespace nimo_bridge::commands {

/// A query value percent-encoded byte by byte: A-Z, a-z, 0-9, "-", ".", "_" and "~" stay, every
/// other byte becomes "%" and two upper-case hexadecimal digits (a space is "%20").
[[nodiscard]] std::string encode_query_value(std::string_view text);

/// SEARXNG_URL exactly as written (no trimming, a trailing "/" kept), else the built-in default.
[[nodiscard]] std::string searxng_base_url();

/// Where web_search sends its requests. The two public services are scheme and host without a
/// trailing "/"; the paths and query keys of each provider are fixed.
struct SearchEndpoints {
  std::string searxng;
  std::string html_page;
  std::string encyclopedia;
};

/// The built-in services over HTTPS, with SearXNG at searxng_base_url() as it is now.
[[nodiscard]] SearchEndpoints default_search_endpoints();

/// The result limit: `max_results` when given, else 8; then 0 counts as 1 and anything above
/// 20 as 20.
[[nodiscard]] std::uint32_t search_limit(std::optional<std::uint32_t> max_results);

/// {"results": [...], "source": provider} from the first provider that finds anything, tried
/// one after the other; {"results": [], "source": "none"} when none does. A provider's failure
/// of any kind only moves the chain on and leaves no trace in the reply, so the only error is
/// the 400 of arguments that do not decode. Each provider has its own time limit (8 s, 8 s and
/// 6 s), which bounds the whole chain.
[[nodiscard]] boost::asio::awaitable<CommandResult> web_search(nlohmann::json args,
                                                               std::shared_ptr<AppState> state);

/// web_search against the given endpoints.
[[nodiscard]] boost::asio::awaitable<CommandResult> web_search_with(nlohmann::json args,
                                                                    SearchEndpoints endpoints);

/// {"running": bool, "url": the SearXNG base URL}: running when a GET of the base URL itself
/// answers 2xx within 3 s. Every failure of the probe is running = false. Also `search_status`.
[[nodiscard]] boost::asio::awaitable<CommandResult> searxng_status(nlohmann::json args,
                                                                   std::shared_ptr<AppState> state);

/// {ok: true, status: "installing"}, always: starts the installer thread unless one runs
/// (testing and starting is one step, so two requests start one installer). It takes the
/// shared state because the installer outlives the request.
[[nodiscard]] CommandResult install_searxng(const nlohmann::json& args,
                                            std::shared_ptr<AppState> state);

/// install_searxng's work. When the thread cannot be started the tracker ends in "error" at
/// once, so it never stays "installing" with nobody to finish it.
[[nodiscard]] CommandResult start_searxng_install(std::shared_ptr<AppState> state);

/// The installer thread's body: a detached "docker run" of the SearXNG image, its port
/// published on 127.0.0.1 only, so the instance is not reachable from other machines. It
/// reports only through the `searxng_install` tracker: "SearXNG running on {default URL}", or
/// the failure text with its cause ("docker not on PATH", "spawn docker: {}", "docker run
/// exited Some({code})" / "... None") and the manual command.
void run_searxng_install(std::shared_ptr<AppState> state);

/// The install-status object of the `searxng_install` tracker.
[[nodiscard]] CommandResult install_searxng_status(const nlohmann::json& args, AppState& state);

/// A fragment of the HTML search page as plain text: tags removed (by nothing, not by a space),
/// then the entities &amp; &quot; &lt; &gt; &#x27; &#39; &nbsp; replaced one after the other,
/// each in the whole text, then white space trimmed. The order is part of the result: an
/// escaped tag such as "&lt;b&gt;" survives as visible text, and "&amp;lt;" ends as "<".
[[nodiscard]] std::string strip_html(std::string_view html);

/// The target of a result link of the HTML search page: the "uddg=" parameter percent-decoded
/// when it decodes to UTF-8 (taken as it is when it holds no "%"), else the link itself, with
/// "https:" put in front of a link that begins with "//".
[[nodiscard]] std::string html_result_url(std::string_view link);

}  // namespace nimo_bridge::commands
