// Replay protection through Redis faults: two verifier processes of the
// real binary share a real Redis Cluster with a replica per primary; tokens
// made by python3-jwt are each sent to one verifier and replayed to the
// other 1 ms to 1 s later while a primary is killed, failed over or
// stalled. However the fault goes, no token passes twice, what is refused
// meanwhile is refused with the nonce storage's text, and both verifiers
// admit again by themselves.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "harness.h"
#include "support/client.h"
#include "support/redisserver.h"

namespace sealpost::e2e {
namespace {

using nlohmann::json;
using support::RedisCluster;
using support::RedisServer;

const std::string kAudience = "http://billing.test";
// A replay and a check the nonce storage could not make share this text.
const std::string kRefused = "sealpost: unable to verify request: Missing or invalid 'jti' claim";

struct Reply {
  int status = 0;
  std::string body;
};

// Two verifier processes sharing one nonce storage, and the tokens for them.
class VerifierPair {
 public:
  // nonce_options: the redis storage's options, one "name: value" a line.
  explicit VerifierPair(const std::string& nonce_options) {
    auto key = Run({"openssl", "genrsa", "-traditional", "-out", Path("signer.key"), "2048"}, 120s);
    if (key.status != 0) throw std::runtime_error(fmt::format("openssl genrsa: status {}: {}", key.status, key.err));
    auto pub = Run({"openssl", "rsa", "-in", Path("signer.key"), "-pubout", "-out", Path("signer.pub")}, 120s);
    if (pub.status != 0) throw std::runtime_error(fmt::format("openssl rsa: status {}: {}", pub.status, pub.err));
    upstream_ = std::make_unique<Process>(
        std::vector<std::string>{kPython, SourcePath("examples/upstream.py").string(), "--quiet", "--listen",
                                 "127.0.0.1:0"},
        dir_.path() / "upstream.out", dir_.path() / "upstream.err");
    if (!WaitUntil([&] { return upstream_->Stdout().find("listening on") != std::string::npos; })) {
      throw std::runtime_error("the upstream did not start");
    }
    const std::string line = upstream_->Stdout();
    const int upstream_port = std::stoi(line.substr(line.rfind(':') + 1));
    for (int i = 0; i < 2; ++i) {
      ports_[i] = FreePort();
      const std::string config = Path(fmt::format("verifier{}.yaml", i));
      // max_skew is short, so that tokens made after a failover are clear
      // of its quarantine within seconds.
      const std::string verifier =
          VerifierSection(fmt::format("127.0.0.1:{}", ports_[i]), fmt::format("http://127.0.0.1:{}", upstream_port),
                          kAudience, "", PresharedKeyServer(Path("signer.pub")));
      WriteFile(config, Config(kNoSigner, verifier + "      max_skew: 1s\n" + RedisNonceStorage(nonce_options)));
      verifiers_[i] = std::make_unique<Process>(std::vector<std::string>{SEALPOST_BINARY, "-config", config},
                                                dir_.path() / fmt::format("verifier{}.out", i),
                                                dir_.path() / fmt::format("verifier{}.err", i));
      if (!WaitForPort(ports_[i])) throw std::runtime_error("verifier did not start: " + verifiers_[i]->Stderr());
    }
  }

  ~VerifierPair() {
    for (auto& verifier : verifiers_) {
      verifier->Signal(SIGTERM);
      verifier->Wait(20s);
    }
  }

  // count tokens, each with its own jti, issued now and valid for 2 minutes.
  std::vector<std::string> Tokens(int count) {
    const std::int64_t now = std::time(nullptr);
    const json claims = {{"iss", "client"},      {"aud", kAudience},
                         {"iat", now},           {"nbf", now - 1},
                         {"exp", now + 120},     {"jti", fmt::format("failover-{}-{}", ::getpid(), ++batches_)}};
    // Signing a few hundred tokens in Python takes seconds on a busy machine.
    auto made = Run({kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "make", Path("signer.key"),
                     claims.dump(), "--kid", "k1", "--count", std::to_string(count)},
                    120s);
    if (made.status != 0) throw std::runtime_error(fmt::format("jwt_tool.py make: status {}: {}", made.status, made.err));
    std::vector<std::string> tokens;
    std::istringstream lines(made.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) tokens.push_back(line);
    }
    return tokens;
  }

  int port(int i) const { return ports_[i]; }
  std::string Stderr(int i) const { return verifiers_[i]->Stderr(); }

  // True once a fresh batch of tokens sent to verifier i all pass, within
  // 15 s: a batch spreads over every slot range, so every primary serves.
  bool AdmitsAgain(int i) {
    return WaitUntil(
        [&] {
          const auto tokens = Tokens(12);
          return std::all_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
            return Send(port(i), token).status == 200;
          });
        },
        15s);
  }

  // One request on a connection of its own.
  static Reply Send(int port, const std::string& token) {
    support::RawConn conn(port);
    if (!conn.Send(fmt::format("GET / HTTP/1.1\r\nHost: billing.test\r\nAuthorization: Bearer {}\r\n"
                               "Connection: close\r\n\r\n",
                               token))) {
      return {0, "send failed"};
    }
    auto response = conn.Read();
    if (!response.ok) return {0, response.error};
    return {response.status, response.body};
  }

 private:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  std::unique_ptr<Process> upstream_;
  int ports_[2] = {};
  std::unique_ptr<Process> verifiers_[2];
  int batches_ = 0;
};

// What happened to each token of a load.
struct Tally {
  std::vector<int> admitted;           // per token
  std::vector<std::string> refusals;   // bodies of every answer that was not 200
  int first_refused = 0;               // first uses refused
};

// Sends each token first to verifier i % 2, at `rate` tokens a second, and
// again to the other one 1 ms, 10 ms, 100 ms or 1 s later; fault runs once
// a quarter of the tokens are out. Every token is then sent once more to
// both verifiers: a record the fault lost shows there.
Tally RunLoad(VerifierPair& pair, const std::vector<std::string>& tokens, int rate,
              const std::function<void()>& fault, const std::function<void()>& after_fault = [] {}) {
  struct Event {
    std::chrono::steady_clock::time_point due;
    std::size_t token;
    int verifier;
    bool first;
  };
  const auto start = std::chrono::steady_clock::now() + 50ms;
  const std::chrono::milliseconds delays[] = {1ms, 10ms, 100ms, 1000ms};
  std::vector<Event> events;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto due = start + std::chrono::microseconds(1'000'000 * i / rate);
    events.push_back({due, i, static_cast<int>(i % 2), true});
    events.push_back({due + delays[i % 4], i, static_cast<int>((i + 1) % 2), false});
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.due < b.due; });

  Tally tally;
  tally.admitted.assign(tokens.size(), 0);
  std::mutex mutex;
  auto record = [&](std::size_t token, bool first, const Reply& answer) {
    std::lock_guard lock(mutex);
    if (answer.status == 200) {
      ++tally.admitted[token];
      return;
    }
    tally.refusals.push_back(fmt::format("{} {}", answer.status, answer.body));
    if (first) ++tally.first_refused;
  };

  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t at; (at = next++) < events.size();) {
      const Event& event = events[at];
      std::this_thread::sleep_until(event.due);
      record(event.token, event.first, VerifierPair::Send(pair.port(event.verifier), tokens[event.token]));
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; ++w) workers.emplace_back(worker);
  std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 * tokens.size() / 4 / rate));
  fault();
  for (auto& thread : workers) thread.join();
  after_fault();

  std::atomic<std::size_t> sweep{0};
  auto late = [&] {
    for (std::size_t at; (at = sweep++) < 2 * tokens.size();) {
      record(at / 2, false, VerifierPair::Send(pair.port(static_cast<int>(at % 2)), tokens[at / 2]));
    }
  };
  workers.clear();
  for (int w = 0; w < 8; ++w) workers.emplace_back(late);
  for (auto& thread : workers) thread.join();
  return tally;
}

void ExpectNoTokenPassedTwice(const Tally& tally) {
  for (std::size_t i = 0; i < tally.admitted.size(); ++i) {
    EXPECT_LE(tally.admitted[i], 1) << "token " << i << " passed " << tally.admitted[i] << " times";
  }
  for (const std::string& refusal : tally.refusals) EXPECT_EQ(refusal, "403 " + kRefused);
}

std::string ClusterUrl(RedisCluster& cluster) { return cluster.node(0).Url(); }

std::string Options(RedisCluster& cluster, const std::string& more = "") {
  return fmt::format("url: {}\ntimeout: 250ms\n{}", ClusterUrl(cluster), more);
}

// The primary that node(0), the url's node, is not: its loss leaves the
// storage's way in.
RedisServer& VictimPrimary(RedisCluster& cluster) {
  for (RedisServer* primary : cluster.Primaries()) {
    if (primary != &cluster.node(0)) return *primary;
  }
  throw std::runtime_error("no second primary");
}

// Makes sure both verifiers have read the slot map (which names the
// replicas) before the fault.
void WarmUp(VerifierPair& pair) {
  for (const std::string& token : pair.Tokens(12)) {
    ASSERT_EQ(VerifierPair::Send(pair.port(0), token).status, 200);
  }
  for (const std::string& token : pair.Tokens(12)) {
    ASSERT_EQ(VerifierPair::Send(pair.port(1), token).status, 200);
  }
}

// Replication is asynchronous: a primary killed or failed over without a
// handshake may take records with it that its replica never received. With
// wait_replicas: 1 a check passes only once the one replica holds its
// record, so the replica promoted has every record a token passed on.
TEST(RedisFailover, APrimaryKilledIsReplacedByItsReplicaWithoutAReplayOrARestart) {
  RedisCluster cluster({.replicas = 1, .node_timeout_ms = 2000});
  VerifierPair pair(Options(cluster, "wait_replicas: 1\n"));
  WarmUp(pair);
  RedisServer& victim = VictimPrimary(cluster);
  RedisServer& replica = *cluster.ReplicasOf(victim).at(0);
  // Back once its replica has taken over, as a replica in turn: without one
  // the shard could acknowledge nothing.
  std::future<bool> rejoined;
  const Tally tally = RunLoad(pair, pair.Tokens(300), 100, [&] {
    victim.Kill();
    rejoined = std::async(std::launch::async, [&] {
      const bool promoted = WaitUntil([&] { return replica.Cli({"ROLE"}).starts_with("master"); }, 30s);
      victim.Start();
      return promoted && cluster.WaitUntilSettled();
    });
  });
  EXPECT_TRUE(rejoined.get());
  ExpectNoTokenPassedTwice(tally);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(pair.AdmitsAgain(i)) << pair.Stderr(i);
  EXPECT_GT(tally.first_refused, 0) << "the kill went unnoticed";
  EXPECT_NE(pair.Stderr(0).find("nonce storage unavailable: redis 127.0.0.1:"), std::string::npos) << pair.Stderr(0);
}

TEST(RedisFailover, AFailoverWithoutHandshakeLosesNoAcknowledgedRecord) {
  RedisCluster cluster({.replicas = 1});
  VerifierPair pair(Options(cluster, "wait_replicas: 1\n"));
  WarmUp(pair);
  RedisServer& replica = *cluster.ReplicasOf(VictimPrimary(cluster)).at(0);
  const Tally tally =
      RunLoad(pair, pair.Tokens(300), 100, [&] { EXPECT_EQ(replica.Cli({"CLUSTER", "FAILOVER", "FORCE"}), "OK"); });
  ExpectNoTokenPassedTwice(tally);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(pair.AdmitsAgain(i)) << pair.Stderr(i);
  EXPECT_NE(pair.Stderr(0).find("redis failover: the replica 127.0.0.1:" + std::to_string(replica.port())),
            std::string::npos)
      << pair.Stderr(0);
}

TEST(RedisFailover, AStalledPrimaryFailsChecksAfterTheTimeoutAndIsUsedAgainAfterwards) {
  RedisCluster cluster({.replicas = 1});
  VerifierPair pair(Options(cluster));
  WarmUp(pair);
  RedisServer& victim = VictimPrimary(cluster);
  std::future<std::string> sleep;
  const Tally tally = RunLoad(pair, pair.Tokens(300), 100, [&] {
    sleep = std::async(std::launch::async, [&] { return victim.Cli({"DEBUG", "SLEEP", "2"}); });
  });
  EXPECT_EQ(sleep.get(), "OK");
  ExpectNoTokenPassedTwice(tally);
  EXPECT_GT(tally.first_refused, 0) << "the stall went unnoticed";
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(pair.AdmitsAgain(i)) << pair.Stderr(i);
    EXPECT_NE(pair.Stderr(i).find("no reply within 250ms"), std::string::npos) << pair.Stderr(i);
  }
}

// The replica sleeps a second while its primary acknowledges records it
// never copies, then takes the primary's place: those records are gone.
// Both verifiers run with the given options; the tally of the load.
Tally LaggingReplicaPromoted(const std::string& options) {
  RedisCluster cluster({.replicas = 1});
  VerifierPair pair(Options(cluster, options));
  WarmUp(pair);
  RedisServer& replica = *cluster.ReplicasOf(VictimPrimary(cluster)).at(0);
  std::future<std::vector<std::string>> takeover;
  const Tally tally = RunLoad(
      pair, pair.Tokens(300), 100,
      [&] {
        takeover = std::async(std::launch::async, [&] {
          return replica.SendTogether({{"DEBUG", "SLEEP", "1"}, {"CLUSTER", "FAILOVER", "TAKEOVER"}});
        });
      },
      [&] { EXPECT_EQ(takeover.get(), (std::vector<std::string>{"+OK", "+OK"})); });
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(pair.Stderr(i).find("redis failover: the replica 127.0.0.1:" + std::to_string(replica.port())),
              std::string::npos)
        << pair.Stderr(i);
    EXPECT_TRUE(pair.AdmitsAgain(i)) << pair.Stderr(i);
  }
  return tally;
}

// What the quarantine guards against: tokens whose records were lost pass
// again.
TEST(RedisFailover, ALaggingReplicaPromotedForgetsRecords) {
  const Tally tally = LaggingReplicaPromoted("");
  EXPECT_GT(std::count_if(tally.admitted.begin(), tally.admitted.end(), [](int n) { return n > 1; }), 0);
}

// The quarantine refuses every token that could have been used before the
// failover, so even the late uses of the lost records are refused.
TEST(RedisFailover, WithTheQuarantineALaggingReplicaPromotedLetsNoTokenPassTwice) {
  ExpectNoTokenPassedTwice(LaggingReplicaPromoted("failover_quarantine: 1s\n"));
}

// A primary with two replicas behind three Sentinels, each side with its
// own password. The primary is killed; the Sentinels promote a replica,
// which may lack the last records. The verifiers follow the Sentinels'
// word and, with the quarantine, let no token pass twice.
TEST(RedisFailover, ThroughSentinelsAKilledPrimaryIsFollowedWithoutAReplay) {
  const std::string password = "redis-pw";
  RedisServer primary({.password = password});
  const std::string of = "127.0.0.1 " + std::to_string(primary.port());
  RedisServer replica1({.password = password, .replica_of = of});
  RedisServer replica2({.password = password, .replica_of = of});
  support::RedisSentinels sentinels(primary.port(), {.password = "sentinel-pw", .primary_password = password});
  ASSERT_TRUE(sentinels.WaitUntilReplicasKnown(2));
  TempDir dir;
  const std::string options = fmt::format(
      "url: redis+sentinel://:sentinel-pw@{}/mymaster\npassword_file: {}\n"
      "failover_quarantine: 1s\n",
      sentinels.Hosts(), dir.Write("redis.pw", password + "\n"));
  VerifierPair pair(options);
  WarmUp(pair);
  const Tally tally = RunLoad(pair, pair.Tokens(300), 100, [&] { primary.Kill(); });
  ExpectNoTokenPassedTwice(tally);
  EXPECT_GT(tally.first_refused, 0) << "the kill went unnoticed";
  const int promoted = sentinels.PrimaryPort();
  EXPECT_NE(promoted, primary.port());
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(pair.AdmitsAgain(i)) << pair.Stderr(i);
    EXPECT_NE(pair.Stderr(i).find(fmt::format("redis failover: the sentinels name 127.0.0.1:{} the primary", promoted)),
              std::string::npos)
        << pair.Stderr(i);
  }
}

}  // namespace
}  // namespace sealpost::e2e
