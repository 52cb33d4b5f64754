#include "key/publickey.h"

namespace sealpost::key {
namespace {

Result<std::shared_ptr<const jose::Verifier>> MakeVerifier(const jose::JWK& jwk) {
  auto verifier = jose::NewVerifierRSA(jwk);
  if (!verifier) return Fail(verifier.error());
  return std::shared_ptr<const jose::Verifier>(std::move(*verifier));
}

}  // namespace

PublicKey::PublicKey(jose::JWK jwk) : jwk_(std::move(jwk)), verifier_(MakeVerifier(jwk_)) {}

PublicKey::PublicKey(jose::JWK jwk, std::shared_ptr<const jose::Verifier> verifier)
    : jwk_(std::move(jwk)), verifier_(std::move(verifier)) {}

Status PublicKey::UnmarshalJSON(std::string_view json) {
  jose::JWK jwk;
  if (auto status = jwk.UnmarshalJSON(json); !status) return status;
  verifier_ = MakeVerifier(jwk);
  jwk_ = std::move(jwk);
  return {};
}

}  // namespace sealpost::key
