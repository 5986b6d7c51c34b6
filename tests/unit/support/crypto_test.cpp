#include "support/crypto.h"

#include <gtest/gtest.h>

#include "support/base64.h"

namespace {

using support::crypto::PrivateKey;
using support::crypto::PublicKey;

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The base64 body of a PEM document, checked for the RFC 7468 layout on the way.
std::string pem_body(const std::string& pem, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----\n";
  const std::string end = "-----END " + std::string(label) + "-----\n";
  EXPECT_TRUE(pem.starts_with(begin)) << pem;
  EXPECT_TRUE(pem.ends_with(end)) << pem;
  std::string inner = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  std::string body;
  std::size_t start = 0;
  while (start < inner.size()) {
    auto newline = inner.find('\n', start);
    EXPECT_NE(newline, std::string::npos);
    EXPECT_LE(newline - start, 64u);
    body += inner.substr(start, newline - start);
    start = newline + 1;
  }
  return body;
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view rfc_seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view rfc_public =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view rfc_signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

TEST(Crypto, MatchesTheRfc8032Vector) {
  auto key = PrivateKey::from_seed(from_hex(rfc_seed)).value();
  EXPECT_EQ(key.public_key().value().raw(), from_hex(rfc_public));
  EXPECT_EQ(key.sign("").value(), from_hex(rfc_signature));
  auto verifier = PublicKey::from_raw(from_hex(rfc_public)).value();
  EXPECT_TRUE(verifier.verify("", from_hex(rfc_signature)));
}

TEST(Crypto, PemDocumentsHaveTheStandardForms) {
  auto key = PrivateKey::from_seed(from_hex(rfc_seed)).value();
  const std::string private_pem = key.to_pem().value();
  const std::string public_pem = key.public_key().value().to_pem().value();

  // SubjectPublicKeyInfo: the fixed 12-byte header and the 32 key bytes.
  const std::string spki = support::base64::decode(pem_body(public_pem, "PUBLIC KEY")).value();
  EXPECT_EQ(spki, std::string(support::crypto::ed25519_spki_prefix) + from_hex(rfc_public));

  // PKCS#8: a PrivateKeyInfo whose last 32 bytes are the seed.
  const std::string pkcs8 = support::base64::decode(pem_body(private_pem, "PRIVATE KEY")).value();
  EXPECT_TRUE(pkcs8.ends_with(from_hex(rfc_seed)));

  auto reloaded = PrivateKey::from_pem(private_pem).value();
  EXPECT_EQ(reloaded.sign("message").value(), key.sign("message").value());
  EXPECT_EQ(PublicKey::from_pem(public_pem).value().raw(), from_hex(rfc_public));
}

TEST(Crypto, GeneratedKeysDifferAndVerifyOnlyTheirOwnSignatures) {
  auto a = PrivateKey::generate().value();
  auto b = PrivateKey::generate().value();
  auto a_public = a.public_key().value();
  EXPECT_NE(a_public.raw(), b.public_key().value().raw());

  const std::string signature = a.sign("header.payload").value();
  ASSERT_EQ(signature.size(), support::crypto::ed25519_signature_size);
  EXPECT_TRUE(a_public.verify("header.payload", signature));
  EXPECT_FALSE(a_public.verify("header.payloae", signature));
  EXPECT_FALSE(b.public_key().value().verify("header.payload", signature));
  std::string flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(a_public.verify("header.payload", flipped));
  EXPECT_FALSE(a_public.verify("header.payload", signature.substr(0, 63)));
  EXPECT_FALSE(a_public.verify("header.payload", ""));
}

TEST(Crypto, PublicKeyLoadingRefusesOtherDocumentsAndKeyTypes) {
  auto key = PrivateKey::generate().value();
  // A P-256 public key: a valid PUBLIC KEY document, but not Ed25519.
  const std::string p256 =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEd5FQYZ5LhubB+VIb18LAm8GKFN9f\n"
      "RVd8rm0ERaX605CFdtWourzFeajOyQ4T4z6WRzrnYud79ycIdSQRAgVtsw==\n"
      "-----END PUBLIC KEY-----\n";
  EXPECT_FALSE(PublicKey::from_pem(key.to_pem().value()).has_value());
  EXPECT_FALSE(PublicKey::from_pem(p256).has_value());
  EXPECT_FALSE(PublicKey::from_pem("not a pem").has_value());
  EXPECT_FALSE(PublicKey::from_pem("").has_value());
  EXPECT_FALSE(PublicKey::from_raw(std::string(31, 'x')).has_value());
  EXPECT_FALSE(PrivateKey::from_pem(key.public_key().value().to_pem().value()).has_value());
}

TEST(Crypto, RandomBytesHaveTheAskedLength) {
  auto a = support::crypto::random_bytes(32).value();
  auto b = support::crypto::random_bytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(support::crypto::random_bytes(0).value().empty());
}

}  // namespace
