/*
 * Verifies and produces compact JWS tokens signed with EdDSA. verify splits a token at its two
 * dots and decodes the header and claims from base64url into JSON objects. It refuses any alg
 * other than "EdDSA" and any crit header, then checks the signature over the first two encoded
 * parts. Only after that does it test the claims against ClaimRules. sign works the other way: it
 * writes the header and claims as compact JSON, encodes each as base64url, joins them with a dot
 * and appends the encoded signature.
 */
#include "support/jws.h"

#include <fmt/format.h>

#include "support/base64.h"
#include "support/json.h"

namespace support::jws {

namespace {

using nlohmann::json;

// The header and the claims both pass through here, and `what` heads each error, so bad claims
// text reads "claims: not valid JSON: ...". Arrays, strings and numbers decode but are refused as
// not objects.
Result<json> decode_object(std::string_view part, std::string_view what) {
  auto bytes = base64::decode_url(part);
  if (!bytes) return std::unexpected(bytes.error().context(what));
  auto value = support::json::parse(*bytes);
  if (!value)
    return std::unexpected(value.error().context(fmt::format("{}: not valid JSON", what)));
  if (!value->is_object()) return fail("{}: not a JSON object", what);
  return std::move(*value);
}

// A time claim as Unix seconds, or none when it is not an integer.
std::optional<std::int64_t> seconds_of(const json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    // An unsigned value above INT64_MAX is clamped instead of refused, so an exp of 2^64-1 counts
    // as the latest time. Floats and strings fall through to nullopt and are reported as invalid
    // claims.
    return n > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

Result<void> check_claims(const json& claims, const ClaimRules& rules) {
  for (const auto& name : rules.required)
    if (!claims.contains(name)) return fail("missing required claim {}", name);

  // The leeway widens both windows. With now = 1000 and leeway 60, an exp of 940 passes and 939
  // fails, and an nbf of 1060 passes and 1061 fails.
  const std::int64_t leeway = rules.leeway.count();
  if (auto exp = claims.find("exp"); exp != claims.end()) {
    auto at = seconds_of(*exp);
    if (!at) return fail("invalid exp claim");
    if (*at < rules.now - leeway) return fail("token expired");
  } else if (rules.require_exp) {
    return fail("missing required claim exp");
  }
  if (auto nbf = claims.find("nbf"); nbf != claims.end()) {
    auto at = seconds_of(*nbf);
    if (!at) return fail("invalid nbf claim");
    if (*at > rules.now + leeway) return fail("token not yet valid");
  }

  if (rules.issuer) {
    auto iss = claims.find("iss");
    if (iss == claims.end()) return fail("missing required claim iss");
    if (!iss->is_string() || iss->get_ref<const std::string&>() != *rules.issuer)
      return fail("invalid issuer");
  }
  if (rules.audience) {
    auto aud = claims.find("aud");
    if (aud == claims.end()) return fail("missing required claim aud");
    // The audience must be a single matching string, so an aud array is refused even if it holds
    // the expected value.
    if (!aud->is_string() || aud->get_ref<const std::string&>() != *rules.audience)
      return fail("invalid audience");
  }
  return {};
}

}  // namespace

Result<Token> verify(std::string_view token, const crypto::PublicKey& key,
                     const ClaimRules& rules) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" both fail here. Empty parts are not refused
  // at this step.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return fail("token is not three dot-separated parts");
  const std::string_view header_part = token.substr(0, first);
  const std::string_view claims_part = token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = token.substr(second + 1);

  auto header = decode_object(header_part, "header");
  if (!header) return std::unexpected(std::move(header).error());
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return fail("header: no alg");
  // The code fixes the algorithm instead of taking it from the token, so a header naming "none" or
  // "HS256" is refused before the key is used.
  if (alg->get_ref<const std::string&>() != "EdDSA")
    return fail("algorithm {} not allowed",
                alg->dump(-1, ' ', false, json::error_handler_t::replace));
  // "crit" lists extensions the recipient must understand or refuse the token (RFC 7515
  // section 4.1.11). This check understands none, so any "crit" at all refuses it.
  if (auto crit = header->find("crit"); crit != header->end())
    return fail("header: crit {} names extensions this check does not understand",
                crit->dump(-1, ' ', false, json::error_handler_t::replace));

  auto claims = decode_object(claims_part, "claims");
  if (!claims) return std::unexpected(std::move(claims).error());
  auto signature = base64::decode_url(signature_part);
  if (!signature) return std::unexpected(signature.error().context("signature"));

  // The signing input is the two encoded parts exactly as they arrived.
  if (!key.verify(token.substr(0, second), *signature)) return fail("invalid signature");

  // The claims are judged only once the signature holds, so a forged token gets "invalid
  // signature" and never a claim error.
  if (auto checked = check_claims(*claims, rules); !checked)
    return std::unexpected(std::move(checked).error());
  return Token{std::move(*header), std::move(*claims)};
}

Result<std::string> sign(const json& header, const json& claims, const crypto::PrivateKey& key) {
  const auto compact = [](const json& value) {
    // This uses the same dump settings as dump_compact, so invalid UTF-8 in a value is replaced
    // instead of throwing.
    return base64::encode_url(value.dump(-1, ' ', false, json::error_handler_t::replace));
  };
  std::string input = compact(header) + "." + compact(claims);
  auto signature = key.sign(input);
  if (!signature) return std::unexpected(std::move(signature).error());
  return input + "." + base64::encode_url(*signature);
}

}  // namespace support::jws
