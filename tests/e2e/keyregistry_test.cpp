// The real binary as a verifier whose keys come from a key registry: a
// recording registry stand-in, a loopback upstream and real clients, all on
// 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "support/client.h"
#include "support/registry_standin.h"
#include "support/rsakeys.h"
#include "support/upstream.h"

namespace sealpost::e2e {
namespace {

using nlohmann::json;
using support::RegistryStandin;
using ::testing::HasSubstr;

const std::string kPython = "/usr/bin/python3";
const std::string kRefused = "sealpost: unable to verify request: ";

// One RSA key pair for the whole run, made by openssl.
struct KeyFiles {
  static const KeyFiles& Get() {
    static const KeyFiles keys;
    return keys;
  }
  std::string Jwk(const std::string& kid) const {
    auto made = Run({kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "jwk", pub, kid});
    if (made.status != 0) throw std::runtime_error("jwk failed: " + made.err);
    return made.out.substr(0, made.out.find('\n'));
  }
  // n tokens for the audience, each with its own jti, signed by python3-jwt.
  std::vector<std::string> Tokens(const std::string& audience, const std::string& kid, int n) const {
    static int batch = 0;
    std::int64_t now = std::time(nullptr);
    json claims = {{"iss", "client"}, {"aud", audience}, {"iat", now}, {"nbf", now - 5}, {"exp", now + 120},
                   {"jti", fmt::format("kr-{}-{}", getpid(), ++batch)}};
    auto made = Run({kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "make", key, claims.dump(), "--count",
                     std::to_string(n), "--kid", kid},
                    60s);
    if (made.status != 0) throw std::runtime_error("tokens failed: " + made.err);
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (std::size_t end; (end = made.out.find('\n', start)) != std::string::npos; start = end + 1) {
      tokens.push_back(made.out.substr(start, end - start));
    }
    return tokens;
  }

  TempDir dir;
  std::string key, pub;

 private:
  KeyFiles() {
    auto files = support::MakeRSAKeyFiles(dir, "signer");
    if (!files) throw std::runtime_error("openssl failed");
    key = dir.File("signer.key");
    pub = dir.File("signer.pub");
  }
};

// A verifier proxy reading keys from the stand-in, started as the real
// binary (under taskset when cores are given, which sets its thread count).
class Verifier {
 public:
  Verifier(const TempDir& dir, const RegistryStandin& registry, const support::Upstream& upstream,
           std::string cores = "")
      : port_(FreePort()), audience_(fmt::format("http://127.0.0.1:{}", port_)) {
    std::string yaml = fmt::format(R"(sealpost:
  signer_proxy:
    enabled: false
  verifier_proxy:
    listen_addr: 127.0.0.1:{}
    verifier:
      upstream: {}
      audience: {}
      key_server:
        type: keyregistry
        options:
          registry: {}/api/
      claims_verifiers: []
)",
                                   port_, upstream.Url(), audience_, registry.Url());
    WriteFile(dir / "verifier.yaml", yaml);
    std::vector<std::string> argv = {SEALPOST_BINARY, "-config", (dir / "verifier.yaml").string()};
    if (!cores.empty()) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cores});
    process_ = std::make_unique<Process>(argv, dir / "verifier.out", dir / "verifier.err");
    if (!WaitUntil([&] { return !process_->Running() || WaitForPort(port_, 0ms); }) || !process_->Running()) {
      throw std::runtime_error("verifier did not start: " + process_->Stderr());
    }
  }

  // One request with the token over a connection of its own.
  support::ReadResponse Get(const std::string& token, const std::string& path = "/") const {
    support::RawConn conn(port_, 20000);
    conn.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
                          path, port_, token));
    return conn.Read();
  }

  const std::string& audience() const { return audience_; }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  int port_;
  std::string audience_;
  std::unique_ptr<Process> process_;
};

json Route(const std::string& kid, json answers) {
  return RegistryStandin::Route("GET", "/api/services/client/keys/" + kid, std::move(answers));
}

std::size_t LookupsOf(const RegistryStandin& registry, const std::string& kid) {
  std::size_t n = 0;
  for (const auto& request : registry.Requests()) n += request.path() == "/api/services/client/keys/" + kid;
  return n;
}

TEST(KeyRegistryE2E, AdmitsKnownKeysRefusesOthersAndSurvivesBadAnswers) {
  const KeyFiles& keys = KeyFiles::Get();
  TempDir dir;
  RegistryStandin registry;
  support::Upstream upstream;
  std::string k1 = keys.Jwk("k1");
  json ec = json::parse(keys.Jwk("ec"));
  ec["kty"] = "EC";
  registry.SetScript({{"routes", json::array({
      Route("k1", json::array({RegistryStandin::JWKAnswer(k1, "max-age=60")})),
      Route("k500", json::array({{{"status", 500}}})),
      Route("garbage", json::array({{{"status", 200}, {"body", "{\"kid\": \"garbage\", \"n\": "}}})),
      Route("ec", json::array({RegistryStandin::JWKAnswer(ec.dump())})),
      Route("huge", json::array({{{"status", 200}, {"body", "{\"kid\":\""}, {"repeat", {"A", 10 << 20}}}})),
      Route("cut", json::array({{{"status", 200}, {"body", keys.Jwk("cut")}, {"action", "truncate"}}})),
      Route("hang", json::array({{{"action", "hang"}}})),
  })}});
  Verifier verifier(dir, registry, upstream);

  struct Case {
    const char* kid;
    int status;
    std::string body;  // empty: admitted
    std::string logged;
  } cases[] = {
      {"k1", 200, "", ""},
      {"k2", 403, kRefused + "Could not find any matching public key", ""},
      {"k500", 403, kRefused + "Unexpected key server error",
       "Unexpected response code when looking for public key: got status code 500, expected 200"},
      {"garbage", 403, kRefused + "Unexpected key server error", "Could not get public key from key server"},
      {"ec", 403, kRefused + "Unexpected key server error", "key registry answered a key of type \\\"EC\\\", not RSA"},
      {"huge", 403, kRefused + "Unexpected key server error", "longer than 1048576 bytes"},
      {"cut", 403, kRefused + "Unexpected key server error", "unexpected EOF"},
      // Accepted, never answered: the lookup's limit ends the wait.
      {"hang", 403, kRefused + "Unexpected key server error", "key registry did not answer within 10s"},
      {"k1", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kid);
    auto response = verifier.Get(keys.Tokens(verifier.audience(), c.kid, 1).front());
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, c.status) << response.body;
    if (!c.body.empty()) EXPECT_EQ(response.body, c.body);
    if (!c.logged.empty()) EXPECT_THAT(verifier.Stderr(), HasSubstr(c.logged));
  }
  // The first answer for k1 carried max-age=60: one lookup served both.
  EXPECT_EQ(LookupsOf(registry, "k1"), 1u);
  EXPECT_EQ(upstream.Requests().size(), 2u);
}

TEST(KeyRegistryE2E, ConcurrentRequestsForANewKeyShareOneLookup) {
  const KeyFiles& keys = KeyFiles::Get();
  TempDir dir;
  RegistryStandin registry;
  support::Upstream upstream;
  json answer = RegistryStandin::JWKAnswer(keys.Jwk("new"), "max-age=60");
  answer["delay"] = 1.0;
  registry.SetScript({{"routes", json::array({Route("new", json::array({answer}))})}});
  Verifier verifier(dir, registry, upstream);

  constexpr int kRequests = 200;
  auto tokens = keys.Tokens(verifier.audience(), "new", kRequests);
  ASSERT_EQ(tokens.size(), static_cast<std::size_t>(kRequests));
  std::vector<int> statuses(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] { statuses[i] = verifier.Get(tokens[i]).status; });
  }
  for (auto& client : clients) client.join();
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(statuses[i], 200) << i;
  EXPECT_EQ(LookupsOf(registry, "new"), 1u);
}

TEST(KeyRegistryE2E, ASlowRegistryStallsOnlyTheRequestsThatNeedIt) {
  const KeyFiles& keys = KeyFiles::Get();
  TempDir dir;
  RegistryStandin registry;
  support::Upstream upstream;
  json slow = RegistryStandin::JWKAnswer(keys.Jwk("a"), "max-age=60");
  slow["delay"] = 3.0;
  registry.SetScript({{"routes", json::array({Route("a", json::array({slow})),
                                              Route("b", json::array({RegistryStandin::JWKAnswer(keys.Jwk("b"), "max-age=60")}))})}});
  // Two engine threads: without its own waiting, 50 requests for A would hold both.
  Verifier verifier(dir, registry, upstream, "0-1");
  auto b = keys.Tokens(verifier.audience(), "b", 21);
  ASSERT_EQ(verifier.Get(b[0]).status, 200);  // B is now cached

  auto a = keys.Tokens(verifier.audience(), "a", 50);
  std::atomic<int> a_answered{0}, a_admitted{0};
  std::vector<std::thread> waiting;
  for (const auto& token : a) {
    waiting.emplace_back([&, token] {
      a_admitted += verifier.Get(token).status == 200;
      ++a_answered;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return LookupsOf(registry, "a") == 1; }, 10s));
  // Every request for B is answered while all 50 for A still wait.
  for (std::size_t i = 1; i < b.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(verifier.Get(b[i]).status, 200);
  }
  EXPECT_EQ(a_answered.load(), 0);
  for (auto& thread : waiting) thread.join();
  EXPECT_EQ(a_admitted.load(), 50);
  EXPECT_EQ(LookupsOf(registry, "a"), 1u);
  EXPECT_EQ(LookupsOf(registry, "b"), 1u);
}

}  // namespace
}  // namespace sealpost::e2e
