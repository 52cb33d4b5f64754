#include "jwt/keyserver/preshared/preshared.h"

#include <openssl/evp.h>

#include "config/config.h"
#include "config/options.h"
#include "jose/openssl.h"
#include "key/pem.h"
#include "text/fold.h"

namespace sealpost::jwt::keyserver::preshared {
namespace {

struct Config {
  std::string issuer;
  std::string key_id;
  std::string public_key_path;
};

class Preshared : public Reader {
 public:
  Preshared(key::PublicKeyPtr key, std::string issuer) : key_(std::move(key)), issuer_(std::move(issuer)) {}

  Result<key::PublicKeyPtr> GetPublicKey(std::string_view issuer, std::string_view key_id) override {
    if (text::EqualFold(issuer, issuer_) && text::EqualFold(key_id, key_->ID())) return key_;
    return Failf("unknown public key");
  }

  stop::Done Stop() override { return stop::AlreadyDone(); }

 private:
  const key::PublicKeyPtr key_;
  const std::string issuer_;
};

}  // namespace

Result<jose::PKeyPtr> LoadPublicKey(const std::string& path) {
  auto contents = config::ReadFile(path);
  if (!contents) return Fail(contents.error());
  auto block = key::DecodeFirstPEMBlock(*contents);
  if (!block) return Failf("bad public key data");
  if (block->type != "PUBLIC KEY") return Failf("unknown key type : {}", block->type);
  auto parsed = key::ParsePKIXPublicKey(block->bytes);
  if (!parsed) return Fail(parsed.error());
  if (!EVP_PKEY_is_a(parsed->get(), "RSA")) {
    return Failf("parsed public key doesn't appear to be an RSA public key");
  }
  return parsed;
}

Result<ReaderPtr> New(const config::RegistrableComponentConfig& component) {
  Config cfg;
  auto decoded = config::DecodeOptions(component.options, config::Fields()
                                                              .Bind("issuer", cfg.issuer)
                                                              .Bind("key_id", cfg.key_id)
                                                              .Bind("public_key_path", cfg.public_key_path));
  if (!decoded) return Fail(decoded.error());
  auto loaded = LoadPublicKey(cfg.public_key_path);
  if (!loaded) return Fail(loaded.error());

  jose::JWK jwk;
  jwk.id = cfg.key_id;
  jwk.type = "RSA";
  jwk.alg = "RS256";
  jwk.use = "sig";
  auto n = jose::openssl::GetBNParam(loaded->get(), "n");
  auto e = jose::openssl::GetBNParam(loaded->get(), "e");
  if (!n) return Fail(n.error());
  if (!e) return Fail(e.error());
  if (BN_num_bytes(e->get()) > 8) return Failf("crypto/rsa: public exponent too large");
  jwk.modulus = jose::openssl::BNToBytes(n->get());
  jwk.exponent = static_cast<std::int64_t>(BN_get_word(e->get()));
  auto key = std::make_shared<const key::PublicKey>(std::move(jwk));
  // A key that can verify nothing (one too short) is refused at start, not per request.
  if (auto usable = key->Verifier(); !usable) return Fail(usable.error());
  return std::make_unique<Preshared>(std::move(key), std::move(cfg.issuer));
}

void Register() { RegisterReader("preshared", New); }

}  // namespace sealpost::jwt::keyserver::preshared
