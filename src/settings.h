#pragma once
// Every built-in address of the bridge, each in one place.

#include <string_view>

namespace nimo_bridge::settings {

/// The web app's public origin: default cloud URL and app URL; its host name is the token issuer.
inline constexpr std::string_view WEB_APP_ORIGIN = "https://app.nimo.example";

/// The one address the server listens on.
inline constexpr std::string_view LISTEN_HOST = "127.0.0.1";
inline constexpr unsigned short LISTEN_PORT = 47711;

inline constexpr std::string_view VERSION = "0.1.0";

/// What the status report probes for the back-ends on fixed loopback ports, and where it looks
/// for an installed LM Studio.
inline constexpr std::string_view STATUS_LMSTUDIO_PROBE_URL = "http://127.0.0.1:1234/v1/models";
inline constexpr std::string_view STATUS_SEARXNG_PROBE_URL = "http://127.0.0.1:8888/healthz";
inline constexpr std::string_view STATUS_DRAW_THINGS_PROBE_URL = "http://127.0.0.1:7860/";
inline constexpr std::string_view LMSTUDIO_APP_PATH = "/Applications/LM Studio.app";

}  // namespace nimo_bridge::settings
