#pragma once
// A private key record: a key id and a full RSA private key. Immutable once
// made and shared freely; its RS256 signer is made once, with the key, and
// shared by every caller.
//
//   auto key = key::GeneratePrivateKey();          // 2048 bits, e = 65537
//   auto token = jose::NewSignedJWT(claims, *(*key)->Signer());

#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"
#include "jose/jwk.h"
#include "jose/rsa.h"

namespace sealpost::key {

// The numbers of an RSA private key, each as minimal big-endian bytes.
struct RSAPrivateComponents {
  std::string n, e, d, p, q;
};

class PrivateKey {
 public:
  // private_key must be an RSA private key; it is not changed afterwards.
  PrivateKey(std::string key_id, jose::PKeyPtr private_key);

  const std::string& ID() const { return key_id_; }
  // An RS256 signer with this key's id; the same one on every call.
  std::shared_ptr<const jose::Signer> Signer() const { return signer_; }
  // The public half: {kid, "RSA", "RS256", "sig", e, n}; never a private part.
  jose::JWK JWK() const;
  // The underlying key, for writers of key files.
  const EVP_PKEY* RSAKey() const { return pkey_.get(); }
  Result<RSAPrivateComponents> Components() const;

 private:
  const std::string key_id_;
  const jose::PKeyPtr pkey_;
  const std::shared_ptr<const jose::Signer> signer_;
};

using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// A fresh 2048-bit key with exponent 65537; its id is the padded base64url
// text of the modulus (344 characters).
Result<std::unique_ptr<PrivateKey>> GeneratePrivateKey();

// Parses a PKCS #1 RSAPrivateKey in DER, validates it (primes, modulus,
// exponents) and makes the record.
Result<std::unique_ptr<PrivateKey>> ParsePKCS1PrivateKey(std::string key_id, std::string_view der);

// Builds a key from n, e, d, p and q, computing the CRT values afresh, and
// validates it.
Result<std::unique_ptr<PrivateKey>> NewPrivateKeyFromComponents(std::string key_id,
                                                               const RSAPrivateComponents& parts);

}  // namespace sealpost::key
