#include "jwt/noncestorage/redis/redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "jwt/noncestorage/redis/resp.h"
#include "jwt/noncestorage/redis/slot.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "support/fakeredis.h"
#include "support/redisserver.h"
#include "support/tempdir.h"
#include "support/testca.h"

namespace sealpost::jwt::noncestorage::redis {
namespace {

using namespace std::chrono_literals;
using support::RedisCluster;
using support::RedisServer;
using ::testing::HasSubstr;
using ::testing::Not;

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

Result<NonceStoragePtr> Make(const std::string& options, Clock clock = SystemClock()) {
  return NewWithClock({"redis", YAML::Load(options)}, std::move(clock));
}

NonceStoragePtr MakeOk(const std::string& options, Clock clock = SystemClock()) {
  auto storage = Make(options, std::move(clock));
  EXPECT_TRUE(storage) << storage.error().message();
  return storage ? std::move(*storage) : nullptr;
}

std::string UrlOptions(const std::string& url, const std::string& more = "") {
  return fmt::format("{{url: '{}'{}}}", url, more);
}

TimePoint In(std::chrono::seconds lifetime) { return std::chrono::system_clock::now() + lifetime; }

long long Millis(TimePoint at) {
  return std::chrono::ceil<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Collects the answers of asynchronous checks; waits for them with a bound.
class Answers {
 public:
  std::function<void(Ticket)> Callback() {
    return [this](Ticket fresh) {
      std::lock_guard lock(mutex_);
      (fresh ? fresh_ : seen_)++;
      changed_.notify_all();
    };
  }
  // True once n answers arrived, within 20 s.
  bool WaitFor(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return fresh_ + seen_ >= n; });
  }
  int fresh() {
    std::lock_guard lock(mutex_);
    return fresh_;
  }
  int seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int fresh_ = 0;
  int seen_ = 0;
};

// Accepts connections and never answers: a Redis that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  // The kernel completes connections into the backlog; nobody reads them.
  int fd_ = -1;
  int port_ = 0;
};

// CLUSTER SLOTS's answer: every slot on one node.
std::string SlotMapOf(int port) {
  return fmt::format("*1\r\n*3\r\n:0\r\n:16383\r\n*2\r\n$9\r\n127.0.0.1\r\n:{}\r\n", port);
}

int CountOf(const std::vector<std::vector<std::string>>& commands, const std::string& first) {
  return static_cast<int>(std::ranges::count_if(commands, [&](const auto& words) { return words.at(0) == first; }));
}

TEST(RedisOptions, ConstructionErrorsNameTheProblemButNoSecret) {
  support::TempDir dir;
  const struct {
    std::string name, options, want;
  } cases[] = {
      {"no url", "{}", "redis nonce storage: url is required"},
      {"empty url", "{url: ''}", "url is required"},
      {"other scheme", "{url: 'http://:Hunter2x@127.0.0.1:1'}", "the scheme must be"},
      {"bad port", "{url: 'redis://:Hunter2x@127.0.0.1:99999'}", "url: bad port"},
      {"bad database", "{url: 'redis://:Hunter2x@127.0.0.1:1/x'}", "database number"},
      {"relative socket", "{url: 'unix:redis.sock'}", "absolute"},
      {"zero timeout", "{url: 'redis://127.0.0.1:1', timeout: 0}", "timeout must be positive"},
      {"timeout as a word", "{url: 'redis://127.0.0.1:1', timeout: soon}", "cannot decode"},
      {"missing password file", "{url: 'redis://127.0.0.1:1', password_file: " + dir.File("none") + "}",
       "password_file: open " + dir.File("none") + ": no such file or directory"},
      {"empty password file", "{url: 'redis://127.0.0.1:1', password_file: " + dir.Write("empty", "\nHunter2x\n") + "}",
       "the first line is empty"},
      {"missing ca file", "{url: 'rediss://127.0.0.1:1', ca_file: " + dir.File("ca.pem") + "}", "ca_file: open"},
      {"negative wait_replicas", "{url: 'redis://127.0.0.1:1', wait_replicas: -1}", "wait_replicas must not be negative"},
      {"wait as long as the check", "{url: 'redis://127.0.0.1:1', wait_replicas: 1, wait_timeout: 250ms}",
       "wait_timeout must be at least 1ms and shorter than timeout"},
      {"wait under a millisecond", "{url: 'redis://127.0.0.1:1', wait_replicas: 1, wait_timeout: 500us}",
       "wait_timeout must be at least 1ms"},
      {"negative quarantine", "{url: 'redis://127.0.0.1:1', failover_quarantine: -1s}",
       "failover_quarantine must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = Make(c.options);
    ASSERT_FALSE(storage);
    EXPECT_THAT(storage.error().message(), HasSubstr(c.want));
    EXPECT_THAT(storage.error().message(), Not(HasSubstr("Hunter2x")));
  }
}

TEST(Redis, RecordsEachNonceOnceForEveryStorageSharingThePrefix) {
  RedisServer redis;
  auto first = MakeOk(UrlOptions(redis.Url()));
  auto second = MakeOk(UrlOptions(redis.Url()));
  auto other = MakeOk(UrlOptions(redis.Url(), ", key_prefix: 'other:'"));
  ASSERT_TRUE(first && second && other);
  const TimePoint exp = In(60s);
  EXPECT_TRUE(first->Verify("n1", exp));
  EXPECT_FALSE(first->Verify("n1", exp));
  EXPECT_FALSE(second->Verify("n1", exp));  // shared: one record for both
  EXPECT_TRUE(second->Verify("n2", exp));
  EXPECT_TRUE(other->Verify("n1", exp));    // a prefix of its own is a record of its own
  // Binary-safe keys: a nonce is whatever text the token carried.
  EXPECT_TRUE(first->Verify("with space\r\nand line end", exp));
  EXPECT_FALSE(second->Verify("with space\r\nand line end", exp));

  // The record lasts exactly until the token's expiry.
  EXPECT_EQ(redis.Cli({"PEXPIRETIME", "sealpost:nonce:n1"}), std::to_string(Millis(exp)));
  // It holds the value of the check that made it, for that check alone to give back.
  EXPECT_THAT(redis.Cli({"GET", "sealpost:nonce:n1"}), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(redis.Cli({"EXISTS", "other:n1"}), "1");
}

TEST(Redis, ExpiryAlreadyPastIsKeptFifteenMinutes) {
  RedisServer redis;
  const TimePoint now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  auto storage = MakeOk(UrlOptions(redis.Url()), [now] { return now; });
  ASSERT_TRUE(storage);
  EXPECT_TRUE(storage->Verify("past", now - 1s));
  EXPECT_TRUE(storage->Verify("now", now));
  EXPECT_FALSE(storage->Verify("past", now - 1s));
  for (const char* key : {"sealpost:nonce:past", "sealpost:nonce:now"}) {
    EXPECT_EQ(redis.Cli({"PEXPIRETIME", key}), std::to_string(Millis(now + 15min))) << key;
  }
}

TEST(Redis, RemoveForgetsTheNonce) {
  RedisServer redis;
  auto storage = MakeOk(UrlOptions(redis.Url()));
  ASSERT_TRUE(storage);
  const Ticket forged = storage->Verify("forged", In(60s));
  EXPECT_TRUE(forged);
  storage->Remove("forged", forged);
  storage->Remove("never-recorded", forged);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = redis.Cli({"EXISTS", "sealpost:nonce:forged"}) == "0";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(storage->Verify("forged", In(60s)));
}

// A check gives back only the record it made: not one made since by another
// check of the nonce (here after the first record went, as an expiry would
// take it), nor one made by another storage whose ticket has the same number.
TEST(Redis, RemoveGivesBackOnlyItsOwnRecord) {
  RedisServer redis;
  auto first = MakeOk(UrlOptions(redis.Url()));
  auto second = MakeOk(UrlOptions(redis.Url()));
  ASSERT_TRUE(first && second);
  const Ticket early = first->Verify("n", In(60s));
  ASSERT_TRUE(early);
  ASSERT_EQ(redis.Cli({"DEL", "sealpost:nonce:n"}), "1");
  const Ticket later = first->Verify("n", In(60s));
  ASSERT_TRUE(later);
  EXPECT_NE(early, later);
  first->Remove("n", early);
  const Ticket elsewhere = second->Verify("m", In(60s));
  ASSERT_TRUE(elsewhere);
  first->Remove("m", elsewhere);
  // Each storage's commands are answered in order: once these checks are,
  // the removals before them were made.
  EXPECT_FALSE(first->Verify("n", In(60s)));
  EXPECT_FALSE(first->Verify("m", In(60s)));
  EXPECT_EQ(redis.Cli({"EXISTS", "sealpost:nonce:n", "sealpost:nonce:m"}), "2");
  first->Remove("n", later);
  second->Remove("m", elsewhere);
  EXPECT_TRUE(first->Verify("n", In(60s)));
  EXPECT_TRUE(second->Verify("m", In(60s)));
}

TEST(Redis, ConcurrentChecksOfOneNonceAcceptOne) {
  RedisServer redis;
  auto first = MakeOk(UrlOptions(redis.Url()));
  auto second = MakeOk(UrlOptions(redis.Url()));
  ASSERT_TRUE(first && second);
  Answers answers;
  const TimePoint exp = In(60s);
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] { (i % 2 ? *first : *second).VerifyAsync("shared", exp, answers.Callback()); });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(answers.WaitFor(64));
  EXPECT_EQ(answers.fresh(), 1);
  EXPECT_EQ(answers.seen(), 63);
}

TEST(Redis, LogsInWithTheGivenCredentials) {
  support::TempDir dir;
  RedisServer redis({.password = "Right-Pw1"});
  ASSERT_EQ(redis.Cli({"ACL", "SETUSER", "alice", "on", ">Alice-Pw2", "~*", "+@all"}), "OK");
  const std::string base = fmt::format("127.0.0.1:{}", redis.port());
  const struct {
    std::string name, options;
  } accepted[] = {
      {"password in the url", UrlOptions("redis://:Right-Pw1@" + base)},
      {"user and password in the url", UrlOptions("redis://alice:Alice-Pw2@" + base)},
      {"password file", UrlOptions("redis://" + base, ", password_file: " + dir.Write("pw", "Right-Pw1\nignored\n"))},
      {"password file with CRLF", UrlOptions("redis://" + base, ", password_file: " + dir.Write("crlf", "Right-Pw1\r\n"))},
      {"password file over the url's", UrlOptions("redis://:Wrong-Pw3@" + base, ", password_file: " + dir.File("pw"))},
  };
  int nonce = 0;
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    auto storage = MakeOk(c.options);
    ASSERT_TRUE(storage);
    EXPECT_TRUE(storage->Verify(fmt::format("n{}", ++nonce), In(60s)));
  }

  const struct {
    std::string name, options, want;
  } refused[] = {
      {"wrong password in the url", UrlOptions("redis://:Wrong-Pw3@" + base), "AUTH refused: WRONGPASS"},
      {"wrong user password", UrlOptions("redis://alice:Wrong-Pw3@" + base), "AUTH refused: WRONGPASS"},
      {"wrong password file", UrlOptions("redis://" + base, ", password_file: " + dir.Write("bad", "Wrong-Pw3\n")),
       "AUTH refused: WRONGPASS"},
      {"no password", UrlOptions("redis://" + base), "NOAUTH"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto storage = Make(c.options);
    ASSERT_FALSE(storage);
    EXPECT_THAT(storage.error().message(), HasSubstr("redis nonce storage: redis " + base + ": " + c.want));
    for (const std::string& text : {storage.error().message(), capture.Text()}) {
      EXPECT_THAT(text, Not(HasSubstr("Wrong-Pw3")));
      EXPECT_THAT(text, Not(HasSubstr("Right-Pw1")));
      EXPECT_THAT(text, Not(HasSubstr("Alice-Pw2")));
    }
  }
}

TEST(Redis, SelectsTheDatabaseAndReachesUnixSockets) {
  RedisServer tcp;
  auto numbered = MakeOk(UrlOptions(tcp.Url() + "/3"));
  ASSERT_TRUE(numbered);
  EXPECT_TRUE(numbered->Verify("in-three", In(60s)));
  EXPECT_EQ(tcp.Cli({"-n", "3", "EXISTS", "sealpost:nonce:in-three"}), "1");
  EXPECT_EQ(tcp.Cli({"-n", "0", "EXISTS", "sealpost:nonce:in-three"}), "0");

  RedisServer unix_socket({.unix_socket = true});
  auto local = MakeOk(UrlOptions(unix_socket.Url()));
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->Verify("by-socket", In(60s)));
  EXPECT_FALSE(local->Verify("by-socket", In(60s)));
  EXPECT_EQ(unix_socket.Cli({"EXISTS", "sealpost:nonce:by-socket"}), "1");
}

TEST(Redis, SpeaksTlsTrustingTheGivenRoots) {
  support::TempDir dir;
  const auto ca = testsupport::TestCA::Make("Redis Test CA");
  const auto issued = ca.Issue({"127.0.0.1"});
  RedisServer redis({.tls_cert_pem = issued.cert_pem, .tls_key_pem = issued.key_pem});
  auto trusting = MakeOk(UrlOptions(redis.Url(), ", ca_file: " + dir.Write("ca.pem", ca.cert_pem())));
  ASSERT_TRUE(trusting);
  EXPECT_TRUE(trusting->Verify("over-tls", In(60s)));
  EXPECT_FALSE(trusting->Verify("over-tls", In(60s)));

  // The system's roots do not know the test CA: refused, as unavailable.
  log::Capture capture;
  auto system_roots = MakeOk(UrlOptions(redis.Url()));
  ASSERT_TRUE(system_roots);
  EXPECT_FALSE(system_roots->Verify("untrusted", In(60s)));
  EXPECT_THAT(capture.Text(), HasSubstr("nonce storage unavailable: redis " + redis.Url().substr(9) +
                                        ": tls: failed to verify certificate: x509: certificate signed by unknown authority"));
}

TEST(Redis, FailsClosedWhileRedisIsDownAndRecoversWhenItIsBack) {
  RedisServer redis;
  auto storage = MakeOk(UrlOptions(redis.Url()));
  ASSERT_TRUE(storage);
  EXPECT_TRUE(storage->Verify("before", In(60s)));

  log::Capture capture;
  redis.Stop();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    EXPECT_FALSE(storage->Verify(fmt::format("during-{}", i), In(60s)));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const int lines = Count(capture.Text(), "nonce storage unavailable: redis " + redis.Url().substr(8));
  EXPECT_GE(lines, 1) << capture.Text();
  EXPECT_LE(lines, 1 + seconds.count()) << capture.Text();

  redis.Start();
  bool passed = false;
  for (int i = 0; i < 500 && !passed; ++i) {
    passed = static_cast<bool>(storage->Verify(fmt::format("after-{}", i), In(60s)));
    if (!passed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(passed) << capture.Text();
}

TEST(Redis, UnreachableAtStartIsNoConstructionError) {
  const int port = support::FreeLoopbackPort();
  log::Capture capture;
  auto storage = MakeOk(UrlOptions(fmt::format("redis://127.0.0.1:{}", port)));
  ASSERT_TRUE(storage);
  EXPECT_FALSE(storage->Verify("n", In(60s)));
  EXPECT_THAT(capture.Text(),
              HasSubstr(fmt::format("nonce storage unavailable: redis 127.0.0.1:{}: connect: Connection refused", port)));
}

TEST(Redis, ASilentRedisFailsEachCheckAfterTheTimeout) {
  SilentServer silent;
  log::Capture capture;
  auto storage = MakeOk(UrlOptions(fmt::format("redis://127.0.0.1:{}", silent.port()), ", timeout: 100ms"));
  ASSERT_TRUE(storage);
  Answers answers;
  for (int i = 0; i < 8; ++i) storage->VerifyAsync(fmt::format("n{}", i), In(60s), answers.Callback());
  ASSERT_TRUE(answers.WaitFor(8));
  EXPECT_EQ(answers.fresh(), 0);
  EXPECT_FALSE(storage->Verify("later", In(60s)));
  EXPECT_THAT(capture.Text(), HasSubstr(fmt::format("nonce storage unavailable: redis 127.0.0.1:{}: no reply within 100ms",
                                                    silent.port())));
}

// The value of sealpost_nonce_storage_errors_total for one kind.
long long Errors(const std::string& kind) {
  const std::string text = metrics::Default().Scrape();
  const std::string line = "sealpost_nonce_storage_errors_total{kind=\"" + kind + "\"} ";
  const auto at = text.find(line);
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + line.size()));
}

TEST(Redis, AnUnreachableRedisCountsAsRefused) {
  const int port = support::FreeLoopbackPort();
  auto storage = MakeOk(UrlOptions(fmt::format("redis://127.0.0.1:{}", port)));
  ASSERT_TRUE(storage);
  const long long refusals = Errors("refused");
  const long long timeouts = Errors("timeout");
  EXPECT_FALSE(storage->Verify("n", In(60s)));
  EXPECT_EQ(Errors("refused"), refusals + 1);
  EXPECT_EQ(Errors("timeout"), timeouts);
}

// A stalled Redis fails the checks sent meanwhile after the timeout; the
// connection they waited on is given up, and the next one serves as soon as
// Redis answers again.
TEST(Redis, AStalledRedisIsUsedAgainOnceItAnswers) {
  RedisServer redis;
  log::Capture capture;
  auto storage = MakeOk(UrlOptions(redis.Url(), ", timeout: 100ms"));
  ASSERT_TRUE(storage);
  const long long timeouts = Errors("timeout");
  auto sleep = std::async(std::launch::async, [&] { return redis.Cli({"DEBUG", "SLEEP", "1"}); });
  // Wait until the stall shows.
  bool stalled = false;
  for (int i = 0; i < 1000 && !stalled; ++i) {
    stalled = !storage->Verify(fmt::format("during-{}", i), In(60s));
    if (!stalled) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(stalled);
  // The first check refused waited on a connection that was up.
  EXPECT_GT(Errors("timeout"), timeouts);
  EXPECT_EQ(sleep.get(), "OK");
  bool passed = false;
  for (int i = 0; i < 100 && !passed; ++i) {
    passed = static_cast<bool>(storage->Verify(fmt::format("after-{}", i), In(60s)));
    if (!passed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(passed) << capture.Text();
  EXPECT_THAT(capture.Text(), HasSubstr("no reply within 100ms"));
}

// wait_replicas: a check passes once that many replicas hold its record;
// fewer within wait_timeout refuse it, counted as unacknowledged.
TEST(Redis, WaitsForTheReplicasAsked) {
  RedisServer primary;
  RedisServer replica({.replica_of = fmt::format("127.0.0.1 {}", primary.port())});
  ASSERT_TRUE([&] {
    for (int i = 0; i < 400; ++i) {
      if (replica.Cli({"INFO", "replication"}).find("master_link_status:up") != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }());
  log::Capture capture;
  auto one = MakeOk(UrlOptions(primary.Url(), ", wait_replicas: 1"));
  auto two = MakeOk(UrlOptions(primary.Url(), ", wait_replicas: 2, wait_timeout: 20ms"));
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(one->Verify("acknowledged", In(60s)));
  EXPECT_EQ(replica.Cli({"EXISTS", "sealpost:nonce:acknowledged"}), "1");
  EXPECT_FALSE(one->Verify("acknowledged", In(60s)));

  const long long unacknowledged = Errors("unacknowledged");
  EXPECT_FALSE(two->Verify("short", In(60s)));
  EXPECT_EQ(Errors("unacknowledged"), unacknowledged + 1);
  EXPECT_THAT(capture.Text(), HasSubstr("the nonce reached 1 of 2 replicas within 20ms"));
  // Pipelined checks each wait for their own record.
  Answers answers;
  for (int i = 0; i < 50; ++i) one->VerifyAsync(fmt::format("many-{}", i), In(60s), answers.Callback());
  ASSERT_TRUE(answers.WaitFor(50));
  EXPECT_EQ(answers.fresh(), 50);
}

// Ready means a PING answered within the timeout.
TEST(Redis, ReadyOnlyWhileRedisAnswersInTime) {
  RedisServer redis;
  SilentServer silent;
  const int closed = support::FreeLoopbackPort();
  const struct {
    std::string name, url, want;  // want: empty when ready
  } cases[] = {
      {"answering", redis.Url(), ""},
      {"silent", fmt::format("redis://127.0.0.1:{}", silent.port()),
       fmt::format("redis 127.0.0.1:{}: no reply within 100ms", silent.port())},
      {"refusing", fmt::format("redis://127.0.0.1:{}", closed),
       fmt::format("redis 127.0.0.1:{}: connect: Connection refused", closed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = MakeOk(UrlOptions(c.url, ", timeout: 100ms"));
    ASSERT_TRUE(storage);
    std::promise<Status> answer;
    storage->CheckReady([&answer](Status ready) { answer.set_value(std::move(ready)); });
    auto ready = answer.get_future();
    ASSERT_EQ(ready.wait_for(20s), std::future_status::ready);
    Status got = ready.get();
    EXPECT_EQ(got ? "" : got.error().message(), c.want);
  }
}

TEST(Redis, StopLetsChecksInFlightEndThenRefuses) {
  SilentServer silent;
  auto storage = MakeOk(UrlOptions(fmt::format("redis://127.0.0.1:{}", silent.port()), ", timeout: 200ms"));
  ASSERT_TRUE(storage);
  std::atomic<bool> answered_before_stopped{false};
  stop::Done stopped;
  std::promise<void> answered;
  std::mutex mutex;
  std::optional<stop::Done> done;
  storage->VerifyAsync("in-flight", In(60s), [&](Ticket) {
    std::lock_guard lock(mutex);
    answered_before_stopped = !done || !done->IsClosed();
    answered.set_value();
  });
  {
    std::lock_guard lock(mutex);
    done = storage->Stop();
  }
  ASSERT_TRUE(done->WaitFor(10s));
  ASSERT_EQ(answered.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(answered_before_stopped);
  EXPECT_FALSE(storage->Verify("after", In(60s)));
  EXPECT_EQ(storage->Stop(), *done);
}

TEST(Redis, StopAnswersChecksAlreadySent) {
  RedisServer redis;
  // A loaded machine must not turn a slow answer into a refusal here.
  auto storage = MakeOk(UrlOptions(redis.Url(), ", timeout: 10s"));
  ASSERT_TRUE(storage);
  Answers answers;
  for (int i = 0; i < 100; ++i) storage->VerifyAsync(fmt::format("n{}", i), In(60s), answers.Callback());
  EXPECT_TRUE(storage->Stop().WaitFor(10s));
  ASSERT_TRUE(answers.WaitFor(100));
  EXPECT_EQ(answers.fresh(), 100);
  EXPECT_EQ(redis.Cli({"DBSIZE"}), "100");
}

// A redirect may name any address, and following it means logging in there
// with the password: only the nodes that the cluster's slot map lists are
// followed, the map read once more before an unknown one is refused.
TEST(RedisRedirects, FollowedOnlyToNodesTheSlotMapLists) {
  // Where a redirect sends the password; answers like a cluster node.
  support::FakeRedis elsewhere([](const std::vector<std::string>&) -> std::string { return "+OK\r\n"; });
  struct Case {
    std::string name;
    std::string redirect;  // the error reply to SET
    std::string slots;     // the reply to CLUSTER SLOTS
    bool followed;
  };
  std::vector<Case> cases = {
      {"MOVED to a node not listed", "-MOVED 3999 " + elsewhere.address() + "\r\n", "", false},
      {"ASK to a node not listed", "-ASK 3999 " + elsewhere.address() + "\r\n", "", false},
      {"MOVED from a server without cluster support", "-MOVED 3999 " + elsewhere.address() + "\r\n",
       "-ERR This instance has cluster support disabled\r\n", false},
      {"MOVED to a node the map lists", "-MOVED 3999 " + elsewhere.address() + "\r\n", SlotMapOf(elsewhere.port()),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int connectionsBefore = elsewhere.connections();
    std::unique_ptr<support::FakeRedis> asked;
    asked = std::make_unique<support::FakeRedis>([&](const std::vector<std::string>& command) -> std::string {
      if (command[0] == "SET") return c.redirect;
      if (command[0] == "CLUSTER") return c.slots.empty() ? SlotMapOf(asked->port()) : c.slots;
      return "+OK\r\n";
    });
    log::Capture capture;
    auto storage = MakeOk(UrlOptions(fmt::format("redis://:Hunter2x@{}", asked->address())));
    ASSERT_TRUE(storage);
    EXPECT_EQ(static_cast<bool>(storage->Verify("n", In(60s))), c.followed);
    // CLUSTER NODES follows CLUSTER SLOTS on the same connection, and the
    // refusal may be answered before the fake has read it.
    auto commands = asked->Commands();
    for (int i = 0; i < 500 && !c.followed && CountOf(commands, "CLUSTER") < 2; ++i) {
      std::this_thread::sleep_for(10ms);
      commands = asked->Commands();
    }
    if (c.followed) {
      EXPECT_GT(elsewhere.connections(), connectionsBefore);
      EXPECT_EQ(CountOf(elsewhere.Commands(), "SET"), 1);
      continue;
    }
    EXPECT_EQ(elsewhere.connections(), connectionsBefore);
    // The map (listing only the node asked, unless the case says otherwise)
    // is read once more, with the replicas beside it, then the redirect
    // refused.
    EXPECT_EQ(CountOf(commands, "CLUSTER"), 2);
    EXPECT_EQ(std::ranges::count(commands, std::vector<std::string>{"CLUSTER", "SLOTS"}), 1);
    EXPECT_THAT(capture.Text(), HasSubstr(fmt::format("nonce storage unavailable: redis {}: refused a redirect to {}, "
                                                      "which the cluster's slot map does not list",
                                                      asked->address(), elsewhere.address())));
    EXPECT_THAT(capture.Text(), Not(HasSubstr("Hunter2x")));
  }
}

class RedisClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new RedisCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static RedisCluster* cluster_;
};
RedisCluster* RedisClusterTest::cluster_ = nullptr;

TEST_F(RedisClusterTest, SlotsAreComputedAsTheClusterDoes) {
  for (const std::string key : {"sealpost:nonce:abc", "{user1000}.following", "a{}b{c}", "{{x}}", "}{", "x{y", "üñí"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(std::to_string(KeySlot(key)), cluster_->node(0).Cli({"CLUSTER", "KEYSLOT", key}));
  }
}

TEST_F(RedisClusterTest, NoncesOnEverySlotRangeAreRecordedOnceWhicheverNodeIsAsked) {
  const std::string prefix = "every-range:";
  std::vector<std::string> nonces;
  for (int i = 0; i < 300; ++i) nonces.push_back(fmt::format("n{}", i));
  log::Capture capture;
  std::vector<NonceStoragePtr> storages;
  for (int i = 0; i < 3; ++i) {
    storages.push_back(MakeOk(UrlOptions(cluster_->node(i).Url(), ", key_prefix: '" + prefix + "'")));
    ASSERT_TRUE(storages.back());
  }
  const TimePoint exp = In(60s);
  Answers recorded;
  for (const auto& nonce : nonces) storages[0]->VerifyAsync(nonce, exp, recorded.Callback());
  ASSERT_TRUE(recorded.WaitFor(nonces.size()));
  EXPECT_EQ(recorded.fresh(), static_cast<int>(nonces.size()));

  // Each node holds its own share, and every share is there.
  int total = 0;
  for (const auto& node : cluster_->nodes()) {
    const int held = std::stoi(node->Cli({"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", prefix + "*"}));
    EXPECT_GT(held, 0);
    total += held;
  }
  EXPECT_EQ(total, static_cast<int>(nonces.size()));

  for (const auto& storage : storages) {
    Answers replayed;
    for (const auto& nonce : nonces) storage->VerifyAsync(nonce, exp, replayed.Callback());
    ASSERT_TRUE(replayed.WaitFor(nonces.size()));
    EXPECT_EQ(replayed.seen(), static_cast<int>(nonces.size()));
  }
  EXPECT_THAT(capture.Text(), Not(HasSubstr("unavailable")));
}

TEST_F(RedisClusterTest, FollowsAskDuringASlotMigration) {
  const std::string prefix = "ask:";
  const std::uint16_t slot = KeySlot("migrating");
  // The node that owns the slot answers for it; the others redirect.
  int owner = -1;
  for (int i = 0; i < 3; ++i) {
    if (cluster_->node(i).Cli({"EXISTS", "{migrating}"}).find("MOVED") == std::string::npos) owner = i;
  }
  ASSERT_GE(owner, 0);
  const int target = (owner + 1) % 3;
  const int bystander = (owner + 2) % 3;
  const std::string owner_id = cluster_->node(owner).Cli({"CLUSTER", "MYID"});
  const std::string target_id = cluster_->node(target).Cli({"CLUSTER", "MYID"});
  ASSERT_EQ(cluster_->node(target).Cli({"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", owner_id}), "OK");
  ASSERT_EQ(cluster_->node(owner).Cli({"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", target_id}), "OK");

  auto via_owner = MakeOk(UrlOptions(cluster_->node(owner).Url(), ", key_prefix: '" + prefix + "'"));
  auto via_bystander = MakeOk(UrlOptions(cluster_->node(bystander).Url(), ", key_prefix: '" + prefix + "'"));
  ASSERT_TRUE(via_owner && via_bystander);
  EXPECT_TRUE(via_owner->Verify("{migrating}1", In(60s)));
  EXPECT_FALSE(via_owner->Verify("{migrating}1", In(60s)));
  EXPECT_FALSE(via_bystander->Verify("{migrating}1", In(60s)));  // MOVED to the owner, then ASK
  EXPECT_TRUE(via_bystander->Verify("{migrating}2", In(60s)));
  EXPECT_EQ(cluster_->node(target).Cli({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}), "2");
  EXPECT_EQ(cluster_->node(owner).Cli({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}), "0");

  // The migration ends with the slot on the target; MOVED then leads there.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cluster_->node(i).Cli({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", target_id}), "OK");
  }
  EXPECT_FALSE(via_owner->Verify("{migrating}2", In(60s)));
  EXPECT_TRUE(via_owner->Verify("{migrating}3", In(60s)));
  EXPECT_EQ(cluster_->node(target).Cli({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}), "3");
}

// A node that goes away sends no redirect; the other nodes' slot map shows
// where its slots went.
TEST_F(RedisClusterTest, ASlotWhoseNodeIsGoneIsFoundThroughTheOthers) {
  const std::string prefix = "gone:";
  const std::uint16_t slot = KeySlot("moving");
  int owner = -1;
  for (int i = 0; i < 3; ++i) {
    if (cluster_->node(i).Cli({"EXISTS", "{moving}"}).find("MOVED") == std::string::npos) owner = i;
  }
  ASSERT_GE(owner, 0);
  const int heir = (owner + 1) % 3;
  // Entered through the heir: its MOVED teaches the map, the owner included.
  auto storage = MakeOk(UrlOptions(cluster_->node(heir).Url(), ", key_prefix: '" + prefix + "'"));
  ASSERT_TRUE(storage);
  EXPECT_TRUE(storage->Verify("{moving}1", In(60s)));

  const std::string heir_id = cluster_->node(heir).Cli({"CLUSTER", "MYID"});
  cluster_->node(owner).Stop();
  for (int i = 0; i < 3; ++i) {
    if (i == owner) continue;
    EXPECT_EQ(cluster_->node(i).Cli({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", heir_id}), "OK");
  }
  bool passed = false;
  for (int attempt = 0; attempt < 100 && !passed; ++attempt) {
    passed = static_cast<bool>(storage->Verify(fmt::format("{{moving}}{}", attempt + 2), In(60s)));
    if (!passed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(passed);
  EXPECT_EQ(cluster_->node(heir).Cli({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}), "1");
}

// A replica that takes over slots marks a failover; with the quarantine on,
// tokens usable before it (plus the lag bound) may have lost their records.
TEST(RedisFailoverQuarantine, APromotedReplicaQuarantinesTokensUsableBeforeIt) {
  RedisCluster cluster({.replicas = 1});
  std::atomic<std::int64_t> seconds{1'900'000'000};
  Clock clock = [&] { return TimePoint(std::chrono::seconds(seconds.load())); };
  log::Capture capture;
  auto quarantined = MakeOk(UrlOptions(cluster.node(0).Url(), ", failover_quarantine: 2s"), clock);
  auto plain = MakeOk(UrlOptions(cluster.node(0).Url(), ", key_prefix: 'plain:'"), clock);
  ASSERT_TRUE(quarantined && plain);
  // Checks over every slot range make both read the slot map, replicas and all.
  auto check_all = [&](const std::string& name) {
    for (int i = 0; i < 30; ++i) {
      EXPECT_TRUE(quarantined->Verify(fmt::format("{}-{}", name, i), In(60s)));
      EXPECT_TRUE(plain->Verify(fmt::format("{}-{}", name, i), In(60s)));
    }
  };
  check_all("before");
  const TimePoint start = clock();
  EXPECT_FALSE(quarantined->MayHaveLost(start - std::chrono::hours(1)));

  RedisServer* victim = nullptr;
  for (RedisServer* primary : cluster.Primaries()) {
    if (primary != &cluster.node(0)) victim = primary;
  }
  ASSERT_NE(victim, nullptr);
  RedisServer& replica = *cluster.ReplicasOf(*victim).at(0);
  ASSERT_EQ(replica.Cli({"CLUSTER", "FAILOVER"}), "OK");
  bool promoted = false;
  for (int i = 0; i < 400 && !promoted; ++i) {
    promoted = replica.Cli({"ROLE"}).starts_with("master");
    if (!promoted) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(promoted);
  ASSERT_TRUE(cluster.WaitUntilSettled());

  seconds += 10;
  check_all("after");
  EXPECT_TRUE(quarantined->MayHaveLost(start));
  EXPECT_TRUE(quarantined->MayHaveLost(start + 11s));
  EXPECT_FALSE(quarantined->MayHaveLost(start + 12s));
  EXPECT_FALSE(plain->MayHaveLost(start));
  EXPECT_THAT(capture.Text(), HasSubstr(fmt::format("redis failover: the replica 127.0.0.1:{} now serves slots; tokens "
                                                    "first usable before 2s from now are refused",
                                                    replica.port())));
}

// A primary with two replicas, all with one password, and three Sentinels
// watching it with another.
class RedisSentinelTest : public ::testing::Test {
 protected:
  RedisSentinelTest()
      : primary_({.password = kRedisPassword}),
        replicas_{RedisServer({.password = kRedisPassword, .replica_of = Of(primary_)}),
                  RedisServer({.password = kRedisPassword, .replica_of = Of(primary_)})},
        sentinels_(primary_.port(), {.password = kSentinelPassword, .primary_password = kRedisPassword}) {}

  static std::string Of(const RedisServer& primary) { return fmt::format("127.0.0.1 {}", primary.port()); }
  std::string Url(const std::string& login) const {
    return fmt::format("redis+sentinel://{}{}/mymaster", login, sentinels_.Hosts());
  }

  static constexpr const char* kRedisPassword = "redis-Hunter2x";
  static constexpr const char* kSentinelPassword = "sentinel-Hunter3x";
  support::TempDir dir_;
  RedisServer primary_;
  RedisServer replicas_[2];
  support::RedisSentinels sentinels_;
};

TEST_F(RedisSentinelTest, FollowsThePrimaryTheSentinelsName) {
  ASSERT_TRUE(sentinels_.WaitUntilReplicasKnown(2));
  log::Capture capture;
  const std::string redis_password = dir_.Write("redis.pw", std::string(kRedisPassword) + "\n");
  // The Sentinels' password in the url, or in a file of its own.
  auto in_url = MakeOk(UrlOptions(Url(fmt::format(":{}@", kSentinelPassword)), ", password_file: " + redis_password));
  auto in_file = MakeOk(UrlOptions(Url(""), ", key_prefix: 'file:', password_file: " + redis_password +
                                                ", sentinel_password_file: " +
                                                dir_.Write("sentinel.pw", std::string(kSentinelPassword) + "\n")));
  ASSERT_TRUE(in_url && in_file);
  EXPECT_TRUE(in_url->Verify("before", In(60s)));
  EXPECT_TRUE(in_file->Verify("before", In(60s)));
  EXPECT_EQ(primary_.Cli({"EXISTS", "sealpost:nonce:before"}), "1");

  // Replication is asynchronous: the records are on both replicas before
  // either takes over.
  ASSERT_EQ(primary_.Cli({"WAIT", "2", "5000"}), "2");
  ASSERT_EQ(sentinels_.Cli(0, {"SENTINEL", "FAILOVER", "mymaster"}), "OK");
  int promoted = 0;
  for (int i = 0; i < 600 && (promoted == 0 || promoted == primary_.port()); ++i) {
    promoted = sentinels_.PrimaryPort();
    if (promoted == primary_.port()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_NE(promoted, primary_.port());
  RedisServer& heir = replicas_[0].port() == promoted ? replicas_[0] : replicas_[1];
  // The old primary takes records until it learns it is one no more; the
  // storages write to the new one soon after.
  for (auto [storage, prefix] : {std::pair{in_url.get(), "sealpost:nonce:"}, std::pair{in_file.get(), "file:"}}) {
    bool moved = false;
    for (int i = 0; i < 750 && !moved; ++i) {
      const std::string nonce = fmt::format("after-{}", i);
      moved = storage->Verify(nonce, In(60s)) && heir.Cli({"EXISTS", prefix + nonce}) == "1";
      if (!moved) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(moved) << capture.Text();
    EXPECT_FALSE(storage->Verify("before", In(60s)));
  }
  EXPECT_THAT(capture.Text(), HasSubstr(fmt::format("redis failover: the sentinels name 127.0.0.1:{} the primary",
                                                    promoted)));
  EXPECT_THAT(capture.Text(), Not(HasSubstr("Hunter")));
}

TEST_F(RedisSentinelTest, AWrongPasswordFailsConstruction) {
  const std::string redis_password = dir_.Write("redis.pw", std::string(kRedisPassword) + "\n");
  const struct {
    std::string name, options, want;
  } cases[] = {
      {"the sentinels'", UrlOptions(Url(":wrong-Hunter4x@"), ", password_file: " + redis_password),
       "AUTH refused"},
      {"the primary's", UrlOptions(Url(fmt::format(":{}@", kSentinelPassword)),
                                   ", password_file: " + dir_.Write("wrong.pw", "wrong-Hunter4x\n")),
       "AUTH refused"},
      {"a sentinel password file without sentinels",
       UrlOptions(primary_.Url(), ", sentinel_password_file: " + redis_password), "needs a redis+sentinel:// url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = Make(c.options);
    ASSERT_FALSE(storage);
    EXPECT_THAT(storage.error().message(), HasSubstr(c.want));
    EXPECT_THAT(storage.error().message(), Not(HasSubstr("Hunter")));
  }
}

}  // namespace
}  // namespace sealpost::jwt::noncestorage::redis
