#include "jwt/keyserver/jwks/jwks.h"

#include <atomic>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "jose/jwk.h"
#include "jwt/keyserver/keyregistry/keycache/memory/memory.h"
#include "log/logger.h"
#include "support/registry_standin.h"
#include "support/testkey.h"

namespace sealpost::jwt::keyserver::jwks {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::RegistryStandin;

json ECKey(std::string kid) {
  jose::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return json::parse(*jose::PublicJWKOf(key.get(), std::move(kid))->MarshalJSON());
}

std::string Set(std::initializer_list<std::string> kids) {
  json keys = json::array();
  for (const auto& kid : kids) keys.push_back(ECKey(kid));
  return json{{"keys", keys}}.dump();
}

json Answer(std::string body, std::string cache_control = "") {
  return RegistryStandin::JWKAnswer(std::move(body), std::move(cache_control));
}

// A clock the test moves forward; it starts at the real time, so the
// stand-in's Date fields read as current.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
  void Advance(std::chrono::seconds by) { *offset += by.count(); }
  std::function<std::chrono::system_clock::time_point()> Function() const {
    return [offset = offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset->load()); };
  }
};

// The key cache under the reader; registered once per test program.
void RegisterCache() {
  static std::once_flag once;
  std::call_once(once, [] { keyregistry::keycache::memory::Register(); });
}

class JwksTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterCache(); }

  ReaderPtr Reader(IssuerConfig issuer, config::Duration min_refresh = 30s) {
    Config cfg;
    cfg.issuers.push_back(std::move(issuer));
    cfg.min_refresh_interval = min_refresh;
    auto reader = NewReader(cfg, Options{.fetch_timeout = 5s, .clock = clock.Function()});
    EXPECT_TRUE(reader) << reader.error().message();
    return std::move(*reader);
  }
  IssuerConfig Direct() {
    return {.issuer = "https://issuer.test", .jwks_uri = *url::Url::Parse(standin.Url() + "/jwks")};
  }
  std::size_t Fetches(std::string_view path = "/jwks") {
    std::size_t n = 0;
    for (const auto& request : standin.Requests()) n += request.path() == path;
    return n;
  }

  RegistryStandin standin;
  TestClock clock;
};

TEST_F(JwksTest, DiscoveryThenTheSet) {
  const std::string issuer = standin.Url();
  standin.SetScript({{"routes", json::array({
                                    RegistryStandin::Route("GET", "/.well-known/openid-configuration",
                                                           {Answer(json{{"issuer", issuer},
                                                                        {"jwks_uri", issuer + "/keys/set"}}
                                                                       .dump())}),
                                    RegistryStandin::Route("GET", "/keys/set", {Answer(Set({"k1", "k2"}))}),
                                })}});
  auto reader = Reader({.issuer = issuer, .discovery = true});
  auto key = reader->GetPublicKey(issuer, "k2");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ((*key)->JWK().type, "EC");
  auto requests = standin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path(), "/.well-known/openid-configuration");
  EXPECT_EQ(requests[1].path(), "/keys/set");
  for (const auto& request : requests) EXPECT_EQ(request.header("User-Agent"), "sealpost/0.1.0");

  // Both answers said nothing of caching: they serve for ten minutes, then
  // are fetched again.
  clock.Advance(9min);
  EXPECT_TRUE(reader->GetPublicKey(issuer, "k1"));
  EXPECT_EQ(standin.Requests().size(), 2u);
  clock.Advance(2min);
  EXPECT_TRUE(reader->GetPublicKey(issuer, "k1"));
  EXPECT_EQ(standin.Requests().size(), 4u);

  // Another issuer finds nothing, without a fetch.
  auto other = reader->GetPublicKey("https://elsewhere.test", "k1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrPublicKeyNotFound()));
  EXPECT_EQ(standin.Requests().size(), 4u);
}

TEST_F(JwksTest, ADiscoveryDocumentOfAnotherIssuerIsRefused) {
  const std::string issuer = standin.Url();
  standin.SetScript(
      {{"routes", json::array({RegistryStandin::Route(
                      "GET", "/.well-known/openid-configuration",
                      {Answer(json{{"issuer", "https://evil.test"}, {"jwks_uri", issuer + "/jwks"}}.dump())})})}});
  auto reader = Reader({.issuer = issuer, .discovery = true});
  auto key = reader->GetPublicKey(issuer, "k1");
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), testing::HasSubstr("names another issuer"));
  EXPECT_FALSE(key.error().Is(ErrPublicKeyNotFound()));
  EXPECT_EQ(Fetches(), 0u);
}

// A new kid makes the set be fetched again; an old kid the issuer removed
// is refused, at once while the interval runs.
TEST_F(JwksTest, Rotation) {
  standin.SetScript({{"routes", json::array({RegistryStandin::Route("GET", "/jwks", {Answer(Set({"old"}))})})}});
  auto reader = Reader(Direct());
  ASSERT_TRUE(reader->GetPublicKey("https://issuer.test", "old"));
  ASSERT_EQ(Fetches(), 1u);

  standin.SetScript({{"routes", json::array({RegistryStandin::Route("GET", "/jwks", {Answer(Set({"new"}))})})}});
  auto fresh = reader->GetPublicKey("https://issuer.test", "new");
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_EQ(Fetches(), 2u);
  // The refetch went past the stored answer, fresh as it was.
  EXPECT_EQ(standin.Requests().back().header("Cache-Control"), "no-cache");

  auto removed = reader->GetPublicKey("https://issuer.test", "old");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().Is(ErrPublicKeyNotFound()));
  EXPECT_EQ(Fetches(), 2u);
  clock.Advance(31s);
  EXPECT_FALSE(reader->GetPublicKey("https://issuer.test", "old"));
  EXPECT_EQ(Fetches(), 3u);
  EXPECT_TRUE(reader->GetPublicKey("https://issuer.test", "new"));
  EXPECT_EQ(Fetches(), 3u);
}

// Tokens of unknown kids, many at once: at most one fetch per interval.
TEST_F(JwksTest, UnknownKidFloodFetchesOncePerInterval) {
  standin.SetScript(
      {{"routes", json::array({RegistryStandin::Route("GET", "/jwks", {Answer(Set({"k1"}), "max-age=3600")})})}});
  auto reader = Reader(Direct());
  ASSERT_TRUE(reader->GetPublicKey("https://issuer.test", "k1"));
  constexpr int kFlood = 200;
  std::vector<std::future<Result<key::PublicKeyPtr>>> answers;
  for (int i = 0; i < kFlood; ++i) {
    auto promise = std::make_shared<std::promise<Result<key::PublicKeyPtr>>>();
    answers.push_back(promise->get_future());
    reader->GetPublicKeyAsync("https://issuer.test", "unknown-" + std::to_string(i),
                              [promise](Result<key::PublicKeyPtr> key) { promise->set_value(std::move(key)); });
  }
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto key = answer.get();
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().Is(ErrPublicKeyNotFound()));
  }
  EXPECT_EQ(Fetches(), 2u);
  clock.Advance(31s);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(reader->GetPublicKey("https://issuer.test", "again"));
  EXPECT_EQ(Fetches(), 3u);
}

// Concurrent lookups of a set not stored yet share one fetch.
TEST_F(JwksTest, ConcurrentLookupsShareOneFetch) {
  json slow = Answer(Set({"k1"}));
  slow["delay"] = 0.3;
  standin.SetScript({{"routes", json::array({RegistryStandin::Route("GET", "/jwks", {slow})})}});
  auto reader = Reader(Direct());
  std::vector<std::future<Result<key::PublicKeyPtr>>> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(std::async(std::launch::async, [&reader] {
      return reader->GetPublicKey("https://issuer.test", "k1");
    }));
  }
  for (auto& answer : answers) EXPECT_TRUE(answer.get());
  EXPECT_EQ(Fetches(), 1u);
}

// While the issuer fails, the stored set serves for an hour past its
// lifetime, with a warning; then lookups fail (not "not found").
TEST_F(JwksTest, OutageServesStaleKeysWithAWarning) {
  standin.SetScript(
      {{"routes", json::array({RegistryStandin::Route("GET", "/jwks", {Answer(Set({"k1"}), "max-age=60")})})}});
  auto reader = Reader(Direct());
  ASSERT_TRUE(reader->GetPublicKey("https://issuer.test", "k1"));
  standin.SetScript({{"routes", json::array({RegistryStandin::Route("GET", "/jwks", {{{"status", 503}}})})}});
  clock.Advance(120s);
  log::Capture capture;
  auto stale = reader->GetPublicKey("https://issuer.test", "k1");
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_THAT(capture.Text(), testing::HasSubstr("Key set fetch failed, serving a stale answer"));
  EXPECT_EQ(Fetches(), 2u);
  clock.Advance(1h);
  auto gone = reader->GetPublicKey("https://issuer.test", "k1");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().Is(ErrPublicKeyNotFound()));
  EXPECT_THAT(gone.error().message(), testing::HasSubstr("status code 503"));
}

TEST(JwksConfig, Refusals) {
  RegisterCache();
  const struct {
    std::string name, yaml, want;
  } cases[] = {
      {"no issuers", "{}", "jwks: the \"issuers\" option lists no issuer"},
      {"neither address", "{issuers: [{issuer: 'https://a.test'}]}",
       "jwks: issuer \"https://a.test\" needs exactly one of jwks_uri and discovery: true"},
      {"both addresses", "{issuers: [{issuer: 'https://a.test', discovery: true, jwks_uri: 'https://a.test/k'}]}",
       "jwks: issuer \"https://a.test\" needs exactly one of jwks_uri and discovery: true"},
      {"listed twice",
       "{issuers: [{issuer: 'https://a.test', discovery: true}, {issuer: 'https://a.test', discovery: true}]}",
       "jwks: issuer \"https://a.test\" listed twice"},
      {"no name", "{issuers: [{discovery: true}]}", "jwks: an issuer without a name"},
      {"not http", "{issuers: [{issuer: a, jwks_uri: 'file:///etc/keys'}]}",
       "jwks: the jwks_uri of issuer \"a\" must be an http(s) URL with a host, got \"file:///etc/keys\""},
      {"issuer no URL for discovery", "{issuers: [{issuer: 'svc-a', discovery: true}]}",
       "jwks: the discovery address of issuer \"svc-a\" must be an http(s) URL with a host, got "
       "\"svc-a/.well-known/openid-configuration\""},
      {"negative interval", "{issuers: [{issuer: 'https://a.test', discovery: true}], min_refresh_interval: -1s}",
       "jwks: min_refresh_interval is negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = New({"jwks", YAML::Load(c.yaml)});
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message(), c.want);
  }
  auto made = New({"jwks", YAML::Load("{issuers: [{issuer: 'https://a.test', discovery: true}]}")});
  EXPECT_TRUE(made) << made.error().message();
}

}  // namespace
}  // namespace sealpost::jwt::keyserver::jwks
