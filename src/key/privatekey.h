#pragma once
// A private key record: a key id and a full private key, RSA (the kind
// generated here) or, read from a file, EC (P-256, P-384) or Ed25519.
// Immutable once made and shared freely; its signer is made once, with the
// key, and shared by every caller. The signer's algorithm follows the key:
// RS256, ES256, ES384 or EdDSA.
//
//   auto key = key::GeneratePrivateKey();          // RSA, 2048 bits, e = 65537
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
  // private_key must be a validated private key of a kind jose::KindOfKey
  // accepts; it is not changed afterwards.
  PrivateKey(std::string key_id, jose::PKeyPtr private_key);

  const std::string& ID() const { return key_id_; }
  // A signer with this key's id; the same one on every call.
  std::shared_ptr<const jose::Signer> Signer() const { return signer_; }
  // The public half (for RSA {kid, "RSA", "RS256", "sig", e, n}); never a
  // private part.
  jose::JWK JWK() const;
  // The underlying key, for writers of key files.
  const EVP_PKEY* RSAKey() const { return pkey_.get(); }
  // The RSA numbers; fails for a key of another kind.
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

// Parses an EC private key in DER, SEC1 ("EC PRIVATE KEY"), on P-256 or
// P-384, and checks that its public point belongs to it.
Result<std::unique_ptr<PrivateKey>> ParseECPrivateKey(std::string key_id, std::string_view der);

// Parses a PKCS #8 PrivateKeyInfo in DER ("PRIVATE KEY") holding an RSA key
// (validated as ParsePKCS1PrivateKey does), an EC key on P-256 or P-384, or
// an Ed25519 key.
Result<std::unique_ptr<PrivateKey>> ParsePKCS8PrivateKey(std::string key_id, std::string_view der);

// Builds a key from n, e, d, p and q, computing the CRT values afresh, and
// validates it.
Result<std::unique_ptr<PrivateKey>> NewPrivateKeyFromComponents(std::string key_id,
                                                               const RSAPrivateComponents& parts);

}  // namespace sealpost::key
