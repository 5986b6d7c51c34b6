/*
 * Checks the bearer token on each incoming request against a cloud Ed25519 public key, and keeps
 * that key current. A guard built from an AuthState runs check_request on every request and either
 * attaches the decoded claims to the request or answers at once with an empty error response. When
 * authentication is not required, every request gets one shared anonymous claim set. The key lives
 * in a CloudKeyCell that all copies of the AuthState share: the checks read it under a shared
 * lock, and run_key_refresh periodically fetches the JWKS document, turns its first key into a PEM
 * block and swaps it in under an exclusive lock.
 */
#include "auth.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "settings.h"
#include "support/base64.h"
#include "support/crypto.h"
#include "support/http/client.h"
#include "support/http/url.h"
#include "support/json.h"
#include "support/jws.h"
#include "support/log.h"
#include "support/text.h"

namespace nimo_bridge {

namespace {

constexpr std::string_view auth_log = "nimo_bridge::auth";

using nlohmann::json;
using support::Result;
using support::http::Response;

// Puts an empty response with the given status on the error side, so each check in
// check_request_at can return it directly.
std::unexpected<Response> refuse(unsigned status) {
  return std::unexpected(Response::empty(status));
}

// The claims object as the record; a claim set that is not an object is refused.
std::expected<BridgeClaims, std::string> decode_claims(const json& claims) {
  return support::record::decode<BridgeClaims>(
      claims,
      {.order = support::record::Order::declared, .arrays = support::record::ArrayForm::refused});
}

// The one-line PEM block of a raw Ed25519 public key.
std::string public_key_pem_line(std::string_view raw) {
  // The DER header has to come before the key bytes, so the fixed SPKI prefix is copied first and
  // the raw 32-byte key is appended after it.
  std::string der(support::crypto::ed25519_spki_prefix);
  der.append(raw);
  return "-----BEGIN PUBLIC KEY-----\n" + support::base64::encode(der) +
         "\n-----END PUBLIC KEY-----\n";
}

}  // namespace

std::optional<std::string> CloudKeyCell::get() const {
  std::shared_lock lock(mutex_);
  return key_;
}

bool CloudKeyCell::replace(std::string key) {
  std::unique_lock lock(mutex_);
  // Returns false when the key is unchanged, so the caller logs a rotation only when a different
  // key was actually stored.
  if (key_ && *key_ == key) return false;
  key_ = std::move(key);
  return true;
}

AuthState AuthState::create(Settings settings) {
  // cloud_key is held through a shared pointer, so the guard's captured copy and the refresh
  // task's copy see the same cell, and a key stored by the refresh reaches the guard.
  return AuthState{.expected_audience = std::move(settings.expected_audience),
                   .cloud_key = std::make_shared<CloudKeyCell>(std::move(settings.cloud_key)),
                   .required = settings.required};
}

const std::shared_ptr<const BridgeClaims>& anonymous_claims() {
  // Built once on first use; while auth is off, every request receives this same pointer.
  static const std::shared_ptr<const BridgeClaims> claims =
      std::make_shared<const BridgeClaims>(BridgeClaims{.sub = "anonymous",
                                                        .aud = "self-host",
                                                        .iss = "local",
                                                        .exp = 0,
                                                        .subscription = std::nullopt,
                                                        .scopes = {}});
  return claims;
}

const std::string& expected_issuer() {
  // Parsed once on first call and kept for the life of the process.
  static const std::string issuer = [] {
    auto url = support::http::url::parse(settings::WEB_APP_ORIGIN);
    return url ? url->host : std::string();
  }();
  return issuer;
}

std::expected<std::shared_ptr<const BridgeClaims>, Response> check_request_at(
    const AuthState& state, const support::http::Request& request, std::int64_t now) {
  // The order of the checks decides the status. A missing or malformed header, or a wrong scheme,
  // gives 401 before the key is consulted. No key loaded gives 503, an unusable PEM gives 500, and
  // a missing audience gives 503. Only after all of these is the token verified, and any failure
  // there is 401.
  if (!state.required) return anonymous_claims();

  auto header = request.headers.get("authorization");
  if (!header ||
      !support::http::is_field_value(*header, {.obs_text = support::http::ObsText::refused}))
    return refuse(401);
  constexpr std::string_view scheme = "Bearer ";
  if (!header->starts_with(scheme)) return refuse(401);
  const std::string_view token = header->substr(scheme.size());

  // A null cell and a cell with no key yet are both answered 503, because the client's token was
  // never judged.
  auto pem = state.cloud_key ? state.cloud_key->get() : std::nullopt;
  if (!pem) return refuse(503);
  auto key = support::crypto::PublicKey::from_pem(*pem);
  if (!key) return refuse(500);
  if (!state.expected_audience) {
    support::log::error(auth_log,
                        "auth_layer reached with required=true but no expected_audience set");
    return refuse(503);
  }

  // The time is passed in rather than read here, so check_request_at can be driven with a fixed
  // clock; exp is mandatory, and issuer and audience must both match.
  const support::jws::ClaimRules rules{.now = now,
                                       .leeway = token_leeway,
                                       .require_exp = true,
                                       .issuer = expected_issuer(),
                                       .audience = state.expected_audience,
                                       .required = {}};
  auto verified = support::jws::verify(token, *key, rules);
  if (!verified) return refuse(401);
  auto claims = decode_claims(verified->claims);
  if (!claims) return refuse(401);
  return std::make_shared<const BridgeClaims>(std::move(*claims));
}

std::expected<std::shared_ptr<const BridgeClaims>, Response> check_request(
    const AuthState& state, const support::http::Request& request) {
  // Whole seconds since the Unix epoch from the wall clock, the unit that exp claims use.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return check_request_at(state, request, now);
}

support::http::Guard auth_guard(AuthState state) {
  return [state = std::move(state)](support::http::Request& request) -> std::optional<Response> {
    auto decision = check_request(state, request);
    // Returning a response stops the request; returning nothing lets it continue with the claims
    // attached for later handlers.
    if (!decision) return std::move(decision.error());
    request.claims = std::move(*decision);
    return std::nullopt;
  };
}

Result<std::string> key_pem_from_jwks(std::string_view body) {
  auto document = support::json::parse(body);
  if (!document) return std::unexpected(document.error().context("error decoding response body"));
  const json* keys = nullptr;
  if (document->is_object())
    if (auto it = document->find("keys"); it != document->end()) keys = &*it;
  if (keys == nullptr || !keys->is_array() || keys->empty())
    return support::fail("no keys in JWKS");
  // Only the first entry of keys is used. Its x must decode from base64url to exactly
  // ed25519_key_size bytes, and each way of failing gets its own message.
  const json& first = keys->front();
  const auto x = first.is_object() ? first.find("x") : first.end();
  if (x == first.end() || !x->is_string()) return support::fail("JWK missing 'x'");
  auto raw = support::base64::decode_url(x->get_ref<const std::string&>());
  if (!raw) return std::unexpected(std::move(raw).error());
  if (raw->size() != support::crypto::ed25519_key_size)
    return support::fail("unexpected Ed25519 pubkey length {}", raw->size());
  return public_key_pem_line(*raw);
}

Result<void> check_key_set_url(std::string_view url) {
  return support::http::url::check_https_or_loopback_http(url, "key set",
                                                          "fetch the cloud key set from");
}

boost::asio::awaitable<Result<std::string>> fetch_cloud_key(std::string cloud_base_url) {
  std::string url = std::string(support::text::without_trailing_slashes(cloud_base_url)) +
                    "/.well-known/jwks.json";
  if (auto allowed = check_key_set_url(url); !allowed)
    co_return std::unexpected(std::move(allowed).error());
  support::http::client::RequestSpec request{.method = "GET", .url = std::move(url)};
  // A redirect may not lead where the first URL could not.
  support::http::client::Options options{.timeout = std::chrono::seconds(30),
                                         .redirect_check = check_key_set_url};
  auto reply = co_await support::http::client::fetch_async(std::move(request), std::move(options));
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return key_pem_from_jwks(reply->body);
}

boost::asio::awaitable<void> refresh_cloud_key(std::string cloud_base_url, AuthState state) {
  auto key = co_await fetch_cloud_key(std::move(cloud_base_url));
  // A failed fetch is only logged and leaves the current key in place; the next tick tries again.
  if (!key) {
    support::log::debug(auth_log, "JWKS refresh transient error: {}", key.error().message);
    co_return;
  }
  if (state.cloud_key->replace(std::move(*key)))
    support::log::warn(auth_log, "cloud JWKS rotated — new key adopted live");
}

boost::asio::awaitable<void> run_key_refresh(std::string cloud_base_url, AuthState state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    // The timer is re-armed after each refresh finishes, so the time between fetches is the
    // interval plus however long the fetch took.
    timer.expires_after(key_refresh_interval);
    std::tuple<boost::system::error_code> waited =
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Only cancellation ends the wait early, and nothing cancels this task but shutdown.
    if (std::get<0>(waited)) co_return;
    co_await refresh_cloud_key(cloud_base_url, state);
  }
}

}  // namespace nimo_bridge
