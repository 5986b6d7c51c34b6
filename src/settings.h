#pragma once
// Every built-in address of the bridge, each in one place.

#include <array>
#include <cstddef>
#include <string_view>

namespace nimo_bridge::settings {

namespace detail {

constexpr std::size_t decimal_digits(unsigned value) {
  std::size_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

/// Head + the decimal port + Tail, built while compiling, so that an address written with a port
/// named here needs no second spelling of that port.
template <const std::string_view& Head, unsigned short Port, const std::string_view& Tail>
struct WithPort {
  static constexpr std::size_t size = Head.size() + decimal_digits(Port) + Tail.size();
  static constexpr std::array<char, size> chars = [] {
    std::array<char, size> out{};
    std::size_t at = 0;
    for (char c : Head) out[at++] = c;
    at += decimal_digits(Port);
    for (unsigned rest = Port, back = at; back-- > Head.size(); rest /= 10)
      out[back] = static_cast<char>('0' + rest % 10);
    for (char c : Tail) out[at++] = c;
    return out;
  }();
  static constexpr std::string_view text{chars.data(), size};
};

inline constexpr std::string_view loopback_http = "http://127.0.0.1:";
inline constexpr std::string_view localhost_http = "http://localhost:";
inline constexpr std::string_view no_path = "";
inline constexpr std::string_view models_path = "/v1/models";
inline constexpr std::string_view health_path = "/healthz";
inline constexpr std::string_view root_path = "/";
inline constexpr std::string_view ui_path = "/ui";

}  // namespace detail

/// The web app's public origin: default cloud URL and app URL; its host name is the token issuer.
inline constexpr std::string_view WEB_APP_ORIGIN = "https://app.nimo.example";

/// The one address the server listens on.
inline constexpr std::string_view LISTEN_HOST = "127.0.0.1";
inline constexpr unsigned short LISTEN_PORT = 47711;
/// The status page as the bridge's own window loads it.
inline constexpr std::string_view WINDOW_PAGE_URL =
    detail::WithPort<detail::loopback_http, LISTEN_PORT, detail::ui_path>::text;

inline constexpr std::string_view VERSION = "0.1.0";

/// The code-hosting service's REST interface that the update check asks for the latest release
/// of RELEASES_REPOSITORY.
inline constexpr std::string_view RELEASES_API_BASE = "https://api.git.nimo.example";
inline constexpr std::string_view RELEASES_REPOSITORY = "emberquay/nimo";

/// Ollama's local server when neither the settings nor OLLAMA_HOST name one.
inline constexpr std::string_view OLLAMA_DEFAULT_URL = "http://localhost:11434";

/// The ComfyUI server when the settings name no host or no port.
inline constexpr std::string_view COMFY_DEFAULT_HOST = "localhost";
inline constexpr unsigned short COMFY_DEFAULT_PORT = 8188;

/// LM Studio's local server port; it is fixed, not a setting.
inline constexpr unsigned short LMSTUDIO_SERVER_PORT = 1234;
/// The port the SearXNG container publishes, on 127.0.0.1 only, from the port it serves inside.
inline constexpr unsigned short SEARXNG_PORT = 8888;
inline constexpr std::string_view SEARXNG_PUBLISH_HOST = "127.0.0.1";
inline constexpr unsigned short SEARXNG_CONTAINER_PORT = 8080;
/// The image app's HTTP server, on 127.0.0.1.
inline constexpr unsigned short DRAW_THINGS_PORT = 7860;
/// The bridge's own text-to-image server (MLX), started on 127.0.0.1.
inline constexpr unsigned short MLX_SERVER_PORT = 47712;

/// What the status report probes for the back-ends on fixed loopback ports, and where it looks
/// for an installed LM Studio.
inline constexpr std::string_view STATUS_LMSTUDIO_PROBE_URL =
    detail::WithPort<detail::loopback_http, LMSTUDIO_SERVER_PORT, detail::models_path>::text;
inline constexpr std::string_view STATUS_SEARXNG_PROBE_URL =
    detail::WithPort<detail::loopback_http, SEARXNG_PORT, detail::health_path>::text;
inline constexpr std::string_view STATUS_DRAW_THINGS_PROBE_URL =
    detail::WithPort<detail::loopback_http, DRAW_THINGS_PORT, detail::root_path>::text;
inline constexpr std::string_view LMSTUDIO_APP_PATH = "/Applications/LM Studio.app";

/// Ollama's public model library: its search page lies at "/search", model pages under "/library/".
inline constexpr std::string_view OLLAMA_LIBRARY_BASE = "https://ollama.com";
/// Ollama's install script. It is fetched over https only into a temporary file, which then
/// runs; it is never piped into a shell.
inline constexpr std::string_view OLLAMA_INSTALL_SCRIPT_URL = "https://ollama.com/install.sh";

/// LM Studio's public download page, named in the manual-install instruction.
inline constexpr std::string_view LMSTUDIO_DOWNLOAD_URL = "https://lmstudio.ai/download";
/// LM Studio's local server as its commands probe it.
inline constexpr std::string_view LMSTUDIO_SERVER_URL =
    detail::WithPort<detail::localhost_http, LMSTUDIO_SERVER_PORT, detail::no_path>::text;

/// The SearXNG instance of web search when SEARXNG_URL is not set.
inline constexpr std::string_view SEARXNG_DEFAULT_URL =
    detail::WithPort<detail::localhost_http, SEARXNG_PORT, detail::no_path>::text;
/// The two public search services that web search falls back to, reached over HTTPS.
inline constexpr std::string_view WEB_SEARCH_HTML_HOST = "html.duckduckgo.com";
inline constexpr std::string_view WEB_SEARCH_ENCYCLOPEDIA_HOST = "en.wikipedia.org";

/// The image app's public web site (its home page), opened when the app is installed, and its
/// page on the web storefront of the app store, opened when it is not.
inline constexpr std::string_view DRAW_THINGS_SITE_URL = "https://drawthings.ai/";
inline constexpr std::string_view DRAW_THINGS_APP_STORE_URL =
    "https://apps.apple.com/app/draw-things-ai-generation/id6444050820";

/// The public source repository that the ComfyUI installer clones.
inline constexpr std::string_view COMFYUI_REPO_URL =
    "https://github.com/comfyanonymous/ComfyUI.git";

/// The git repository of the mlx-video Python package, installed with pip as "git+{address}".
inline constexpr std::string_view MLX_VIDEO_REPO_URL = "https://github.com/Blaizzy/mlx-video";

}  // namespace nimo_bridge::settings
