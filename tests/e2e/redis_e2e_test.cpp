// Verifier replicas sharing one "redis" nonce storage: the real binary,
// a real redis-server, curl and tokens made by python3-jwt, all on loopback.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "harness.h"
#include "support/fakeredis.h"
#include "support/redisserver.h"

namespace sealpost::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kAudience = "http://billing.test";

// The status codes of requests sent with one curl, in parallel when there
// are several.
std::vector<int> CurlStatuses(const std::string& authorization, const std::string& url, int times) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-w", "%{http_code}\n", "-H",
                                   "Authorization: " + authorization};
  if (times > 1) argv.insert(argv.end(), {"--parallel", "--parallel-immediate", "--parallel-max", "64"});
  for (int i = 0; i < times; ++i) argv.insert(argv.end(), {"-o", "/dev/null", url});
  auto result = Run(argv, 30s);
  std::vector<int> statuses;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) statuses.push_back(std::stoi(line));
  return statuses;
}

struct Reply {
  int status = 0;
  std::string body;
};

Reply Get(const std::string& authorization, const std::string& url) {
  auto result = Run({"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", "-H", "Authorization: " + authorization, url},
                    30s);
  auto cut = result.out.rfind('\n');
  if (result.status != 0 || cut == std::string::npos) return {0, "curl failed: " + result.err};
  return {std::stoi(result.out.substr(cut + 1)), result.out.substr(0, cut)};
}

class RedisReplicasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = e2e::Run({"openssl", "genrsa", "-traditional", "-out", (dir_ / "signer.key").string(), "2048"});
    ASSERT_EQ(key.status, 0) << key.err;
    auto pub = e2e::Run({"openssl", "rsa", "-in", (dir_ / "signer.key").string(), "-pubout", "-out",
                    (dir_ / "signer.pub").string()});
    ASSERT_EQ(pub.status, 0) << pub.err;
    upstream_ = std::make_unique<Process>(
        std::vector<std::string>{kPython, SourcePath("examples/upstream.py").string(), "--quiet", "--listen",
                                 "127.0.0.1:0"},
        dir_ / "upstream.out", dir_ / "upstream.err");
    ASSERT_TRUE(WaitUntil([&] { return upstream_->Stdout().find("listening on") != std::string::npos; }));
    const std::string line = upstream_->Stdout();
    upstreamPort_ = std::stoi(line.substr(line.rfind(':') + 1));
    for (int& port : ports_) port = FreePort();
    for (int& port : adminPorts_) port = FreePort();
    for (int i = 0; i < 2; ++i) StartReplica(i);
  }

  void StartReplica(int i) {
    replicas_[i].reset();
    replicas_[i] = StartVerifier(fmt::format("replica{}", i), ports_[i], adminPorts_[i], "url: " + redis_.Url());
  }

  // A verifier on port (its admin listener on adminPort) whose redis nonce
  // storage has these options besides its timeout, one per line.
  std::unique_ptr<Process> StartVerifier(const std::string& name, int port, int adminPort, std::string options) {
    const std::string verifier =
        VerifierSection(fmt::format("127.0.0.1:{}", port), fmt::format("http://127.0.0.1:{}", upstreamPort_),
                        kAudience, "", PresharedKeyServer((dir_ / "signer.pub").string()));
    WriteFile(dir_ / (name + ".yaml"),
              Config(AdminSection(adminPort) + kNoSigner, verifier + RedisNonceStorage("timeout: 500ms\n" + options)));
    auto started = std::make_unique<Process>(
        std::vector<std::string>{SEALPOST_BINARY, "-config", (dir_ / (name + ".yaml")).string()},
        dir_ / (name + ".out"), dir_ / fmt::format("{}.{}.err", name, ++starts_));
    EXPECT_TRUE(WaitForPort(port)) << started->Stderr();
    return started;
  }

  void StopReplica(int i) {
    replicas_[i]->Signal(SIGTERM);
    EXPECT_EQ(replicas_[i]->Wait(20s), 0) << replicas_[i]->Stderr();
  }

  std::string Url(int i) const { return fmt::format("http://127.0.0.1:{}/", ports_[i]); }
  std::string ReadyzUrl(int i) const { return fmt::format("http://127.0.0.1:{}/readyz", adminPorts_[i]); }

  json Claims() {
    const std::int64_t now = std::time(nullptr);
    return {{"iss", "client"}, {"aud", kAudience}, {"iat", now}, {"nbf", now - 5},
            {"exp", now + 120}, {"jti", fmt::format("e2e-{}-{}", getpid(), ++jti_)}};
  }

  // "Bearer <token>"; with "--tamper" its signature is broken.
  std::string Token(const json& claims, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv = {kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "make",
                                     (dir_ / "signer.key").string(), claims.dump(), "--kid", "k1"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto made = e2e::Run(argv);
    EXPECT_EQ(made.status, 0) << made.err;
    std::string token = made.out;
    while (!token.empty() && token.back() == '\n') token.pop_back();
    return "Bearer " + token;
  }
  std::string Token() { return Token(Claims()); }

  TempDir dir_;
  support::RedisServer redis_;
  std::unique_ptr<Process> upstream_;
  int upstreamPort_ = 0;
  int ports_[2] = {};
  int adminPorts_[2] = {};
  std::unique_ptr<Process> replicas_[2];
  int starts_ = 0;
  int jti_ = 0;
};

const std::string kReplayed = "sealpost: unable to verify request: Missing or invalid 'jti' claim";

TEST_F(RedisReplicasTest, ATokenAcceptedByOneReplicaIsRefusedByTheOther) {
  const std::string token = Token();
  EXPECT_EQ(Get(token, Url(0)).status, 200);
  Reply replay = Get(token, Url(1));
  EXPECT_EQ(replay.status, 403);
  EXPECT_EQ(replay.body, kReplayed);
  EXPECT_EQ(Get(token, Url(0)).status, 403);
  EXPECT_EQ(Get(Token(), Url(1)).status, 200);
}

TEST_F(RedisReplicasTest, AForgedTokenLeavesItsNonceToTheGenuineOne) {
  const json claims = Claims();
  Reply forged = Get(Token(claims, {"--tamper"}), Url(0));
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "sealpost: unable to verify request: Invalid JWT signature");
  // The forged token's nonce is given back (a DEL that may still be on its
  // way when the refusal arrives), so the genuine token passes elsewhere.
  const std::string genuine = Token(claims);
  bool passed = false;
  for (int attempt = 0; attempt < 50 && !passed; ++attempt) {
    passed = Get(genuine, Url(1)).status == 200;
    if (!passed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(passed);
  EXPECT_EQ(Get(genuine, Url(0)).status, 403);
  EXPECT_EQ(redis_.Cli({"EXISTS", "sealpost:nonce:" + claims["jti"].get<std::string>()}), "1");
}

TEST_F(RedisReplicasTest, ConcurrentUsesOverBothReplicasPassOnce) {
  const std::string token = Token();
  auto other = std::async(std::launch::async, [&] { return CurlStatuses(token, Url(1), 32); });
  std::vector<int> statuses = CurlStatuses(token, Url(0), 32);
  for (int status : other.get()) statuses.push_back(status);
  ASSERT_EQ(statuses.size(), 64u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 63);
}

TEST_F(RedisReplicasTest, ARestartedReplicaStillRefusesAReplay) {
  const std::string token = Token();
  EXPECT_EQ(Get(token, Url(0)).status, 200);
  StopReplica(0);
  StartReplica(0);
  Reply replay = Get(token, Url(0));
  EXPECT_EQ(replay.status, 403);
  EXPECT_EQ(replay.body, kReplayed);
}

// A replica that cannot reach Redis refuses every token, so it says it is
// not ready until Redis answers again.
TEST_F(RedisReplicasTest, ReadinessFollowsRedis) {
  for (int i = 0; i < 2; ++i) {
    Reply ready;
    EXPECT_TRUE(WaitUntil([&] { return (ready = Get("", ReadyzUrl(i))).status == 200; })) << ready.body;
    EXPECT_EQ(ready.body, "ok");
  }
  redis_.Stop();
  for (int i = 0; i < 2; ++i) {
    Reply down = Get("", ReadyzUrl(i));
    EXPECT_EQ(down.status, 503);
    EXPECT_THAT(down.body, ::testing::StartsWith("verifier proxy cannot reach its nonce storage: redis 127.0.0.1:"));
  }
  redis_.Start();
  for (int i = 0; i < 2; ++i) {
    Reply ready;
    EXPECT_TRUE(WaitUntil([&] { return (ready = Get("", ReadyzUrl(i))).status == 200; })) << ready.body;
  }
}

// A redirect names an address, and following it would mean logging in there
// with the password: a Redis answering MOVED to a node that its slot map
// (here: none, it has no cluster support) does not list is not followed.
TEST_F(RedisReplicasTest, ARedirectToANodeNotInTheSlotMapIsNotFollowed) {
  support::FakeRedis elsewhere([](const std::vector<std::string>&) -> std::string { return "+OK\r\n"; });
  support::FakeRedis redirecting([&](const std::vector<std::string>& command) -> std::string {
    if (command[0] == "SET") return "-MOVED 3999 " + elsewhere.address() + "\r\n";
    if (command[0] == "CLUSTER") return "-ERR This instance has cluster support disabled\r\n";
    return "+OK\r\n";
  });
  WriteFile(dir_ / "password", "Hunter2x\n");
  const int port = FreePort();
  auto verifier = StartVerifier("redirected", port, FreePort(),
                                fmt::format("url: redis://{}\npassword_file: {}", redirecting.address(),
                                            (dir_ / "password").string()));
  Reply refused = Get(Token(), fmt::format("http://127.0.0.1:{}/", port));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, kReplayed);
  EXPECT_EQ(elsewhere.connections(), 0);
  // The node the configuration names is logged in to, as it should be.
  const auto commands = redirecting.Commands();
  EXPECT_TRUE(std::ranges::any_of(commands, [](const auto& words) { return words.at(0) == "AUTH"; }));
  const std::string logged = fmt::format("redis {}: refused a redirect to {}, which the cluster's slot map does not list",
                                         redirecting.address(), elsewhere.address());
  EXPECT_TRUE(WaitUntil([&] { return verifier->Stderr().find(logged) != std::string::npos; })) << verifier->Stderr();
  EXPECT_EQ(verifier->Stderr().find("Hunter2x"), std::string::npos);
}

TEST_F(RedisReplicasTest, RedisDownRefusesAndItsReturnNeedsNoRestart) {
  redis_.Stop();
  for (int i = 0; i < 2; ++i) {
    Reply refused = Get(Token(), Url(i));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, kReplayed);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(replicas_[i]->Stderr().find("nonce storage unavailable: redis 127.0.0.1:"), std::string::npos)
        << replicas_[i]->Stderr();
  }
  redis_.Start();
  for (int i = 0; i < 2; ++i) {
    bool passed = false;
    for (int attempt = 0; attempt < 100 && !passed; ++attempt) {
      passed = Get(Token(), Url(i)).status == 200;
      if (!passed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(passed) << replicas_[i]->Stderr();
  }
}

}  // namespace
}  // namespace sealpost::e2e
