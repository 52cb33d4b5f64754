// The time limits of both proxies through the real binary: slow request
// heads get 408, idle kept-alive connections are closed, an upstream that
// does not answer gets 504, and a response body that stops is cut. The
// limits are short here, so no case waits for long.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures.h"

namespace sealpost::e2e {
namespace {

constexpr std::string_view kLimits = R"(    read_header_timeout: 300ms
    idle_timeout: 300ms
    upstream_timeout: 300ms
)";

class TimeLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    origin_ = new Origin(*dir_, false);
    tls_origin_ = new Origin(*dir_, true);
    signer_port_ = FreePort();
    verifier_port_ = FreePort();
    const std::string yaml =
        Config(SignerSection(signer_port_, std::string(kLimits)),
               VerifierSection(fmt::format("127.0.0.1:{}", verifier_port_),
                               fmt::format("http://127.0.0.1:{}", origin_->port()), VerifierUrl(""), std::string(kLimits)));
    sealpost_ = new Sealpost(*dir_, "sealpost", yaml, {signer_port_, verifier_port_});
  }
  static void TearDownTestSuite() {
    delete sealpost_;
    delete tls_origin_;
    delete origin_;
    delete dir_;
  }

  static std::string VerifierUrl(const std::string& path) {
    return fmt::format("http://127.0.0.1:{}{}", verifier_port_, path);
  }

  // curl's arguments for a request to path through each way the binary
  // forwards one.
  struct Way {
    std::string name;
    std::vector<std::string> (*args)(const std::string& path);
  };
  static std::vector<Way> Ways() {
    return {
        {"signer, plain",
         [](const std::string& path) {
           return std::vector<std::string>{"--proxy", fmt::format("http://127.0.0.1:{}", signer_port_),
                                           fmt::format("http://127.0.0.1:{}{}", origin_->port(), path)};
         }},
        {"signer, intercepted TLS tunnel",
         [](const std::string& path) {
           return std::vector<std::string>{"--proxy", fmt::format("http://127.0.0.1:{}", signer_port_), "--cacert",
                                           (Keys::Get() / "intercept-ca.crt").string(),
                                           fmt::format("https://localhost:{}{}", tls_origin_->port(), path)};
         }},
        {"verifier",
         [](const std::string& path) {
           return std::vector<std::string>{
               "-H", "Authorization: Bearer " + PythonToken(ClaimsFor(VerifierUrl(""))), VerifierUrl(path)};
         }},
    };
  }

  static TempDir* dir_;
  static Origin* origin_;
  static Origin* tls_origin_;
  static Sealpost* sealpost_;
  static int signer_port_;
  static int verifier_port_;
};

TempDir* TimeLimitsTest::dir_ = nullptr;
Origin* TimeLimitsTest::origin_ = nullptr;
Origin* TimeLimitsTest::tls_origin_ = nullptr;
Sealpost* TimeLimitsTest::sealpost_ = nullptr;
int TimeLimitsTest::signer_port_ = 0;
int TimeLimitsTest::verifier_port_ = 0;

TEST_F(TimeLimitsTest, SlowRequestHeadsGet408AndAClose) {
  struct Proxy {
    std::string name;
    int port;
    std::string request;  // a whole request that keeps the connection open
    std::string answered;  // how its answer starts
  };
  const std::vector<Proxy> proxies = {
      {"signer", signer_port_,
       fmt::format("GET http://127.0.0.1:{0}/ HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin_->port()),
       "HTTP/1.1 200"},
      {"verifier", verifier_port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 403"},
  };
  struct Case {
    std::string name;
    bool request_first;     // a whole exchange before the slow head
    std::string sent;       // what the client sends at once
    bool trickle;           // then one byte of a head every 50 ms
  };
  const std::vector<Case> cases = {
      {"nothing sent", false, "", false},
      {"half a head", false, "GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"a head sent a byte at a time", false, "", true},
      {"half the second head on a kept-alive connection", true, "GET / HTTP/1.1\r\nHost: a\r\n", false},
  };
  const std::string trickled = "GET / HTTP/1.1\r\nHost: a\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  for (const auto& proxy : proxies) {
    for (const auto& c : cases) {
      SCOPED_TRACE(proxy.name + ": " + c.name);
      RawClient client(proxy.port);
      ASSERT_TRUE(client.connected());
      std::size_t answered = 0;
      if (c.request_first) {
        client.Send(proxy.request);
        ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 10s)) << client.received();
        EXPECT_TRUE(client.received().starts_with(proxy.answered)) << client.received();
        answered = client.received().size();
      }
      client.Send(c.sent);
      bool closed = false;
      if (c.trickle) {
        // Bytes keep coming, but the head is not whole in time.
        for (std::size_t i = 0; i < trickled.size() && !closed; ++i) {
          client.Send(trickled.substr(i, 1));
          closed = client.ReadUntilClosed(50ms);
        }
      }
      if (!closed) closed = client.ReadUntilClosed(10s);
      EXPECT_TRUE(closed);
      const std::string after = client.received().substr(std::min(answered, client.received().size()));
      EXPECT_TRUE(after.find("HTTP/1.1 408 Request Timeout") != std::string::npos) << after;
    }
  }
}

TEST_F(TimeLimitsTest, IdleKeptAliveConnectionsAreClosedWithoutAnAnswer) {
  struct Proxy {
    int port;
    std::string request;
    std::string answer_end;  // the last bytes of its answer
  };
  const std::vector<Proxy> proxies = {
      {signer_port_, fmt::format("GET http://127.0.0.1:{0}/ HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", origin_->port()),
       "\r\n\r\nok\n"},
      {verifier_port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "No JWT found"},
  };
  for (const auto& proxy : proxies) {
    SCOPED_TRACE(proxy.port);
    RawClient client(proxy.port);
    ASSERT_TRUE(client.connected());
    // Two exchanges: the limit is on each wait, not on the connection.
    for (int exchange = 1; exchange <= 2; ++exchange) {
      const std::size_t before = client.received().size();
      client.Send(proxy.request);
      ASSERT_TRUE(client.ReadUntil(proxy.answer_end, 10s, before)) << client.received();
    }
    const std::size_t answered = client.received().size();
    EXPECT_TRUE(client.ReadUntilClosed(10s));
    EXPECT_EQ(client.received().size(), answered) << client.received().substr(answered);
  }
}

TEST_F(TimeLimitsTest, AnUpstreamThatDoesNotAnswerGets504) {
  for (const auto& way : Ways()) {
    SCOPED_TRACE(way.name);
    auto got = Curl(way.args("/hang"));
    EXPECT_EQ(got.status, 504) << got.body;
    EXPECT_EQ(got.body, "sealpost: upstream timeout\n");
  }
}

TEST(TimeLimitsSocketTest, AUnixSocketUpstreamThatDoesNotAnswerGets504OrIsCut) {
  TempDir dir;
  Origin origin(dir / "app.sock");
  const int port = FreePort();
  const std::string audience = fmt::format("http://127.0.0.1:{}", port);
  Sealpost sealpost(dir, "sealpost",
                    Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", port),
                                                      "unix:" + (dir / "app.sock").string(), audience,
                                                      std::string(kLimits))),
                    {port});
  auto hung = Curl({"-H", "Authorization: Bearer " + PythonToken(ClaimsFor(audience)), audience + "/hang"});
  EXPECT_EQ(hung.status, 504) << hung.body;
  EXPECT_EQ(hung.body, "sealpost: upstream timeout\n");
  auto stalled = Curl({"-N", "-H", "Authorization: Bearer " + PythonToken(ClaimsFor(audience)), audience + "/stall"});
  EXPECT_TRUE(stalled.body.starts_with("first\n")) << stalled.body;
  EXPECT_NE(stalled.exit, 0);
  EXPECT_NE(stalled.exit, 28) << "curl timed out";
}

TEST_F(TimeLimitsTest, AResponseBodyThatStopsIsCut) {
  for (const auto& way : Ways()) {
    SCOPED_TRACE(way.name);
    auto args = way.args("/stall");
    args.insert(args.begin(), "-N");
    auto got = Curl(args);
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body.starts_with("first\n")) << got.body;
    // Cut short (curl says the answer was not whole), not left to curl's own time limit.
    EXPECT_NE(got.exit, 0);
    EXPECT_NE(got.exit, 28) << "curl timed out";
  }
}

TEST_F(TimeLimitsTest, AnswersWithinTheLimitsAreUntouched) {
  for (const auto& way : Ways()) {
    SCOPED_TRACE(way.name);
    auto got = Curl(way.args("/"));
    EXPECT_EQ(got.exit, 0) << got.body;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "ok\n");
  }
}

}  // namespace
}  // namespace sealpost::e2e
