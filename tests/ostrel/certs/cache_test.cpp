#include "ostrel/certs/cache.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sealpost::ostrel::certs {
namespace {

TEST(MintCache, DropsTheLeastRecentlyUsedHost) {
  MintCache cache(2);
  auto a = std::make_shared<const HostTLS>();
  auto b = std::make_shared<const HostTLS>();
  auto c = std::make_shared<const HostTLS>();
  cache.Put("a", a);
  cache.Put("b", b);
  EXPECT_EQ(cache.Get("a"), a);  // a is now the most recent
  cache.Put("c", c);             // so b goes
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_EQ(cache.Get("a"), a);
  EXPECT_EQ(cache.Get("c"), c);
  EXPECT_EQ(cache.Size(), 2u);
  cache.Put("a", b);  // replacing keeps the size
  EXPECT_EQ(cache.Get("a"), b);
  EXPECT_EQ(cache.Size(), 2u);
}

// The outcomes a waiter was handed.
struct Outcomes {
  std::vector<Result<MintCache::Value>> got;
  MintCache::Waiter Waiter() {
    return [this](const Result<MintCache::Value>& outcome) { got.push_back(outcome); };
  }
};

TEST(MintCache, MintsAMissingHostOnceAndRetriesFailures) {
  MintCache cache(4);
  Outcomes first, second;
  EXPECT_TRUE(cache.Join("a", first.Waiter()));  // the caller mints
  cache.Finish("a", Failf("only RSA keys supported"));
  ASSERT_EQ(first.got.size(), 1u);
  EXPECT_EQ(first.got[0].error().message(), "only RSA keys supported");
  EXPECT_TRUE(cache.Join("a", second.Waiter()));  // failures are not kept

  auto value = std::make_shared<const HostTLS>();
  cache.Finish("a", value);
  ASSERT_EQ(second.got.size(), 1u);
  EXPECT_EQ(*second.got[0], value);
  Outcomes later;
  EXPECT_FALSE(cache.Join("a", later.Waiter()));  // stored: handed over at once
  ASSERT_EQ(later.got.size(), 1u);
  EXPECT_EQ(*later.got[0], value);
  EXPECT_EQ(cache.Get("a"), value);
}

TEST(MintCache, ConcurrentCallersShareOneMint) {
  MintCache cache(4);
  std::atomic<int> mints = 0;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto value = std::make_shared<const HostTLS>();
  std::mutex mutex;
  std::vector<MintCache::Value> got;
  auto waiter = [&](const Result<MintCache::Value>& outcome) {
    std::lock_guard lock(mutex);
    got.push_back(*outcome);
  };
  // Each caller mints only when Join makes it the minter.
  auto ask = [&] {
    if (!cache.Join("h", waiter)) return;
    if (mints.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    cache.Finish("h", value);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(ask);
  entered.get_future().wait();  // the first mint is under way before the others ask
  for (int i = 1; i < 8; ++i) threads.emplace_back(ask);
  for (auto& t : threads) {
    if (&t != &threads.front()) t.join();
  }
  EXPECT_EQ(cache.Size(), 0u);  // the others joined; nothing is stored before the mint ends
  release.set_value();
  threads.front().join();
  EXPECT_EQ(mints.load(), 1);
  ASSERT_EQ(got.size(), 8u);
  for (const auto& g : got) EXPECT_EQ(g, value);
}

}  // namespace
}  // namespace sealpost::ostrel::certs
