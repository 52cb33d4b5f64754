#pragma once
// RSA keys: RS256 (RSASSA-PKCS1-v1_5 with SHA-256), the algorithm every
// token had before others were accepted, and the size rule of every RSA key.
//
//   auto verifier = jose::NewVerifierRSA(jwk);       // Result<std::unique_ptr<VerifierRSA>>
//   if (auto ok = (*verifier)->Verify(token.signature, token.Data()); !ok) ...

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "error/error.h"
#include "jose/jwk.h"
#include "jose/signature.h"

namespace sealpost::jose {

// The RS256 forms of the key verifier and signer.
class VerifierRSA : public KeyVerifier {
 public:
  // Takes one reference to the public key.
  VerifierRSA(std::string key_id, PKeyPtr public_key)
      : KeyVerifier(Algorithm::RS256, std::move(key_id), std::move(public_key)) {}
};

class SignerRSA : public KeySigner {
 public:
  // Takes one reference to the private key; it must not be changed afterwards.
  SignerRSA(std::string key_id, PKeyPtr private_key)
      : KeySigner(Algorithm::RS256, std::move(key_id), std::move(private_key)) {}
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
