#include "ostrel/engine.h"

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/http/body.h"
#include "ostrel/serving.h"
#include "support/client.h"
#include "support/recorded.h"

namespace sealpost::ostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what reaches the transport and answers as told.
class FakeTransport final : public transport::RoundTripper {
 public:
  std::function<Result<ResponsePtr>(const RequestPtr&)> answer = [](const RequestPtr& request) -> Result<ResponsePtr> {
    auto response = std::make_shared<Response>();
    response->status = "200 OK";
    response->header.Add("Content-Length", "5");
    response->content_length = 5;
    response->body = NewStringBody("hello");
    response->request = request;
    return response;
  };

  boost::asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request) override {
    seen_.Add(*request);
    co_return answer(request);
  }

  std::vector<Request> seen() const { return seen_.All(); }

 private:
  testsupport::Recorded<Request> seen_;
};

// Captures the engine's log lines.
struct Lines {
  std::shared_ptr<LineLogger> logger() {
    return std::make_shared<LineLogger>([this](std::string_view line) { lines.Add(std::string(line)); });
  }
  std::vector<std::string> all() const { return lines.All(); }
  testsupport::Recorded<std::string> lines;
};

struct Fixture {
  explicit Fixture(bool reverse) : proxy(reverse ? NewReverseProxyHttpServer() : NewProxyHttpServer()) {
    proxy->Tr = transport;
    proxy->Logger = lines.logger();
  }
  support::ReadResponse Get(std::string_view raw) {
    support::RawConn conn(serving->Port());
    conn.Send(raw);
    return conn.Read();
  }
  void Start() { serving = std::make_unique<Serving>(proxy); }

  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  ProxyHttpServerPtr proxy;
  Lines lines;
  std::unique_ptr<Serving> serving;
};

TEST(ProxyHttpServer, RefusesRequestsOutsideItsMode) {
  struct Case {
    std::string name;
    bool reverse;
    std::string request;
    std::string want_body;
  };
  const Case cases[] = {
      {"forward mode, origin-form", false, "GET /x HTTP/1.1\r\nHost: example.org\r\n\r\n",
       "This is a forward proxy server. Does not respond to non-proxy requests.\n"},
      {"reverse mode, absolute-form", true, "GET http://example.org/x HTTP/1.1\r\nHost: example.org\r\n\r\n",
       "This is a reverse proxy server. Does not respond to proxy requests.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.reverse);
    f.proxy->Verbose = true;
    std::atomic<int> hooks = 0;
    f.proxy->OnRequest().DoFunc([&](const RequestPtr& r, ProxyCtx&) {
      ++hooks;
      return ReqResult{r, nullptr};
    });
    f.Start();
    auto response = f.Get(c.request);
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, c.want_body);
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(hooks, 0);
    EXPECT_TRUE(f.transport->seen().empty());
    auto lines = f.lines.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("[001] INFO: Got request /x example.org GET"));
  }
}

TEST(ProxyHttpServer, LogLinesCarryTimeAndWrappingSession) {
  Fixture f(false);
  f.proxy->Verbose = true;
  f.Start();
  ASSERT_EQ(f.Get("GET http://example.org/a?b=1 HTTP/1.1\r\nHost: example.org\r\n\r\n").status, 200);
  auto lines = f.lines.all();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[001\] INFO: )"
                                                     R"(Got request /a example.org GET http://example.org/a\?b=1\n)")))
      << lines[0];
  EXPECT_THAT(lines.back(), HasSubstr("[001] INFO: Copied 5 bytes to client error=<nil>"));

  // Sessions 2..255 drawn elsewhere (a CONNECT draws one too): the next request is 256.
  for (int i = 2; i <= 255; ++i) f.proxy->nextSession();
  ASSERT_EQ(f.Get("GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n").status, 200);
  EXPECT_THAT(f.lines.all().back(), HasSubstr(" [000] INFO: Copied"));
}

class FailingCloseBody final : public Body {
 public:
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char>) override { co_return 0; }
  Status Close() override { return Failf("close failed"); }
};

TEST(ProxyHttpServer, QuietUnlessVerboseButAlwaysWarns) {
  Fixture f(false);
  f.transport->answer = [](const RequestPtr&) -> Result<ResponsePtr> {
    auto response = std::make_shared<Response>();
    response->body = std::make_shared<FailingCloseBody>();
    return response;
  };
  f.Start();
  ASSERT_EQ(f.Get("GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n").status, 200);
  auto lines = f.lines.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith("[001] WARN: Can't close response body close failed\n"));
}

TEST(ProxyHttpServer, OnlyTheLastConsultedHandlerDecidesTheRequest) {
  Fixture f(false);
  f.proxy->OnRequest().DoFunc([](const RequestPtr& r, ProxyCtx&) {
    r->header.Add("X-In-Place", "1");
    auto copy = std::make_shared<Request>(*r);
    copy->header.Add("X-Copy", "1");
    return ReqResult{copy, nullptr};
  });
  f.proxy->OnRequest({std::make_shared<ReqConditionFunc>([](const RequestPtr&, ProxyCtx&) { return false; })})
      .DoFunc([](const RequestPtr&, ProxyCtx&) -> ReqResult { ADD_FAILURE() << "condition ignored"; return {}; });
  f.Start();
  ASSERT_EQ(f.Get("GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n").status, 200);
  auto seen = f.transport->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].header.Has("X-In-Place"));
  EXPECT_FALSE(seen[0].header.Has("X-Copy"));
}

TEST(ProxyHttpServer, DeferredHandlerHoldsNoThreadAndTheChainGoesOnAfterIt) {
  Fixture f(false);
  std::mutex mutex;
  std::vector<std::pair<RequestPtr, ReqCompletion>> waiting;
  // Defers every request for /slow; the completions are called later, from
  // this test's thread, the way a key server's own thread would.
  f.proxy->OnRequest().DoFunc([&](const RequestPtr& r, ProxyCtx&) {
    if (r->url.path != "/slow") return ReqResult{r, nullptr};
    return Defer([&](ReqCompletion done) {
      std::lock_guard lock(mutex);
      waiting.emplace_back(r, std::move(done));
    });
  });
  std::atomic<int> after = 0;
  f.proxy->OnRequest().DoFunc([&](const RequestPtr& r, ProxyCtx&) {
    ++after;
    r->header.Set("X-After", "1");
    return ReqResult{r, nullptr};
  });
  f.Start();

  // More waiting requests than the engine has threads.
  constexpr int kSlow = 64;
  std::vector<std::unique_ptr<support::RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<support::RawConn>(f.serving->Port()));
    slow.back()->Send(fmt::format("GET http://example.org/slow?{} HTTP/1.1\r\nHost: example.org\r\n\r\n",
                                  i % 2 == 0 ? "pass" : "refuse"));
  }
  for (int polls = 0; polls < 1000; ++polls) {
    {
      std::lock_guard lock(mutex);
      if (waiting.size() == kSlow) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(waiting.size(), static_cast<std::size_t>(kSlow));
  EXPECT_EQ(f.Get("GET http://example.org/fast HTTP/1.1\r\nHost: example.org\r\n\r\n").status, 200);

  // Half pass on, half are answered by the deferring handler itself.
  for (const auto& [request, done] : waiting) {
    std::thread([request, done] {
      done(request->url.raw_query == "pass" ? ReqResult{nullptr, nullptr}
                                            : ReqResult{request, NewResponse(request, "text/plain", 403, "no")});
    }).join();
  }
  for (int i = 0; i < kSlow; ++i) {
    SCOPED_TRACE(i);
    auto response = slow[i]->Read();
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, i % 2 == 0 ? 200 : 403);
  }
  EXPECT_EQ(after, 1 + kSlow / 2);
  for (const auto& seen : f.transport->seen()) EXPECT_EQ(seen.header.Get("X-After"), "1");
}

TEST(ProxyHttpServer, CannedResponseSkipsUpstreamButPassesResponseHandlers) {
  Fixture f(true);
  f.proxy->OnRequest().DoFunc([](const RequestPtr& r, ProxyCtx&) {
    return ReqResult{r, NewResponse(r, "text/plain", 403, "denied")};
  });
  std::vector<int> seen_by_response_handler;
  f.proxy->OnResponse().DoFunc([&](const ResponsePtr& response, ProxyCtx& ctx) {
    seen_by_response_handler.push_back(response ? response->status_code : 0);
    EXPECT_EQ(ctx.Resp, response);
    return response;
  });
  f.Start();
  auto response = f.Get("GET /x HTTP/1.1\r\nHost: service\r\n\r\n");
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.reason, "Forbidden");
  EXPECT_EQ(response.header("Content-Type"), "text/plain");
  EXPECT_EQ(response.body, "denied");
  EXPECT_TRUE(f.transport->seen().empty());
  EXPECT_THAT(seen_by_response_handler, ElementsAre(403));
}

TEST(ProxyHttpServer, FailedRoundTrip) {
  const std::string reason = "dial tcp 127.0.0.1:1: connect: connection refused";
  {
    SCOPED_TRACE("no response handler: 500 with the error text");
    Fixture f(false);
    f.transport->answer = [&](const RequestPtr&) -> Result<ResponsePtr> { return Fail(Error(reason)); };
    f.Start();
    auto response = f.Get("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, reason + "\n");
    EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
  }
  {
    SCOPED_TRACE("a response handler supplies a response: called twice");
    Fixture f(false);
    f.transport->answer = [&](const RequestPtr&) -> Result<ResponsePtr> { return Fail(Error(reason)); };
    std::vector<std::string> calls;
    f.proxy->OnResponse().DoFunc([&](const ResponsePtr& response, ProxyCtx& ctx) {
      calls.push_back(response ? "response" : fmt::format("none, error {}", ctx.Error ? ctx.Error->message() : "unset"));
      return response ? response : NewResponse(ctx.Req, "text/plain", 502, "upstream down");
    });
    f.Start();
    auto response = f.Get("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.body, "upstream down");
    EXPECT_THAT(calls, ElementsAre("none, error " + reason, "response"));
  }
}

TEST(ProxyHttpServer, ContentLengthDroppedOnlyWithAReplacedBody) {
  struct Case {
    std::string name;
    std::string replacement;  // empty: the body is left alone
    std::string want_length;  // "" = no Content-Length header
    std::string want_body;
  };
  const Case cases[] = {
      {"untouched body keeps the upstream's length", "", "5", "hello"},
      {"short replacement framed by its own length", "a longer body", "13", "a longer body"},
      {"long replacement is chunked", std::string(100000, 'z'), "", std::string(100000, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(false);
    if (!c.replacement.empty()) {
      f.proxy->OnResponse().DoFunc([&](const ResponsePtr& response, ProxyCtx&) {
        response->body = NewStringBody(c.replacement);
        return response;
      });
    }
    f.Start();
    auto response = f.Get("GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n");
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.header("Content-Length"), c.want_length);
    EXPECT_EQ(response.has("Transfer-Encoding"), c.want_length.empty());
    EXPECT_EQ(response.body, c.want_body);
  }
}

TEST(ProxyHttpServer, StripsProxyHeadersOnly) {
  Fixture f(false);
  f.Start();
  auto response = f.Get(
      "GET http://example.org/p HTTP/1.1\r\nHost: example.org\r\nProxy-Authorization: Basic eA==\r\n"
      "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nAccept-Encoding: gzip\r\n"
      "Proxy-Authenticate: x\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\nX-Other: 1\r\n\r\n");
  ASSERT_EQ(response.status, 200);
  auto seen = f.transport->seen();
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> names;
  for (const auto& field : seen[0].header.Fields()) names.push_back(field.name);
  // Keep-Alive is this hop's; the codings asked for are kept aside for the transport.
  EXPECT_THAT(names, ElementsAre("TE", "X-Other"));
  EXPECT_EQ(seen[0].accept_encoding, "gzip");
  EXPECT_EQ(seen[0].request_uri, "");
  EXPECT_EQ(seen[0].host, "example.org");
}

TEST(ProxyHttpServer, KeepsEveryHeaderValueInOrder) {
  Fixture f(false);
  f.transport->answer = [](const RequestPtr&) -> Result<ResponsePtr> {
    auto response = std::make_shared<Response>();
    response->header.Add("Set-Cookie", "a=1");
    response->header.Add("X-Between", "x");
    response->header.Add("set-cookie", "b=2");
    response->body = NewStringBody("");
    return response;
  };
  f.Start();
  auto response = f.Get("GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n");
  EXPECT_THAT(response.values("Set-Cookie"), ElementsAre("a=1", "b=2"));
}

TEST(ProxyHttpServer, ResponseKeptByAHookKeepsItsFields) {
  Fixture f(false);
  ResponsePtr kept;
  f.proxy->OnResponse().DoFunc([&](const ResponsePtr& response, ProxyCtx&) {
    kept = response;
    return response;
  });
  f.Start();
  auto response = f.Get("GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n");
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.header("Content-Length"), "5");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->header.Get("Content-Length"), "5");
}

TEST(ProxyHttpServer, ReverseModeContractBreachDropsOnlyThatConnection) {
  Fixture f(true);
  f.proxy->OnRequest().DoFunc([](const RequestPtr& r, ProxyCtx&) {
    if (r->url.path == "/rewrite") {
      r->url.scheme = "http";
      r->url.host = "upstream";
    }
    return ReqResult{r, nullptr};
  });
  f.Start();
  {
    support::RawConn conn(f.serving->Port());
    conn.Send("GET /left-alone HTTP/1.1\r\nHost: service\r\n\r\n");
    EXPECT_EQ(conn.ReadToClose(), "");
  }
  auto response = f.Get("GET /rewrite HTTP/1.1\r\nHost: service\r\n\r\n");
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(f.transport->seen().size(), 1u);
  EXPECT_EQ(f.transport->seen()[0].url.String(), "http://upstream/rewrite");
}

TEST(ProxyCtx, CharsetOfTheResponse) {
  struct Case {
    std::string content_type;
    std::string want;
  };
  const Case cases[] = {{"text/html; charset=utf-8", "utf-8"},
                        {"text/html; charset=ISO-8859-1; q=1", "ISO-8859-1"},
                        {"text/plain", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    ProxyCtx ctx(nullptr, nullptr, 1);
    ctx.Resp = std::make_shared<Response>();
    ctx.Resp->header.Set("Content-Type", c.content_type);
    EXPECT_EQ(ctx.Charset(), c.want);
  }
}

}  // namespace
}  // namespace sealpost::ostrel
