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

}  // namespace nimo_bridge::settings
