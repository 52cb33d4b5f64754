#include "ostrel/certs/rand.h"

#include <algorithm>
#include <string>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "log/logger.h"
#include "ostrel/certs/openssl.h"

namespace sealpost::ostrel::certs {

std::size_t CounterEncryptorRand::Read(std::span<std::uint8_t> destination) {
  if (ix_ == kBlockSize) refill();
  const std::size_t n = std::min(kBlockSize - ix_, destination.size());
  std::copy_n(rand_.begin() + static_cast<std::ptrdiff_t>(ix_), n, destination.begin());
  ix_ += n;
  return n;
}

void CounterEncryptorRand::ReadFull(std::span<std::uint8_t> destination) {
  while (!destination.empty()) destination = destination.subspan(Read(destination));
}

void CounterEncryptorRand::Seed(std::span<const std::uint8_t> counter) {
  if (counter.size() != counter_.size()) log::Panic("SetCounter: wrong counter size");
  std::copy(counter.begin(), counter.end(), counter_.begin());
}

void CounterEncryptorRand::refill() {
  int written = 0;
  // ECB over one block with padding off cannot fail once the context is set up.
  if (EVP_EncryptUpdate(cipher_.get(), rand_.data(), &written, counter_.data(),
                        static_cast<int>(counter_.size())) != 1 ||
      written != static_cast<int>(kBlockSize)) {
    log::Panic("CounterEncryptorRand: AES block encryption failed");
  }
  for (auto& byte : counter_) {
    if (++byte != 0) break;
  }
  ix_ = 0;
}

Result<CounterEncryptorRand> NewCounterEncryptorRandFromKey(
    const EVP_PKEY* key, std::optional<std::span<const std::uint8_t>> seed) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Failf("only RSA keys supported");
  }
  // i2d_PrivateKey writes an RSA key in its type-specific form, the PKCS #1
  // RSAPrivateKey structure.
  unsigned char* der = nullptr;
  const int der_len = i2d_PrivateKey(key, &der);
  if (der_len <= 0) return Fail(OpenSSLError("Cannot encode CA private key"));
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> key_digest{};
  SHA256(der, static_cast<std::size_t>(der_len), key_digest.data());
  OPENSSL_clear_free(der, static_cast<std::size_t>(der_len));

  CounterEncryptorRand rand;
  rand.cipher_.reset(EVP_CIPHER_CTX_new());
  if (!rand.cipher_ ||
      EVP_EncryptInit_ex2(rand.cipher_.get(), AES128ECB(), key_digest.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(rand.cipher_.get(), 0) != 1) {
    OPENSSL_cleanse(key_digest.data(), key_digest.size());
    return Fail(OpenSSLError("Cannot set up AES-128"));
  }
  OPENSSL_cleanse(key_digest.data(), key_digest.size());

  if (seed) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> seed_digest{};
    SHA256(seed->data(), seed->size(), seed_digest.data());
    std::copy_n(seed_digest.begin(), rand.counter_.size(), rand.counter_.begin());
  }
  return rand;
}

}  // namespace sealpost::ostrel::certs
