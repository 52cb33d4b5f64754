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

TEST(MemoryCache, OptionsOfAnyFormAreIgnored) {
  for (const char* options : {"{}", "[1, 2]", "plain", "{size: 10, nested: {a: b}}"}) {
    SCOPED_TRACE(options);
    CachePtr cache = Make(options);
    cache->Set("k", "v");
    EXPECT_EQ(cache->Get("k"), "v");
  }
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
