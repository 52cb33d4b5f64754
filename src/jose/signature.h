#pragma once
// JWS signatures: the Signer and Verifier interfaces and their one
// implementation over an OpenSSL key, for every algorithm of algorithm.h.
//
//   auto verifier = jose::NewVerifier(jose::Algorithm::ES256, "k1", std::move(key));
//   if (auto ok = (*verifier)->Verify(token.signature, token.Data()); !ok) ...
//
// Signatures are in their JWS forms: RSA as the RSA block, ECDSA as the
// fixed-width r || s pair (RFC 7518 section 3.4; a DER signature is refused),
// EdDSA as its 64 bytes. Signers and verifiers are immutable and safe to use
// from any number of threads at once. Each keeps a pool of per-operation
// contexts, each with its own copy of the key, so that concurrent operations
// never share RSA blinding state or a lock.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.h"
#include "jose/algorithm.h"

namespace sealpost::jose {

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual std::string Alg() const = 0;
  virtual std::string ID() const = 0;
  // Fails when signature is not a valid signature of data.
  virtual Status Verify(std::string_view signature, std::string_view data) const = 0;
  // The same check, telling a mismatch from a check that could not be made:
  // fails only when the check itself failed (a context that could not be set
  // up, a digest or verification that broke down); otherwise its value is
  // the verdict, which fails, with the library's reason, when the signature
  // is not one of data by this key. Unless overridden, every refusal of
  // Verify is a mismatch.
  virtual Result<Status> Check(std::string_view signature, std::string_view data) const {
    return Result<Status>(std::in_place, Verify(signature, data));
  }
};

class Signer : public Verifier {
 public:
  virtual Result<std::string> Sign(std::string_view data) const = 0;
};

// Frees an EVP_PKEY; the owning pointer for keys handed around.
struct PKeyDeleter {
  void operator()(EVP_PKEY* pkey) const;
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
// A second owner of the same key (a reference, not a copy); null for null.
PKeyPtr ShareKey(const EVP_PKEY* key);

// Checks one algorithm's signatures with one public key. A null key gives
// a verifier that refuses every signature.
class KeyVerifier : public Verifier {
 public:
  KeyVerifier(Algorithm alg, std::string key_id, PKeyPtr public_key);
  ~KeyVerifier() override;

  jose::Algorithm algorithm() const { return alg_; }
  std::string Alg() const override { return std::string(AlgorithmName(alg_)); }
  std::string ID() const override { return key_id_; }
  Status Verify(std::string_view signature, std::string_view data) const override;
  Result<Status> Check(std::string_view signature, std::string_view data) const override;

 private:
  struct Pool;
  const jose::Algorithm alg_;
  const std::string key_id_;
  const std::unique_ptr<Pool> pool_;
};

// Makes one algorithm's signatures with one private key; it checks them as
// a KeyVerifier over the same key does.
class KeySigner : public Signer {
 public:
  // The key must not be changed afterwards.
  KeySigner(Algorithm alg, std::string key_id, PKeyPtr private_key);
  ~KeySigner() override;

  std::string Alg() const override { return verifier_.Alg(); }
  std::string ID() const override { return verifier_.ID(); }
  Result<std::string> Sign(std::string_view data) const override;
  Status Verify(std::string_view signature, std::string_view data) const override {
    return verifier_.Verify(signature, data);
  }
  Result<Status> Check(std::string_view signature, std::string_view data) const override {
    return verifier_.Check(signature, data);
  }

 private:
  struct Pool;
  const std::unique_ptr<Pool> pool_;
  const KeyVerifier verifier_;
};

// A verifier for alg over key; fails when the key is not of the kind the
// algorithm needs ("key of type P-256 cannot verify RS256 signatures") or
// is an RSA key too short.
Result<std::unique_ptr<KeyVerifier>> NewVerifier(Algorithm alg, std::string key_id, PKeyPtr key);
// A signer for the key, its algorithm following the key's kind
// (DefaultAlgorithm): RS256, ES256, ES384 or EdDSA.
Result<std::unique_ptr<KeySigner>> NewSigner(std::string key_id, PKeyPtr key);

}  // namespace sealpost::jose
