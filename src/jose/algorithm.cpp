#include "jose/algorithm.h"

#include <array>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "text/quote.h"

namespace sealpost::jose {
namespace {

struct Entry {
  std::string_view name;
  KeyKind kind;
  const char* digest;  // null: the algorithm hashes inside
};

constexpr std::array<Entry, kAlgorithmCount> kTable = {{
    {"RS256", KeyKind::RSA, "SHA256"},
    {"RS384", KeyKind::RSA, "SHA384"},
    {"RS512", KeyKind::RSA, "SHA512"},
    {"PS256", KeyKind::RSA, "SHA256"},
    {"PS384", KeyKind::RSA, "SHA384"},
    {"PS512", KeyKind::RSA, "SHA512"},
    {"ES256", KeyKind::P256, "SHA256"},
    {"ES384", KeyKind::P384, "SHA384"},
    {"EdDSA", KeyKind::Ed25519, nullptr},
}};

const Entry& EntryOf(Algorithm alg) { return kTable[static_cast<std::size_t>(alg)]; }

// True for "none" and the HMAC family, in any letter case: names a verifier
// holding public keys must refuse even to be configured with.
bool NeverAccepted(std::string_view name) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  const std::string folded = lower(name);
  return folded == "none" || folded.starts_with("hs");
}

}  // namespace

std::string_view AlgorithmName(Algorithm alg) { return EntryOf(alg).name; }

std::optional<Algorithm> FindAlgorithm(std::string_view name) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].name == name) return static_cast<Algorithm>(i);
  }
  return std::nullopt;
}

KeyKind KindOf(Algorithm alg) { return EntryOf(alg).kind; }

const EVP_MD* DigestOf(Algorithm alg) {
  // Fetched once per process: an implicit fetch on every call costs a
  // provider lookup under a lock.
  static const std::array<EVP_MD*, kAlgorithmCount> digests = [] {
    std::array<EVP_MD*, kAlgorithmCount> fetched{};
    for (std::size_t i = 0; i < kTable.size(); ++i) {
      if (kTable[i].digest != nullptr) fetched[i] = EVP_MD_fetch(nullptr, kTable[i].digest, nullptr);
    }
    return fetched;
  }();
  return digests[static_cast<std::size_t>(alg)];
}

Algorithm DefaultAlgorithm(KeyKind kind) {
  switch (kind) {
    case KeyKind::RSA: return Algorithm::RS256;
    case KeyKind::P256: return Algorithm::ES256;
    case KeyKind::P384: return Algorithm::ES384;
    case KeyKind::Ed25519: return Algorithm::EdDSA;
  }
  return Algorithm::RS256;
}

std::string_view KindName(KeyKind kind) {
  switch (kind) {
    case KeyKind::RSA: return "RSA";
    case KeyKind::P256: return "P-256";
    case KeyKind::P384: return "P-384";
    case KeyKind::Ed25519: return "Ed25519";
  }
  return "";
}

Result<KeyKind> KindOfKey(const EVP_PKEY* key) {
  if (key == nullptr) return Failf("no key");
  if (EVP_PKEY_is_a(key, "RSA")) return KeyKind::RSA;
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyKind::Ed25519;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1) {
      return Failf("EC key without a named curve");
    }
    const std::string_view name(group, length);
    if (name == "prime256v1" || name == "P-256") return KeyKind::P256;
    if (name == "secp384r1" || name == "P-384") return KeyKind::P384;
    return Failf("unsupported EC curve {}", text::Quote(name));
  }
  return Failf("unsupported key type {}", text::Quote(EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : ""));
}

Algorithms Algorithms::Default() {
  Algorithms set;
  set.Add(Algorithm::RS256);
  return set;
}

std::string Algorithms::Names() const {
  std::string names;
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (!bits_[i]) continue;
    if (!names.empty()) names += ", ";
    names += kTable[i].name;
  }
  return names;
}

Result<Algorithms> ParseAlgorithms(std::span<const std::string> names) {
  if (names.empty()) return Failf("no algorithm accepted: the list of algorithms is empty");
  Algorithms set;
  for (const auto& name : names) {
    if (NeverAccepted(name)) {
      return Failf("algorithm {} is never accepted: tokens signed with it prove nothing to a public key",
                   text::Quote(name));
    }
    auto alg = FindAlgorithm(name);
    if (!alg) return Failf("unsupported algorithm {}", text::Quote(name));
    set.Add(*alg);
  }
  return set;
}

}  // namespace sealpost::jose
