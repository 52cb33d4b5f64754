#include "stop/done.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sealpost::stop {
namespace {

using namespace std::chrono_literals;

TEST(DoneTest, ClosingReleasesPresentAndLaterWaiters) {
  Done done;
  EXPECT_FALSE(done.IsClosed());
  EXPECT_FALSE(done.WaitFor(1ms));
  std::atomic<int> released{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([done, &released] {
      done.Wait();
      ++released;
    });
  }
  Done copy = done;
  copy.Close();
  copy.Close();  // a second close does nothing
  waiters.clear();
  EXPECT_EQ(released, 8);
  EXPECT_TRUE(done.WaitFor(0ms));
  EXPECT_TRUE(done == copy);
  EXPECT_FALSE(done == Done());
}

TEST(DoneTest, CallbacksRunOnceOnCloseOrAtOnceWhenClosed) {
  Done done;
  int calls = 0;
  done.OnClose([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  done.Close();
  done.Close();
  EXPECT_EQ(calls, 1);
  done.OnClose([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(DoneTest, AlreadyDoneIsOneClosedSignal) {
  EXPECT_TRUE(AlreadyDone().IsClosed());
  EXPECT_TRUE(AlreadyDone() == AlreadyDone());
}

}  // namespace
}  // namespace sealpost::stop
