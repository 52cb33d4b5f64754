#include "ostrel/certs/cache.h"

#include <atomic>
#include <future>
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

TEST(MintCache, MintsAMissingHostOnceAndRetriesFailures) {
  MintCache cache(4);
  int mints = 0;
  auto fail = [&]() -> Result<MintCache::Value> {
    ++mints;
    return Failf("only RSA keys supported");
  };
  EXPECT_FALSE(cache.GetOrMint("a", fail));
  EXPECT_FALSE(cache.GetOrMint("a", fail));
  EXPECT_EQ(mints, 2);  // failures are not kept

  auto value = std::make_shared<const HostTLS>();
  auto succeed = [&]() -> Result<MintCache::Value> {
    ++mints;
    return value;
  };
  EXPECT_EQ(*cache.GetOrMint("a", succeed), value);
  EXPECT_EQ(*cache.GetOrMint("a", succeed), value);
  EXPECT_EQ(mints, 3);
}

TEST(MintCache, ConcurrentCallersShareOneMint) {
  MintCache cache(4);
  std::atomic<int> mints = 0;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto value = std::make_shared<const HostTLS>();
  auto mint = [&]() -> Result<MintCache::Value> {
    if (mints.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
    return value;
  };
  std::vector<std::thread> threads;
  std::vector<MintCache::Value> got(8);
  threads.emplace_back([&] { got[0] = *cache.GetOrMint("h", mint); });
  entered.get_future().wait();  // the first mint is under way before the others ask
  for (int i = 1; i < 8; ++i) threads.emplace_back([&, i] { got[i] = *cache.GetOrMint("h", mint); });
  release.set_value();
  for (auto& t : threads) t.join();
  EXPECT_EQ(mints.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, value);
}

}  // namespace
}  // namespace sealpost::ostrel::certs
