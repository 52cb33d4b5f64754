// The admin listener of the real binary: counters after a known mix of
// accepted and refused requests (tokens made by python3-jwt), the exposition
// checked by promtool, the health probes, open connections and upstream
// failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "harness.h"
#include "support/client.h"
#include "support/registry_standin.h"

namespace sealpost::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signerPort_ = FreePort();
    verifierPort_ = FreePort();
    adminPort_ = FreePort();
    audience_ = fmt::format("http://127.0.0.1:{}", verifierPort_);
  }

  // Starts sealpost with both proxies and the admin listener, the verifier
  // in front of upstream, trusting what keyServer (the lines of a component)
  // says.
  void Start(const std::string& upstream, const std::string& keyServer = PresharedKeyServer()) {
    sealpost_ = std::make_unique<Sealpost>(
        dir_, "sealpost",
        Config(AdminSection(adminPort_) + SignerSection(signerPort_),
               VerifierSection(fmt::format("127.0.0.1:{}", verifierPort_), upstream, audience_, "", keyServer),
               ExactAudienceClaims(audience_)),
        std::vector<int>{adminPort_, signerPort_, verifierPort_});
  }

  Http Admin(const std::string& path) { return Curl({fmt::format("http://127.0.0.1:{}{}", adminPort_, path)}); }
  std::map<std::string, std::string> Scrape() {
    Http scraped = Admin("/metrics");
    EXPECT_EQ(scraped.status, 200) << scraped.body;
    return Samples(scraped.body);
  }

  Http Direct(const std::string& authorization) {
    std::vector<std::string> args;
    if (!authorization.empty()) args = {"-H", "Authorization: " + authorization};
    args.push_back(audience_ + "/direct");
    return Curl(args);
  }
  Http ThroughSigner(const std::string& url) {
    return Curl({"--proxy", fmt::format("http://127.0.0.1:{}", signerPort_), url});
  }

  json Claims() const { return ClaimsFor(audience_); }
  static json Change(json claims, const std::string& name, json value) {
    if (value.is_null()) {
      claims.erase(name);
    } else {
      claims[name] = std::move(value);
    }
    return claims;
  }
  static std::string Bearer(const json& claims, const std::vector<std::string>& flags = {}) {
    return "Bearer " + PythonToken(claims, flags);
  }

  // promtool's verdict on a scrape; the test is marked skipped without it.
  void CheckWithPromtool(const std::string& scrape) {
    if (!fs::exists("/usr/bin/promtool")) {
      GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the exposition was not checked by it";
    }
    WriteFile(dir_ / "scrape.txt", scrape);
    auto checked = e2e::Run({"bash", "-c", "promtool check metrics < \"$0\"", (dir_ / "scrape.txt").string()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }

  TempDir dir_;
  std::unique_ptr<Sealpost> sealpost_;
  int signerPort_ = 0, verifierPort_ = 0, adminPort_ = 0;
  std::string audience_;
};

// A series of the verifier's outcomes.
std::string Outcome(const std::string& outcome) {
  return fmt::format("sealpost_verifier_requests_total{{outcome=\"{}\"}}", outcome);
}

TEST_F(MetricsTest, EachOutcomeIsCountedAndTheScrapePassesPromtool) {
  Upstream upstream(dir_);
  Start(upstream.url());
  const std::int64_t now = Now();
  const std::string replayed = Bearer(Claims());
  struct Case {
    std::string name;
    std::string authorization;
    int times;
    std::string outcome;
  } cases[] = {
      {"python3-jwt token", replayed, 1, "accepted"},
      {"replayed", replayed, 2, "jti_replay"},
      {"no token", "", 2, "no_token"},
      {"not a token", "Bearer " + std::string(100, '~'), 1, "unparsable"},
      {"missing kid", Bearer(Claims(), {"--no-kid"}), 1, "no_kid"},
      {"missing iss", Bearer(Change(Claims(), "iss", nullptr)), 1, "iss"},
      {"wrong audience", Bearer(Change(Claims(), "aud", "http://127.0.0.1:1")), 1, "aud"},
      {"expired", Bearer(Change(Claims(), "exp", now - 10)), 1, "exp"},
      {"too long-lived", Bearer(Change(Claims(), "exp", now + 3600)), 1, "exp_too_long"},
      {"not yet valid", Bearer(Change(Claims(), "nbf", now + 100)), 1, "nbf"},
      {"issued in the future", Bearer(Change(Claims(), "iat", now + 1000)), 1, "iat"},
      {"unknown key id", Bearer(Claims(), {"--kid", "k2"}), 1, "key_server_error"},
      {"tampered signature", Bearer(Claims(), {"--tamper"}), 1, "signature"},
      {"refused by the claims verifier",
       Bearer(Change(Claims(), "aud", fmt::format("HTTP://127.0.0.1:{}", verifierPort_))), 1, "claims"},
  };
  std::map<std::string, int> expected;
  int verifierRequests = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < c.times; ++i) {
      Http answer = Direct(c.authorization);
      EXPECT_EQ(answer.status, c.outcome == "accepted" ? 200 : 403) << c.name << ": " << answer.body;
    }
    expected[c.outcome] += c.times;
    verifierRequests += c.times;
  }
  // Signed by the signer, accepted by the verifier.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ThroughSigner(audience_ + "/signed").status, 200);
  expected["accepted"] += 3;
  verifierRequests += 3;

  Http scraped = Admin("/metrics");
  ASSERT_EQ(scraped.status, 200);
  auto samples = Samples(scraped.body);
  for (const char* outcome : {"accepted", "no_token", "unparsable", "no_kid", "iss", "aud", "exp", "exp_too_long",
                              "nbf", "iat", "jti_replay", "key_not_found", "key_server_error", "verifier_init",
                              "signature", "claims"}) {
    EXPECT_EQ(samples[Outcome(outcome)], std::to_string(expected[outcome])) << outcome;
  }
  EXPECT_EQ(samples["sealpost_signer_requests_total{outcome=\"signed\"}"], "3");
  EXPECT_EQ(samples["sealpost_signer_requests_total{outcome=\"no_active_key\"}"], "0");
  EXPECT_EQ(samples["sealpost_signer_requests_total{outcome=\"error\"}"], "0");
  for (const char* histogram : {"sealpost_request_duration_seconds", "sealpost_request_total_duration_seconds"}) {
    EXPECT_EQ(samples[fmt::format("{}_count{{proxy=\"verifier\"}}", histogram)], std::to_string(verifierRequests));
    EXPECT_EQ(samples[fmt::format("{}_bucket{{proxy=\"verifier\",le=\"+Inf\"}}", histogram)],
              std::to_string(verifierRequests));
    EXPECT_EQ(samples[fmt::format("{}_count{{proxy=\"signer\"}}", histogram)], "3");
  }
  EXPECT_EQ(samples["sealpost_upstream_errors_total{proxy=\"verifier\"}"], "0");
  EXPECT_EQ(samples["sealpost_upstream_errors_total{proxy=\"signer\"}"], "0");
  // The nonces of accepted tokens and of the one the claims verifier refused
  // stay; those of a failed key lookup or signature are given back.
  EXPECT_EQ(samples["sealpost_nonce_storage_entries"], std::to_string(expected["accepted"] + expected["claims"]));

  EXPECT_GT(std::stod(samples["process_resident_memory_bytes"]), 1e6);
  EXPECT_GT(std::stod(samples["process_open_fds"]), 3);
  EXPECT_GT(std::stod(samples["process_cpu_seconds_total"]), 0);
  const double started = std::stod(samples["process_start_time_seconds"]);
  EXPECT_LE(started, static_cast<double>(Now()) + 1);
  EXPECT_GT(started, static_cast<double>(now) - 300);

  CheckWithPromtool(scraped.body);
}

// The verifier's keys come from the registry stand-in. Key ids are routes of
// their own, so each shows one way a lookup is answered: "k1" is stored for a
// minute; "r1" is stale as soon as it is stored and carries an ETag, so the
// next lookup is a conditional request (answered 304), and the one after that
// meets a failing registry and is served the stored key.
TEST_F(MetricsTest, KeyRegistryLookupsAreCountedByResult) {
  Upstream upstream(dir_);
  support::RegistryStandin registry;
  const std::string keys = "/services/client/keys/";
  registry.SetScript({{"routes", json::array({
      support::RegistryStandin::Route("GET", keys + "k1",
                                      json::array({support::RegistryStandin::JWKAnswer(SignerJwk("k1"), "max-age=60")})),
      {{"method", "GET"}, {"path", keys + "r1"}, {"headers", {{"If-None-Match", "\"r1-v1\""}}},
       {"answers", json::array({{{"status", 304}, {"headers", {{"Cache-Control", "max-age=0"}}}}, {{"status", 503}}})}},
      support::RegistryStandin::Route(
          "GET", keys + "r1",
          json::array({{{"body", SignerJwk("r1")}, {"headers", {{"Cache-Control", "max-age=0"}, {"ETag", "\"r1-v1\""}}}}})),
      support::RegistryStandin::Route("GET", keys + "k2", json::array({{{"status", 404}}})),
      support::RegistryStandin::Route("GET", keys + "k3", json::array({{{"status", 500}}})),
  })}});
  Start(upstream.url(), fmt::format("        type: keyregistry\n        options:\n          registry: {}\n",
                                    registry.Url()));
  EXPECT_EQ(Scrape()["sealpost_keyregistry_lookups_total{result=\"hit\"}"], "0") << "every series shows from the start";

  const struct {
    const char* name;
    const char* kid;
    std::string outcome;
    std::string result;
  } cases[] = {
      {"first lookup", "k1", "accepted", "miss"},
      {"stored for a minute", "k1", "accepted", "hit"},
      {"stored for a minute, again", "k1", "accepted", "hit"},
      {"stale at once, first lookup", "r1", "accepted", "miss"},
      {"confirmed by a 304", "r1", "accepted", "revalidated"},
      {"registry failing, the stored key stands in", "r1", "accepted", "stale"},
      {"unknown to the registry", "k2", "key_not_found", "miss"},
      {"registry failing, nothing stored", "k3", "key_server_error", "error"},
  };
  std::map<std::string, int> outcomes, results;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http answer = Direct(Bearer(Claims(), {"--kid", c.kid}));
    EXPECT_EQ(answer.status, c.outcome == "accepted" ? 200 : 403) << answer.body;
    ++outcomes[c.outcome];
    ++results[c.result];
  }

  Http scraped = Admin("/metrics");
  ASSERT_EQ(scraped.status, 200);
  auto samples = Samples(scraped.body);
  for (const char* result : {"hit", "miss", "revalidated", "stale", "error"}) {
    EXPECT_EQ(samples[fmt::format("sealpost_keyregistry_lookups_total{{result=\"{}\"}}", result)],
              std::to_string(results[result]))
        << result;
  }
  for (const char* outcome : {"accepted", "key_not_found", "key_server_error"}) {
    EXPECT_EQ(samples[Outcome(outcome)], std::to_string(outcomes[outcome])) << outcome;
  }
  // Only the registry's own answers (and the one failure) reached it.
  EXPECT_EQ(registry.Requests().size(), 6u);
  CheckWithPromtool(scraped.body);
}

TEST_F(MetricsTest, UpstreamFailuresAndOpenConnections) {
  // Nothing listens behind either proxy.
  const int dead = FreePort();
  Start(fmt::format("http://127.0.0.1:{}", dead));
  EXPECT_EQ(Direct(Bearer(Claims())).status, 500);
  EXPECT_EQ(ThroughSigner(fmt::format("http://127.0.0.1:{}/gone", dead)).status, 500);
  auto samples = Scrape();
  EXPECT_EQ(samples[Outcome("accepted")], "1");
  EXPECT_EQ(samples["sealpost_upstream_errors_total{proxy=\"verifier\"}"], "1");
  EXPECT_EQ(samples["sealpost_upstream_errors_total{proxy=\"signer\"}"], "1");
  EXPECT_EQ(samples["sealpost_signer_requests_total{outcome=\"signed\"}"], "1");
  EXPECT_EQ(samples.count("sealpost_minted_certificates_total"), 0u);

  // An intercepted tunnel mints a host certificate, whatever becomes of the
  // request inside it; a second one to the same host takes it from the cache.
  for (int i = 0; i < 2; ++i) {
    (void)Curl({"-k", "--proxy", fmt::format("http://127.0.0.1:{}", signerPort_),
                fmt::format("https://localhost:{}/tunnelled", dead)});
  }
  samples = Scrape();
  EXPECT_EQ(samples["sealpost_minted_certificates_total"], "1");
  EXPECT_EQ(samples["sealpost_mint_cache_entries"], "1");

  const std::string verifierOpen = "sealpost_open_connections{proxy=\"verifier\"}";
  EXPECT_TRUE(WaitUntil([&] { return Scrape()[verifierOpen] == "0"; }));
  {
    support::RawConn held(verifierPort_);
    ASSERT_TRUE(held.connected());
    EXPECT_TRUE(WaitUntil([&] { return Scrape()[verifierOpen] == "1"; }));
    EXPECT_EQ(Scrape()["sealpost_open_connections{proxy=\"signer\"}"], "0");
  }
  EXPECT_TRUE(WaitUntil([&] { return Scrape()[verifierOpen] == "0"; }));
}

TEST_F(MetricsTest, HealthAndReadiness) {
  Upstream upstream(dir_);
  Start(upstream.url());
  Http health = Admin("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  // Both proxies listen once their ports answer; readiness follows.
  Http ready;
  EXPECT_TRUE(WaitUntil([&] { return (ready = Admin("/readyz")).status == 200; })) << ready.body;
  EXPECT_EQ(ready.body, "ok");
  EXPECT_EQ(Admin("/elsewhere").status, 404);

  // After the stop signal the admin listener goes too, and the process ends cleanly.
  sealpost_->process().Signal(SIGTERM);
  EXPECT_EQ(sealpost_->process().Wait(20s), 0) << sealpost_->Stderr();
}

TEST_F(MetricsTest, AnAdminListenerThatCannotListenFailsTheProcess) {
  // The admin listener asks for the upstream's port.
  Upstream upstream(dir_);
  WriteFile(dir_ / "sealpost.yaml",
            Config(AdminSection(upstream.port()) + kNoSigner,
                   VerifierSection(fmt::format("127.0.0.1:{}", verifierPort_), upstream.url(), audience_)));
  Process sealpost({SEALPOST_BINARY, "-config", (dir_ / "sealpost.yaml").string()}, dir_ / "out", dir_ / "err");
  EXPECT_EQ(sealpost.Wait(20s), 1) << sealpost.Stderr();
  EXPECT_THAT(sealpost.Stderr(), HasSubstr("Failed to start admin listener: listen tcp"));
}

}  // namespace
}  // namespace sealpost::e2e
