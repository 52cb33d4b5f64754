#include "jwt/keyserver/keyserver.h"

#include <thread>

#include <gtest/gtest.h>

namespace sealpost::jwt::keyserver {
namespace {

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

}  // namespace
}  // namespace sealpost::jwt::keyserver
