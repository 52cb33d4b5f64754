#pragma once
// RS256 (RSASSA-PKCS1-v1_5 with SHA-256): the Signer and Verifier interfaces
// and their RSA forms, on OpenSSL's EVP interface.
//
//   auto verifier = jose::NewVerifierRSA(jwk);       // Result<std::unique_ptr<VerifierRSA>>
//   if (auto ok = (*verifier)->Verify(token.signature, token.Data()); !ok) ...
//
// Signers and verifiers are immutable and safe to use from any number of
// threads at once. Each keeps a pool of per-operation contexts, each with its
// own copy of the key, so that concurrent operations never share RSA blinding
// state or a lock.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.h"
#include "jose/jwk.h"

typedef struct evp_pkey_st EVP_PKEY;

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

class VerifierRSA : public Verifier {
 public:
  // Takes one reference to the public key.
  VerifierRSA(std::string key_id, PKeyPtr public_key);
  ~VerifierRSA() override;

  std::string Alg() const override { return "RS256"; }
  std::string ID() const override { return key_id_; }
  Status Verify(std::string_view signature, std::string_view data) const override;
  Result<Status> Check(std::string_view signature, std::string_view data) const override;

 private:
  struct Pool;
  const std::string key_id_;
  const std::unique_ptr<Pool> pool_;
};

class SignerRSA : public Signer {
 public:
  // Takes one reference to the private key; it must not be changed afterwards.
  SignerRSA(std::string key_id, PKeyPtr private_key);
  ~SignerRSA() override;

  std::string Alg() const override { return "RS256"; }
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
  const VerifierRSA verifier_;
};

// Fails with "unsupported key algorithm %q" unless jwk.alg is empty or
// "RS256", and with CheckRSAKeyBits's error for a modulus too short. A key
// that OpenSSL cannot use (for example exponent and modulus 0) still gives a
// verifier, one that fails every check.
Result<std::unique_ptr<VerifierRSA>> NewVerifierRSA(const JWK& jwk);

// An RSA public key from its modulus (minimal big-endian bytes) and exponent.
Result<PKeyPtr> NewRSAPublicKey(std::string_view modulus, std::int64_t exponent);

// The shortest modulus an RS256 key may have.
inline constexpr int kMinRSAKeyBits = 2048;
// Fails with "RSA key too small: N bits, at least 2048 required" for a
// modulus of fewer bits. Every key that enters the system, public or
// private, from a file or a registry, passes here.
Status CheckRSAKeyBits(int bits);
// The bit length of a modulus given as big-endian bytes.
int ModulusBits(std::string_view modulus);

}  // namespace sealpost::jose
