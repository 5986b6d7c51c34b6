#pragma once
// URLs read the way the HTTP client reads them. The client is libcurl, so this is libcurl's own
// URL parser: a check that judges a URL here judges the host the client will connect to, not
// the reading of some other parser (which may, for example, end the host of
// "http://127.0.0.1.evil.example/" after the dotted quad while curl connects to the whole name).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support::http::url {

struct Url {
  /// In lower case.
  std::string scheme;
  /// The host the client connects to: numeric IPv4 forms ("2130706433", "0x7f.1", "127.1")
  /// written out in dotted decimal, IPv6 addresses in compressed form inside brackets ("[::1]")
  /// without their zone, names percent-decoded with their letter case kept. Empty when the URL
  /// has none (file:///x).
  std::string host;
  /// The port written in the URL; none when it names no port (or an empty one, "http://h:/").
  std::optional<std::uint16_t> port;
  /// The scheme's default port; 0 when the client knows none for it.
  std::uint16_t default_port = 0;
  /// The whole URL as the client normalises it.
  std::string text;
};

enum class Form {
  /// "scheme://..." of any scheme; nothing is guessed.
  absolute,
  /// As the client reads a request's URL: without a scheme ("localhost:11434", "box.lan/x")
  /// one is guessed from the host, http by default.
  guess_scheme,
};

/// Reads `text` as a URL. Errors read "invalid URL: {the parser's message}".
[[nodiscard]] Result<Url> parse(std::string_view text, Form form = Form::absolute);

/// The scheme `text` begins with, in lower case: a letter, then letters, digits, "+", "-" or
/// ".", then ":" (the rule by which the parser tells an absolute URL from a relative one).
/// It names what a text was meant to be when parse refuses it ("localhost:11434" has the scheme
/// "localhost"); it never makes a URL acceptable.
[[nodiscard]] std::optional<std::string> scheme_of(std::string_view text);

/// Whether what is fetched from `url` can only come from whom the URL names: https, or plain
/// http to a loopback host (127.0.0.0/8, [::1], or the name "localhost" in any letter case),
/// whose traffic never leaves the machine. Names that merely begin with a loopback address are
/// names like any other.
[[nodiscard]] bool is_https_or_loopback_http(const Url& url);

/// Parses `url` and holds it to that rule, for an address the bridge's identity or keys travel
/// to. The errors name it by `purpose` and say what was refused: "invalid {purpose} URL {url}:
/// {cause}", "refusing to {refused} {url}: https is required unless the host is loopback".
[[nodiscard]] Result<void> check_https_or_loopback_http(std::string_view url,
                                                        std::string_view purpose,
                                                        std::string_view refused);

/// The absolute URL that a redirect's Location leads to from `base` (the URL that answered),
/// resolved as the client resolves it before following: relative references against `base`,
/// spaces and other bytes a URL cannot hold percent-encoded.
[[nodiscard]] Result<std::string> resolve(std::string_view base, std::string_view location);

}  // namespace support::http::url
