#include "ostrel/certs/pool.h"

#include <sched.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace sealpost::ostrel::certs {
namespace {

TEST(MintPoolTest, RefusesJobsBeyondTheWaitingRoomAndRunsTheRest) {
  std::atomic<int> ran = 0;
  std::promise<void> started, release;
  auto released = release.get_future().share();
  {
    MintPool pool(1, 2);
    EXPECT_EQ(pool.Threads(), 1);
    ASSERT_TRUE(pool.Submit([&] {
      started.set_value();
      released.wait();
      ++ran;
    }));
    started.get_future().wait();  // running: it takes no place in the queue
    EXPECT_EQ(pool.Waiting(), 0u);
    EXPECT_TRUE(pool.Submit([&] { ++ran; }));
    EXPECT_TRUE(pool.Submit([&] { ++ran; }));
    EXPECT_EQ(pool.Waiting(), 2u);
    EXPECT_FALSE(pool.Submit([&] { ran += 100; }));
    release.set_value();
  }  // what was queued still runs before the pool is gone
  EXPECT_EQ(ran.load(), 3);
}

TEST(MintPoolTest, AJobMayOwnTheLastReferenceToItsPool) {
  auto pool = std::make_shared<MintPool>(2, 4);
  std::promise<void> done;
  auto finished = done.get_future();
  auto* raw = pool.get();
  ASSERT_TRUE(raw->Submit([pool = std::move(pool), &done]() mutable {
    pool.reset();
    done.set_value();
  }));
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// One thread per two cores would be none on a single core.
TEST(MintPoolTest, SharedPoolOnOneCoreHasOneThread) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  auto pool = MintPool::Shared();
  EXPECT_EQ(pool, MintPool::Shared());
  EXPECT_EQ(pool->Threads(), 1);
}

}  // namespace
}  // namespace sealpost::ostrel::certs
