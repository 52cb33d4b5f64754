#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/sealpost-token/commands.h"
#include "config/config.h"
#include "config/unknownkeys.h"
#include "jwt/claims/claims.h"
#include "jwt/keyserver/keyserver.h"
#include "jwt/noncestorage/noncestorage.h"
#include "jwt/privatekey/privatekey.h"

namespace sealpost::token {
namespace {

constexpr const char* kUsage = "usage: sealpost-token check -config FILE\n";

}  // namespace

int Check(const Args& args) {
  std::string configPath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-config" || args[i] == "--config") && i + 1 < args.size()) {
      configPath = args[++i];
    } else {
      std::fputs(kUsage, stderr);
      return kUsageError;
    }
  }
  if (configPath.empty()) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }

  // Each problem is one line on standard output, in the order found.
  int problems = 0;
  auto print = [&problems](const std::string& text) {
    std::printf("%s\n", text.c_str());
    ++problems;
  };
  config::SetUnknownKeyPolicy(
      {.report = [&print](const config::UnknownKey& key) { print(key.Text()); }, .check_only = true});
  auto cfg = config::Load(configPath);
  if (!cfg) {
    print(cfg.error().message());
    return 1;
  }

  // A component reads its options itself: they are decoded through its own
  // constructor, which under check_only stops once they are decoded. One
  // that decodes no options is built, and stopped again.
  auto check = [&print](std::string_view where, const config::RegistrableComponentConfig& component, auto make) {
    if (component.type.empty()) return;
    auto made = make(component);
    if (made) {
      (*made)->Stop().Wait();
    } else if (!made.error().Is(config::OptionsChecked())) {
      print(fmt::format("{}: {}", where, made.error().message()));
    }
  };
  const config::SignerConfig& signer = cfg->signer_proxy.signer;
  check("sealpost.signer_proxy.signer.private_key", signer.private_key,
        [&signer](const auto& c) { return jwt::privatekey::New(c, signer.params); });
  const config::VerifierConfig& verifier = cfg->verifier_proxy.verifier;
  check("sealpost.verifier_proxy.verifier.key_server", verifier.key_server,
        [](const auto& c) { return jwt::keyserver::NewReader(c); });
  check("sealpost.verifier_proxy.verifier.nonce_storage", verifier.nonce_storage,
        [](const auto& c) { return jwt::noncestorage::New(c); });
  const auto claims = verifier.claims_verifiers.value_or(std::vector<config::RegistrableComponentConfig>{});
  for (std::size_t i = 0; i < claims.size(); ++i) {
    check(fmt::format("sealpost.verifier_proxy.verifier.claims_verifiers[{}]", i), claims[i],
          [](const auto& c) { return jwt::claims::New(c); });
  }
  return problems == 0 ? 0 : 1;
}

}  // namespace sealpost::token
