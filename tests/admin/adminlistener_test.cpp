#include "admin/adminlistener.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/client.h"
#include "support/tempdir.h"

namespace sealpost::admin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The admin server on a listener of its own, with one readiness check that
// the test flips, and one counter in its registry.
class AdminServerTest : public ::testing::Test {
 protected:
  void Start(const std::string& address) {
    readiness_->Add([this](Readiness::Answer answer) {
      answer(keyReady_ ? std::nullopt : std::optional<std::string>("signer proxy has no active key: No active key"));
    });
    // Answers later, from a thread of its own, as a check that waits on the
    // network does.
    readiness_->Add([this](Readiness::Answer answer) {
      std::lock_guard lock(answering_mutex_);
      answering_.emplace_back([this, answer = std::move(answer)] {
        std::this_thread::sleep_for(20ms);
        answer(storageReady_ ? std::nullopt : std::optional<std::string>("verifier proxy cannot reach its nonce storage: down"));
      });
    });
    registry_.NewCounter("demo_requests_total", "Demo requests.", {{"outcome", "accepted"}}).Inc(7);
    serving_ = std::thread([this, address] { served_ = server_.Serve(address); });
    server_.Ready().Wait();
    ASSERT_FALSE(server_.Address().empty()) << (served_ ? "" : served_.error().message());
  }
  void TearDown() override {
    server_.Stop().Wait();
    if (serving_.joinable()) serving_.join();
    std::lock_guard lock(answering_mutex_);
    for (auto& thread : answering_) thread.join();
  }
  int Port() { return std::stoi(server_.Address().substr(server_.Address().rfind(':') + 1)); }

  support::ReadResponse Ask(const std::string& method, const std::string& path) {
    support::RawConn conn(Port());
    EXPECT_TRUE(conn.Send(method + " " + path + " HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n\r\n"));
    return conn.Read(method == "HEAD");
  }

  metrics::Registry registry_;
  std::shared_ptr<Readiness> readiness_ = std::make_shared<Readiness>();
  std::atomic<bool> keyReady_{false};
  std::atomic<bool> storageReady_{true};
  std::mutex answering_mutex_;  // guards answering_
  std::vector<std::thread> answering_;
  AdminListener server_{registry_, readiness_};
  std::thread serving_;
  Status served_;
};

TEST_F(AdminServerTest, Endpoints) {
  Start("127.0.0.1:0");
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* contentType;
    const char* body;  // exact, or nullptr to check only for the counter line
  } cases[] = {
      {"GET", "/healthz", 200, "text/plain; charset=utf-8", "ok"},
      {"GET", "/readyz", 503, "text/plain; charset=utf-8", "signer proxy has no active key: No active key\n"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", nullptr},
      {"GET", "/metrics?x=1", 200, "text/plain; version=0.0.4; charset=utf-8", nullptr},
      {"HEAD", "/healthz", 200, "text/plain; charset=utf-8", ""},
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "http://elsewhere.test/healthz", 200, "text/plain; charset=utf-8", "ok"},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8", "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto answer = Ask(c.method, c.path);
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), c.contentType);
    if (c.body != nullptr) {
      EXPECT_EQ(answer.body, c.body);
    } else {
      EXPECT_THAT(answer.body, HasSubstr("# TYPE demo_requests_total counter\n"
                                         "demo_requests_total{outcome=\"accepted\"} 7\n"));
    }
  }
}

TEST_F(AdminServerTest, ReadinessFollowsItsChecks) {
  Start("127.0.0.1:0");
  EXPECT_EQ(Ask("GET", "/readyz").status, 503);
  storageReady_ = false;
  auto both = Ask("GET", "/readyz");
  EXPECT_EQ(both.status, 503);
  // In the order the checks were added, whichever answered first.
  EXPECT_EQ(both.body, "signer proxy has no active key: No active key\nverifier proxy cannot reach its nonce storage: down\n");
  keyReady_ = true;
  EXPECT_EQ(Ask("GET", "/readyz").body, "verifier proxy cannot reach its nonce storage: down\n");
  storageReady_ = true;
  auto ready = Ask("GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok");
}

TEST_F(AdminServerTest, ListensOnAUnixSocketAndRemovesIt) {
  support::TempDir dir;
  const auto path = (dir.path() / "admin.sock").string();
  Start("unix:" + path);
  {
    support::RawConn conn(path);
    ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n\r\n"));
    auto answer = conn.Read();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ok");
  }
  server_.Stop().Wait();
  serving_.join();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The admin server on a listener of its own with the given limits.
class LimitedAdmin {
 public:
  explicit LimitedAdmin(const config::AdminConfig& limits) : server_(registry_, std::make_shared<Readiness>(), limits) {
    serving_ = std::thread([this] { served_ = server_.Serve("127.0.0.1:0"); });
    server_.Ready().Wait();
  }
  ~LimitedAdmin() {
    server_.Stop().Wait();
    serving_.join();
  }
  int Port() { return std::stoi(server_.Address().substr(server_.Address().rfind(':') + 1)); }

 private:
  metrics::Registry registry_;
  AdminListener server_;
  std::thread serving_;
  Status served_;
};

// The admin listener holds its clients to limits of its own: a head not
// whole in time gets 408, an idle kept-alive connection is closed, a body
// nobody reads does not keep the connection, and connections past its cap
// are closed at once, so a flood of half-open heads here cannot take the
// descriptors the proxies need.
TEST(AdminServerLimitsTest, HeadsBodiesAndIdleConnectionsAreTimed) {
  config::AdminConfig limits;
  limits.read_header_timeout = 200ms;
  limits.idle_timeout = 200ms;
  LimitedAdmin admin(limits);
  {
    SCOPED_TRACE("half a head");
    support::RawConn conn(admin.Port());
    ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: admin\r\n"));
    EXPECT_THAT(conn.ReadToClose(), HasSubstr("HTTP/1.1 408 Request Timeout"));
  }
  {
    SCOPED_TRACE("idle after an answer");
    support::RawConn conn(admin.Port());
    ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: admin\r\n\r\n"));
    EXPECT_EQ(conn.Read().status, 200);
    EXPECT_TRUE(conn.PeerClosed());
  }
  {
    SCOPED_TRACE("a body that never comes");
    support::RawConn conn(admin.Port());
    ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: admin\r\nContent-Length: 1000\r\n\r\nabc"));
    EXPECT_EQ(conn.Read().status, 200);
    EXPECT_TRUE(conn.PeerClosed());
  }
}

TEST(AdminServerLimitsTest, ConnectionsPastTheCapAreClosed) {
  config::AdminConfig limits;
  limits.max_connections = 2;
  LimitedAdmin admin(limits);
  support::RawConn first(admin.Port()), second(admin.Port());
  ASSERT_TRUE(first.Send("GET /healthz HTTP/1.1\r\nHost: admin\r\n\r\n"));
  ASSERT_TRUE(second.Send("GET /healthz HTTP/1.1\r\nHost: admin\r\n\r\n"));
  // Both are served, and stay open by their keep-alive, before the third comes.
  EXPECT_EQ(first.Read().status, 200);
  EXPECT_EQ(second.Read().status, 200);
  support::RawConn third(admin.Port());
  (void)third.Send("GET /healthz HTTP/1.1\r\nHost: admin\r\n\r\n");
  EXPECT_TRUE(third.PeerClosed());
  first.Close();
  second.Close();
}

}  // namespace
}  // namespace sealpost::admin
