// The time limits of both proxies through the real binary: slow request
// heads get 408, idle kept-alive connections are closed, an upstream that
// does not answer gets 504, a response body that stops is cut, a request
// body that stops gets 408, a destination that does not open gets 502 and
// one that opens and never speaks TLS 504. The limits are short here, so
// no case waits for long.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures.h"
#include "support/tunnelclient.h"

namespace sealpost::e2e {
namespace {

constexpr std::string_view kLimits = R"(    read_header_timeout: 300ms
    idle_timeout: 300ms
    upstream_timeout: 300ms
    dial_timeout: 300ms
)";

// A loopback listener that never accepts. With room for waiting connections
// the kernel completes each TCP handshake and the peer then hears nothing;
// with none (one waiting connection fills it) new connections are never
// completed, so a dial to it waits until its own limit.
class NeverAccepting {
 public:
  explicit NeverAccepting(bool room) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, room ? 64 : 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(address.sin_port);
    if (!room) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "no filler";
    }
  }
  ~NeverAccepting() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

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

TEST_F(TimeLimitsTest, ARequestBodyThatStopsGets408AndAClose) {
  // The head announces 1000 bytes; 3 come, then nothing.
  const std::string rest = "Content-Length: 1000\r\n\r\nabc";
  {
    SCOPED_TRACE("signer, plain");
    RawClient client(signer_port_);
    client.Send(fmt::format("POST http://127.0.0.1:{0}/ HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n{1}", origin_->port(), rest));
    EXPECT_TRUE(client.ReadUntilClosed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 408 Request Timeout")) << client.received();
  }
  {
    SCOPED_TRACE("verifier, with a valid token");
    RawClient client(verifier_port_);
    client.Send(fmt::format("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}",
                            PythonToken(ClaimsFor(VerifierUrl(""))), rest));
    EXPECT_TRUE(client.ReadUntilClosed(10s));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 408 Request Timeout")) << client.received();
  }
  {
    SCOPED_TRACE("signer, intercepted TLS tunnel");
    const std::string target = fmt::format("localhost:{}", tls_origin_->port());
    testsupport::TunnelClient client(signer_port_, target);
    ASSERT_NE(client.ReadUntil("\r\n\r\n").find(" 200 "), std::string::npos);
    ASSERT_TRUE(client.StartTls(ReadFile(Keys::Get() / "intercept-ca.crt"), "localhost")) << client.error();
    ASSERT_TRUE(client.Send(fmt::format("POST / HTTP/1.1\r\nHost: {}\r\n{}", target, rest)));
    // The tunnel writes the status text the answer carries: none here.
    const std::string answer = client.ReadToClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
    EXPECT_NE(answer.find("sealpost: request body timeout"), std::string::npos) << answer;
  }
}

TEST_F(TimeLimitsTest, RequestsInsideATunnelAreHeldToTheHeadAndIdleLimits) {
  const std::string target = fmt::format("localhost:{}", tls_origin_->port());
  const std::string ca = ReadFile(Keys::Get() / "intercept-ca.crt");
  {
    SCOPED_TRACE("half a head");
    testsupport::TunnelClient client(signer_port_, target);
    ASSERT_NE(client.ReadUntil("\r\n\r\n").find(" 200 "), std::string::npos);
    ASSERT_TRUE(client.StartTls(ca, "localhost")) << client.error();
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: a\r\n"));
    const std::string answer = client.ReadToClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout")) << answer;
  }
  {
    SCOPED_TRACE("idle after an answer");
    testsupport::TunnelClient client(signer_port_, target);
    ASSERT_NE(client.ReadUntil("\r\n\r\n").find(" 200 "), std::string::npos);
    ASSERT_TRUE(client.StartTls(ca, "localhost")) << client.error();
    ASSERT_TRUE(client.Send(fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n\r\n", target)));
    EXPECT_NE(client.ReadUntil("ok\n"), "");
    EXPECT_TRUE(client.PeerClosed());
  }
  {
    SCOPED_TRACE("no TLS handshake");
    testsupport::TunnelClient client(signer_port_, target);
    ASSERT_NE(client.ReadUntil("\r\n\r\n").find(" 200 "), std::string::npos);
    EXPECT_TRUE(client.PeerClosed());
  }
}

TEST_F(TimeLimitsTest, ADestinationThatDoesNotOpenGets502AndOneThatNeverSpeaksTls504) {
  NeverAccepting full(false), silent(true);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int want;
    std::string body;
  };
  const std::string proxy = fmt::format("http://127.0.0.1:{}", signer_port_);
  const std::string ca = (Keys::Get() / "intercept-ca.crt").string();
  const std::vector<Case> cases = {
      {"plain, no connection", {"--proxy", proxy, fmt::format("http://127.0.0.1:{}/", full.port())}, 502,
       "dial tcp: i/o timeout\n"},
      {"tunnel, no connection",
       {"--proxy", proxy, "--cacert", ca, fmt::format("https://localhost:{}/", full.port())}, 502,
       "dial tcp: i/o timeout\n"},
      {"tunnel, no TLS handshake",
       {"--proxy", proxy, "--cacert", ca, fmt::format("https://localhost:{}/", silent.port())}, 504,
       "sealpost: upstream timeout\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Curl(c.args);
    EXPECT_EQ(got.status, c.want) << got.body;
    EXPECT_EQ(got.body, c.body);
  }
}

TEST_F(TimeLimitsTest, AConnectToItsOwnPlainListenersIsRefusedWithoutADial) {
  struct Case {
    std::string name;
    std::string target;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the signer itself", fmt::format("127.0.0.1:{}", signer_port_), "HTTP/1.1 502 Bad Gateway"},
      {"the verifier, by name", fmt::format("localhost:{}", verifier_port_), "HTTP/1.1 502 Bad Gateway"},
      {"another server", fmt::format("127.0.0.1:{}", origin_->port()), "HTTP/1.0 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(signer_port_);
    client.Send(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", c.target));
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 10s)) << client.received();
    EXPECT_TRUE(client.received().starts_with(c.want)) << client.received();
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

// A client that announces a body, is refused at once and holds the body
// back loses the connection soon after: such clients cannot fill the
// verifier's connections, and a genuine client is served meanwhile.
TEST(SilentBodiesTest, ConnectionsHoldingBackARefusedBodyAreClosed) {
  TempDir dir;
  Origin origin(dir, false);
  const int port = FreePort();
  const std::string audience = fmt::format("http://127.0.0.1:{}", port);
  constexpr int kSilent = 200;
  // Room for the silent ones and one more; the other limits at their
  // defaults (minutes), so only the drain's own limit closes them.
  Sealpost sealpost(dir, "sealpost",
                    Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", port),
                                                      fmt::format("http://127.0.0.1:{}", origin.port()), audience,
                                                      fmt::format("    max_connections: {}\n", kSilent + 1))),
                    {port});
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(silent.back()->connected());
    silent.back()->Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n");
  }
  for (auto& client : silent) {
    ASSERT_TRUE(client->ReadUntil("No JWT found", 10s)) << client->received();
  }
  auto genuine = Curl({"-H", "Authorization: Bearer " + PythonToken(ClaimsFor(audience)), audience + "/"});
  EXPECT_EQ(genuine.status, 200) << genuine.body;
  // A bounded wait, long enough for a loaded machine, not a measure of speed.
  const auto bound = std::chrono::steady_clock::now() + 10s;
  int closed = 0;
  for (auto& client : silent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
    if (client->ReadUntilClosed(std::max(left, std::chrono::milliseconds(1)))) ++closed;
  }
  EXPECT_EQ(closed, kSilent);
}

}  // namespace
}  // namespace sealpost::e2e
