#pragma once
// Checking of compact JWS tokens (RFC 7515) signed with Ed25519 (RFC 8037, algorithm "EdDSA"),
// carrying JWT claims (RFC 7519). Only EdDSA is accepted: a token naming any other algorithm
// ("none", HS256, RS256 ...) is refused before any key is used, so a public key can never be
// misread as an HMAC secret.
//
// The check runs in this order, and the first failure is the error: three base64url parts;
// header and claims each a JSON object; header "alg" exactly "EdDSA"; no header "crit" (no
// extension is understood, so a token that depends on one is refused); the signature over
// "header.payload"; then the claim rules. Claims are otherwise returned as the token holds them,
// so the caller decodes its own record from them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/crypto.h"
#include "support/result.h"

namespace support::jws {

struct ClaimRules {
  /// Unix seconds to check "exp" and "nbf" against.
  std::int64_t now = 0;
  /// Allowed clock difference for both "exp" and "nbf".
  std::chrono::seconds leeway{60};
  /// "exp" must be present; when present (either way) the token is refused once
  /// exp < now - leeway.
  bool require_exp = true;
  /// When set, "iss" must be a string equal to it.
  std::optional<std::string> issuer;
  /// When set, "aud" must be a single string equal to it (an array of audiences is refused).
  std::optional<std::string> audience;
  /// Claims that must be present, whatever their value.
  std::vector<std::string> required;
};

struct Token {
  nlohmann::json header;
  nlohmann::json claims;
};

/// Verifies `token` with `key` and applies `rules`; "nbf", when present, must not exceed
/// now + leeway. Time claims must be JSON integers (not fractions) to be understood.
[[nodiscard]] Result<Token> verify(std::string_view token, const crypto::PublicKey& key,
                                   const ClaimRules& rules);

/// Builds a compact token: base64url(header) "." base64url(claims) "." base64url(signature).
/// Signs with EdDSA whatever the header's "alg" says, so tests can build refused tokens too.
[[nodiscard]] Result<std::string> sign(const nlohmann::json& header, const nlohmann::json& claims,
                                       const crypto::PrivateKey& key);

}  // namespace support::jws
