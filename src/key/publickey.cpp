#include "key/publickey.h"

#include "text/quote.h"

namespace sealpost::key {
namespace {

std::optional<jose::KeyKind> KindOfJWK(const jose::JWK& jwk) {
  // A record without a type is the RSA key every JWK here once was.
  if (jwk.type == "RSA" || jwk.type.empty()) return jose::KeyKind::RSA;
  if (jwk.type == "EC" && jwk.curve == "P-256") return jose::KeyKind::P256;
  if (jwk.type == "EC" && jwk.curve == "P-384") return jose::KeyKind::P384;
  if (jwk.type == "OKP" && jwk.curve == "Ed25519") return jose::KeyKind::Ed25519;
  return std::nullopt;
}

}  // namespace

PublicKey::PublicKey(jose::JWK jwk) : jwk_(std::move(jwk)) { Make(); }

PublicKey::PublicKey(jose::JWK jwk, std::shared_ptr<const jose::Verifier> verifier)
    : jwk_(std::move(jwk)), kind_(KindOfJWK(jwk_)) {
  const auto alg = jose::FindAlgorithm(verifier->Alg());
  for (std::size_t i = 0; i < jose::kAlgorithmCount; ++i) {
    if (alg && static_cast<std::size_t>(*alg) == i) {
      verifiers_.emplace_back(verifier);
    } else {
      verifiers_.emplace_back(std::unexpected(Errorf("key '{}' serves {} only", jwk_.id, verifier->Alg())));
    }
  }
}

void PublicKey::Make() {
  kind_ = KindOfJWK(jwk_);
  verifiers_.clear();
  // One key object serves every algorithm of its kind.
  std::optional<Result<jose::PKeyPtr>> key;
  if (kind_ == jose::KeyKind::RSA) {
    // A short key is a key the signer's peers could forge for; no key at
    // all is merely unusable, and gives verifiers that refuse everything.
    const int bits = jose::ModulusBits(jwk_.modulus);
    if (auto sized = bits > 0 ? jose::CheckRSAKeyBits(bits) : Status(); !sized) {
      key = std::unexpected(sized.error());
    } else {
      auto made = jose::NewRSAPublicKey(jwk_.modulus, jwk_.exponent);
      key = made ? std::move(made) : Result<jose::PKeyPtr>(jose::PKeyPtr());
    }
  } else if (kind_) {
    key = jose::PublicKeyOf(jwk_);
  }
  for (std::size_t i = 0; i < jose::kAlgorithmCount; ++i) {
    const auto alg = static_cast<jose::Algorithm>(i);
    if (!kind_) {
      verifiers_.emplace_back(std::unexpected(Errorf("unsupported key type {}{}", text::Quote(jwk_.type),
                                                     jwk_.curve.empty() ? "" : " " + text::Quote(jwk_.curve))));
    } else if (jose::KindOf(alg) != *kind_) {
      verifiers_.emplace_back(std::unexpected(Errorf("key of type {} cannot verify {} signatures",
                                                     jose::KindName(*kind_), jose::AlgorithmName(alg))));
    } else if (!*key) {
      verifiers_.emplace_back(std::unexpected(key->error()));
    } else {
      verifiers_.emplace_back(
          std::make_shared<const jose::KeyVerifier>(alg, jwk_.id, jose::ShareKey(key->value().get())));
    }
  }
}

Status PublicKey::Fits(jose::Algorithm alg) const {
  if (!kind_) return Fail(verifiers_[static_cast<std::size_t>(alg)].error());
  if (jose::KindOf(alg) != *kind_) {
    return Failf("key of type {} cannot verify {} signatures", jose::KindName(*kind_), jose::AlgorithmName(alg));
  }
  if (!jwk_.alg.empty() && jwk_.alg != jose::AlgorithmName(alg)) {
    return Failf("key is for {}, not {}", text::Quote(jwk_.alg), jose::AlgorithmName(alg));
  }
  return {};
}

Result<std::shared_ptr<const jose::Verifier>> PublicKey::Verifier(jose::Algorithm alg) const {
  if (auto fits = Fits(alg); !fits) return Fail(fits.error());
  return verifiers_[static_cast<std::size_t>(alg)];
}

Result<std::shared_ptr<const jose::Verifier>> PublicKey::Verifier() const {
  if (!jwk_.alg.empty()) {
    auto alg = jose::FindAlgorithm(jwk_.alg);
    if (!alg) return Failf("unsupported key algorithm {}", text::Quote(jwk_.alg));
    return Verifier(*alg);
  }
  if (!kind_) return verifiers_.front();
  return Verifier(jose::DefaultAlgorithm(*kind_));
}

Status PublicKey::UnmarshalJSON(std::string_view json) {
  jose::JWK jwk;
  if (auto status = jwk.UnmarshalJSON(json); !status) return status;
  jwk_ = std::move(jwk);
  Make();
  return {};
}

}  // namespace sealpost::key
