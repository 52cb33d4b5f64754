#include "jwt/keyserver/keyregistry/keycache/memory/memory.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/logger.h"

namespace sealpost::jwt::keyserver::keyregistry::keycache::memory {
namespace {

CachePtr Make(const char* options_yaml = nullptr) {
  config::RegistrableComponentConfig component{"memory", options_yaml ? YAML::Load(options_yaml) : YAML::Node()};
  auto cache = New(component);
  EXPECT_TRUE(cache);
  return std::move(*cache);
}

TEST(MemoryCache, GetSetDeleteReplace) {
  CachePtr cache = Make();
  EXPECT_EQ(cache->Get("k"), std::nullopt);
  cache->Set("k", std::string("a\0b", 3));
  EXPECT_EQ(cache->Get("k"), std::string("a\0b", 3));
  cache->Set("k", "second");
  EXPECT_EQ(cache->Get("k"), "second");
  cache->Delete("k");
  EXPECT_EQ(cache->Get("k"), std::nullopt);
  cache->Delete("never stored");
  // Keys are whole texts, not prefixes.
  cache->Set("http://r/services/a/keys/b", "x");
  EXPECT_EQ(cache->Get("http://r/services/a/keys/"), std::nullopt);
}

TEST(MemoryCache, UnknownOptionsAreIgnoredAndMaxBytesIsChecked) {
  for (const char* options : {"{}", "{size: 10, nested: {a: b}}", "{max_bytes: 1000}"}) {
    SCOPED_TRACE(options);
    CachePtr cache = Make(options);
    cache->Set("k", "v");
    EXPECT_EQ(cache->Get("k"), "v");
  }
  for (const char* options : {"{max_bytes: 0}", "{max_bytes: -5}", "{max_bytes: lots}", "[1, 2]"}) {
    SCOPED_TRACE(options);
    EXPECT_FALSE(New({"memory", YAML::Load(options)}));
  }
}

// Values of 1,000 bytes in a cache of 10,000: the ones used least recently
// make room, whatever was stored first.
TEST(MemoryCache, HoldsItsBudgetDroppingTheLeastRecentlyUsed) {
  CachePtr cache = NewWithOptions({.max_bytes = 10000});
  const std::string value(1000, 'v');
  for (int i = 0; i < 8; ++i) cache->Set("k" + std::to_string(i), value);
  ASSERT_TRUE(cache->Get("k0")) << "eight fit";
  for (int i = 8; i < 100; ++i) {
    cache->Set("k" + std::to_string(i), value);
    ASSERT_TRUE(cache->Get("k0")) << "used each time, so never the one to go: " << i;
  }
  int kept = 0;
  for (int i = 0; i < 100; ++i) kept += cache->Get("k" + std::to_string(i)).has_value();
  EXPECT_GE(kept, 5);
  EXPECT_LE(kept, 9);
  for (int i = 90; i < 100; ++i) {
    if (cache->Get("k" + std::to_string(i))) continue;
    EXPECT_LT(i, 95) << "the newest stay";
  }
  // A value larger than the whole budget is not kept, nor what it replaced.
  cache->Set("k0", std::string(20000, 'x'));
  EXPECT_EQ(cache->Get("k0"), std::nullopt);
}

TEST(MemoryCache, AnEntryWithALifetimeGoesWhenItPasses) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  CachePtr cache = NewWithOptions({.clock = [&] { return now; }});
  cache->Set("short", "a", std::chrono::seconds(10));
  cache->Set("long", "b", std::chrono::seconds(60));
  cache->Set("forever", "c");
  cache->Set("already over", "d", std::chrono::seconds(0));
  EXPECT_EQ(cache->Get("already over"), std::nullopt);
  now += std::chrono::seconds(9);
  EXPECT_EQ(cache->Get("short"), "a");
  now += std::chrono::seconds(2);
  EXPECT_EQ(cache->Get("short"), std::nullopt);
  EXPECT_EQ(cache->Get("long"), "b");
  // Stored again without a lifetime, an entry loses the old one.
  cache->Set("long", "b2");
  now += std::chrono::hours(2);
  EXPECT_EQ(cache->Get("long"), "b2");
  EXPECT_EQ(cache->Get("forever"), "c");
}

// Entries nobody asks for again still go at the end of their lifetime: a
// flood of short-lived entries leaves room for the long-lived ones.
TEST(MemoryCache, ExpiredEntriesMakeRoomBeforeLiveOnes) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  CachePtr cache = NewWithOptions({.max_bytes = 20000, .clock = [&] { return now; }});
  cache->Set("key", std::string(1000, 'k'));
  for (int i = 0; i < 1000; ++i) {
    cache->Set("miss" + std::to_string(i), std::string(1000, 'm'), std::chrono::seconds(1));
    now += std::chrono::milliseconds(100);
  }
  EXPECT_TRUE(cache->Get("key")) << "ten live misses at a time never push it out";
}

TEST(MemoryCache, LogsItsStartAtDebug) {
  log::Capture capture;
  log::Level saved = log::GetLevel();
  log::SetLevel(log::Level::Debug);
  Make();
  log::SetLevel(saved);
  EXPECT_NE(capture.Text().find("msg=\"Initializing in-memory key cache.\""), std::string::npos) << capture.Text();
}

TEST(MemoryCache, StopIsAlreadyDoneAndEntriesStayReadable) {
  CachePtr cache = Make();
  cache->Set("k", "v");
  stop::Done done = cache->Stop();
  EXPECT_TRUE(done.IsClosed());
  EXPECT_TRUE(done == stop::AlreadyDone());
  EXPECT_EQ(cache->Get("k"), "v");
}

TEST(MemoryCache, ReadersAndWritersRunTogether) {
  CachePtr cache = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "k" + std::to_string(i % 16);
        if (t % 2 == 0) {
          cache->Set(key, std::string(64, static_cast<char>('a' + t)));
        } else if (auto value = cache->Get(key)) {
          // Every value read is one that some writer stored whole.
          ASSERT_EQ(value->size(), 64u);
          ASSERT_EQ(std::string(64, value->front()), *value);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace sealpost::jwt::keyserver::keyregistry::keycache::memory
