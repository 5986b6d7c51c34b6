/*
 * Wraps OpenSSL's EVP interface for Ed25519 keys and signatures. Keys are built from PEM text, raw
 * bytes or a seed, owned through a shared_ptr with KeyDeleter, and sign or verify in one call
 * each. PEM goes in and out through memory BIOs, and drain copies a memory BIO's content out.
 * Failures pass through openssl_failure, which turns the error queue into a Result error and
 * empties it. Paths that return a plain value (raw, verify) clear the queue themselves, so no
 * stale entry is attached to a later failure.
 */
#include "support/crypto.h"

#include <span>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/sys/file.h"

namespace support::crypto {

namespace {

// Takes OpenSSL's queued error (and clears the queue, so a later failure is not blamed on it).
std::unexpected<Error> openssl_failure(std::string_view what) {
  // The newest queued entry is the one put in the message, usually the most specific cause.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fail("{}", what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fail("{}: {}", what, text);
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

Bio memory_reader(std::string_view text) {
  // The BIO reads `text` in place, so `text` must outlive it.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // An empty BIO gives an empty string.
  return size > 0 ? std::string(data, std::size_t(size)) : std::string();
}

bool is_ed25519(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519; }

}  // namespace

void KeyDeleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  auto filled = sys::random_bytes(std::as_writable_bytes(std::span(out)));
  if (!filled) return std::unexpected(filled.error().context("random source"));
  return out;
}

// ---- public keys ----

Result<PublicKey> PublicKey::from_pem(std::string_view pem) {
  Bio bio = memory_reader(pem);
  if (!bio) return openssl_failure("public key");
  // Reads only a "PUBLIC KEY" block; the passphrase callback is never needed for it.
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return openssl_failure("public key: not a PUBLIC KEY document");
  // Wrapped before the type check, so the key is freed when the check fails.
  PublicKey result(key);
  if (!is_ed25519(key)) return fail("public key: not an Ed25519 key");
  return result;
}

Result<PublicKey> PublicKey::from_raw(std::string_view raw) {
  if (raw.size() != ed25519_key_size)
    return fail("public key: expected {} bytes, got {}", ed25519_key_size, raw.size());
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (key == nullptr) return openssl_failure("public key");
  return PublicKey(key);
}

Result<std::string> PublicKey::to_pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1)
    return openssl_failure("public key pem");
  return drain(bio.get());
}

std::string PublicKey::raw() const {
  unsigned char bytes[ed25519_key_size];
  std::size_t size = sizeof bytes;
  // Failure gives an empty string. The queue is cleared here because no error is returned to carry
  // it.
  if (EVP_PKEY_get_raw_public_key(key_.get(), bytes, &size) != 1) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

bool PublicKey::verify(std::string_view message, std::string_view signature) const {
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 hashes internally: no digest is named, and the message goes in one call.
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  // Cleared on both outcomes, as a rejected signature leaves entries in the queue.
  ERR_clear_error();
  return ok;
}

// ---- private keys ----

Result<PrivateKey> PrivateKey::generate() {
  auto seed = random_bytes(ed25519_key_size);
  if (!seed) return std::unexpected(std::move(seed).error());
  auto key = from_seed(*seed);
  // The seed is wiped once from_seed has built the key, so the secret is not left in freed memory.
  // The key's Result is returned either way.
  OPENSSL_cleanse(seed->data(), seed->size());
  return key;
}

Result<PrivateKey> PrivateKey::from_seed(std::string_view seed) {
  if (seed.size() != ed25519_key_size)
    return fail("private key: expected {} bytes, got {}", ed25519_key_size, seed.size());
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (key == nullptr) return openssl_failure("private key");
  return PrivateKey(key);
}

Result<PrivateKey> PrivateKey::from_pem(std::string_view pem) {
  Bio bio = memory_reader(pem);
  if (!bio) return openssl_failure("private key");
  // An empty passphrase: an encrypted document fails instead of prompting on the terminal.
  static char empty[] = "";
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, empty);
  if (key == nullptr) return openssl_failure("private key: not a PRIVATE KEY document");
  // As in PublicKey::from_pem, the wrapper owns the key before the type check.
  PrivateKey result(key);
  if (!is_ed25519(key)) return fail("private key: not an Ed25519 key");
  return result;
}

Result<std::string> PrivateKey::to_pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes PKCS#8 ("PRIVATE KEY"), unencrypted.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return openssl_failure("private key pem");
  return drain(bio.get());
}

Result<PublicKey> PrivateKey::public_key() const {
  unsigned char bytes[ed25519_key_size];
  std::size_t size = sizeof bytes;
  if (EVP_PKEY_get_raw_public_key(key_.get(), bytes, &size) != 1)
    return openssl_failure("public key");
  // Goes through the raw bytes and from_raw, so the result holds only the public half.
  return PublicKey::from_raw(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

Result<std::string> PrivateKey::sign(std::string_view message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(ed25519_signature_size, '\0');
  std::size_t size = signature.size();
  // All three steps must succeed; a failure in any of them reports the queued OpenSSL error.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return openssl_failure("sign");
  // EVP_DigestSign stores the length it wrote in `size`, and the string is cut to that length.
  signature.resize(size);
  return signature;
}

}  // namespace support::crypto
