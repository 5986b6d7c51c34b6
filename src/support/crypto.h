#pragma once
// Ed25519 keys and signatures over OpenSSL 3 (EVP), and the system's random bytes.
//
// Keys travel as PEM documents (RFC 7468): the private key as PKCS#8 ("PRIVATE KEY", RFC 5958 in
// the form of RFC 8410), the public key as SubjectPublicKeyInfo ("PUBLIC KEY"), base64 in lines
// of 64 characters, every line ended by a line feed.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

// OpenSSL's key type, kept out of the header's users.
struct evp_pkey_st;

namespace support::crypto {

/// `count` bytes from the kernel's random source (getrandom); fails only when the kernel does.
[[nodiscard]] Result<std::string> random_bytes(std::size_t count);

inline constexpr std::size_t ed25519_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;

/// The fixed 12-byte DER header of an Ed25519 SubjectPublicKeyInfo (RFC 8410); the 32 key bytes
/// follow it.
inline constexpr std::string_view ed25519_spki_prefix{
    "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};

struct KeyDeleter {
  void operator()(evp_pkey_st* key) const;
};

/// An Ed25519 public key, ready to verify.
class PublicKey {
 public:
  /// From a PEM document with the label PUBLIC KEY; any other label or key type fails.
  [[nodiscard]] static Result<PublicKey> from_pem(std::string_view pem);
  /// From the 32 raw key bytes.
  [[nodiscard]] static Result<PublicKey> from_raw(std::string_view raw);

  /// The SubjectPublicKeyInfo PEM document.
  [[nodiscard]] Result<std::string> to_pem() const;
  /// The 32 raw key bytes.
  [[nodiscard]] std::string raw() const;

  /// One-shot EdDSA check of `signature` over `message`; false for any mismatch or malformed
  /// signature.
  [[nodiscard]] bool verify(std::string_view message, std::string_view signature) const;

  // Takes ownership of `key`.
  explicit PublicKey(evp_pkey_st* key) : key_(key, KeyDeleter{}) {}

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

/// An Ed25519 private key (which holds its public half).
class PrivateKey {
 public:
  /// A new key whose 32-byte seed comes from random_bytes.
  [[nodiscard]] static Result<PrivateKey> generate();
  /// From a 32-byte seed.
  [[nodiscard]] static Result<PrivateKey> from_seed(std::string_view seed);
  /// From a PEM document with the label PRIVATE KEY holding an Ed25519 key.
  [[nodiscard]] static Result<PrivateKey> from_pem(std::string_view pem);

  /// The PKCS#8 PEM document.
  [[nodiscard]] Result<std::string> to_pem() const;
  [[nodiscard]] Result<PublicKey> public_key() const;

  /// The 64-byte EdDSA signature of `message`.
  [[nodiscard]] Result<std::string> sign(std::string_view message) const;

  // Takes ownership of `key`.
  explicit PrivateKey(evp_pkey_st* key) : key_(key, KeyDeleter{}) {}

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace support::crypto
