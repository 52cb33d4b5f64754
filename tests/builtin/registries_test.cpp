// The registries of every component kind, tested together beside the unit
// that fills them all: what a lookup of an unknown type says, and that a
// lookup runs the registered constructor.
#include <gtest/gtest.h>

#include "jwt/claims/claims.h"
#include "jwt/keyserver/keyregistry/keycache/keycache.h"
#include "jwt/keyserver/keyserver.h"
#include "jwt/noncestorage/noncestorage.h"
#include "jwt/privatekey/privatekey.h"

namespace sealpost::jwt {
namespace {

config::RegistrableComponentConfig Component(std::string type) { return {std::move(type), YAML::Node()}; }

TEST(Registries, UnknownTypeMessages) {
  const config::SignerParams params;
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"claims verifier", claims::New(Component("Local")).error().message()},
      {"reader", keyserver::NewReader(Component("nope")).error().message()},
      {"manager", keyserver::NewManager(Component("nope"), params).error().message()},
      {"cache", keyserver::keyregistry::keycache::NewCache(Component("nope")).error().message()},
      {"nonce storage", noncestorage::New(Component("")).error().message()},
      {"private key", privatekey::New(Component("a\"b"), params).error().message()},
  };
  const std::string want[] = {
      R"(server: unknown Verifier Constructor type "Local" (forgotten import?))",
      R"(server: unknown ReaderConstructor "nope" (forgotten import?))",
      R"(server: unknown ManagerConstructor "nope" (forgotten import?))",
      R"(server: unknown Cache type "nope" (forgotten import?))",
      R"(server: unknown NonceStorage "" (forgotten import?))",
      R"(server: unknown Constructor "a\"b" (forgotten import?))",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].message, want[i]);
  }
}

class NoKeys : public keyserver::Reader {
 public:
  Result<key::PublicKeyPtr> GetPublicKey(std::string_view, std::string_view) override {
    return Fail(keyserver::ErrPublicKeyNotFound());
  }
  stop::Done Stop() override { return stop::AlreadyDone(); }
};

TEST(Registries, LookupCallsTheConstructorAndPassesItsResult) {
  using keyserver::ReaderPtr;
  auto none = [](const config::RegistrableComponentConfig&) -> Result<ReaderPtr> {
    return std::make_unique<NoKeys>();
  };
  keyserver::RegisterReader("test-none", none);
  keyserver::RegisterReader("test-failing", [](const config::RegistrableComponentConfig& c) -> Result<ReaderPtr> {
    return Failf("bad options for {}", c.type);
  });
  auto reader = keyserver::NewReader(Component("test-none"));
  ASSERT_TRUE(reader);
  EXPECT_TRUE((*reader)->GetPublicKey("i", "k").error().Is(keyserver::ErrPublicKeyNotFound()));
  EXPECT_EQ(keyserver::NewReader(Component("test-failing")).error().message(), "bad options for test-failing");
  EXPECT_DEATH(keyserver::RegisterReader("test-none", none),
               "server: could not register duplicate ReaderConstructor: test-none");
  EXPECT_DEATH(noncestorage::Register("x", nullptr), "server: could not register nil NonceStorage");
}

}  // namespace
}  // namespace sealpost::jwt
