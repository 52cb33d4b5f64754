// The WebSocket peers of the end-to-end tests against each other, with no
// proxy between them: what the proxies' WebSocket tests build on, and the
// direct baseline of their results.

#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/tunnelclient.h"
#include "websocket.h"

namespace sealpost::e2e {
namespace {

class WebSocketHarness : public ::testing::Test {
 protected:
  TempDir dir_;
  WebSocketServer plain_{dir_, "plain", {.declined = {"/declined"}}};
  WebSocketServer tls_{dir_, "tls", {.tls = std::pair{Keys::Get() / "verifier.crt", Keys::Get() / "verifier.key"}}};
};

// Every kind of message both ways on each client and transport, up to the
// service's own close; the upgrade request's fields reach the service.
TEST_F(WebSocketHarness, MessagesGoBothWaysUntilTheServiceCloses) {
  WebSocketServer unix{dir_, "unix", {.socket = dir_ / "ws.sock"}};
  struct Case {
    std::string name;
    WebSocketClient client;
    WebSocketCall call;
  };
  const std::string ca = (Keys::Get() / "service-ca.crt").string();
  const std::vector<Case> cases = {
      {"python ws://", WebSocketClient::kPython, {.url = plain_.Url("/chat")}},
      {"python wss://", WebSocketClient::kPython, {.url = tls_.Url("/chat"), .ca = ca}},
      {"python over a Unix socket", WebSocketClient::kPython, {.url = "ws://localhost/chat",
                                                               .socket = (dir_ / "ws.sock").string()}},
      {"python dialling another address", WebSocketClient::kPython,
       {.url = "ws://service.example/chat", .connect = "127.0.0.1:" + std::to_string(plain_.port())}},
      {"node ws://", WebSocketClient::kNode, {.url = plain_.Url("/chat")}},
      {"node wss://", WebSocketClient::kNode, {.url = tls_.Url("/chat"), .ca = ca}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "Bearer " + c.name;
    c.call.headers = {"Authorization: " + token};
    c.call.steps = {"text:hello", "binary:1", "binary:1048576", "idle:0.1", "text:after idling",
                    "send:" + kCloseRequest, "expect-close:20"};
    const WebSocketResult run = RunWebSocketClient(c.client, c.call);
    ASSERT_TRUE(run.ok()) << run.Describe();
    EXPECT_EQ(run.report["steps"].size(), c.call.steps.size()) << run.Describe();
    EXPECT_EQ(run.report["closed_by"], "peer");
    EXPECT_EQ(run.report["close_code"], 1000);

    std::vector<nlohmann::json> seen;
    for (const auto* server : {&plain_, &tls_, &unix}) {
      for (const auto& request : server->Requests()) {
        if (RecordedField(request, "authorization") == token) seen.push_back(request);
      }
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["kind"], "upgrade");
    EXPECT_EQ(seen[0]["path"], "/chat");
    EXPECT_EQ(RecordedField(seen[0], "upgrade"), "websocket");
  }
}

// A client whose upgrade the service declines sees the 404 (Node its body too).
TEST_F(WebSocketHarness, ClientsReportADeclinedUpgrade) {
  for (const auto client : {WebSocketClient::kPython, WebSocketClient::kNode}) {
    SCOPED_TRACE(ClientName(client));
    const WebSocketResult run = RunWebSocketClient(client, {.url = plain_.Url("/declined"), .steps = {"text:x"}});
    EXPECT_FALSE(run.ok());
    EXPECT_EQ(run.status(), 404) << run.Describe();
    EXPECT_TRUE(run.report["steps"].empty());
    if (client == WebSocketClient::kNode) {
      EXPECT_EQ(run.report["body"], "{\"declined\": true}\n");
    }
  }
  ASSERT_TRUE(plain_.WaitForRequests(2));
  for (const auto& request : plain_.Requests()) EXPECT_EQ(request["kind"], "declined");
}

// After a declined upgrade the connection carries the next request as plain
// HTTP/1.1; an "Upgrade: h2c" request is served as plain HTTP/1.1 with its
// Upgrade field recorded as it arrived, and the connection goes on too.
TEST_F(WebSocketHarness, DeclinedAndH2cUpgradesLeaveTheConnectionPlainHttp) {
  testsupport::TunnelClient raw(plain_.port(), "", 10000, false);
  ASSERT_TRUE(raw.connected());
  const std::string host = "127.0.0.1:" + std::to_string(plain_.port());
  ASSERT_TRUE(raw.Send(UpgradeRequest("/declined", host)));
  const Answer declined = ReadAnswer(raw);
  EXPECT_EQ(declined.status, 404) << declined.head;
  EXPECT_TRUE(declined.head.starts_with("HTTP/1.1 404")) << declined.head;

  ASSERT_TRUE(raw.Send("GET /h2c HTTP/1.1\r\nHost: " + host +
                       "\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n"));
  const Answer h2c = ReadAnswer(raw);
  EXPECT_TRUE(h2c.head.starts_with("HTTP/1.1 200")) << h2c.head;
  ASSERT_TRUE(raw.Send("GET /after HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
  EXPECT_EQ(ReadAnswer(raw).status, 200);

  ASSERT_TRUE(plain_.WaitForRequests(3));
  const auto requests = plain_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["kind"], "declined");
  EXPECT_EQ(requests[1]["kind"], "plain");
  EXPECT_EQ(RecordedField(requests[1], "upgrade"), "h2c");
  EXPECT_EQ(RecordedField(requests[1], "connection"), "Upgrade, HTTP2-Settings");
  EXPECT_EQ(nlohmann::json::parse(h2c.body), requests[1]);  // the body is the record
  EXPECT_EQ(requests[2]["path"], "/after");
  EXPECT_FALSE(RecordedField(requests[2], "upgrade").has_value());
}

// A client still waiting for a close reports that none came.
TEST_F(WebSocketHarness, AnExpectedCloseThatDoesNotComeFails) {
  for (const auto client : {WebSocketClient::kPython, WebSocketClient::kNode}) {
    SCOPED_TRACE(ClientName(client));
    const WebSocketResult run =
        RunWebSocketClient(client, {.url = plain_.Url("/chat"), .steps = {"text:x", "expect-close:0.2"}});
    EXPECT_FALSE(run.ok()) << run.Describe();
    EXPECT_EQ(run.status(), 101);
    ASSERT_EQ(run.report["steps"].size(), 2u);
    EXPECT_TRUE(run.report["steps"][0]["ok"]);
    EXPECT_FALSE(run.report["steps"][1]["ok"]);
    EXPECT_TRUE(run.report["closed_by"].is_null());
  }
}

}  // namespace
}  // namespace sealpost::e2e
