/*
 * Keeps the bridge's identity in a JSON file and registers it with the cloud.
 * load_or_create_identity reads and parses the file, or generates a fresh key pair, moves any
 * unusable file aside and writes the new one. Every call of write_identity comes from
 * load_or_create_identity or save_identity, and both hold identity_file_mutex, so reads, renames
 * and writes within the process never interleave. register_with_cloud posts the public key and
 * platform; apply_registration checks the status, decodes the answer, copies it into the identity
 * and saves it. The boxed pairing banner is printed only after all of that succeeds.
 */
#include "pairing.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "settings.h"
#include "support/crypto.h"
#include "support/fs.h"
#include "support/http/client.h"
#include "support/http/reason.h"
#include "support/http/url.h"
#include "support/json.h"
#include "support/log.h"
#include "support/sys/file.h"
#include "support/text.h"

namespace nimo_bridge {

namespace {

// The start-up's own target: these lines belong to the start-up's story.
constexpr std::string_view pairing_log = "nimo_bridge";

using support::Result;
using support::time::SystemTime;

// Serializes every read-create-write of state.json within the process.
std::mutex identity_file_mutex;

// ---- the file ----

// Writes without taking identity_file_mutex; the callers hold it.
Result<void> write_identity(const BridgeIdentity& identity, const std::filesystem::path& path) {
  // A folder that cannot be made shows up as the write's own error.
  (void)support::fs::create_dirs(path.parent_path());
  // Mode 0600 keeps the file, which holds the private key, readable by its owner only, and an
  // existing state.json is replaced rather than refused.
  return support::fs::write_file_atomic(
      path, render_identity(identity),
      support::fs::AtomicWrite{.mode = 0600, .existing = support::fs::ExistingMode::replaced});
}

// ---- registration ----

struct RegisterResponse {
  std::string bridge_id;
  std::string pairing_code;

  static constexpr auto describe() {
    using support::record::field;
    return support::record::record(
        "RegisterResponse", field("bridge_id", &RegisterResponse::bridge_id).labelled(),
        field("pairing_code", &RegisterResponse::pairing_code).labelled());
  }
};

Result<RegisterResponse> decode_register_response(std::string_view body) {
  constexpr std::string_view context = "error decoding response body";
  auto document = support::json::parse(body);
  if (!document) return std::unexpected(document.error().context(context));
  auto answer = support::record::decode<RegisterResponse>(
      *document, {.order = support::record::Order::missing_first,
                  .arrays = support::record::ArrayForm::exact_or_not_a_record});
  if (!answer) return std::unexpected(support::Error{std::move(answer.error())}.context(context));
  return std::move(*answer);
}

// Steps after the answer arrived: check it, store it in memory, then in state.json.
Result<void> apply_registration(const support::http::client::Reply& reply,
                                BridgeIdentity& identity) {
  // Any status outside 200–299 fails, a 409 as much as a 500; the body is turned into text
  // lossily, so bytes that are not valid UTF-8 still give a readable message.
  if (reply.status < 200 || reply.status > 299)
    return support::fail("register failed: HTTP {}: {}", support::http::status_text(reply.status),
                         support::text::lossy_utf8(reply.body));
  auto answer = decode_register_response(reply.body);
  if (!answer) return std::unexpected(std::move(answer).error());
  // The answer goes into the caller's identity before the path is looked up and the file written,
  // so a failed save still leaves the new id and code in the identity that register_with_cloud
  // returns.
  identity.bridge_id = std::move(answer->bridge_id);
  identity.pairing_code = std::move(answer->pairing_code);
  // This time is what registration_is_recent later compares against the window.
  identity.registered_at = support::time::now();
  auto path = identity_path();
  if (!path) return std::unexpected(std::move(path).error());
  // save_identity takes identity_file_mutex, which apply_registration itself does not hold.
  return save_identity(identity, *path);
}

std::string register_url(std::string base) {
  return std::string(support::text::without_trailing_slashes(base)) + "/api/bridges/register";
}

// The key set's rule.
Result<void> check_register_url(std::string_view url) {
  return support::http::url::check_https_or_loopback_http(url, "registration",
                                                          "register with the cloud at");
}

// The request itself; its failures, a refused URL among them, are the registration's.
boost::asio::awaitable<Result<support::http::client::Reply>> post_registration(std::string url,
                                                                               std::string body) {
  // The same check is passed as redirect_check below, so the first URL and each redirect target
  // are held to one rule.
  if (auto allowed = check_register_url(url); !allowed)
    co_return std::unexpected(std::move(allowed).error());
  support::http::client::RequestSpec request{.method = "POST",
                                             .url = std::move(url),
                                             .headers = {{"Content-Type", "application/json"}},
                                             .body = std::move(body)};
  // A cloud that does not answer within 15 seconds counts as a failed registration.
  support::http::client::Options options{.timeout = std::chrono::seconds(15),
                                         .redirect_check = check_register_url};
  co_return co_await support::http::client::fetch_async(std::move(request), std::move(options));
}

// ---- banner ----

constexpr std::size_t box_width = 41;

// Repeats by count, not by byte size: "─" is three bytes in UTF-8 but one column.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Text followed by spaces up to the box width, counted in characters (code points).
std::string padded(std::string_view text) {
  std::size_t columns = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so only lead bytes count: "
  // 2.  Settings → Pair bridge" is 30 bytes but 28 columns, and gets 13 spaces.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++columns;
  std::string out(text);
  // Text wider than the box is neither cut nor padded, and its right border then sits further out.
  if (columns < box_width) out.append(box_width - columns, ' ');
  return out;
}

// Each boxed line is box_width columns plus the two border characters, matching the top and bottom
// rules.
std::string boxed(std::string_view text) { return "│" + padded(text) + "│\n"; }

}  // namespace

Result<std::filesystem::path> identity_path() {
  if (!platform::data_home()) return support::fail("no config dir");
  // No fallback folder: without a data home there is no path, and no key is written anywhere else.
  return platform::data_dir() / "state.json";
}

Result<BridgeIdentity> parse_identity(std::string_view text) {
  // Missing keys, extra keys and null optionals are settled by the declared order and exact array
  // length given here.
  auto identity = support::record::decode_text<BridgeIdentity>(
      text, {.order = support::record::Order::declared,
             .arrays = support::record::ArrayForm::exact_length});
  if (!identity) return std::unexpected(support::Error{std::move(identity.error())});
  return std::move(*identity);
}

std::string render_identity(const BridgeIdentity& identity) {
  using ordered = nlohmann::ordered_json;
  // Absent optionals are written as explicit nulls, so every key is always present in the file.
  auto text = [](const std::optional<std::string>& value) {
    return value ? ordered(*value) : ordered(nullptr);
  };
  ordered object;
  object["bridge_id"] = text(identity.bridge_id);
  object["signing_key_pem"] = identity.signing_key_pem;
  object["verifying_key_pem"] = identity.verifying_key_pem;
  object["platform"] = identity.platform;
  object["pairing_code"] = text(identity.pairing_code);
  object["registered_at"] = identity.registered_at
                                ? ordered(support::time::rfc3339_utc(*identity.registered_at))
                                : ordered(nullptr);
  return support::json::dump_pretty(object);
}

Result<BridgeIdentity> generate_identity() {
  // Each step can fail; its error is returned unchanged and no partial identity is built.
  auto key = support::crypto::PrivateKey::generate();
  if (!key) return std::unexpected(std::move(key).error());
  auto signing = key->to_pem();
  if (!signing) return std::unexpected(std::move(signing).error());
  auto public_key = key->public_key();
  if (!public_key) return std::unexpected(std::move(public_key).error());
  auto verifying = public_key->to_pem();
  if (!verifying) return std::unexpected(std::move(verifying).error());
  return BridgeIdentity{.bridge_id = std::nullopt,
                        .signing_key_pem = std::move(*signing),
                        .verifying_key_pem = std::move(*verifying),
                        .platform = std::string(bridge_platform),
                        .pairing_code = std::nullopt,
                        .registered_at = std::nullopt};
}

Result<BridgeIdentity> load_or_create_identity() {
  auto path = identity_path();
  if (!path) return std::unexpected(std::move(path).error());
  // Locked after the path lookup and held through the read, the rename and the write, so two
  // callers cannot both find no file and write different keys.
  std::lock_guard lock(identity_file_mutex);

  // Read but invalid UTF-8, read but unparsable, or unreadable for any reason other than not-found
  // (a permission error, say): all leave exists true and lead to the rename below.
  bool exists = true;
  if (auto text = support::fs::read_file(*path)) {
    if (support::text::is_valid_utf8(*text)) {
      if (auto identity = parse_identity(*text)) return identity;
    }
  } else {
    exists = !text.error().not_found();
  }

  auto identity = generate_identity();
  if (!identity) return identity;
  if (exists) {
    // The unusable file may hold the only copy of a key the cloud knows: keep it beside.
    const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    auto aside = *path;
    aside += fmt::format(".bad-{}", unix_seconds);
    // If the rename fails, nothing is written and the old file stays as it was.
    if (auto moved = support::sys::rename(path->c_str(), aside.c_str()); !moved)
      return std::unexpected(std::move(moved).error().context(
          fmt::format("could not move unusable {} aside", path->string())));
  }
  // write_identity rather than save_identity: the lock is already held, and std::mutex is not
  // recursive, so locking again would deadlock.
  if (auto saved = write_identity(*identity, *path); !saved)
    return std::unexpected(std::move(saved).error());
  return identity;
}

Result<void> save_identity(const BridgeIdentity& identity, const std::filesystem::path& path) {
  std::lock_guard lock(identity_file_mutex);
  return write_identity(identity, path);
}

bool registration_is_recent(const BridgeIdentity& identity, SystemTime now) {
  // A stored pairing code, a missing id or a missing time each make start-up register again.
  if (!identity.bridge_id || identity.pairing_code || !identity.registered_at) return false;
  // Written so that no subtraction of two far-apart times can overflow.
  return *identity.registered_at >= now - registration_window;
}

boost::asio::awaitable<BridgeIdentity> register_with_cloud(std::string cloud_base_url,
                                                           BridgeIdentity identity) {
  if (registration_is_recent(identity, support::time::now())) {
    support::log::info(pairing_log, "bridge already paired (id={})", *identity.bridge_id);
    co_return identity;
  }

  nlohmann::ordered_json body;
  // Only the public key and the platform are sent; the signing key stays in the file.
  body["pubkey"] = identity.verifying_key_pem;
  body["platform"] = identity.platform;
  // Operands of co_await are named values: GCC 12 may destroy temporaries there twice.
  std::string url = register_url(std::move(cloud_base_url));
  std::string text = support::json::dump_compact(body);
  auto reply = co_await post_registration(std::move(url), std::move(text));

  // Default-constructed as success, then replaced by either the request's error or
  // apply_registration's result.
  Result<void> outcome;
  if (reply)
    outcome = apply_registration(*reply, identity);
  else
    outcome = std::unexpected(reply.error());
  // Both a failed request and a failed apply end here; the identity may already hold the new
  // answer.
  if (!outcome) {
    support::log::warn(pairing_log, "could not register with cloud: {}. Continuing offline.",
                       outcome.error().message);
    co_return identity;
  }
  print_pairing_banner(identity.pairing_code, identity.bridge_id);
  co_return identity;
}

std::string pairing_banner(const std::optional<std::string>& pairing_code,
                           const std::optional<std::string>& bridge_id) {
  // The rule is box_width dashes, as wide as a boxed line's interior.
  const std::string rule = repeat("─", box_width);
  const std::string blank = boxed("");
  std::string out = "\n";
  out += "╭" + rule + "╮\n";
  out += boxed("  NIMO bridge — pair with the web app");
  out += blank;
  out += boxed(fmt::format("  1.  Open {}/app", settings::WEB_APP_ORIGIN));
  out += boxed("  2.  Settings → Pair bridge");
  out += boxed("  3.  Enter the code below:");
  out += blank;
  // Not padded: the right border lines up only for the usual 11-character code.
  out += "│" + std::string(12, ' ') + "▶  " + pairing_code.value_or("<n/a>") + "  ◀" +
         std::string(12, ' ') + "│\n";
  out += blank;
  // This line has no right border or padding, since the id's length varies.
  out += "│  Bridge ID: " + bridge_id.value_or("<unregistered>") + "\n";
  out += "╰" + rule + "╯\n";
  out += "\n";
  return out;
}

void print_pairing_banner(const std::optional<std::string>& pairing_code,
                          const std::optional<std::string>& bridge_id) {
  const std::string banner = pairing_banner(pairing_code, bridge_id);
  // fwrite copies the bytes unchanged, and the flush makes the banner appear at once even when
  // stdout is piped and fully buffered.
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

}  // namespace nimo_bridge
