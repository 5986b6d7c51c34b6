#pragma once
// The bridge's identity (an Ed25519 key pair and what the cloud gave it at registration), kept
// in state.json in the data folder, and the registration with the cloud at start-up.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "support/record.h"
#include "support/result.h"
#include "support/time.h"

namespace nimo_bridge {

struct BridgeIdentity {
  /// The id the cloud gave at registration; none before the first successful one.
  std::optional<std::string> bridge_id;
  /// PKCS#8 "PRIVATE KEY" PEM. Stored only, never sent.
  std::string signing_key_pem;
  /// SubjectPublicKeyInfo "PUBLIC KEY" PEM of the same key.
  std::string verifying_key_pem;
  std::string platform;
  /// The code of the last registration.
  std::optional<std::string> pairing_code;
  /// When the last registration succeeded (UTC).
  std::optional<support::time::SystemTime> registered_at;

  bool operator==(const BridgeIdentity&) const = default;

  static constexpr auto describe() {
    using support::record::field;
    return support::record::record(
        "BridgeIdentity", field("bridge_id", &BridgeIdentity::bridge_id),
        field("signing_key_pem", &BridgeIdentity::signing_key_pem).labelled(),
        field("verifying_key_pem", &BridgeIdentity::verifying_key_pem).labelled(),
        field("platform", &BridgeIdentity::platform).labelled(),
        field("pairing_code", &BridgeIdentity::pairing_code),
        field("registered_at", &BridgeIdentity::registered_at).labelled());
  }
};

/// The `platform` value this build registers with: "linux-x64" or "linux-arm64".
#if defined(__aarch64__)
inline constexpr std::string_view bridge_platform = "linux-arm64";
#else
inline constexpr std::string_view bridge_platform = "linux-x64";
#endif

/// A registration younger than this (or exactly this old) is not repeated at start-up.
inline constexpr std::chrono::seconds registration_window{2'592'000};

/// data_dir() + "state.json"; "no config dir" without a home folder (unlike config.json there
/// is no fallback to the working folder: the file holds a private key).
[[nodiscard]] support::Result<std::filesystem::path> identity_path();

/// Reads state.json; when it is missing or unusable, creates a new identity and writes it.
/// An existing file that cannot be used is first renamed to "state.json.bad-<unix seconds>",
/// so an old key is never silently destroyed. Calls within the process are serialized, so
/// concurrent callers that find no file end up with the same identity.
[[nodiscard]] support::Result<BridgeIdentity> load_or_create_identity();

/// Writes `identity` to `path` atomically with mode 0600, creating the folder. The error is the
/// system's text.
[[nodiscard]] support::Result<void> save_identity(const BridgeIdentity& identity,
                                                  const std::filesystem::path& path);

/// The file's reading: a JSON object (unknown keys ignored) or an array of the six values in
/// declared order; the optional fields may be missing or null, the text fields are required,
/// `registered_at` is an RFC 3339 date-time with any offset. Key texts are not validated.
[[nodiscard]] support::Result<BridgeIdentity> parse_identity(std::string_view text);

/// The file's layout: two-space indentation, declared order, null for absent values,
/// `registered_at` in UTC with "Z" and 0, 3, 6 or 9 fraction digits, no final line feed.
[[nodiscard]] std::string render_identity(const BridgeIdentity& identity);

/// A new, unregistered identity with a fresh key pair.
[[nodiscard]] support::Result<BridgeIdentity> generate_identity();

/// True when start-up skips registration: an id, no pairing code, and a registration at most
/// registration_window before `now` (one in the future counts as recent).
[[nodiscard]] bool registration_is_recent(const BridgeIdentity& identity,
                                          support::time::SystemTime now);

/// Registers with the cloud unless registration_is_recent, stores the answer in the identity
/// and state.json, and prints the pairing banner. Never fails: a failure is one WARN line and
/// the identity is returned as it then stands (an answer that was received but could not be
/// saved stays in it). The answer names the tokens' audience and the code the user pairs with,
/// so it is taken only over https, or plain http from a loopback host, as the key set is: the
/// first URL and every redirect hop are held to that rule, and a hop that breaks it ends the
/// registration before anything is sent there.
[[nodiscard]] boost::asio::awaitable<BridgeIdentity> register_with_cloud(std::string cloud_base_url,
                                                                         BridgeIdentity identity);

/// The pairing banner's text, as print_pairing_banner writes it.
[[nodiscard]] std::string pairing_banner(const std::optional<std::string>& pairing_code,
                                         const std::optional<std::string>& bridge_id);

/// Writes pairing_banner to standard output.
void print_pairing_banner(const std::optional<std::string>& pairing_code,
                          const std::optional<std::string>& bridge_id);

}  // namespace nimo_bridge
