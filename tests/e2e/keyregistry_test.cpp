// The real binary as a verifier whose keys come from a key registry: a
// recording registry stand-in, a loopback upstream, real clients and (for a
// shared nonce storage) a real redis-server, all on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <sstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "jose/jwt.h"
#include "jwt/keyserver/keyserver.h"
#include "support/client.h"
#include "support/redisserver.h"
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
    std::int64_t now = std::time(nullptr);
    json claims = {{"iss", "client"}, {"aud", audience}, {"iat", now}, {"nbf", now - 5}, {"exp", now + 120},
                   {"jti", NextJti()}};
    return Make(claims, kid, {"--count", std::to_string(n)});
  }
  // One token for exactly these claims; flags as jwt_tool.py takes them.
  std::string Token(const json& claims, const std::string& kid, std::vector<std::string> flags = {}) const {
    return Make(claims, kid, std::move(flags)).at(0);
  }
  static std::string NextJti() {
    static std::atomic<int> batch{0};
    return fmt::format("kr-{}-{}", getpid(), ++batch);
  }

  TempDir dir;
  std::string key, pub;

 private:
  std::vector<std::string> Make(const json& claims, const std::string& kid, std::vector<std::string> flags) const {
    std::vector<std::string> argv = {kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "make", key,
                                     claims.dump(), "--kid", kid};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto made = Run(argv, 60s);
    if (made.status != 0) throw std::runtime_error("tokens failed: " + made.err);
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (std::size_t end; (end = made.out.find('\n', start)) != std::string::npos; start = end + 1) {
      tokens.push_back(made.out.substr(start, end - start));
    }
    return tokens;
  }

  KeyFiles() {
    auto files = support::MakeRSAKeyFiles(dir, "signer");
    if (!files) throw std::runtime_error("openssl failed");
    key = dir.File("signer.key");
    pub = dir.File("signer.pub");
  }
};

// A verifier proxy reading keys from the stand-in, started as the real
// binary (under taskset when cores are given, which sets its thread count).
// By default its audience is its own address and its nonce storage the
// built-in one; options: more options of the key registry reader, one
// "key: value" line.
struct VerifierSettings {
  std::string cores{};
  std::string audience{};
  std::string options{};
  std::string nonce_storage{};  // the lines under "nonce_storage:", indented by eight
  std::string name = "verifier";  // of its files in the folder
};
class Verifier {
 public:
  using Settings = VerifierSettings;
  Verifier(const TempDir& dir, const RegistryStandin& registry, const support::Upstream& upstream,
           Settings settings = {})
      : port_(FreePort()),
        audience_(settings.audience.empty() ? fmt::format("http://127.0.0.1:{}", port_) : settings.audience) {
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
          {}
      claims_verifiers: []
)",
                                   port_, upstream.Url(), audience_, registry.Url(), settings.options);
    if (!settings.nonce_storage.empty()) yaml += "      nonce_storage:\n" + settings.nonce_storage;
    const std::string& name = settings.name;
    WriteFile(dir / (name + ".yaml"), yaml);
    std::vector<std::string> argv = {SEALPOST_BINARY, "-config", (dir / (name + ".yaml")).string()};
    if (!settings.cores.empty()) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", settings.cores});
    process_ = std::make_unique<Process>(argv, dir / (name + ".out"), dir / (name + ".err"));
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
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::string Stderr() const { return process_->Stderr(); }

 private:
  int port_;
  std::string audience_;
  std::unique_ptr<Process> process_;
};

json Route(const std::string& kid, json answers) {
  return RegistryStandin::Route("GET", "/api/services/client/keys/" + kid, std::move(answers));
}

// A token for the audience naming kid, with a signature nobody made: what
// anyone can send without a key.
std::string UnsignedToken(const std::string& audience, const std::string& kid, const std::string& jti,
                          const std::string& issuer = "client") {
  std::int64_t now = std::time(nullptr);
  json header = {{"alg", "RS256"}, {"kid", kid}, {"typ", "JWT"}};
  json claims = {{"iss", issuer}, {"aud", audience}, {"iat", now}, {"nbf", now - 5}, {"exp", now + 120}, {"jti", jti}};
  return jose::EncodeSegment(header.dump()) + "." + jose::EncodeSegment(claims.dump()) + "." +
         jose::EncodeSegment("not a signature");
}

// The resident memory of a process, in bytes.
std::int64_t ResidentBytes(pid_t pid) {
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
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
      // Filed under one id, naming another.
      Route("other", json::array({RegistryStandin::JWKAnswer(k1, "max-age=60")})),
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
      {"other", 403, kRefused + "Unexpected key server error",
       "msg=\"Key registry answered a key that names another key id\" answeredKeyID=k1 keyID=other"},
      {"k1", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kid);
    auto response = verifier.Get(keys.Tokens(verifier.audience(), c.kid, 1).front());
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, c.status) << response.body;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
    if (!c.logged.empty()) {
      EXPECT_THAT(verifier.Stderr(), HasSubstr(c.logged));
    }
  }
  // The first answer for k1 carried max-age=60: one lookup served both.
  EXPECT_EQ(LookupsOf(registry, "k1"), 1u);
  EXPECT_EQ(upstream.Requests().size(), 2u);
}

// No key is named at such length: refused with the not-found text before
// the registry is asked.
TEST(KeyRegistryE2E, OverlongKeyIdsAndIssuersAreRefusedWithoutALookup) {
  const KeyFiles& keys = KeyFiles::Get();
  TempDir dir;
  RegistryStandin registry;
  support::Upstream upstream;
  Verifier verifier(dir, registry, upstream);
  // A generated key's id is 344 bytes (the base64 of an RSA-2048 modulus).
  const std::string longest(jwt::keyserver::kMaxNameLength, 'k');
  const std::string longer(jwt::keyserver::kMaxNameLength + 1, 'k');
  auto at_limit = verifier.Get(keys.Tokens(verifier.audience(), longest, 1).front());
  EXPECT_EQ(at_limit.status, 403);
  EXPECT_EQ(at_limit.body, kRefused + "Could not find any matching public key");
  EXPECT_EQ(LookupsOf(registry, longest), 1u) << "the longest name is looked up";
  for (const std::string& token : {keys.Tokens(verifier.audience(), longer, 1).front(),
                                   UnsignedToken(verifier.audience(), std::string(100000, 'k'), "j1"),
                                   UnsignedToken(verifier.audience(), "k1", "j2", std::string(jwt::keyserver::kMaxNameLength + 1, 'i'))}) {
    auto refused = verifier.Get(token);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, kRefused + "Could not find any matching public key");
  }
  EXPECT_EQ(registry.Requests().size(), 1u);
}

// A flood of distinct unknown kids, each answered by a 404 the registry
// lets us keep for an hour: what the verifier keeps stays within its budget.
TEST(KeyRegistryE2E, AFloodOfUnknownKeyIdsHoldsBoundedMemory) {
  TempDir dir;
  RegistryStandin registry;
  support::Upstream upstream;
  registry.SetScript({{"default", {{"status", 404},
                                   {"headers", {{"Cache-Control", "max-age=3600"}}},
                                   {"body", std::string(8000, 'x')}}}});
  // Under the address sanitizer freed memory is held back in a quarantine
  // of its own (256 MiB): with none, the figure is what the process keeps.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string saved = sanitizer ? sanitizer : "";
  ::setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":") .append("quarantine_size_mb=0").c_str(), 1);
  Verifier verifier(dir, registry, upstream);
  sanitizer ? ::setenv("ASAN_OPTIONS", saved.c_str(), 1) : ::unsetenv("ASAN_OPTIONS");

  // Each client keeps one connection and sends its share of tokens on it.
  auto flood = [&](int from, int to) {
    constexpr int kClients = 8;
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        auto conn = std::make_unique<support::RawConn>(verifier.port(), 20000);
        for (int i = from + c; i < to; i += kClients) {
          std::string kid = fmt::format("{:0>200}", i);
          conn->Send(fmt::format("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n",
                                 UnsignedToken(verifier.audience(), kid, fmt::format("flood-{}", i))));
          auto response = conn->Read();
          if (!response.ok) {
            conn = std::make_unique<support::RawConn>(verifier.port(), 20000);
            continue;
          }
          refused += response.status == 403;
        }
      });
    }
    for (auto& client : clients) client.join();
    return refused.load();
  };
  // A first round brings the process to its working size.
  EXPECT_EQ(flood(0, 1000), 1000);
  const std::int64_t before = ResidentBytes(verifier.pid());
  ASSERT_GT(before, 0);
  // Seven times as many again: 56 MB of answers, were they all kept.
  EXPECT_EQ(flood(1000, 8000), 7000);
  const std::int64_t growth = ResidentBytes(verifier.pid()) - before;
  EXPECT_LT(growth, 32 << 20) << "grew by " << growth << " bytes";
  EXPECT_GE(registry.Requests().size(), 8000u) << "every kid was new";
}

// Many distinct kids at once, the registry slow to answer: the registry
// never sees more lookups, nor more connections, than the cap.
TEST(KeyRegistryE2E, ConcurrentLookupsStayWithinTheCap) {
  const struct {
    const char* name;
    std::string options;
    int kids;
    int cap;
  } cases[] = {
      {"default cap", "", 150, 64},
      {"max_concurrent_lookups", "max_concurrent_lookups: 4", 30, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RegistryStandin registry;
    support::Upstream upstream;
    registry.SetScript({{"default", {{"status", 404}, {"delay", 0.3}}}});
    Verifier verifier(dir, registry, upstream, {.options = c.options});
    std::vector<std::thread> clients;
    std::atomic<int> not_found{0};
    for (int i = 0; i < c.kids; ++i) {
      clients.emplace_back([&, i] {
        auto response = verifier.Get(UnsignedToken(verifier.audience(), fmt::format("kid-{}", i), fmt::format("c-{}", i)));
        not_found += response.body == kRefused + "Could not find any matching public key";
      });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(not_found.load(), c.kids) << "queued lookups are answered too";
    auto requests = registry.Requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(c.kids));
    int active = 0, connections = 0;
    for (const auto& request : requests) {
      active = std::max(active, request.active);
      connections = std::max(connections, request.connections);
    }
    EXPECT_LE(active, c.cap);
    EXPECT_LE(connections, c.cap);
    EXPECT_GT(active, 1) << "lookups do run side by side";
  }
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
  Verifier verifier(dir, registry, upstream, {.cores = "0-1"});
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

// The Redis commands that deleted a key so far, whatever their form.
int Removals(const support::RedisServer& redis) {
  const std::string stats = redis.Cli({"INFO", "commandstats"});
  int calls = 0;
  for (const char* command : {"cmdstat_del:", "cmdstat_unlink:", "cmdstat_eval:", "cmdstat_evalsha:"}) {
    auto at = stats.find(command);
    if (at == std::string::npos) continue;
    calls += std::stoi(stats.substr(stats.find("calls=", at) + 6));
  }
  return calls;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The attack on a forgery's nonce removal: a forged token F with the jti of
// a genuine token T, an exp a moment away and a kid whose lookup the
// registry holds. F records the jti and waits; its record expires; T records
// the jti afresh and is admitted; then F's lookup fails and F gives its
// nonce back. Only F's own record may go: T stays used. Over several cycles,
// for one verifier with its own storage and two sharing one Redis, F always
// entering where T did not.
TEST(KeyRegistryE2E, AGenuineTokenPassesOnceWhateverItsForgeriesDo) {
  const KeyFiles& keys = KeyFiles::Get();
  const std::string audience = "http://billing.test";
  constexpr int kCycles = 3;
  RegistryStandin registry;
  support::Upstream upstream;
  support::RedisServer redis;

  struct Case {
    const char* name;
    std::string storage;  // the nonce_storage lines
    int verifiers;
  } cases[] = {
      {"local", "        type: local\n        options:\n          purge_interval: 1m\n", 1},
      {"redis", fmt::format("        type: redis\n        options:\n          url: {}\n          timeout: 2s\n", redis.Url()),
       2},
  };
  // The forgeries' kids, one per case and cycle, each held until its gate opens.
  auto slowKid = [](const Case& c, int cycle) { return fmt::format("slow-{}-{}", c.name, cycle); };
  json routes = json::array({Route("k1", json::array({RegistryStandin::JWKAnswer(keys.Jwk("k1"), "max-age=600")}))});
  for (const auto& c : cases) {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      routes.push_back(Route(slowKid(c, cycle), json::array({{{"status", 404}, {"gate", slowKid(c, cycle)}}})));
    }
  }
  registry.SetScript({{"routes", routes}});

  int admitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::unique_ptr<Verifier>> verifiers;
    for (int i = 0; i < c.verifiers; ++i) {
      verifiers.push_back(std::make_unique<Verifier>(
          dir, registry, upstream,
          Verifier::Settings{.audience = audience, .nonce_storage = c.storage, .name = fmt::format("verifier{}", i)}));
    }
    const Verifier& forgeries = *verifiers.front();
    const Verifier& genuine = *verifiers.back();
    const bool shared = c.storage.find("redis") != std::string::npos;
    // A removal reaches Redis after the forgery's refusal left: waited for,
    // so that one that took the wrong record would show in the next answer.
    auto removalsDone = [&, removed = shared ? Removals(redis) : 0](int n) {
      if (shared) {
        ASSERT_TRUE(WaitUntil([&] { return Removals(redis) >= removed + n; }, 10s));
      }
    };

    for (int cycle = 0; cycle < kCycles; ++cycle) {
      SCOPED_TRACE(cycle);
      const std::string jti = KeyFiles::NextJti();
      const auto now = static_cast<std::int64_t>(WallSeconds());
      json claims = {{"iss", "client"}, {"aud", audience}, {"iat", now}, {"nbf", now - 5}, {"exp", now + 120},
                     {"jti", jti}};
      const std::string token = keys.Token(claims, "k1");
      // Made last and sent at once: its exp must still lie ahead when it
      // arrives, on a loaded machine too.
      const double forgedExp = WallSeconds() + 3.0;
      claims["exp"] = forgedExp;
      const std::string forged = keys.Token(claims, slowKid(c, cycle));
      auto forgedAnswer = std::async(std::launch::async, [&] { return forgeries.Get(forged); });
      // The lookup comes only after the nonce check recorded the jti.
      ASSERT_TRUE(WaitUntil([&] { return LookupsOf(registry, slowKid(c, cycle)) == 1; }))
          << forgeries.Stderr();
      // Past the forgery's exp, its record counts for nothing.
      while (WallSeconds() < forgedExp + 0.05) std::this_thread::sleep_for(20ms);
      auto first = genuine.Get(token);
      EXPECT_EQ(first.status, 200) << first.body;
      registry.Open(slowKid(c, cycle));
      auto refused = forgedAnswer.get();
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.body, kRefused + "Could not find any matching public key");
      removalsDone(cycle + 1);
      for (const auto& verifier : verifiers) {
        auto replay = verifier->Get(token);
        EXPECT_EQ(replay.status, 403);
        EXPECT_EQ(replay.body, kRefused + "Missing or invalid 'jti' claim");
      }
      admitted += first.status == 200;
    }

    // A forgery refused while its record still held leaves the jti to the
    // genuine token.
    const std::int64_t now = std::time(nullptr);
    json claims = {{"iss", "client"}, {"aud", audience}, {"iat", now}, {"nbf", now - 5}, {"exp", now + 120},
                   {"jti", KeyFiles::NextJti()}};
    auto tampered = forgeries.Get(keys.Token(claims, "k1", {"--tamper"}));
    EXPECT_EQ(tampered.body, kRefused + "Invalid JWT signature");
    removalsDone(kCycles + 1);
    const std::string token = keys.Token(claims, "k1");
    EXPECT_EQ(genuine.Get(token).status, 200);
    EXPECT_EQ(forgeries.Get(token).status, 403);
    ++admitted;
  }
  // The upstream saw each genuine token once and no forgery.
  EXPECT_EQ(upstream.Requests().size(), static_cast<std::size_t>(admitted));
}


}  // namespace
}  // namespace sealpost::e2e
