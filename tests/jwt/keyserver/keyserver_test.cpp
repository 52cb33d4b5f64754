#include "jwt/keyserver/keyserver.h"

#include <thread>

#include <gtest/gtest.h>

#include "jwt/claims/claims.h"
#include "jwt/keyserver/keyregistry/keycache/keycache.h"
#include "jwt/noncestorage/noncestorage.h"
#include "jwt/privatekey/privatekey.h"

namespace sealpost::jwt::keyserver {
namespace {

config::RegistrableComponentConfig Component(std::string type) { return {std::move(type), YAML::Node()}; }

TEST(ErrPublicKeyNotFound, OneSharedInstance) {
  const Error& first = ErrPublicKeyNotFound();
  Error copy = first;
  EXPECT_EQ(first.message(), "Could not find any matching public key");
  EXPECT_TRUE(copy.Is(ErrPublicKeyNotFound()));
  EXPECT_FALSE(Error("Could not find any matching public key").Is(ErrPublicKeyNotFound()));
}

TEST(PublishResult, OutcomeDeliveredOnceWithoutBlocking) {
  PublishResult result;
  EXPECT_FALSE(result.Result().Ready().IsClosed());
  EXPECT_EQ(result.Result().TryReceive(), std::nullopt);
  // The publisher finishes before anybody reads.
  std::thread([result] { result.SetError(Fail(Error("registry down"))); }).join();
  auto first = result.Result().Receive();
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message(), "registry down");
  // A second read: closed, no value.
  EXPECT_EQ(result.Result().Receive(), std::nullopt);
  EXPECT_TRUE(result.Result().Ready().IsClosed());
}

TEST(PublishResult, CancelReachesThePublisher) {
  PublishResult result;
  std::thread publisher([result] {
    result.WaitForCancel().Wait();
    result.SetError(Fail(Error("publication cancelled")));
  });
  result.Cancel();
  publisher.join();
  auto outcome = result.Result().Receive();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().message(), "publication cancelled");

  PublishResult success;
  success.Success();
  auto ok = success.Result().Receive();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  success.Cancel();  // completed and then cancelled: neither blocks
  EXPECT_TRUE(success.WaitForCancel().IsClosed());
}

TEST(Registries, UnknownTypeMessages) {
  const config::SignerParams params;
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"claims verifier", claims::New(Component("Local")).error().message()},
      {"reader", NewReader(Component("nope")).error().message()},
      {"manager", NewManager(Component("nope"), params).error().message()},
      {"cache", keyregistry::keycache::NewCache(Component("nope")).error().message()},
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

class NoKeys : public Reader {
 public:
  Result<key::PublicKeyPtr> GetPublicKey(std::string_view, std::string_view) override {
    return Fail(ErrPublicKeyNotFound());
  }
  stop::Done Stop() override { return stop::AlreadyDone(); }
};

TEST(Registries, LookupCallsTheConstructorAndPassesItsResult) {
  RegisterReader("test-none", [](const config::RegistrableComponentConfig&) -> Result<ReaderPtr> {
    return std::make_unique<NoKeys>();
  });
  RegisterReader("test-failing", [](const config::RegistrableComponentConfig& c) -> Result<ReaderPtr> {
    return Failf("bad options for {}", c.type);
  });
  auto reader = NewReader(Component("test-none"));
  ASSERT_TRUE(reader);
  EXPECT_TRUE((*reader)->GetPublicKey("i", "k").error().Is(ErrPublicKeyNotFound()));
  EXPECT_EQ(NewReader(Component("test-failing")).error().message(), "bad options for test-failing");
  EXPECT_DEATH(RegisterReader("test-none", [](const config::RegistrableComponentConfig&) -> Result<ReaderPtr> {
                 return std::make_unique<NoKeys>();
               }),
               "server: could not register duplicate ReaderConstructor: test-none");
  EXPECT_DEATH(noncestorage::Register("x", nullptr), "server: could not register nil NonceStorage");
}

}  // namespace
}  // namespace sealpost::jwt::keyserver
