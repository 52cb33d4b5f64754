#include "jwt/privatekey/preshared/preshared.h"

#include "config/config.h"
#include "config/options.h"
#include "key/pem.h"

namespace sealpost::jwt::privatekey::preshared {
namespace {

struct Config {
  std::string key_id;
  std::string private_key_path;
};

class Preshared : public PrivateKey {
 public:
  explicit Preshared(key::PrivateKeyPtr key) : key_(std::move(key)) {}

  Result<key::PrivateKeyPtr> GetPrivateKey() override { return key_; }
  stop::Done Stop() override { return stop::AlreadyDone(); }

 private:
  const key::PrivateKeyPtr key_;
};

}  // namespace

Result<std::unique_ptr<key::PrivateKey>> LoadPrivateKey(const std::string& path, std::string key_id) {
  auto contents = config::ReadFile(path);
  if (!contents) return Fail(contents.error());
  auto block = key::DecodeFirstPEMBlock(*contents);
  if (!block) return Failf("bad private key data");
  if (block->type == "RSA PRIVATE KEY") return key::ParsePKCS1PrivateKey(std::move(key_id), block->bytes);
  if (block->type == "EC PRIVATE KEY") return key::ParseECPrivateKey(std::move(key_id), block->bytes);
  if (block->type == "PRIVATE KEY") return key::ParsePKCS8PrivateKey(std::move(key_id), block->bytes);
  return Failf("unknown key type : {}", block->type);
}

Result<PrivateKeyPtr> New(const config::RegistrableComponentConfig& component,
                          const config::SignerParams& /*params*/) {
  Config cfg;
  auto decoded = config::DecodeOptions(
      component.options,
      config::Fields().Bind("key_id", cfg.key_id).Bind("private_key_path", cfg.private_key_path));
  if (!decoded) return Fail(decoded.error());
  auto key = LoadPrivateKey(cfg.private_key_path, cfg.key_id);
  if (!key) return Fail(key.error());
  return std::make_unique<Preshared>(key::PrivateKeyPtr(std::move(*key)));
}

void Register() { privatekey::Register("preshared", New); }

}  // namespace sealpost::jwt::privatekey::preshared
