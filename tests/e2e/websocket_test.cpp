// WebSockets through the real binary: the verifier checks the upgrade
// request like any other and relays the connection once the service
// switched protocols; the signer signs it wherever it reads requests. Real
// clients and a real service on both ends (Python's websockets, Node's ws).

#include <csignal>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "fixtures.h"
#include "support/tunnelclient.h"
#include "websocket.h"

namespace sealpost::e2e {
namespace {

// One masked client frame (FIN set) of opcode with a payload under 126 bytes.
std::string ClientFrame(unsigned char opcode, std::string_view payload) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

// The service's unmasked frame for a short text.
std::string ServerTextFrame(std::string_view text) {
  std::string frame = {static_cast<char>(0x81), static_cast<char>(text.size())};
  return frame.append(text);
}

// Both proxies in one process: the signer, and the plain verifier in front
// of the WebSocket service. A kept-alive connection idles 1 s at most, a
// switched one 4 s.
class WebSocketChain : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string limits = "    idle_timeout: 1s\n    tunnel_idle_timeout: 4s\n";
    sealpost_ = std::make_unique<Sealpost>(
        dir_, "sealpost",
        Config(SignerSection(signerPort_, limits),
               VerifierSection(fmt::format("127.0.0.1:{}", verifierPort_), service_.Origin(), audience_, limits)) +
            AdminSection(adminPort_),
        std::vector<int>{signerPort_, verifierPort_, adminPort_});
  }

  std::string Url(const std::string& path) const { return fmt::format("ws://127.0.0.1:{}{}", verifierPort_, path); }
  std::string Bearer() const { return "Bearer " + PythonToken(ClaimsFor(audience_)); }
  std::string Metrics() const {
    return Curl({fmt::format("http://127.0.0.1:{}/metrics", adminPort_)}).body;
  }

  TempDir dir_;
  WebSocketServer service_{dir_, "service", {.declined = {"/gone"}}};
  const int signerPort_ = FreePort();
  const int verifierPort_ = FreePort();
  const int adminPort_ = FreePort();
  const std::string audience_ = "http://127.0.0.1:" + std::to_string(verifierPort_);
  std::unique_ptr<Sealpost> sealpost_;
};

// Text and binary messages both ways, a 1 MiB one among them, a pause past
// idle_timeout, and the service's own close: through the verifier alone
// with a token, and through the signer (ws:// by HTTP_PROXY) and the
// verifier together. The service sees one upgrade with its WebSocket fields
// and the token.
TEST_F(WebSocketChain, MessagesPassBothWaysUntilTheServiceCloses) {
  struct Case {
    std::string name;
    WebSocketClient client;
    WebSocketCall call;
  };
  const std::vector<Case> cases = {
      {"python to the verifier with a token", WebSocketClient::kPython,
       {.url = Url("/python"), .headers = {"Authorization: " + Bearer()}}},
      {"node through the signer", WebSocketClient::kNode,
       {.url = Url("/node"), .proxy = fmt::format("http://127.0.0.1:{}", signerPort_)}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.call.steps = {"text:hello", "binary:1", "binary:1048576", "idle:2", "text:after idling",
                    "send:" + kCloseRequest, "expect-close:20"};
    const WebSocketResult run = RunWebSocketClient(c.client, c.call);
    ASSERT_TRUE(run.ok()) << run.Describe();
    EXPECT_EQ(run.report["closed_by"], "peer");
    EXPECT_EQ(run.report["close_code"], 1000);
  }
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& request : requests) {
    EXPECT_EQ(request["kind"], "upgrade");
    EXPECT_EQ(RecordedField(request, "upgrade"), "websocket");
    EXPECT_EQ(RecordedField(request, "connection"), "Upgrade");
    EXPECT_TRUE(RecordedField(request, "sec-websocket-key").has_value());
    EXPECT_TRUE(RecordedField(request, "sec-websocket-version").has_value());
    EXPECT_TRUE(RecordedField(request, "authorization").value_or("").starts_with("Bearer ey"));
  }
  const auto samples = Samples(Metrics());
  EXPECT_EQ(samples.at("sealpost_upgrades_total{proxy=\"verifier\",result=\"accepted\"}"), "2");
  EXPECT_EQ(samples.at("sealpost_upgrades_total{proxy=\"signer\",result=\"accepted\"}"), "1");
  EXPECT_EQ(samples.at("sealpost_open_upgraded_connections{proxy=\"verifier\"}"), "0");
}

// Inside a plain CONNECT tunnel (straight to the service: a tunnel back into
// the process is refused) the signer reads the upgrade as a request, signs
// it and relays the frames after the 101, the first one sent right behind
// the request head too.
TEST_F(WebSocketChain, APlainConnectTunnelCarriesASignedWebSocket) {
  const std::string target = fmt::format("127.0.0.1:{}", service_.port());
  testsupport::TunnelClient tunnel(signerPort_, target);
  ASSERT_TRUE(tunnel.connected());
  ASSERT_FALSE(tunnel.ReadUntil("\r\n\r\n").empty());
  ASSERT_TRUE(tunnel.Send(UpgradeRequest("/tunnel", target) + ClientFrame(0x1, "early")));
  const std::string head = tunnel.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: "), std::string::npos) << head;
  EXPECT_EQ(tunnel.ReadBytes(7), ServerTextFrame("early"));
  ASSERT_TRUE(tunnel.Send(ClientFrame(0x1, "later")));
  EXPECT_EQ(tunnel.ReadBytes(7), ServerTextFrame("later"));

  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["kind"], "upgrade");
  EXPECT_TRUE(RecordedField(requests[0], "authorization").value_or("").starts_with("Bearer ey"));
}

// An upgrade without a token is refused as any request is, and nothing
// reaches the service.
TEST_F(WebSocketChain, AnUpgradeWithoutATokenIsRefusedBeforeTheService) {
  const WebSocketResult run = RunWebSocketClient(WebSocketClient::kNode, {.url = Url("/chat"), .steps = {"text:x"}});
  EXPECT_EQ(run.status(), 403) << run.Describe();
  EXPECT_EQ(run.report["body"], "sealpost: unable to verify request: No JWT found") << run.Describe();
  EXPECT_TRUE(service_.Requests().empty());
  const auto samples = Samples(Metrics());
  EXPECT_EQ(samples.at("sealpost_upgrades_total{proxy=\"verifier\",result=\"refused\"}"), "1");
}

// A declined upgrade (404) leaves the connection plain HTTP/1.1; an h2c
// upgrade is served as plain HTTP/1.1, its Upgrade and the fields its
// Connection names removed, so no later request on the connection could
// pass unchecked.
TEST_F(WebSocketChain, DeclinedAndH2cUpgradesLeaveTheConnectionPlainHttp) {
  testsupport::TunnelClient raw(verifierPort_, "", 10000, false);
  ASSERT_TRUE(raw.connected());
  const std::string host = fmt::format("127.0.0.1:{}", verifierPort_);
  ASSERT_TRUE(raw.Send(UpgradeRequest("/gone", host, "Authorization: " + Bearer() + "\r\n")));
  const Answer declined = ReadAnswer(raw);
  EXPECT_EQ(declined.status, 404) << declined.head;

  ASSERT_TRUE(raw.Send("GET /h2c HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: " + Bearer() +
                       "\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n"));
  const Answer h2c = ReadAnswer(raw);
  EXPECT_EQ(h2c.status, 200) << h2c.head;
  // Without a token the next request on the same connection is refused: it was not switched.
  ASSERT_TRUE(raw.Send("GET /after HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  EXPECT_EQ(ReadAnswer(raw).status, 403);

  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["kind"], "declined");
  EXPECT_EQ(requests[1]["kind"], "plain");
  EXPECT_EQ(requests[1]["path"], "/h2c");
  for (const char* field : {"upgrade", "http2-settings", "connection"}) {
    EXPECT_FALSE(RecordedField(requests[1], field).has_value()) << field;
  }
}

// A WebSocket silent for tunnel_idle_timeout is closed.
TEST_F(WebSocketChain, ASilentWebSocketIsClosedAfterTheTunnelIdleTimeout) {
  const WebSocketResult run = RunWebSocketClient(
      WebSocketClient::kPython,
      {.url = Url("/quiet"), .steps = {"text:a", "expect-close:30"}, .headers = {"Authorization: " + Bearer()}});
  ASSERT_TRUE(run.ok()) << run.Describe();
  EXPECT_EQ(run.report["closed_by"], "peer");
  EXPECT_EQ(run.report["close_code"], 1006);  // cut, not closed by the service
}

// A graceful stop carries an open WebSocket on until its shutdown timeout,
// then closes it; the process then ends normally.
TEST_F(WebSocketChain, AGracefulStopClosesAnOpenWebSocketWhenItsTimeIsUp) {
  WebSocketClientRun client(dir_, "client", WebSocketClient::kPython,
                            {.url = Url("/stop"),
                             .steps = {"text:a", "idle:2", "text:during the stop", "expect-close:30"},
                             .headers = {"Authorization: " + Bearer()}});
  ASSERT_TRUE(service_.WaitForRequests(1));
  sealpost_->process().Signal(SIGTERM);
  const WebSocketResult run = client.Wait();
  ASSERT_TRUE(run.ok()) << run.Describe();
  EXPECT_EQ(run.report["closed_by"], "peer");
  EXPECT_EQ(sealpost_->process().Wait(std::chrono::seconds(30)), 0) << sealpost_->Stderr();
}

// wss:// through the signer's interception and a TLS verifier: the relay
// runs over the signer's TLS session with the client and its own with the
// verifier.
TEST(WebSocketTls, WssPassesThroughTheSignerAndATlsVerifier) {
  TempDir dir;
  WebSocketServer service(dir, "service");
  const int signer = FreePort();
  const int verifier = FreePort();
  const Keys& keys = Keys::Get();
  const std::string audience = fmt::format("https://127.0.0.1:{}", verifier);
  const std::string tls = fmt::format("    crt_file: {}\n    key_file: {}\n", (keys / "verifier.crt").string(),
                                      (keys / "verifier.key").string());
  Sealpost sealpost(dir, "sealpost",
                    Config(SignerSection(signer),
                           VerifierSection(fmt::format("127.0.0.1:{}", verifier), service.Origin(), audience, tls)),
                    {signer, verifier});
  const WebSocketResult run = RunWebSocketClient(
      WebSocketClient::kNode, {.url = fmt::format("wss://127.0.0.1:{}/secure", verifier),
                               .steps = {"text:hello", "binary:1048576", "send:" + kCloseRequest, "expect-close:20"},
                               .ca = (keys / "intercept-ca.crt").string(),
                               .proxy = fmt::format("http://127.0.0.1:{}", signer)});
  ASSERT_TRUE(run.ok()) << run.Describe();
  EXPECT_EQ(run.report["closed_by"], "peer");
  EXPECT_EQ(run.report["close_code"], 1000);
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["kind"], "upgrade");
  EXPECT_TRUE(RecordedField(requests[0], "authorization").value_or("").starts_with("Bearer ey"));
}

}  // namespace
}  // namespace sealpost::e2e
