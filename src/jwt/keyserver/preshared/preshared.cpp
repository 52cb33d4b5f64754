#include "jwt/keyserver/preshared/preshared.h"

#include <vector>

#include <openssl/evp.h>

#include "config/config.h"
#include "config/options.h"
#include "jose/algorithm.h"
#include "key/pem.h"
#include "text/fold.h"
#include "text/quote.h"

namespace sealpost::jwt::keyserver::preshared {
namespace {

struct KeyConfig {
  std::string issuer;
  std::string key_id;
  std::string public_key_path;

  config::Fields Fields() {
    return config::Fields().Bind("issuer", issuer).Bind("key_id", key_id).Bind("public_key_path", public_key_path);
  }
};

struct Config {
  KeyConfig single;
  std::vector<KeyConfig> keys;
};

struct Trusted {
  std::string issuer;
  key::PublicKeyPtr key;
};

class Preshared : public Reader {
 public:
  explicit Preshared(std::vector<Trusted> keys) : keys_(std::move(keys)) {}

  Result<key::PublicKeyPtr> GetPublicKey(std::string_view issuer, std::string_view key_id) override {
    for (const auto& trusted : keys_) {
      if (text::EqualFold(issuer, trusted.issuer) && text::EqualFold(key_id, trusted.key->ID())) return trusted.key;
    }
    return Failf("unknown public key");
  }

  stop::Done Stop() override { return stop::AlreadyDone(); }

 private:
  const std::vector<Trusted> keys_;
};

Result<key::PublicKeyPtr> LoadKey(const KeyConfig& cfg) {
  auto loaded = LoadPublicKey(cfg.public_key_path);
  if (!loaded) return Fail(loaded.error());
  auto jwk = jose::PublicJWKOf(loaded->get(), cfg.key_id);
  if (!jwk) return Fail(jwk.error());
  // A PEM file names no algorithm: the key serves every one of its kind
  // that the verifier accepts (RS256 by default).
  jwk->alg.clear();
  auto key = std::make_shared<const key::PublicKey>(std::move(*jwk));
  // A key that can verify nothing (one too short) is refused at start, not per request.
  if (auto usable = key->Verifier(); !usable) return Fail(usable.error());
  return key;
}

}  // namespace

Result<jose::PKeyPtr> LoadPublicKey(const std::string& path) {
  auto contents = config::ReadFile(path);
  if (!contents) return Fail(contents.error());
  auto block = key::DecodeFirstPEMBlock(*contents);
  if (!block) return Failf("bad public key data");
  if (block->type != "PUBLIC KEY") return Failf("unknown key type : {}", block->type);
  auto parsed = key::ParsePKIXPublicKey(block->bytes);
  if (!parsed) return Fail(parsed.error());
  if (auto kind = jose::KindOfKey(parsed->get()); !kind) {
    return Failf("parsed public key is of no supported kind (RSA, P-256, P-384, Ed25519): {}",
                 kind.error().message());
  }
  return parsed;
}

Result<ReaderPtr> New(const config::RegistrableComponentConfig& component) {
  Config cfg;
  auto fields = cfg.single.Fields().BindRecords("keys", cfg.keys, [](KeyConfig& key) { return key.Fields(); });
  if (auto decoded = config::DecodeOptions(component.options, fields); !decoded) return Fail(decoded.error());
  std::vector<KeyConfig> listed = cfg.keys;
  if (listed.empty() || !cfg.single.public_key_path.empty()) listed.insert(listed.begin(), cfg.single);

  std::vector<Trusted> trusted;
  for (const auto& entry : listed) {
    for (const auto& earlier : trusted) {
      if (text::EqualFold(earlier.issuer, entry.issuer) && text::EqualFold(earlier.key->ID(), entry.key_id)) {
        return Failf("key id {} of issuer {} is listed twice", text::Quote(entry.key_id), text::Quote(entry.issuer));
      }
    }
    auto key = LoadKey(entry);
    if (!key) {
      if (listed.size() == 1) return Fail(key.error());
      return Failf("key {} of issuer {}: {}", text::Quote(entry.key_id), text::Quote(entry.issuer),
                   key.error().message());
    }
    trusted.push_back({entry.issuer, std::move(*key)});
  }
  return std::make_unique<Preshared>(std::move(trusted));
}

void Register() { RegisterReader("preshared", New); }

}  // namespace sealpost::jwt::keyserver::preshared
