#pragma once
// The bearer-token check of the POST routes: tokens are EdDSA JWTs that the cloud signs for this
// one bridge, verified against the cloud's published key, which a background task refreshes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/http/message.h"
#include "support/http/router.h"
#include "support/record.h"
#include "support/result.h"

namespace nimo_bridge {

/// The claims of a verified token, attached to the request for the handlers after the check.
struct BridgeClaims {
  std::string sub;
  std::string aud;
  std::string iss;
  std::uint64_t exp = 0;  // Unix seconds
  std::optional<std::string> subscription;
  std::vector<std::string> scopes;

  bool operator==(const BridgeClaims&) const = default;

  /// sub, aud, iss and exp required with their JSON types (aud a single string); subscription
  /// absent or null for none; scopes absent for none, else strings.
  static constexpr auto describe() {
    using support::record::field;
    return support::record::record(
        "BridgeClaims", field("sub", &BridgeClaims::sub), field("aud", &BridgeClaims::aud),
        field("iss", &BridgeClaims::iss), field("exp", &BridgeClaims::exp),
        field("subscription", &BridgeClaims::subscription),
        field("scopes", &BridgeClaims::scopes).defaulted());
  }
};

/// The cloud's current public key as PEM text, shared by every copy of an AuthState: requests
/// read it, the refresh task replaces it. The lock is held only to copy or swap the text.
class CloudKeyCell {
 public:
  explicit CloudKeyCell(std::optional<std::string> key) : key_(std::move(key)) {}

  [[nodiscard]] std::optional<std::string> get() const;
  /// Stores `key` unless the cell already holds the same bytes; true when it changed.
  bool replace(std::string key);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::string> key_;
};

/// The state of the token check. Copies are cheap and share one key cell.
struct AuthState {
  /// The audience tokens must name: the bridge id. None when tokens are not required.
  std::optional<std::string> expected_audience;
  std::shared_ptr<CloudKeyCell> cloud_key;
  bool required = false;

  struct Settings {
    bool required = false;
    std::optional<std::string> cloud_key;
    std::optional<std::string> expected_audience;
  };
  /// A state with a new key cell holding `settings.cloud_key`.
  [[nodiscard]] static AuthState create(Settings settings);
};

/// The claims every request carries when tokens are not required.
[[nodiscard]] const std::shared_ptr<const BridgeClaims>& anonymous_claims();

/// The issuer tokens must name: the bare host name of the web app's origin.
[[nodiscard]] const std::string& expected_issuer();

/// Allowed difference between the bridge's clock and the token's time claims.
inline constexpr std::chrono::seconds token_leeway{60};

/// The check as a decision: the claims to attach, or the bare answer (401, 503 or 500, no body,
/// no headers). `now` is the current time in Unix seconds.
[[nodiscard]] std::expected<std::shared_ptr<const BridgeClaims>, support::http::Response>
check_request_at(const AuthState& state, const support::http::Request& request, std::int64_t now);

/// check_request_at with the system clock.
[[nodiscard]] std::expected<std::shared_ptr<const BridgeClaims>, support::http::Response>
check_request(const AuthState& state, const support::http::Request& request);

/// The check as a route guard: a request that passes goes on with `claims` set; the others get
/// the bare answer of check_request. It reads only the head, so a request without a valid token
/// is refused before its body is read.
[[nodiscard]] support::http::Guard auth_guard(AuthState state);

/// Reads a key set (JWKS) body: the first key's "x" (base64url, no padding, 32 bytes) as a
/// one-line PUBLIC KEY PEM document.
[[nodiscard]] support::Result<std::string> key_pem_from_jwks(std::string_view body);

/// Refuses a key-set address that is not https, unless its host is loopback.
[[nodiscard]] support::Result<void> check_key_set_url(std::string_view url);

/// GET {base without trailing "/"}/.well-known/jwks.json with a 30 s limit, over https (or
/// plain http to a loopback host), whatever the answer's status; then key_pem_from_jwks.
[[nodiscard]] boost::asio::awaitable<support::Result<std::string>> fetch_cloud_key(
    std::string cloud_base_url);

/// One refresh: fetch the key and swap a changed one in (logging the rotation); a failed fetch
/// keeps the current key and is logged at DEBUG.
[[nodiscard]] boost::asio::awaitable<void> refresh_cloud_key(std::string cloud_base_url,
                                                             AuthState state);

inline constexpr std::chrono::seconds key_refresh_interval{21'600};

/// Runs for the life of the process: every key_refresh_interval (first after one interval, as
/// start-up has just fetched the key), refresh_cloud_key.
[[nodiscard]] boost::asio::awaitable<void> run_key_refresh(std::string cloud_base_url,
                                                           AuthState state);

}  // namespace nimo_bridge
