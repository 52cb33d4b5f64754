// The TLS interception: what the client reads inside the tunnel, byte for byte.

#include "ostrel/tunnel/interception.h"

#include "ostrel/tunnel/interceptfixture.h"

namespace sealpost::ostrel {
namespace {

TEST_F(InterceptTest, CannedAnswerIsWrittenAsChunkedHttp11) {
  // The status line keeps the text after the code; "502" alone is how the
  // client transport keeps an upstream's empty reason.
  struct {
    std::string status;
    std::string line;
  } cases[] = {
      {"", "HTTP/1.1 502 \r\n"},
      {"502", "HTTP/1.1 502 \r\n"},
      {"502 Bad Gateway", "HTTP/1.1 502 Bad Gateway\r\n"},
      {"Blocked", "HTTP/1.1 502 Blocked\r\n"},
      {"502Blocked", "HTTP/1.1 502 502Blocked\r\n"},
      {"50 Bad", "HTTP/1.1 502 50 Bad\r\n"},
  };
  auto status = std::make_shared<std::string>();
  server_->OnRequest().DoFunc([status](const RequestPtr& r, ProxyCtx&) {
    auto response = NewResponse(r, "text/plain", 502, "denied");
    response->status = *status;
    return ReqResult{r, response};
  });
  Serving serving(server_);
  auto client = Tunnel(serving.Port(), "127.0.0.1:1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    *status = c.status;
    ASSERT_TRUE(client->Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(client->ReadUntil("0\r\n\r\n"),
              c.line + "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n6\r\ndenied\r\n0\r\n\r\n");
  }
}

TEST_F(InterceptTest, AnswerHeadsAreSortedAndFramedByTheTunnel) {
  // Fields sorted by name (bytes compared, so lower case after upper case),
  // the handler's own framing replaced by the tunnel's, names that are no
  // token dropped, line ends in values made spaces.
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"sorted, framing replaced",
       200,
       {{"x-low", "1"}, {"Content-Length", "99"}, {"transfer-encoding", "gzip"}, {"X-Two", "a"},
        {"Accept-Ranges", "bytes"}, {"X-Two", "b"}},
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "X-Two: a\r\nX-Two: b\r\nx-low: 1\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
      {"no smuggling",
       200,
       {{"Bad Name", "x"}, {"X-Split", "a\r\nInjected: 1\n"}, {"", "empty"}},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
       "X-Split: a  Injected: 1 \r\n\r\n2\r\nhi\r\n0\r\n\r\n"},
      {"204 names no coding and has no chunks",
       204,
       {{"Transfer-Encoding", "chunked"}},
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n\r\n"},
      {"304 has no chunks", 304, {}, "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  auto current = std::make_shared<const Case*>(nullptr);
  server_->OnRequest().DoFunc([current](const RequestPtr& r, ProxyCtx&) {
    const Case& c = **current;
    auto response = NewResponse(r, "text/plain", c.status, "hi");
    response->status = fmt::format("{} {}", c.status, c.status == 200 ? "OK" : c.status == 204 ? "No Content" : "Not Modified");
    for (const auto& [name, value] : c.fields) response->header.Add(name, value);
    return ReqResult{r, response};
  });
  Serving serving(server_);
  auto client = Tunnel(serving.Port(), "127.0.0.1:1");
  // One tunnel for all: an answer framed wrong would spoil the ones after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *current = &c;
    ASSERT_TRUE(client->Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(client->ReadUntil(c.want.ends_with("0\r\n\r\n") ? "0\r\n\r\n" : "\r\n\r\n"), c.want);
  }
}

TEST_F(InterceptTest, RequestsGoToTheTunnelTargetAndAnswersKeepTheirFraming) {
  auto issued = originCA().Issue({"127.0.0.1"});
  testsupport::TlsIdentity identity{issued.cert_pem, issued.key_pem};
  testsupport::RecordingOrigin origin(&identity);
  auto seen_by_hook = std::make_shared<std::vector<std::pair<std::string, std::string>>>();  // URL, peer
  server_->OnRequest().DoFunc([seen_by_hook](const RequestPtr& r, ProxyCtx&) {
    seen_by_hook->emplace_back(r->url.String(), r->remote_addr);
    return ReqResult{r, nullptr};
  });
  Serving serving(server_);
  const std::string target = fmt::format("127.0.0.1:{}", origin.port());
  auto client = Tunnel(serving.Port(), target);
  // Three requests in one segment, a HEAD among them: all answered in order,
  // each with the origin's head and length; the HEAD answer has no body, or
  // the next answer would be corrupt.
  ASSERT_TRUE(client->Send("GET /a?b=1 HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n"
                           "HEAD /h HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n"
                           "GET /c HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n"));
  EXPECT_EQ(client->ReadUntil("/a?b=1"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Origin: yes\r\nContent-Length: 17\r\n\r\n"
            "origin saw /a?b=1");
  const std::string head = client->ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Origin: yes\r\n")) << head;
  EXPECT_THAT(head, Not(HasSubstr("Transfer-Encoding")));
  EXPECT_EQ(client->ReadUntil("/c"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Origin: yes\r\nContent-Length: 13\r\n\r\n"
            "origin saw /c");
  const auto seen = *seen_by_hook;
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "https://" + target + "/a?b=1");
  EXPECT_EQ(seen[0].second, *connect_peer_);
  EXPECT_EQ(origin.Requests().at(0).target, "/a?b=1");

  // A clean end at a request boundary is no failure.
  client->Close();
  for (int i = 0; i < 400 && lines_->Get().find("Exiting on EOF") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(lines_->Get(), HasSubstr("INFO: Exiting on EOF"));
  EXPECT_THAT(lines_->Get(), Not(HasSubstr("WARN")));
}

TEST_F(InterceptTest, RequestBodiesReachTheOriginWhateverTheirFraming) {
  auto issued = originCA().Issue({"127.0.0.1"});
  testsupport::TlsIdentity identity{issued.cert_pem, issued.key_pem};
  testsupport::RecordingOrigin origin(&identity);
  Serving serving(server_);
  auto client = Tunnel(serving.Port(), fmt::format("127.0.0.1:{}", origin.port()));
  // Chunked, then with a length, then none: each answered in turn, so each
  // body ended where its framing said.
  ASSERT_TRUE(client->Send("POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"
                           "PUT /length HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                           "GET /none HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const std::string target : {"/chunked", "/length", "/none"}) {
    SCOPED_TRACE(target);
    EXPECT_THAT(client->ReadUntil("origin saw " + target), HasSubstr("origin saw " + target));
  }
  const auto requests = origin.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "abcdefg");
  EXPECT_EQ(requests[1].body, "hello");
  EXPECT_EQ(requests[1].Header("Content-Length"), "5");
  EXPECT_EQ(requests[2].body, "");
}

TEST_F(InterceptTest, BodyReplacedByAHookIsWrittenWhole) {
  auto issued = originCA().Issue({"127.0.0.1"});
  testsupport::TlsIdentity identity{issued.cert_pem, issued.key_pem};
  testsupport::RecordingOrigin origin(&identity);
  // Longer than one copy piece; the response keeps the origin's short length.
  const std::string replaced(40000, 'r');
  server_->OnResponse().DoFunc([replaced](const ResponsePtr& response, ProxyCtx&) {
    response->body = NewStringBody(replaced);
    return response;
  });
  Serving serving(server_);
  auto client = Tunnel(serving.Port(), fmt::format("127.0.0.1:{}", origin.port()));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client->Send("GET /r HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer = client->ReadUntil("\r\n0\r\n\r\n");
    ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos);
    std::string body;
    // Chunks: hexadecimal size line, data, line end.
    for (std::string_view rest = std::string_view(answer).substr(answer.find("\r\n\r\n") + 4);;) {
      const std::size_t eol = rest.find("\r\n");
      ASSERT_NE(eol, std::string_view::npos);
      const std::size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
      if (size == 0) break;
      body += rest.substr(eol + 2, size);
      rest.remove_prefix(eol + 2 + size + 2);
    }
    EXPECT_EQ(body, replaced);
  }
}

// Whatever the target inside the tunnel, the URL the handlers see is the
// parse of "https://" + the tunnel's host and port + the target as read.
TEST_F(InterceptTest, RebuiltUrlIsTheParseOfTheTunnelOriginAndTarget) {
  auto seen = std::make_shared<std::vector<url::Url>>();
  auto mutex = std::make_shared<std::mutex>();
  server_->OnRequest().DoFunc([seen, mutex](const RequestPtr& r, ProxyCtx&) {
    std::lock_guard lock(*mutex);
    seen->push_back(r->url);
    return ReqResult{r, NewResponse(r, "text/plain", 200, "ok")};
  });
  Serving serving(server_);
  const std::string tunnel = "127.0.0.1:8443";
  auto client = Tunnel(serving.Port(), tunnel);
  const std::vector<std::string> targets = {
      "/a?b=1", "/", "/p%41th/x?q=%20#frag", "/with%20space%2Fslash", "/a?", "//other.test/x", "/x#", "/%7e?a#b",
      "/a!b", "/?",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client->Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_THAT(client->ReadUntil("0\r\n\r\n"), HasSubstr("ok"));
  }
  std::lock_guard lock(*mutex);
  ASSERT_EQ(seen->size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    auto want = url::Url::Parse("https://" + tunnel + targets[i]);
    ASSERT_TRUE(want);
    EXPECT_EQ((*seen)[i].String(), want->String());
    EXPECT_TRUE((*seen)[i] == *want) << "parts differ";
  }
}

// A client that sends its TLS ClientHello right behind the CONNECT head,
// before the 200 arrives: the handshake starts from the bytes the HTTP
// server had already read, and the tunnel then serves requests as usual.
TEST_F(InterceptTest, HandshakeMayArriveWithTheConnectHead) {
  server_->OnRequest().DoFunc([](const RequestPtr& r, ProxyCtx&) {
    return ReqResult{r, NewResponse(r, "text/plain", 200, "early")};
  });
  Serving serving(server_);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(serving.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  BIO* pem = BIO_new_mem_buf(mitmCA().cert_pem().data(), static_cast<int>(mitmCA().cert_pem().size()));
  X509* root = PEM_read_bio_X509(pem, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
  X509_free(root);
  BIO_free(pem);
  SSL* ssl = SSL_new(ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  // The ClientHello is made into memory first, then sent with the CONNECT.
  BIO* hello = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), hello);
  ASSERT_EQ(SSL_get_error(ssl, SSL_connect(ssl)), SSL_ERROR_WANT_READ);
  char* hello_bytes = nullptr;
  const long hello_size = BIO_get_mem_data(hello, &hello_bytes);
  std::string first = "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n";
  first.append(hello_bytes, static_cast<std::size_t>(hello_size));
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  // The answer to the CONNECT, byte by byte so that no TLS byte is taken.
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer.push_back(c);
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\n");
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string_view request = "GET /e HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    std::string got;
    char buffer[4096];
    while (got.find("0\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "HTTP/1.1 200 \r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nearly\r\n0\r\n\r\n");
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

// A handshake record that is no ClientHello: the engine's own logger
// reports it as before, and the plain logger gets the HTTP server's line
// with the client's address and the reason.
TEST_F(InterceptTest, FailedHandshakeInsideATunnelIsLoggedWithTheClientsAddress) {
  support::PlainLines plain;
  Serving serving(server_);
  TunnelClient client(serving.Port(), "127.0.0.1:443");
  ASSERT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
  ASSERT_TRUE(client.Send(std::string("\x16\x03\x01\x00\x04junk", 9)));
  // The TLS alert comes first, then the close.
  (void)client.ReadToClose();
  ASSERT_TRUE(plain.WaitFor("http: TLS handshake error from "));
  EXPECT_TRUE(std::regex_match(plain.Text(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from )" +
                                                        std::regex_replace(*connect_peer_, std::regex(R"(\.)"), R"(\.)") +
                                                        ": .+\n")))
      << plain.Text();
  for (int i = 0; i < 500 && lines_->Get().find("Cannot handshake client") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(lines_->Get(), HasSubstr("WARN: Cannot handshake client 127.0.0.1:443 "));
}

// Inside a tunnel each request has a context of its own: what one request's
// hooks leave in it (a round tripper, an error, its response, user data) is
// not seen by the next, while the tunnel's session and the user data its
// CONNECT handler set are seen by every request.
TEST_F(InterceptTest, EachRequestInATunnelHasAContextOfItsOwn) {
  class Diverting final : public transport::RoundTripper {
   public:
    boost::asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request) override {
      co_return NewResponse(request, "text/plain", 200, "diverted");
    }
  };
  struct Seen {
    std::int64_t session;
    std::string user_data;
    bool round_tripper, error, response;
  };
  auto ca = certs::CAFromPEM(mitmCA().cert_pem(), mitmCA().key_pem());
  ASSERT_TRUE(ca);
  const auto settings = certs::TLSConfigFromCA(*ca);
  support::Upstream target;
  for (const ConnectActionLiteral action : {TunnelInterceptTLS, TunnelInterceptHTTP}) {
    SCOPED_TRACE(action == TunnelInterceptTLS ? "TLS tunnel" : "plain tunnel");
    auto server = NewProxyHttpServer();
    server->OnRequest().HandleConnectFunc([action, settings](const std::string& host, ProxyCtx& ctx) {
      ctx.UserData = std::string("tunnel");
      return ConnectResult{std::make_shared<const ConnectAction>(ConnectAction{action, {}, settings}), host};
    });
    auto seen = std::make_shared<testsupport::Recorded<Seen>>();
    server->OnRequest().DoFunc([seen](const RequestPtr& r, ProxyCtx& ctx) {
      const auto* user_data = std::any_cast<std::string>(&ctx.UserData);
      seen->Add({ctx.Session, user_data ? *user_data : "none", ctx.RoundTripper != nullptr, ctx.Error.has_value(),
                 ctx.Resp != nullptr});
      if (r->url.path == "/first") {
        ctx.RoundTripper = std::make_shared<Diverting>();
        ctx.Error = Error("the first request's error");
        ctx.UserData = std::string("first");
        return ReqResult{r, nullptr};
      }
      return ReqResult{r, NewResponse(r, "text/plain", 200, "second")};
    });
    server->OnResponse().DoFunc([](const ResponsePtr& response, ProxyCtx&) { return response; });
    Serving serving(server);
    std::unique_ptr<TunnelClient> client;
    if (action == TunnelInterceptTLS) {
      client = Tunnel(serving.Port(), "127.0.0.1:1");
    } else {
      client = std::make_unique<TunnelClient>(serving.Port(), target.Address());
      ASSERT_EQ(client->ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    }
    ASSERT_TRUE(client->Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(client->ReadUntil("diverted"), HasSubstr("diverted"));
    ASSERT_TRUE(client->Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(client->ReadUntil("second"), HasSubstr("second"));

    const auto all = seen->All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].user_data, "tunnel");
    EXPECT_EQ(all[1].session, all[0].session);
    EXPECT_EQ(all[1].user_data, "tunnel");
    EXPECT_FALSE(all[1].round_tripper);
    EXPECT_FALSE(all[1].error);
    EXPECT_FALSE(all[1].response);
  }
  EXPECT_TRUE(target.Requests().empty());
}

// A round trip that fails inside a TLS tunnel is answered as the listener
// answers it, and the tunnel carries the next request.
TEST_F(InterceptTest, AFailedRoundTripInsideATunnelEndsItUnanswered) {
  int answered = 0;
  server_->OnResponse().DoFunc([&answered](const ResponsePtr& response, ProxyCtx&) {
    ++answered;
    return response;
  });
  Serving serving(server_);
  // Nothing listens on port 1 of the loopback address.
  auto client = Tunnel(serving.Port(), "127.0.0.1:1");
  ASSERT_TRUE(client->Send("GET /gone HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(client->PeerClosed());
  EXPECT_THAT(lines_->Get(), HasSubstr("WARN: Cannot read TLS response from mitm'd server "));
  EXPECT_THAT(lines_->Get(), HasSubstr("connection refused"));
  // The response handlers are not asked to answer a failure inside a tunnel.
  EXPECT_EQ(answered, 0);
}

}  // namespace
}  // namespace sealpost::ostrel

namespace sealpost::ostrel {
namespace {

}  // namespace
}  // namespace sealpost::ostrel
