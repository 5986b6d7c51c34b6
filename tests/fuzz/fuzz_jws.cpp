// The token check. Tokens are either taken as they come (none may pass: no one here holds the
// key) or built from any header and claims texts and signed with the test key, so that the
// header and claim rules are reached. A token that passes gives back exactly what it holds,
// names EdDSA, and fails once any byte of it is changed; a token naming another algorithm, or
// listing critical extensions, never passes.

#include "fuzz_check.h"
#include "support/base64.h"
#include "support/jws.h"

namespace {

using nlohmann::json;
using support::crypto::PrivateKey;
using support::crypto::PublicKey;

struct Keys {
  PrivateKey signer;
  PublicKey verifier;
  PublicKey other;
};

const Keys& keys() {
  static const Keys k = [] {
    PrivateKey signer = PrivateKey::from_seed(std::string(32, '\x07')).value();
    PrivateKey other = PrivateKey::from_seed(std::string(32, '\x08')).value();
    return Keys{signer, signer.public_key().value(), other.public_key().value()};
  }();
  return k;
}

support::jws::ClaimRules rules_from(FuzzedDataProvider& input) {
  support::jws::ClaimRules rules{.now =
                                     input.ConsumeIntegralInRange<std::int64_t>(0, 4'000'000'000)};
  rules.require_exp = input.ConsumeBool();
  if (input.ConsumeBool()) rules.issuer = input.ConsumeRandomLengthString(16);
  if (input.ConsumeBool()) rules.audience = input.ConsumeRandomLengthString(16);
  if (input.ConsumeBool()) rules.required.push_back(input.ConsumeRandomLengthString(8));
  return rules;
}

void check_passed(const std::string& token, const support::jws::Token& passed,
                  const std::string& header_text, const std::string& claims_text,
                  const support::jws::ClaimRules& rules) {
  fuzz::check(passed.header.is_object() && passed.header.value("alg", json()) == "EdDSA",
              "a passing token names EdDSA", token);
  fuzz::check(passed.header == json::parse(header_text), "the header comes back as sent", token);
  fuzz::check(passed.claims == json::parse(claims_text), "the claims come back as sent", token);
  fuzz::check(!support::jws::verify(token, keys().other, rules), "another key refuses it", token);
  // Any one changed byte breaks it: in the signed parts or in the signature.
  for (std::size_t at : {std::size_t(0), token.size() / 2, token.find('.') + 1, token.size() - 1}) {
    std::string changed = token;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    if (changed == token) continue;
    fuzz::check(!support::jws::verify(changed, keys().verifier, rules),
                "a changed token is refused", changed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool build = input.ConsumeBool();
  const auto rules = rules_from(input);
  if (!build) {
    const std::string token = input.ConsumeRemainingBytesAsString();
    auto checked = support::jws::verify(token, keys().verifier, rules);
    fuzz::check(!checked, "an unsigned token is refused", token);
    fuzz::check(!checked.error().message.empty(), "a refusal has a message");
    return 0;
  }
  const std::string header_text = input.ConsumeRandomLengthString(256);
  const std::string claims_text = input.ConsumeRemainingBytesAsString();
  const std::string signed_part =
      support::base64::encode_url(header_text) + "." + support::base64::encode_url(claims_text);
  const std::string token =
      signed_part + "." + support::base64::encode_url(keys().signer.sign(signed_part).value());
  auto checked = support::jws::verify(token, keys().verifier, rules);
  const json header = json::parse(header_text, nullptr, false);
  if (header.is_object() && !(header.contains("alg") && header["alg"] == "EdDSA"))
    fuzz::check(!checked, "a token naming another algorithm is refused", header_text);
  if (header.is_object() && header.contains("crit"))
    fuzz::check(!checked, "a token with critical extensions is refused", header_text);
  if (checked)
    check_passed(token, *checked, header_text, claims_text, rules);
  else
    fuzz::check(!checked.error().message.empty(), "a refusal has a message");
  return 0;
}
