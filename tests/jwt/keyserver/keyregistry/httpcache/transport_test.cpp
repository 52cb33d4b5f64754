// The caching transport against a real registry stand-in on loopback; the
// transport's clock runs ahead of the wall clock when a test ages entries.

#include "jwt/keyserver/keyregistry/httpcache/transport.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "support/registry_standin.h"

namespace sealpost::jwt::keyserver::keyregistry::httpcache {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::RegistryStandin;
using ::testing::HasSubstr;

// The byte store under the transport: a plain map, so the tests see exactly
// what the transport stored, and for how long it may keep it.
class MapCache : public keycache::Cache {
 public:
  void Delete(std::string_view key) override {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(key));
  }
  std::optional<std::string> Get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(std::string(key));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }
  void Set(std::string key, std::string value, std::optional<std::chrono::nanoseconds> lifetime) override {
    std::lock_guard lock(mutex_);
    lifetimes_.insert_or_assign(key, lifetime);
    entries_.insert_or_assign(std::move(key), std::move(value));
  }
  stop::Done Stop() override { return stop::AlreadyDone(); }
  // The lifetime the entry was stored with.
  std::optional<std::chrono::nanoseconds> Lifetime(const std::string& key) {
    std::lock_guard lock(mutex_);
    return lifetimes_.at(key);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::map<std::string, std::optional<std::chrono::nanoseconds>> lifetimes_;
};

class CachingTransportTest : public ::testing::Test {
 protected:
  CachingTransportTest()
      : cache_(std::make_unique<MapCache>()), map_(static_cast<MapCache&>(*cache_)),
        transport_(*cache_, ostrel::transport::NewDefaultTransport(),
                   Options{.stale_if_error = std::chrono::hours(1), .max_body = 1 << 16, .clock = [this] {
                             return std::chrono::system_clock::now() + std::chrono::seconds(ahead_.load());
                           }}) {}

  // Runs one exchange to completion on a context of its own.
  Result<Reply> Get(const std::string& path, std::string method = "GET") {
    auto request = std::make_shared<ostrel::Request>();
    request->method = std::move(method);
    request->url = *url::Url::Parse(registry_.Url() + path);
    request->host = request->url.host;
    request->header.Set("User-Agent", "test");
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, transport_.RoundTrip(request), boost::asio::use_future);
    io.run();
    return future.get();
  }

  void Answers(const std::string& path, json answers) {
    registry_.SetScript({{"routes", json::array({RegistryStandin::Route("GET", path, std::move(answers))})}});
  }

  static json Ok(std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    json answer = {{"status", 200}, {"body", std::move(body)}, {"headers", json::array()}};
    for (auto& [name, value] : headers) answer["headers"].push_back({name, value});
    return answer;
  }

  void Age(std::chrono::seconds by) { ahead_ += by.count(); }

  RegistryStandin registry_;
  std::atomic<std::int64_t> ahead_{0};
  keycache::CachePtr cache_;
  MapCache& map_;
  CachingTransport transport_;
};

TEST_F(CachingTransportTest, FreshAnswersComeFromTheStore) {
  Answers("/k", json::array({Ok("one", {{"Cache-Control", "max-age=60"}}), Ok("two", {})}));
  auto first = Get("/k");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->source, Source::origin);
  Age(30s);
  auto second = Get("/k");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->source, Source::store);
  EXPECT_EQ(second->body, "one");
  EXPECT_EQ(second->response->status_code, 200);
  EXPECT_EQ(second->response->header.Get("X-From-Cache"), "1");
  EXPECT_GE(std::stoi(second->response->header.Get("Age")), 30);
  auto hit = transport_.Fresh(registry_.Url() + "/k", {});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, "one");
  EXPECT_EQ(hit->status_code, 200);
  EXPECT_EQ(registry_.Requests().size(), 1u);

  // Past its lifetime, without validators: asked again in full.
  Age(31s);
  EXPECT_FALSE(transport_.Fresh(registry_.Url() + "/k", {}));
  auto third = Get("/k");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "two");
  ASSERT_EQ(registry_.Requests().size(), 2u);
  EXPECT_FALSE(registry_.Requests()[1].has("If-None-Match"));
}

// An answer other than 200 is kept only while it is fresh: the store is told
// its lifetime, and one without freshness is not stored at all.
TEST_F(CachingTransportTest, OtherAnswersAreStoredForTheirLifetimeOnly) {
  registry_.SetScript({{"routes", json::array({
      RegistryStandin::Route("GET", "/ok", json::array({Ok("key", {{"Cache-Control", "max-age=60"}})})),
      RegistryStandin::Route("GET", "/gone", json::array({{{"status", 404}, {"headers", {{"Cache-Control", "max-age=60"}}}}})),
      RegistryStandin::Route("GET", "/forever", json::array({{{"status", 404}, {"headers", {{"Cache-Control", "max-age=999999999"}}}}})),
      RegistryStandin::Route("GET", "/plain", json::array({{{"status", 404}}})),
  })}});
  for (const char* path : {"/ok", "/gone", "/forever", "/plain"}) ASSERT_TRUE(Get(path)) << path;
  EXPECT_EQ(map_.Lifetime(registry_.Url() + "/ok"), std::nullopt);
  auto gone = map_.Lifetime(registry_.Url() + "/gone");
  ASSERT_TRUE(gone);
  EXPECT_GT(*gone, 55s);
  EXPECT_LE(*gone, 60s);
  EXPECT_LE(map_.Lifetime(registry_.Url() + "/forever").value(), 24h) << "a day at most";
  EXPECT_EQ(cache_->Get(registry_.Url() + "/plain"), std::nullopt);
  // A stored 404 past its lifetime is never answered from the store.
  Age(61s);
  EXPECT_FALSE(transport_.Fresh(registry_.Url() + "/gone", {}));
}

TEST_F(CachingTransportTest, WhatMayNotBeStoredIsAskedForEachTime) {
  for (const char* cache_control : {"no-store", "max-age=60, no-store", "no-cache", "max-age=60, no-cache"}) {
    SCOPED_TRACE(cache_control);
    std::size_t before = registry_.Requests().size();
    Answers("/k", json::array({Ok("x", {{"Cache-Control", cache_control}})}));
    ASSERT_TRUE(Get("/k"));
    ASSERT_TRUE(Get("/k"));
    EXPECT_EQ(registry_.Requests().size(), before + 2);
  }
}

TEST_F(CachingTransportTest, StaleAnswersAreRevalidatedAnd304Refreshes) {
  struct Case {
    const char* name;
    std::pair<std::string, std::string> validator;
    std::string conditional;  // the field the revalidation must carry
  } cases[] = {
      {"ETag", {"ETag", "\"v1\""}, "If-None-Match"},
      {"Last-Modified", {"Last-Modified", "Sun, 20 Dec 2026 10:00:00 GMT"}, "If-Modified-Since"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ahead_ = 0;
    cache_->Delete(registry_.Url() + "/k");
    std::size_t before = registry_.Requests().size();
    registry_.SetScript({{"routes", json::array({
        {{"method", "GET"}, {"path", "/k"}, {"headers", {{c.conditional, c.validator.second}}},
         {"answers", json::array({{{"status", 304}, {"headers", json::array({{"Cache-Control", "max-age=60"}})}}})}},
        RegistryStandin::Route("GET", "/k", json::array({Ok("key", {{"Cache-Control", "max-age=10"}, c.validator})})),
    })}});
    ASSERT_TRUE(Get("/k"));
    Age(11s);
    auto revalidated = Get("/k");
    ASSERT_TRUE(revalidated) << revalidated.error().message();
    EXPECT_EQ(revalidated->response->status_code, 200);
    EXPECT_EQ(revalidated->body, "key");
    EXPECT_EQ(revalidated->source, Source::revalidated);
    auto seen = registry_.Requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().header(c.conditional), c.validator.second);
    // The 304's max-age=60 now governs the stored answer; its Date, by the
    // wall clock, makes it 11 s old already on this clock.
    Age(40s);
    EXPECT_TRUE(transport_.Fresh(registry_.Url() + "/k", {}));
    Age(10s);
    EXPECT_FALSE(transport_.Fresh(registry_.Url() + "/k", {}));
  }
}

TEST_F(CachingTransportTest, FailuresLeaveAStaleKeyServingWithAWarningAMinute) {
  registry_.SetScript({{"routes", json::array({
      RegistryStandin::Route("GET", "/k", json::array({Ok("key", {{"Cache-Control", "max-age=10"}}),
                                                       {{"status", 503}}, {{"action", "reset"}}, {{"status", 500}},
                                                       {{"status", 500}}})),
  })}});
  ASSERT_TRUE(Get("/k"));
  Age(20s);
  log::Capture capture;
  for (int i = 0; i < 3; ++i) {  // 503, reset, 500
    SCOPED_TRACE(i);
    auto stale = Get("/k");
    ASSERT_TRUE(stale) << stale.error().message();
    EXPECT_EQ(stale->body, "key");
    EXPECT_EQ(stale->source, Source::stale);
  }
  EXPECT_EQ(capture.Lines().size(), 1u) << capture.Text();
  EXPECT_THAT(capture.Text(), HasSubstr("level=warning"));
  EXPECT_THAT(capture.Text(), HasSubstr("status code 503"));
  Age(61s);
  ASSERT_TRUE(Get("/k"));
  EXPECT_EQ(capture.Lines().size(), 2u) << capture.Text();

  // Past the hour the failure is the answer.
  Age(3600s);
  auto failed = Get("/k");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->response->status_code, 500);
}

TEST_F(CachingTransportTest, NoStaleAnswerWhereTheRegistryForbidsOrDenies) {
  struct Case {
    const char* name;
    json first;
    json then;
    int want_status;  // what the second, failing or denying, exchange gives
  } cases[] = {
      {"must-revalidate", Ok("key", {{"Cache-Control", "max-age=1, must-revalidate"}}), {{"status", 502}}, 502},
      {"registry's own stale-if-error=5 ran out", Ok("key", {{"Cache-Control", "max-age=1, stale-if-error=5"}}),
       {{"status", 500}}, 500},
      {"404 replaces the key", Ok("key", {{"Cache-Control", "max-age=1"}}), {{"status", 404}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_->Delete(registry_.Url() + "/k");
    Answers("/k", json::array({c.first, c.then}));
    ASSERT_TRUE(Get("/k"));
    Age(10s);
    auto second = Get("/k");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->response->status_code, c.want_status);
    EXPECT_EQ(second->source, Source::origin);
  }
  // After the 404 the key is gone for good: a failure now has nothing to fall back on.
  Answers("/k", json::array({{{"status", 503}}}));
  auto failed = Get("/k");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->response->status_code, 503);
}

TEST_F(CachingTransportTest, VaryAndUnsafeMethods) {
  Answers("/k", json::array({Ok("v", {{"Cache-Control", "max-age=60"}, {"Vary", "User-Agent"}})}));
  ASSERT_TRUE(Get("/k"));
  ostrel::Header same, other;
  same.Set("User-Agent", "test");
  other.Set("User-Agent", "someone else");
  EXPECT_TRUE(transport_.Fresh(registry_.Url() + "/k", same));
  EXPECT_FALSE(transport_.Fresh(registry_.Url() + "/k", other));

  registry_.SetScript({{"routes", json::array({RegistryStandin::Route("DELETE", "/k", json::array({{{"status", 204}}}))})}});
  ASSERT_TRUE(Get("/k", "DELETE"));
  EXPECT_FALSE(transport_.Fresh(registry_.Url() + "/k", same));
}

TEST_F(CachingTransportTest, BadBodiesFailTheExchange) {
  struct Case {
    const char* name;
    json answer;
    const char* error;
  } cases[] = {
      {"longer than the limit", {{"status", 200}, {"repeat", {"x", 70000}}}, "longer than 65536 bytes"},
      {"cut short", {{"status", 200}, {"body", "0123456789"}, {"action", "truncate"}}, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers("/k", json::array({c.answer}));
    auto reply = Get("/k");
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message(), HasSubstr(c.error));
    EXPECT_FALSE(cache_->Get(registry_.Url() + "/k"));
  }
}

TEST_F(CachingTransportTest, DamagedStoreEntriesAreDropped) {
  cache_->Set(registry_.Url() + "/k", "not a stored answer");
  Answers("/k", json::array({Ok("fresh", {{"Cache-Control", "max-age=60"}})}));
  EXPECT_FALSE(transport_.Fresh(registry_.Url() + "/k", {}));
  auto reply = Get("/k");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "fresh");
  EXPECT_TRUE(transport_.Fresh(registry_.Url() + "/k", {}));
}

}  // namespace
}  // namespace sealpost::jwt::keyserver::keyregistry::httpcache
