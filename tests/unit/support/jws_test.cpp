/*
 * Tests JWS verification of compact tokens signed with an Ed25519 key against ClaimRules. A
 * fixture signs tokens with a freshly generated key, and checks them with that key's public half
 * and rules fixed at a constant time. Together the cases cover malformed structure, an algorithm
 * allowlist of exactly "EdDSA", refusal of any "crit" header, and signature checks against another
 * key or swapped claims. They also cover exp and nbf with a 60-second leeway, exact issuer and
 * audience matching, and required claims.
 */
#include "support/jws.h"

#include <gtest/gtest.h>

#include "support/base64.h"

namespace {

using nlohmann::json;
using support::crypto::PrivateKey;
using support::jws::ClaimRules;

// A fixed "now" makes the time checks independent of the clock the tests run at.
constexpr std::int64_t checked_at = 1'750'000'000;

class JwsCheck : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test signs with its own pair of keys, and
  // `other` is never the verifier.
  PrivateKey key = PrivateKey::generate().value();
  PrivateKey other = PrivateKey::generate().value();
  support::crypto::PublicKey verifier = key.public_key().value();
  // Tests may change `rules`, for example require_exp or required; the change lasts only until the
  // end of that test.
  ClaimRules rules{.now = checked_at, .issuer = "issuer.example", .audience = "br_1"};

  json claims() const {
    // exp is 600 seconds after checked_at, well inside validity, so each case changes only what it
    // means to test.
    return {{"sub", "u1"}, {"aud", "br_1"}, {"iss", "issuer.example"}, {"exp", checked_at + 600}};
  }
  std::string token(const json& body,
                    const json& header = {{"alg", "EdDSA"}, {"typ", "JWT"}}) const {
    // Signing always uses `key`; only the header and claims change between cases, so each refusal
    // comes from their contents and not from the key.
    return support::jws::sign(header, body, key).value();
  }
  support::Result<support::jws::Token> check(std::string_view text) const {
    return support::jws::verify(text, verifier, rules);
  }
};

TEST_F(JwsCheck, AcceptsAGoodTokenAndReturnsItsClaims) {
  auto checked = check(token(claims()));
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_EQ(checked->claims, claims());
  EXPECT_EQ(checked->header["alg"], "EdDSA");
}

TEST_F(JwsCheck, RefusesMalformedTokens) {
  const std::string good = token(claims());
  // A compact token is header.payload.signature; the first and last dots split it into those three
  // parts for rebuilding.
  const auto dot = good.find('.');
  const auto last = good.rfind('.');
  const std::string header = good.substr(0, dot);
  const std::string payload = good.substr(dot + 1, last - dot - 1);
  const std::string signature = good.substr(last + 1);
  // Base64url without padding, so a part built this way decodes cleanly and only its JSON contents
  // are at fault.
  const auto part = [](const std::string& text) { return support::base64::encode_url(text); };

  struct Case {
    std::string name, token;
  };
  const Case cases[] = {
      {"two parts", header + "." + payload},
      {"four parts", good + ".x"},
      {"empty", ""},
      {"leading space", " " + good},
      {"padded header",
       support::base64::encode(R"({"alg": "EdDSA"})") + "." + payload + "." + signature},
      {"header not json", part("{alg") + "." + payload + "." + signature},
      {"header an array", part(R"(["EdDSA"])") + "." + payload + "." + signature},
      {"no alg", part(R"({"typ":"JWT"})") + "." + payload + "." + signature},
      {"claims not an object", header + "." + part("[1]") + "." + signature},
      {"empty signature", header + "." + payload + "."},
      {"signature not base64url", header + "." + payload + "." + signature + "="},
  };
  // Every case must fail; the message is not checked, only that no token comes back.
  for (const auto& c : cases) EXPECT_FALSE(check(c.token).has_value()) << c.name;
}

TEST_F(JwsCheck, RefusesEveryAlgorithmButEdDSA) {
  // Each of these carries a valid Ed25519 signature: only the header's claim is wrong.
  for (const char* alg : {"none", "HS256", "RS256", "ES256", "eddsa", "Ed25519"}) {
    auto checked = check(token(claims(), {{"alg", alg}}));
    ASSERT_FALSE(checked.has_value()) << alg;
    EXPECT_NE(checked.error().message.find("not allowed"), std::string::npos) << alg;
  }
  // A null alg is refused as well; this line checks only that verification fails, not its message.
  EXPECT_FALSE(check(token(claims(), {{"alg", nullptr}})).has_value());
}

TEST_F(JwsCheck, RefusesEveryCriticalExtension) {
  // Validly signed each time: only "crit" is in the way, whatever it lists.
  const json headers[] = {
      {{"alg", "EdDSA"}, {"crit", {"exp"}}, {"exp", checked_at + 600}},
      {{"alg", "EdDSA"}, {"b64", false}, {"crit", {"b64"}}},
      {{"alg", "EdDSA"}, {"crit", json::array()}},
      {{"alg", "EdDSA"}, {"crit", "b64"}},
      {{"alg", "EdDSA"}, {"crit", nullptr}},
  };
  for (const auto& header : headers) {
    auto checked = check(token(claims(), header));
    ASSERT_FALSE(checked.has_value()) << header.dump();
    // The message repeats the header's "crit" value as JSON, so the expected text is built from
    // the same dump.
    EXPECT_EQ(checked.error().message, "header: crit " + header["crit"].dump() +
                                           " names extensions this check does not understand");
  }
  // Header members that are not critical are no reason to refuse.
  EXPECT_TRUE(
      check(token(claims(), {{"alg", "EdDSA"}, {"kid", "k1"}, {"x-extra", 1}})).has_value());
}

TEST_F(JwsCheck, RefusesSignaturesThatDoNotVerify) {
  // Signed with `other`, but checked against the public key of `key`.
  EXPECT_EQ(support::jws::verify(support::jws::sign({{"alg", "EdDSA"}}, claims(), other).value(),
                                 verifier, rules)
                .error()
                .message,
            "invalid signature");
  // Claims swapped under an intact signature.
  const std::string good = token(claims());
  json changed = claims();
  changed["sub"] = "admin";
  // Keeps the original header and signature and puts new base64url claims between them, so only
  // the signature check can catch the change.
  const std::string forged = good.substr(0, good.find('.') + 1) +
                             support::base64::encode_url(changed.dump()) +
                             good.substr(good.rfind('.'));
  EXPECT_EQ(check(forged).error().message, "invalid signature");
}

TEST_F(JwsCheck, TimeClaimsUseTheLeewayOnBothSides) {
  struct Case {
    const char* name;
    json changes;
    bool accepted;
  };
  // The leeway is 60 seconds: exp 60 s ago and nbf 60 s ahead are still accepted, 61 s is refused.
  // exp must be an integer, so a fraction, a string or a negative value is refused.
  const Case cases[] = {
      {"exp exactly leeway ago", {{"exp", checked_at - 60}}, true},
      {"exp one second past leeway", {{"exp", checked_at - 61}}, false},
      {"exp a fraction", {{"exp", double(checked_at) + 0.5}}, false},
      {"exp a string", {{"exp", std::to_string(checked_at + 600)}}, false},
      {"exp negative", {{"exp", -1}}, false},
      {"nbf just inside leeway", {{"nbf", checked_at + 60}}, true},
      {"nbf beyond leeway", {{"nbf", checked_at + 61}}, false},
      {"nbf in the past", {{"nbf", checked_at - 3600}}, true},
      {"nbf a string", {{"nbf", "soon"}}, false},
  };
  for (const auto& c : cases) {
    json body = claims();
    body.update(c.changes);
    EXPECT_EQ(check(token(body)).has_value(), c.accepted) << c.name;
  }
  json no_exp = claims();
  no_exp.erase("exp");
  EXPECT_FALSE(check(token(no_exp)).has_value());
  // Only with require_exp turned off is a token without exp accepted.
  rules.require_exp = false;
  EXPECT_TRUE(check(token(no_exp)).has_value());
}

TEST_F(JwsCheck, IssuerAudienceAndRequiredClaimsAreExact) {
  struct Case {
    const char* name;
    json changes;
  };
  // The issuer is compared as an exact, case-sensitive string, and the audience only as a single
  // string, so even an array holding "br_1" is refused.
  const Case cases[] = {
      {"issuer as a URL", {{"iss", "https://issuer.example"}}},
      {"issuer of another case", {{"iss", "Issuer.example"}}},
      {"issuer not a string", {{"iss", 1}}},
      {"other audience", {{"aud", "br_2"}}},
      {"audience array holding ours", {{"aud", json::array({"br_1"})}}},
  };
  for (const auto& c : cases) {
    json body = claims();
    body.update(c.changes);
    EXPECT_FALSE(check(token(body)).has_value()) << c.name;
  }
  for (const char* name : {"iss", "aud"}) {
    json body = claims();
    body.erase(name);
    EXPECT_FALSE(check(token(body)).has_value()) << name;
  }
  // A claim named in `required` must be present, and its absence gets its own message.
  rules.required = {"sub"};
  json body = claims();
  body.erase("sub");
  EXPECT_EQ(check(token(body)).error().message, "missing required claim sub");
}

}  // namespace
