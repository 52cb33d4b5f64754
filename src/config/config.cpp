#include "config/config.h"

namespace sealpost::config {

RegistrableComponentConfig VerifierConfig::DefaultNonceStorage() {
  RegistrableComponentConfig storage;
  storage.type = "local";
  storage.options = YAML::Node(YAML::NodeType::Map);
  storage.options["purge_interval"] = "1m";
  return storage;
}

Result<Config> Load(const std::string& path) {
  if (path.empty()) return Config{};
  return Failf("open {}: configuration loading is not built yet", path);
}

}  // namespace sealpost::config
