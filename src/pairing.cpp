#include "pairing.h"

#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "settings.h"
#include "support/crypto.h"
#include "support/fs.h"
#include "support/http/client.h"
#include "support/http/reason.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

namespace nimo_bridge {

namespace {

// The start-up's own target: these lines belong to the start-up's story.
constexpr std::string_view target = "nimo_bridge";

constexpr const char* field_names[] = {"bridge_id", "signing_key_pem", "verifying_key_pem",
                                       "platform",  "pairing_code",    "registered_at"};
constexpr std::size_t field_count = std::size(field_names);

using nlohmann::json;
using support::Result;
using support::time::SystemTime;

// Serializes every read-create-write of state.json within the process.
std::mutex identity_file_mutex;

// ---- RFC 3339 ----

bool take_digits(std::string_view& text, std::size_t count, int& out) {
  if (text.size() < count) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  text.remove_prefix(count);
  return true;
}

bool take_char(std::string_view& text, std::string_view allowed) {
  if (text.empty() || allowed.find(text.front()) == std::string_view::npos) return false;
  text.remove_prefix(1);
  return true;
}

// "2025-01-31T09:15:02.123456+01:00" and the like, converted to UTC. Fraction digits past the
// ninth are dropped; a leap second ":60" is read as the second after ":59".
std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  int year, month, day, hour, minute, second;
  if (!take_digits(text, 4, year) || !take_char(text, "-") || !take_digits(text, 2, month) ||
      !take_char(text, "-") || !take_digits(text, 2, day) || !take_char(text, "Tt ") ||
      !take_digits(text, 2, hour) || !take_char(text, ":") || !take_digits(text, 2, minute) ||
      !take_char(text, ":") || !take_digits(text, 2, second))
    return std::nullopt;
  const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                            std::chrono::day(unsigned(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::int64_t nanos = 0;
  if (take_char(text, ".")) {
    std::size_t digits = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text.front() - '0');
      ++digits;
      text.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (!take_char(text, "Zz")) {
    const bool negative = !text.empty() && text.front() == '-';
    int offset_hours, offset_minutes;
    if (!take_char(text, "+-") || !take_digits(text, 2, offset_hours) || !take_char(text, ":") ||
        !take_digits(text, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59)
      return std::nullopt;
    offset = (offset_hours * 3600 + offset_minutes * 60) * (negative ? -1 : 1);
  }
  if (!text.empty()) return std::nullopt;

  const std::int64_t seconds = sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 +
                               minute * 60 + second - offset;
  // Nanoseconds since 1970 in 64 bits reach the years 1677 to 2262.
  constexpr std::int64_t limit = INT64_MAX / 1'000'000'000 - 1;
  if (seconds > limit || seconds < -limit) return std::nullopt;
  return SystemTime(nanoseconds(seconds * 1'000'000'000 + nanos));
}

// ---- the file ----

Result<std::optional<std::string>> optional_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string())
    return support::fail("invalid type: {}, expected a string",
                         support::json::describe_found(value));
  return value.get<std::string>();
}

Result<void> set_field(BridgeIdentity& identity, std::size_t index, const json& value) {
  switch (index) {
    case 0:
    case 4: {
      auto text = optional_text(value);
      if (!text) return std::unexpected(text.error());
      (index == 0 ? identity.bridge_id : identity.pairing_code) = std::move(*text);
      return {};
    }
    case 1:
    case 2:
    case 3: {
      if (!value.is_string())
        return support::fail("{}: invalid type: {}, expected a string", field_names[index],
                             support::json::describe_found(value));
      std::string* slots[] = {nullptr, &identity.signing_key_pem, &identity.verifying_key_pem,
                              &identity.platform};
      *slots[index] = value.get<std::string>();
      return {};
    }
    case 5: {
      if (value.is_null()) {
        identity.registered_at.reset();
        return {};
      }
      if (!value.is_string())
        return support::fail("registered_at: invalid type: {}, expected a date-time",
                             support::json::describe_found(value));
      auto at = parse_rfc3339(value.get_ref<const std::string&>());
      if (!at) return support::fail("registered_at: not an RFC 3339 date-time");
      identity.registered_at = *at;
      return {};
    }
  }
  return {};
}

// Writes without taking identity_file_mutex; the callers hold it.
Result<void> write_identity(const BridgeIdentity& identity, const std::filesystem::path& path) {
  // A folder that cannot be made shows up as the write's own error.
  (void)support::fs::create_dirs(path.parent_path());
  return support::fs::write_file_atomic(path, render_identity(identity),
                                        support::fs::AtomicWrite{.mode = 0600});
}

// ---- registration ----

struct RegisterResponse {
  std::string bridge_id;
  std::string pairing_code;
};

Result<RegisterResponse> decode_register_response(std::string_view body) {
  auto document = support::json::parse(body);
  if (!document) return std::unexpected(document.error().context("error decoding response body"));
  const auto text_of = [](const json& value, std::string_view name) -> Result<std::string> {
    if (!value.is_string())
      return support::fail("error decoding response body: {}: invalid type: {}, expected a string",
                           name, support::json::describe_found(value));
    return value.get<std::string>();
  };
  const json* values[2] = {nullptr, nullptr};
  constexpr std::string_view names[2] = {"bridge_id", "pairing_code"};
  if (document->is_object()) {
    for (int i = 0; i < 2; ++i) {
      auto it = document->find(names[i]);
      if (it == document->end())
        return support::fail("error decoding response body: missing field `{}`", names[i]);
      values[i] = &*it;
    }
  } else if (document->is_array() && document->size() == 2) {
    values[0] = &(*document)[0];
    values[1] = &(*document)[1];
  } else {
    return support::fail(
        "error decoding response body: invalid type: {}, expected struct "
        "RegisterResponse",
        support::json::describe_found(*document));
  }
  auto bridge_id = text_of(*values[0], names[0]);
  if (!bridge_id) return std::unexpected(bridge_id.error());
  auto pairing_code = text_of(*values[1], names[1]);
  if (!pairing_code) return std::unexpected(pairing_code.error());
  return RegisterResponse{std::move(*bridge_id), std::move(*pairing_code)};
}

// Steps after the answer arrived: check it, store it in memory, then in state.json.
Result<void> apply_registration(const support::http::client::Reply& reply,
                                BridgeIdentity& identity) {
  if (reply.status < 200 || reply.status > 299)
    return support::fail(
        "register failed: HTTP {} {}: {}", reply.status,
        support::http::reason_phrase(reply.status).value_or("<unknown status code>"),
        support::text::lossy_utf8(reply.body));
  auto answer = decode_register_response(reply.body);
  if (!answer) return std::unexpected(answer.error());
  identity.bridge_id = std::move(answer->bridge_id);
  identity.pairing_code = std::move(answer->pairing_code);
  identity.registered_at = support::time::now();
  auto path = identity_path();
  if (!path) return std::unexpected(path.error());
  return save_identity(identity, *path);
}

std::string register_url(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/bridges/register";
}

// ---- banner ----

constexpr std::size_t box_width = 41;

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Text followed by spaces up to the box width, counted in characters (code points).
std::string padded(std::string_view text) {
  std::size_t columns = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++columns;
  std::string out(text);
  if (columns < box_width) out.append(box_width - columns, ' ');
  return out;
}

std::string boxed(std::string_view text) { return "│" + padded(text) + "│\n"; }

}  // namespace

Result<std::filesystem::path> identity_path() {
  if (!platform::data_home()) return support::fail("no config dir");
  return platform::data_dir() / "state.json";
}

Result<BridgeIdentity> parse_identity(std::string_view text) {
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && !duplicate &&
        !seen.insert(parsed.get<std::string>()).second)
      duplicate = parsed.get<std::string>();
    return true;
  };
  auto document = support::json::parse(text, watch);
  if (!document) return std::unexpected(document.error());
  if (duplicate && document->is_object()) return support::fail("duplicate field `{}`", *duplicate);

  BridgeIdentity identity;
  if (document->is_object()) {
    for (std::size_t i = 0; i < field_count; ++i) {
      auto it = document->find(field_names[i]);
      if (it == document->end()) {
        if (i == 1 || i == 2 || i == 3) return support::fail("missing field `{}`", field_names[i]);
        continue;
      }
      if (auto set = set_field(identity, i, *it); !set) return std::unexpected(set.error());
    }
    return identity;
  }
  if (document->is_array()) {
    if (document->size() != field_count)
      return support::fail("invalid length {}, expected struct BridgeIdentity with 6 elements",
                           document->size());
    for (std::size_t i = 0; i < field_count; ++i)
      if (auto set = set_field(identity, i, (*document)[i]); !set)
        return std::unexpected(set.error());
    return identity;
  }
  return support::fail("invalid type: {}, expected struct BridgeIdentity",
                       support::json::describe_found(*document));
}

std::string render_identity(const BridgeIdentity& identity) {
  using ordered = nlohmann::ordered_json;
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
  auto key = support::crypto::PrivateKey::generate();
  if (!key) return std::unexpected(key.error());
  auto signing = key->to_pem();
  if (!signing) return std::unexpected(signing.error());
  auto public_key = key->public_key();
  if (!public_key) return std::unexpected(public_key.error());
  auto verifying = public_key->to_pem();
  if (!verifying) return std::unexpected(verifying.error());
  return BridgeIdentity{.bridge_id = std::nullopt,
                        .signing_key_pem = std::move(*signing),
                        .verifying_key_pem = std::move(*verifying),
                        .platform = std::string(BRIDGE_PLATFORM),
                        .pairing_code = std::nullopt,
                        .registered_at = std::nullopt};
}

Result<BridgeIdentity> load_or_create_identity() {
  auto path = identity_path();
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(identity_file_mutex);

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
    std::error_code ec;
    std::filesystem::rename(*path, aside, ec);
    if (ec)
      return support::fail("could not move unusable {} aside: {}", path->string(),
                           support::os_error_text(ec.value()));
  }
  if (auto saved = write_identity(*identity, *path); !saved) return std::unexpected(saved.error());
  return identity;
}

Result<void> save_identity(const BridgeIdentity& identity, const std::filesystem::path& path) {
  std::lock_guard lock(identity_file_mutex);
  return write_identity(identity, path);
}

bool registration_is_recent(const BridgeIdentity& identity, SystemTime now) {
  if (!identity.bridge_id || identity.pairing_code || !identity.registered_at) return false;
  // Written so that no subtraction of two far-apart times can overflow.
  return *identity.registered_at >= now - REGISTRATION_WINDOW;
}

boost::asio::awaitable<BridgeIdentity> register_with_cloud(std::string cloud_base_url,
                                                           BridgeIdentity identity) {
  if (registration_is_recent(identity, support::time::now())) {
    support::log::info(target, "bridge already paired (id={})", *identity.bridge_id);
    co_return identity;
  }

  nlohmann::ordered_json body;
  body["pubkey"] = identity.verifying_key_pem;
  body["platform"] = identity.platform;
  support::http::client::RequestSpec request{.method = "POST",
                                             .url = register_url(std::move(cloud_base_url)),
                                             .headers = {{"Content-Type", "application/json"}},
                                             .body = support::json::dump_compact(body)};
  support::http::client::Options options{.timeout = std::chrono::seconds(15)};
  auto reply = co_await support::http::client::fetch_async(std::move(request), std::move(options));

  Result<void> outcome;
  if (reply)
    outcome = apply_registration(*reply, identity);
  else
    outcome = std::unexpected(reply.error());
  if (!outcome) {
    support::log::warn(target, "could not register with cloud: {}. Continuing offline.",
                       outcome.error().message);
    co_return identity;
  }
  print_pairing_banner(identity.pairing_code, identity.bridge_id);
  co_return identity;
}

std::string pairing_banner(const std::optional<std::string>& pairing_code,
                           const std::optional<std::string>& bridge_id) {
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
  out += "│  Bridge ID: " + bridge_id.value_or("<unregistered>") + "\n";
  out += "╰" + rule + "╯\n";
  out += "\n";
  return out;
}

void print_pairing_banner(const std::optional<std::string>& pairing_code,
                          const std::optional<std::string>& bridge_id) {
  const std::string banner = pairing_banner(pairing_code, bridge_id);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

}  // namespace nimo_bridge
