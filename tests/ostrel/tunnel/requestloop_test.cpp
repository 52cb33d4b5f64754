// The tunnels' one request loop: the end-of-stream probe, and one rule for every entry.

#include "ostrel/tunnel/requestloop.h"

#include "ostrel/tunnel/interceptfixture.h"

namespace sealpost::ostrel {
namespace {

// The end-of-stream probe: a byte that is there stays in the buffer; the
// peer's close is the end; bytes already buffered are never the end.
TEST(IsEof, LooksAheadWithoutConsuming) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket ours(io), theirs(io);
  boost::asio::local::connect_pair(ours, theirs);
  boost::beast::flat_buffer buffer;
  auto probe = [&] {
    std::optional<bool> at_end;
    boost::asio::co_spawn(io, AtEndOfStream(ours, buffer), [&](std::exception_ptr, bool value) { at_end = value; });
    io.restart();
    io.run();
    return at_end.value();
  };
  boost::asio::write(theirs, boost::asio::buffer(std::string_view("x")));
  EXPECT_FALSE(probe());
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "x");
  theirs.close();
  EXPECT_FALSE(probe());  // "x" is still unread
  buffer.consume(buffer.size());
  EXPECT_TRUE(probe());
}

// One way of building requests from heads, whichever entry read them: the
// listener, an intercepted TLS tunnel and plain-HTTP interception refuse the
// same heads and hand the hooks the same host.
TEST_F(InterceptTest, EveryEntryBuildsRequestsFromHeadsAlike) {
  enum class Entry { kListener, kTlsTunnel, kPlainTunnel };
  struct Case {
    std::string name;
    std::string head;
    std::string status;      // of the answer
    std::string host;        // the host the hooks saw, when answered
    std::string listener;    // the listener's status where its forward mode differs
  };
  const Case cases[] = {
      {"two Host fields", "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n", "400", "", ""},
      {"two Host fields, origin-form", "GET /x HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n", "400", "", ""},
      {"absolute-form target names the host", "GET http://a.test/x HTTP/1.1\r\nHost: b.test\r\n\r\n", "200",
       "a.test", ""},
      {"missing Host on HTTP/1.1", "GET http://a.test/x HTTP/1.1\r\n\r\n", "400", "", ""},
      {"HTTP/1.0 needs no Host", "GET http://a.test/x HTTP/1.0\r\n\r\n", "200", "a.test", ""},
      // A forward proxy's listener takes only absolute-form targets.
      {"origin-form takes the Host field", "GET /x HTTP/1.1\r\nHost: b.test\r\n\r\n", "200", "b.test", "500"},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: b.test\r\n\r\n", "200", "b.test", "500"},
      {"a target that is no URL", "GET /%zz HTTP/1.1\r\nHost: b.test\r\n\r\n", "400", "", ""},
  };
  const auto answer = [](const RequestPtr& r, ProxyCtx&) {
    auto response = NewResponse(r, "text/plain", 200, "ok");
    response->header.Add("X-Host", r->host);
    return ReqResult{r, response};
  };
  server_->OnRequest().DoFunc(answer);
  auto plain = NewProxyHttpServer();
  plain->OnRequest().HandleConnectFunc([](const std::string& host, ProxyCtx&) {
    return ConnectResult{std::make_shared<const ConnectAction>(ConnectAction{TunnelInterceptHTTP, {}, {}}), host};
  });
  plain->OnRequest().DoFunc(answer);
  support::Upstream target;  // dialled by the plain tunnels, never asked
  Serving serving(server_);
  Serving plain_serving(plain);

  for (const auto& c : cases) {
    for (const Entry entry : {Entry::kListener, Entry::kTlsTunnel, Entry::kPlainTunnel}) {
      SCOPED_TRACE(c.name + (entry == Entry::kListener    ? ", listener"
                             : entry == Entry::kTlsTunnel ? ", TLS tunnel"
                                                          : ", plain tunnel"));
      std::unique_ptr<TunnelClient> client;
      if (entry == Entry::kListener) {
        client = std::make_unique<TunnelClient>(serving.Port(), "", 10000, false);
      } else if (entry == Entry::kTlsTunnel) {
        client = Tunnel(serving.Port(), "127.0.0.1:1");
      } else {
        client = std::make_unique<TunnelClient>(plain_serving.Port(), target.Address());
        ASSERT_EQ(client->ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
      }
      ASSERT_TRUE(client->Send(c.head));
      const std::string head = client->ReadUntil("\r\n\r\n");
      const std::string& status = entry == Entry::kListener && !c.listener.empty() ? c.listener : c.status;
      EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 " + status + " ")) << head;
      if (status == "200") {
        EXPECT_THAT(head, HasSubstr("\r\nX-Host: " + c.host + "\r\n")) << head;
      }
      if (status == "400") {
        EXPECT_TRUE(client->ReadToClose().find("HTTP/1.1") == std::string::npos);
      }
    }
  }
  EXPECT_TRUE(target.Requests().empty());
}

}  // namespace
}  // namespace sealpost::ostrel
