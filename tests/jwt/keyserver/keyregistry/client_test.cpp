// The key registry client against a real registry stand-in on loopback:
// what goes on the wire (as the stand-in received it) and what the reader
// and manager make of each answer.

#include "jwt/keyserver/keyregistry/client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jose/jwt.h"
#include "jwt/keyserver/keyregistry/keycache/memory/memory.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "support/registry_standin.h"
#include "support/testkey.h"

namespace sealpost::jwt::keyserver::keyregistry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::RegistryRequest;
using support::RegistryStandin;
using ::testing::UnorderedElementsAre;
using ::testing::HasSubstr;

class Registered : public ::testing::Environment {
 public:
  void SetUp() override { keycache::memory::Register(); }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new Registered);

// The public half of the shared test key under another id.
key::PublicKeyPtr PublicKeyWithID(std::string id) {
  jose::JWK jwk = support::TestKey().JWK();
  jwk.id = std::move(id);
  return std::make_shared<const key::PublicKey>(std::move(jwk));
}

std::string JWKJson(const std::string& id) { return *PublicKeyWithID(id)->MarshalJSON(); }

// The JWK JSON with its "kty" replaced (removed when empty).
std::string Retyped(const std::string& jwk, const std::string& kty) {
  json object = json::parse(jwk);
  if (kty.empty()) {
    object.erase("kty");
  } else {
    object["kty"] = kty;
  }
  return object.dump();
}

url::Url Url(const std::string& text) { return *url::Url::Parse(text); }

// The family's series by the value of their one label.
std::map<std::string, double> Counts(const metrics::Registry& registry, std::string_view family) {
  std::map<std::string, double> counts;
  for (const auto& collected : registry.Collect()) {
    if (collected.name != family) continue;
    for (const auto& sample : collected.samples) counts[sample.labels.at(0).second] = sample.value;
  }
  return counts;
}

config::SignerParams Params(std::string issuer = "svc") {
  config::SignerParams params;
  params.issuer = std::move(issuer);
  return params;
}

// Turns debug logging on for its lifetime and captures the lines.
class DebugLog {
 public:
  DebugLog() : saved_(log::GetLevel()) { log::SetLevel(log::Level::Debug); }
  ~DebugLog() { log::SetLevel(saved_); }
  std::string Text() const { return capture_.Text(); }

 private:
  log::Level saved_;
  log::Capture capture_;
};

TEST(KeyRegistryConstruction, TheRegistryOptionIsRequired) {
  struct Case {
    const char* name;
    const char* options;
    const char* error;
  } cases[] = {
      {"no options", "", "the \"registry\" option is required"},
      {"no registry", "{cache: {type: memory}}", "the \"registry\" option is required"},
      {"null registry", "{registry: ~}", "the \"registry\" option is required"},
      {"no host", "{registry: /api/}", "needs a scheme and host"},
      {"not a URL", "{registry: [1]}", "yaml: line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YAML::Node options = *c.options ? YAML::Load(c.options) : YAML::Node();
    auto reader = constructReader({"keyregistry", options});
    ASSERT_FALSE(reader);
    EXPECT_THAT(reader.error().message(), HasSubstr(c.error));
    auto manager = constructManager({"keyregistry", options}, Params());
    ASSERT_FALSE(manager);
    EXPECT_THAT(manager.error().message(), HasSubstr(c.error));
  }
  auto unknown = constructReader({"keyregistry", YAML::Load("{registry: 'http://r', cache: {type: redis}}")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unable to construct cache: server: unknown Cache type \"redis\" (forgotten import?); known: memory");
  EXPECT_TRUE(constructReader({"keyregistry", YAML::Load("{registry: 'http://r'}")}));
  EXPECT_TRUE(constructManager({"keyregistry", YAML::Load("{registry: 'http://r/api/'}")}, Params()));
}

// The shipped example's key server is a reader that can be made as written.
TEST(KeyRegistryConstruction, TheExampleConfigurationMakesAReader) {
  auto cfg = config::Load(std::string(SEALPOST_SOURCE_DIR) + "/examples/keyregistry-verifier.yaml");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const auto& key_server = cfg->verifier_proxy.verifier.key_server;
  EXPECT_EQ(key_server.type, "keyregistry");
  auto reader = constructReader(key_server);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE((*reader)->Stop().WaitFor(10s));
}

TEST(KeyRegistryAbsURL, SegmentsAreEscapedJoinedAndCleaned) {
  struct Case {
    const char* registry;
    std::string issuer, key_id;
    const char* want;
  } cases[] = {
      {"http://r/api/", "svc", "abc==", "http://r/api/services/svc/keys/abc%3D%3D"},
      {"http://r/api", "svc", "k", "http://r/api/services/svc/keys/k"},
      {"http://r", "svc", "k", "http://r/services/svc/keys/k"},
      {"http://r/", "svc", "k", "http://r/services/svc/keys/k"},
      {"https://r:8443/api/", "my service", "k", "https://r:8443/api/services/my+service/keys/k"},
      {"http://r/api/", "team/svc", "a/b", "http://r/api/services/team%2Fsvc/keys/a%2Fb"},
      {"http://r/api/", "s?x#y", "k&l=m%", "http://r/api/services/s%3Fx%23y/keys/k%26l%3Dm%25"},
      {"http://r/api/?tenant=1#frag", "svc", "k", "http://r/api/services/svc/keys/k"},
      {"http://u:p@r//a//b//", "svc", "k", "http://u:p@r/a/b/services/svc/keys/k"},
      {"http://r/a/./b/../c/", "svc", "k", "http://r/a/c/services/svc/keys/k"},
      {"http://r/api/", "svc", "ünï", "http://r/api/services/svc/keys/%C3%BCn%C3%AF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry + (" " + c.issuer + " " + c.key_id));
    url::Url got = absURL(Url(c.registry), {"services", c.issuer, "keys", c.key_id});
    EXPECT_EQ(got.String(), c.want);
    EXPECT_TRUE(got.raw_query.empty());
    EXPECT_TRUE(got.fragment.empty());
  }
}

TEST(KeyRegistryPrepareRequest, HeadersByMethod) {
  struct Case {
    const char* method;
    bool content_type;
  } cases[] = {{"GET", false}, {"PUT", true}, {"POST", true}, {"DELETE", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto request = prepareRequest(c.method, Url("http://r/x"), std::nullopt);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)->header.Get("User-Agent"), "KeyRegistryClient/0.1.0");
    EXPECT_EQ((*request)->header.Get("Content-Type"), c.content_type ? "application/json" : "");
    EXPECT_EQ((*request)->header.Fields().size(), c.content_type ? 2u : 1u);
  }
  EXPECT_FALSE(prepareRequest("BAD METHOD", Url("http://r/x"), std::nullopt));
}

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() {
    ReaderConfig cfg;
    cfg.registry = Url(registry_.Url() + "/api/?tenant=7");
    auto reader = NewReader(cfg, Options());
    EXPECT_TRUE(reader) << reader.error().message();
    reader_ = std::move(*reader);
  }

  ClientOptions Options() {
    ClientOptions options;
    options.request_timeout = 2s;
    options.clock = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(ahead_.load()); };
    options.metrics = &metrics_;
    return options;
  }

  std::map<std::string, double> Lookups() const { return Counts(metrics_, "sealpost_keyregistry_lookups_total"); }

  void Answer(const std::string& path, json answers) {
    registry_.SetScript({{"routes", json::array({RegistryStandin::Route("GET", path, std::move(answers))})}});
  }

  RegistryStandin registry_;
  std::atomic<std::int64_t> ahead_{0};
  metrics::Registry metrics_;
  ReaderPtr reader_;
};

TEST_F(ReaderTest, LookupIsAPlainGetOfTheEscapedPath) {
  Answer("/api/services/my+svc%2Fa/keys/abc%3D%3D", json::array({RegistryStandin::JWKAnswer(JWKJson("abc=="))}));
  auto key = reader_->GetPublicKey("my svc/a", "abc==");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ((*key)->ID(), "abc==");
  EXPECT_EQ((*key)->JWK().modulus, support::TestKey().JWK().modulus);
  auto seen = registry_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The registry URL's own query is dropped.
  EXPECT_EQ(seen[0].target, "/api/services/my+svc%2Fa/keys/abc%3D%3D");
  EXPECT_EQ(seen[0].header("User-Agent"), "KeyRegistryClient/0.1.0");
  EXPECT_THAT(seen[0].names(), UnorderedElementsAre("Host", "User-Agent"));
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ReaderTest, EachAnswerGivesItsOutcome) {
  struct Case {
    const char* name;
    std::function<json(const std::string& jwk)> answer;
    const char* error;  // nullptr: the key is found
  } cases[] = {
      {"200 with the key", [](auto& jwk) { return RegistryStandin::JWKAnswer(jwk); }, nullptr},
      {"key followed by more text", [](auto& jwk) { return json{{"status", 200}, {"body", jwk + " trailing {garbage"}}; }, nullptr},
      {"key after white space", [](auto& jwk) { return json{{"status", 200}, {"body", "\n  " + jwk}}; }, nullptr},
      {"404", [](auto&) { return json{{"status", 404}}; }, "Could not find any matching public key"},
      {"409", [](auto&) { return json{{"status", 409}}; },
       "Unexpected response code when looking for public key: got status code 409, expected 200"},
      {"500", [](auto&) { return json{{"status", 500}}; },
       "Unexpected response code when looking for public key: got status code 500, expected 200"},
      {"302", [](auto&) { return json{{"status", 302}}; },
       "Unexpected response code when looking for public key: got status code 302, expected 200"},
      {"garbage JSON", [](auto&) { return json{{"status", 200}, {"body", "{\"kid\": \"k1\", "}}; }, "JSON"},
      {"wrong kty", [](auto& jwk) { return json{{"status", 200}, {"body", Retyped(jwk, "EC")}}; },
       "key registry answered a key of type \"EC\", not RSA"},
      {"no kty", [](auto& jwk) { return json{{"status", 200}, {"body", Retyped(jwk, "")}}; },
       "key registry answered a key of type \"\", not RSA"},
      {"not an object", [](auto&) { return json{{"status", 200}, {"body", "[1, 2]"}}; }, "cannot unmarshal"},
      {"empty body", [](auto&) { return json{{"status", 200}}; }, "JSON"},
      {"10 MB body", [](auto&) { return json{{"status", 200}, {"body", "{\"kid\":\""}, {"repeat", {"a", 10 << 20}}}; },
       "longer than 1048576 bytes"},
      {"cut short", [](auto& jwk) { return json{{"status", 200}, {"body", jwk}, {"action", "truncate"}}; }, "EOF"},
      {"connection reset", [](auto&) { return json{{"action", "reset"}}; }, "reset"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key id per case: what one answer left in the cache does not meet the next.
    std::string kid = "k" + std::to_string(++n);
    Answer("/api/services/svc/keys/" + kid, json::array({c.answer(JWKJson(kid))}));
    auto key = reader_->GetPublicKey("svc", kid);
    if (!c.error) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ((*key)->ID(), kid);
      continue;
    }
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().message(), HasSubstr(c.error));
    if (std::string(c.name) == "404") {
      EXPECT_TRUE(key.error().Is(ErrPublicKeyNotFound()));
    }
  }
}

TEST_F(ReaderTest, CachedKeysAnswerWithoutTheRegistryAndStaleOnesOutliveAnOutage) {
  const std::string path = "/api/services/svc/keys/k1";
  Answer(path, json::array({RegistryStandin::JWKAnswer(JWKJson("k1"), "max-age=60"), {{"status", 503}}}));
  auto first = reader_->GetPublicKey("svc", "k1");
  ASSERT_TRUE(first) << first.error().message();
  for (int i = 0; i < 5; ++i) {
    auto again = reader_->GetPublicKey("svc", "k1");
    ASSERT_TRUE(again);
    // The same decoded key, not a copy made per lookup.
    EXPECT_EQ(again->get(), first->get());
  }
  EXPECT_EQ(registry_.Requests().size(), 1u);

  ahead_ = 120;
  log::Capture capture;
  auto stale = reader_->GetPublicKey("svc", "k1");
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ((*stale)->ID(), "k1");
  EXPECT_EQ(registry_.Requests().size(), 2u);
  EXPECT_THAT(capture.Text(), HasSubstr("level=warning"));

  // Past the hour the registry's failure is the lookup's.
  ahead_ = 120 + 3600;
  auto failed = reader_->GetPublicKey("svc", "k1");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("got status code 503"));
}

TEST_F(ReaderTest, ConcurrentMissesShareOneRequest) {
  const std::string path = "/api/services/svc/keys/new";
  json answer = RegistryStandin::JWKAnswer(JWKJson("new"), "max-age=60");
  answer["delay"] = 0.5;
  Answer(path, json::array({answer}));
  std::mutex mutex;
  std::condition_variable all_done;
  int answered = 0, found = 0;
  constexpr int kLookups = 200;
  for (int i = 0; i < kLookups; ++i) {
    reader_->GetPublicKeyAsync("svc", "new", [&](Result<key::PublicKeyPtr> key) {
      std::lock_guard lock(mutex);
      ++answered;
      if (key && (*key)->ID() == "new") ++found;
      all_done.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(all_done.wait_for(lock, 20s, [&] { return answered == kLookups; }));
  EXPECT_EQ(found, kLookups);
  EXPECT_EQ(registry_.Requests().size(), 1u);
  // Each lookup counts once, those that shared the request too.
  auto counts = Lookups();
  EXPECT_EQ(counts["miss"] + counts["hit"], kLookups);
}

TEST_F(ReaderTest, LookupsAreCountedByHowTheyWereAnswered) {
  EXPECT_EQ(Lookups(), (std::map<std::string, double>{
                           {"error", 0}, {"hit", 0}, {"miss", 0}, {"revalidated", 0}, {"stale", 0}}))
      << "every series shows from the start";
  const json tagged = {{"status", 200},
                       {"body", JWKJson("r1")},
                       {"headers", json::array({{"Cache-Control", "max-age=10"}, {"ETag", "\"v1\""}})}};
  registry_.SetScript({{"routes", json::array({
      RegistryStandin::Route("GET", "/api/services/svc/keys/k1",
                             json::array({RegistryStandin::JWKAnswer(JWKJson("k1"), "max-age=60")})),
      {{"method", "GET"}, {"path", "/api/services/svc/keys/r1"}, {"headers", {{"If-None-Match", "\"v1\""}}},
       {"answers", json::array({{{"status", 304}, {"headers", json::array({{"Cache-Control", "max-age=10"}})}},
                                {{"status", 503}}})}},
      RegistryStandin::Route("GET", "/api/services/svc/keys/r1", json::array({tagged})),
      RegistryStandin::Route("GET", "/api/services/svc/keys/k2", json::array({{{"status", 404}}})),
      RegistryStandin::Route("GET", "/api/services/svc/keys/k3", json::array({{{"status", 500}}})),
      RegistryStandin::Route("GET", "/api/services/svc/keys/k4", json::array({{{"action", "reset"}}})),
  })}});
  const struct {
    const char* name;
    const char* kid;
    std::int64_t ahead;  // seconds the clock is moved on before the lookup
    bool found;
    const char* counted;
  } cases[] = {
      {"first lookup", "k1", 0, true, "miss"},
      {"stored and fresh", "k1", 0, true, "hit"},
      {"not found is an answer", "k2", 0, false, "miss"},
      {"5xx with nothing stored", "k3", 0, false, "error"},
      {"no answer at all", "k4", 0, false, "error"},
      {"tagged key, first lookup", "r1", 0, true, "miss"},
      {"confirmed by a 304", "r1", 20, true, "revalidated"},
      {"registry failing, stale key stands in", "r1", 20, true, "stale"},
  };
  log::Capture quiet;  // the stale stand-in's warning
  std::map<std::string, double> want = Lookups();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ahead_ += c.ahead;
    auto key = reader_->GetPublicKey("svc", c.kid);
    EXPECT_EQ(key.has_value(), c.found) << (key ? "" : key.error().message());
    ++want[c.counted];
    EXPECT_EQ(Lookups(), want);
  }
}

TEST_F(ReaderTest, ARegistryThatNeverAnswersFailsTheLookupAtItsLimit) {
  Answer("/api/services/svc/keys/k1", json::array({{{"action", "hang"}}, RegistryStandin::JWKAnswer(JWKJson("k1"))}));
  auto key = reader_->GetPublicKey("svc", "k1");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "key registry did not answer within 2s");
  // The next lookup asks afresh and succeeds.
  auto again = reader_->GetPublicKey("svc", "k1");
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(ReaderTest, StopStopsTheCacheAndReturns) {
  EXPECT_TRUE(reader_->Stop().WaitFor(10s));
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    ManagerConfig cfg;
    cfg.registry = Url(registry_.Url() + "/api/?x=1");
    // Retries in milliseconds: a registry that keeps failing ends a
    // publication within half a second.
    cfg.retry = {.backoff = 20ms, .max_backoff = 40ms, .retry_for = 300ms};
    ClientOptions options;
    options.poll_interval = 1s;
    options.metrics = &metrics_;
    auto manager = NewManager(cfg, Params("team svc"), options);
    EXPECT_TRUE(manager) << manager.error().message();
    manager_ = std::move(*manager);
    signing_ = std::shared_ptr<const key::PrivateKey>(&support::TestKey(), [](const key::PrivateKey*) {});
  }

  static constexpr const char* kPath = "/api/services/team+svc/keys/new%3D";

  void Script(json put_answers, json get_answers = json::array({{{"status", 409}}})) {
    registry_.SetScript({{"routes", json::array({RegistryStandin::Route("PUT", kPath, std::move(put_answers)),
                                                 RegistryStandin::Route("GET", kPath, std::move(get_answers))})}});
  }

  PublishResult Publish(KeyPolicy policy = {}) {
    return manager_->PublishPublicKey(PublicKeyWithID("new="), policy, signing_);
  }

  static std::string Outcome(const PublishResult& result) {
    auto ready = result.Result().Ready();
    if (!ready.WaitFor(20s)) return "no outcome";
    auto outcome = result.Result().Receive();
    if (!outcome) return "closed";
    return *outcome ? "ok" : outcome->error().message();
  }

  std::map<std::string, double> Publications() const { return Counts(metrics_, "sealpost_key_publications_total"); }

  RegistryStandin registry_;
  metrics::Registry metrics_;
  ManagerPtr manager_;
  key::PrivateKeyPtr signing_;
};

TEST_F(ManagerTest, PutCarriesTheSignedKeyAndItsPolicy) {
  const auto expiration = std::chrono::system_clock::from_time_t(1797768000);
  struct Case {
    const char* name;
    KeyPolicy policy;
    const char* query;
  } cases[] = {
      {"empty policy", {}, ""},
      {"expiration", {expiration, std::nullopt}, "expiration=1797768000"},
      {"rotation, fraction dropped", {std::nullopt, 12h + 999ms}, "rotation=43200"},
      {"both, in name order", {expiration + 500ms, 90min}, "expiration=1797768000&rotation=5400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(json::array({{{"status", 200}}}));
    std::size_t before = registry_.Requests().size();
    EXPECT_EQ(Outcome(Publish(c.policy)), "ok");
    auto seen = registry_.Requests();
    ASSERT_EQ(seen.size(), before + 1) << "answered 200: no poll";
    const RegistryRequest& put = seen.back();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, std::string(kPath) + (*c.query ? "?" : "") + c.query);
    EXPECT_EQ(put.body, JWKJson("new="));
    EXPECT_EQ(put.header("Content-Type"), "application/json");
    EXPECT_EQ(put.header("User-Agent"), "KeyRegistryClient/0.1.0");
    EXPECT_THAT(put.names(), UnorderedElementsAre("Host", "Content-Length", "Authorization", "Content-Type", "User-Agent"))
        << "no other headers";

    std::string authorization = put.header("Authorization");
    ASSERT_TRUE(authorization.starts_with("Bearer "));
    auto token = jose::ParseJWT(authorization.substr(7));
    ASSERT_TRUE(token);
    EXPECT_EQ(token->KeyID(), support::TestKey().ID());
    auto claims = token->Claims();
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->StringClaim("iss").value(), "team svc");
    EXPECT_EQ(claims->StringClaim("aud").value(), registry_.Url());
    EXPECT_EQ(claims->StringClaim("jti").value()->size(), 32u);
    auto verifier = PublicKeyWithID(support::TestKey().ID())->Verifier();
    ASSERT_TRUE(verifier);
    EXPECT_TRUE((*verifier)->Verify(token->signature, token->Data()));
  }
  EXPECT_EQ(Publications(), (std::map<std::string, double>{{"approved", 4}, {"cancelled", 0}, {"error", 0}}));
}

TEST_F(ManagerTest, AcceptedKeysArePolledUntilApproved) {
  DebugLog log;
  Script(json::array({{{"status", 202}}}), json::array({{{"status", 409}}, {{"status", 409}}, {{"status", 200}}}));
  EXPECT_EQ(Outcome(Publish({std::nullopt, 12h})), "ok");
  auto seen = registry_.Requests();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].target, kPath);
    EXPECT_THAT(seen[i].names(), UnorderedElementsAre("Host", "User-Agent"));
    // A tick a second: the first one second after the 202.
    EXPECT_GE(seen[i].time - seen[i - 1].time, 0.9);
  }
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("msg=\"Adding rotation time: 12h0m0s\""));
  // The generated id's first ten characters, written bare or quoted as the logger does.
  std::string signing = support::TestKey().ID().substr(0, 10);
  bool bare = std::ranges::all_of(signing, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; });
  if (!bare) signing = "\"" + signing + "\"";
  EXPECT_THAT(text, HasSubstr("msg=\"Monitoring publish status\" keyID=\"new=\" signingKeyID=" + signing));
  EXPECT_THAT(text, HasSubstr("msg=\"Key not yet approved, waiting\""));
}

TEST_F(ManagerTest, FailuresHaveTheirTexts) {
  struct Case {
    const char* name;
    json put;
    json get;
    const char* outcome;
  } cases[] = {
      {"PUT 500", json::array({{{"status", 500}}}), json::array(), "Unexpected response code when publishing key: 500 "},
      {"PUT 409", json::array({{{"status", 409}}}), json::array(), "Unexpected response code when publishing key: 409 "},
      {"poll 500", json::array({{{"status", 202}}}), json::array({{{"status", 500}}}),
       "Unexpected response code when checking approval status 500"},
      {"poll 404", json::array({{{"status", 202}}}), json::array({{{"status", 404}}}),
       "Unexpected response code when checking approval status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.put, c.get);
    EXPECT_EQ(Outcome(Publish()), c.outcome);
  }
  Script(json::array({{{"action", "reset"}}}));
  EXPECT_THAT(Outcome(Publish()), HasSubstr("reset"));
  EXPECT_EQ(Publications(), (std::map<std::string, double>{{"approved", 0}, {"cancelled", 0}, {"error", 5}}));
}

// The registry fails in passing (no answer, 5xx) and recovers: the same
// publication goes on, every attempt carrying a token of its own; a warning
// says so, once within the minute.
TEST_F(ManagerTest, PassingFailuresAreRetriedUntilTheRegistryRecovers) {
  log::Capture capture;
  Script(json::array({{{"status", 500}}, {{"action", "reset"}}, {{"status", 503}}, {{"status", 202}}}),
         json::array({{{"action", "close"}}, {{"status", 502}}, {{"status", 409}}, {{"status", 200}}}));
  EXPECT_EQ(Outcome(Publish()), "ok");
  auto seen = registry_.Requests();
  ASSERT_EQ(seen.size(), 8u);
  std::set<std::string> tokens;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, "PUT");
    tokens.insert(seen[i].header("Authorization"));
  }
  // The reset came on a kept-alive connection before any answer, so the
  // transport sent that same request once more on a new one; every attempt
  // of the publication itself is signed afresh.
  EXPECT_EQ(seen[1].header("Authorization"), seen[2].header("Authorization"));
  EXPECT_EQ(tokens.size(), 3u) << "each attempt is signed afresh";
  for (std::size_t i = 4; i < seen.size(); ++i) EXPECT_EQ(seen[i].method, "GET") << i;
  const std::string text = capture.Text();
  EXPECT_THAT(text, HasSubstr("level=warning msg=\"Key registry failed, retrying\" error=\"status code 500\""));
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = text.find("Key registry failed, retrying", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1u) << "one within the minute:\n" << text;
  EXPECT_EQ(Publications(), (std::map<std::string, double>{{"approved", 1}, {"cancelled", 0}, {"error", 0}}));
}

TEST_F(ManagerTest, AnAnswer4xxIsNotRetried) {
  const struct {
    const char* name;
    json put, get;
    std::size_t requests;
  } cases[] = {
      {"PUT 409", json::array({{{"status", 409}}, {{"status", 200}}}), json::array(), 1},
      {"PUT 429", json::array({{{"status", 429}}, {{"status", 200}}}), json::array(), 1},
      {"poll 404", json::array({{{"status", 202}}}), json::array({{{"status", 404}}, {{"status", 200}}}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.put, c.get);
    const std::size_t before = registry_.Requests().size();
    EXPECT_THAT(Outcome(Publish()), HasSubstr("Unexpected response code"));
    EXPECT_EQ(registry_.Requests().size(), before + c.requests);
  }
}

TEST_F(ManagerTest, ASavedKeyIsConfirmedAtOnceOrInTheBackground) {
  const std::string known = "/api/services/team+svc/keys/known";
  const struct {
    const char* name;
    json answers;
    bool decided_at_once;  // the result holds the outcome when the call returns
    const char* outcome;
  } cases[] = {
      {"known", json::array({RegistryStandin::JWKAnswer(JWKJson("known"))}), true, "ok"},
      {"not found", json::array({{{"status", 404}}}), true, "Could not find any matching public key"},
      {"awaiting approval", json::array({{{"status", 409}}}), true,
       "Unexpected response code when looking for public key: got status code 409, expected 200"},
      {"unreachable, then known", json::array({{{"action", "reset"}}, {{"status", 503}}, RegistryStandin::JWKAnswer(JWKJson("known"))}),
       false, "ok"},
      {"unreachable, then not found", json::array({{{"status", 500}}, {{"status", 404}}}), false,
       "Could not find any matching public key"},
      {"failing past the retry window", json::array({{{"status", 500}}}), false,
       "Unexpected response code when looking for public key: got status code 500, expected 200"},
  };
  log::Capture quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.SetScript({{"routes", json::array({RegistryStandin::Route("GET", known, c.answers)})}});
    PublishResult confirming = manager_->ConfirmPublicKey("known");
    EXPECT_EQ(confirming.Result().Ready().IsClosed(), c.decided_at_once);
    EXPECT_EQ(Outcome(confirming), c.outcome);
  }

  // Its owner's cancel ends the retries.
  registry_.SetScript({{"routes", json::array({RegistryStandin::Route("GET", known, json::array({{{"status", 500}}}))})}});
  PublishResult cancelled = manager_->ConfirmPublicKey("known");
  cancelled.Cancel();
  EXPECT_EQ(Outcome(cancelled), "Key publication monitor canceled");
}

TEST_F(ManagerTest, CancelAndShutdownEndTheWait) {
  DebugLog log;
  Script(json::array({{{"status", 202}}}));
  PublishResult cancelled = Publish();
  ASSERT_TRUE(registry_.WaitForRequests(2));  // the PUT and a first poll
  cancelled.Cancel();
  EXPECT_EQ(Outcome(cancelled), "Key publication monitor canceled");

  // A poll in progress when the stop comes finishes first; the manager's
  // stop completes only after every publication has its outcome.
  Script(json::array({{{"status", 202}}}), json::array({{{"status", 409}, {"delay", 1.5}}}));
  PublishResult slow = Publish();
  PublishResult waiting = Publish();
  std::size_t before = registry_.Requests().size();
  ASSERT_TRUE(registry_.WaitForRequests(before + 1));
  stop::Done stopped = manager_->Stop();
  ASSERT_TRUE(stopped.WaitFor(20s));
  EXPECT_TRUE(slow.Result().Ready().IsClosed());
  EXPECT_TRUE(waiting.Result().Ready().IsClosed());
  EXPECT_EQ(Outcome(slow), "Shutting down");
  EXPECT_EQ(Outcome(waiting), "Shutting down");
  // Neither the owner's cancel nor the stop is a failure of the registry.
  EXPECT_EQ(Publications(), (std::map<std::string, double>{{"approved", 0}, {"cancelled", 3}, {"error", 0}}));
  EXPECT_THAT(log.Text(), HasSubstr("msg=\"Candeling key publication due to shutdown\""));
}

TEST_F(ManagerTest, DeleteAndVerify) {
  registry_.SetScript({{"routes", json::array({
      RegistryStandin::Route("DELETE", "/api/services/team+svc/keys/gone", json::array({{{"status", 204}}, {{"status", 200}}})),
      RegistryStandin::Route("GET", "/api/services/team+svc/keys/known", json::array({RegistryStandin::JWKAnswer(JWKJson("known"))})),
      RegistryStandin::Route("GET", "/api/services/team+svc/keys/pending", json::array({{{"status", 409}}})),
  })}});
  EXPECT_TRUE(manager_->DeletePublicKey("gone", *signing_));
  auto second = manager_->DeletePublicKey("gone", *signing_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Unexpected response code when deleting public key: 200");
  auto deletes = registry_.Requests();
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].method, "DELETE");
  EXPECT_THAT(deletes[0].names(), UnorderedElementsAre("Host", "Authorization", "User-Agent"));

  EXPECT_TRUE(manager_->VerifyPublicKey("known"));
  auto unknown = manager_->VerifyPublicKey("missing");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrPublicKeyNotFound()));
  auto pending = manager_->VerifyPublicKey("pending");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message(),
            "Unexpected response code when looking for public key: got status code 409, expected 200");
}

}  // namespace
}  // namespace sealpost::jwt::keyserver::keyregistry
