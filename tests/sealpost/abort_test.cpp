#include "sealpost/abort.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sealpost {
namespace {

TEST(AbortChannelTest, FirstValueIsKeptAndLaterOnesNeverBlock) {
  AbortChannel abort;
  EXPECT_FALSE(abort.TryReceive().has_value());
  const Error first("Failed to start forward proxy: boom");
  abort.Send(first);
  abort.Send(Error("Failed to start reverse proxy: later"));  // returns at once
  ASSERT_TRUE(abort.TryReceive().has_value());
  EXPECT_TRUE(abort.TryReceive()->Is(first));
  EXPECT_TRUE(abort.Receive().Is(first));
}

TEST(AbortChannelTest, ReceiveWaitsForTheFirstOfManySenders) {
  AbortChannel abort;
  std::atomic<int> woken{0};
  abort.OnSend([&] { ++woken; });
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 8; ++i) senders.emplace_back([&, i] { abort.Send(Errorf("sender {}", i)); });
    Error got = abort.Receive();
    EXPECT_EQ(got.message().rfind("sender ", 0), 0u);
  }
  EXPECT_EQ(woken, 1);  // callbacks run for the first value only
  int late = 0;
  abort.OnSend([&] { ++late; });  // registered after the send: runs at once
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace sealpost
