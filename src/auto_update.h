#pragma once
// The update check: asks the code-hosting service for the latest release of the bridge's
// repository and logs a line when it is newer than the running version. Nothing is downloaded.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "settings.h"
#include "support/record.h"
#include "support/result.h"

namespace nimo_bridge {

/// The part of the service's release record that is read; other keys are ignored.
struct ReleaseInfo {
  std::string tag_name;

  static constexpr auto describe() {
    return support::record::record("ReleaseInfo",
                                   support::record::field("tag_name", &ReleaseInfo::tag_name));
  }
};

/// A version as its dot-separated numbers, in order.
using ParsedVersion = std::vector<std::uint32_t>;

/// One dot-separated part: an optional "+" and one or more ASCII digits whose value fits in
/// 32 bits unsigned; anything else is nothing.
[[nodiscard]] std::optional<std::uint32_t> parse_version_part(std::string_view part);

/// The numbers of the parts that parse, in order; the others leave no gap ("1.x.3" is 1, 3).
[[nodiscard]] ParsedVersion parse_version(std::string_view text);

/// Compares position by position, a missing number counting as 0; equal is not newer.
[[nodiscard]] bool is_newer_version(const ParsedVersion& latest, const ParsedVersion& current);

struct UpdateCheckOptions {
  /// Scheme and host of the service's REST interface, without a trailing slash.
  std::string releases_api_base{settings::RELEASES_API_BASE};
  std::string repository{settings::RELEASES_REPOSITORY};
  std::string current_version{settings::VERSION};
  /// Per request: connection, headers and body together.
  std::chrono::milliseconds request_timeout{15'000};
  /// From the task's start to the first check, and from the end of each check to the next.
  std::chrono::milliseconds first_delay{60'000};
  std::chrono::milliseconds period{21'600'000};
};

/// One GET of "{base}/repos/{repository}/releases/latest". Returns the tag without its leading
/// "v" characters when it is newer than the running version, nothing when it is not, or an
/// error: the client's text, "HTTP {code} {reason}" for a status outside 200-299, or the
/// decoder's text for a body that gives no `tag_name` text.
[[nodiscard]] boost::asio::awaitable<support::Result<std::optional<std::string>>>
check_latest_release(UpdateCheckOptions options = {});

/// Task body, never returns: waits `first_delay`, then checks every `period` after the end of
/// the previous check. A newer tag is an INFO line, a failure a DEBUG line.
[[nodiscard]] boost::asio::awaitable<void> run_update_check(UpdateCheckOptions options = {});

}  // namespace nimo_bridge
