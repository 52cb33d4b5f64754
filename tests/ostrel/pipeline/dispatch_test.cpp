#include "ostrel/pipeline/dispatch.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/pipeline/server.h"

namespace sealpost::ostrel {
namespace {

using ::testing::ElementsAre;

RequestPtr RequestTo(std::string host, std::string method = "GET") {
  auto request = std::make_shared<Request>();
  request->method = std::move(method);
  request->host = std::move(host);
  return request;
}

// Stands for the upstream: answers with `answer` (a fresh 200 when none)
// and keeps what it was sent.
class Answering final : public transport::RoundTripper {
 public:
  ResponsePtr answer;
  std::vector<RequestPtr> sent;
  boost::asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request) override {
    sent.push_back(request);
    co_return answer ? answer : std::make_shared<Response>();
  }
};

// One request through the server's pipeline, to its answer.
Forwarded ForwardOnce(ProxyHttpServer& server, ProxyCtx& ctx, transport::RoundTripper& upstream) {
  boost::asio::io_context io;
  std::optional<Forwarded> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, server.Forward(ctx, ctx.Req, &upstream), [&](std::exception_ptr error, Forwarded f) {
    failed = error;
    out = std::move(f);
  });
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

ReqConditionPtr Counting(bool result, int& calls) {
  return std::make_shared<ReqConditionFunc>([result, &calls](const RequestPtr&, ProxyCtx&) {
    ++calls;
    return result;
  });
}

TEST(ReqHostMatches, SearchesTheHostWithAnyExpression) {
  struct Case {
    std::string name;
    std::vector<std::string> expressions;
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"anchored port 80", {"^.*:80$"}, "example.org:80", true},
      {"anchored, other port", {"^.*:80$"}, "example.org:8080", false},
      {"unanchored search", {"ample"}, "example.org", true},
      {"second expression", {"^nope$", "org$"}, "example.org:443", false},
      {"second expression matches", {"^nope$", "org"}, "example.org:443", true},
      {"no expressions", {}, "example.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::regex> compiled;
    for (const auto& e : c.expressions) compiled.emplace_back(e);
    auto condition = ReqHostMatches(compiled);
    ProxyCtx ctx(nullptr, nullptr, 1);
    EXPECT_EQ(condition->HandleReq(RequestTo(c.host), ctx), c.want);
    EXPECT_EQ(Not(condition)->HandleReq(RequestTo(c.host), ctx), !c.want);
  }
}

TEST(Dispatch, RequestEntriesShortCircuitConditionsAndChain) {
  ProxyHttpServer server;
  int first = 0, second = 0;
  std::vector<std::string> ran;
  server.OnRequest({Counting(false, first), Counting(true, second)}).DoFunc([&](const RequestPtr& r, ProxyCtx&) {
    ran.push_back("skipped entry");
    return ReqResult{r, nullptr};
  });
  server.OnRequest().DoFunc([&](const RequestPtr& r, ProxyCtx&) {
    ran.push_back("answers");
    return ReqResult{r, NewResponse(r, "text/plain", 403, "no")};
  });
  server.OnRequest().DoFunc([&](const RequestPtr& r, ProxyCtx&) {
    ran.push_back("after answer");
    return ReqResult{r, nullptr};
  });
  auto request = RequestTo("example.org");
  ProxyCtx ctx(&server, request, 1);
  Answering upstream;
  auto result = ForwardOnce(server, ctx, upstream);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);  // never evaluated after a false condition
  EXPECT_THAT(ran, ElementsAre("answers"));
  EXPECT_EQ(result.response->status_code, 403);
  EXPECT_TRUE(upstream.sent.empty());
}

TEST(Dispatch, ComplementaryRegistrationsRunTheHookOnce) {
  ProxyHttpServer server;
  std::regex port80("^.*:80$");
  int runs = 0;
  auto hook = [&](const RequestPtr& r, ProxyCtx&) {
    ++runs;
    r->header.Add("Authorization", "Bearer t");
    return ReqResult{r, nullptr};
  };
  server.OnRequest({ReqHostMatches({port80})}).DoFunc(hook);
  server.OnRequest({Not(ReqHostMatches({port80}))}).DoFunc(hook);
  for (std::string host : {"example.org:80", "example.org", "example.org:8080"}) {
    SCOPED_TRACE(host);
    runs = 0;
    auto request = RequestTo(host);
    ProxyCtx ctx(&server, request, 1);
    Answering upstream;
    (void)ForwardOnce(server, ctx, upstream);
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(upstream.sent.size(), 1u);
    EXPECT_EQ(upstream.sent[0]->header.Values("Authorization").size(), 1u);
  }
}

TEST(Dispatch, ResponseEntriesAllRunInOrderOnTheRequestOfTheResponse) {
  ProxyHttpServer server;
  std::vector<std::string> ran;
  auto for_host = std::make_shared<ReqConditionFunc>(
      [](const RequestPtr& r, ProxyCtx&) { return r->host == "wanted"; });
  server.OnResponse({for_host}).DoFunc([&](const ResponsePtr& resp, ProxyCtx&) {
    ran.push_back("first");
    auto other = std::make_shared<Response>(*resp);
    other->status_code = 201;
    return ResponsePtr(other);
  });
  server.OnResponse().DoFunc([&](const ResponsePtr& resp, ProxyCtx& ctx) {
    ran.push_back(fmt::format("second sees {}", resp->status_code));
    EXPECT_EQ(ctx.Resp, resp);
    return resp;
  });
  for (std::string host : {"wanted", "other"}) {
    SCOPED_TRACE(host);
    ran.clear();
    auto request = RequestTo(host);
    ProxyCtx ctx(&server, request, 1);
    auto response = std::make_shared<Response>();
    Answering upstream;
    upstream.answer = response;
    auto result = ForwardOnce(server, ctx, upstream).response;
    if (host == "wanted") {
      EXPECT_THAT(ran, ElementsAre("first", "second sees 201"));
      EXPECT_EQ(result->status_code, 201);
    } else {
      EXPECT_THAT(ran, ElementsAre("second sees 200"));
      EXPECT_EQ(result, response);
    }
  }
}

TEST(Dispatch, ConnectEntries) {
  ProxyHttpServer server;
  std::regex port80("^.*:80$");
  std::vector<std::string> asked;
  server.OnRequest({Not(ReqHostMatches({port80}))}).HandleConnectFunc([&](const std::string& host, ProxyCtx&) {
    asked.push_back(host);
    auto action = std::make_shared<const ConnectAction>(ConnectAction{TunnelInterceptTLS, {}, {}});
    return ConnectResult{action, "rewritten:443"};
  });
  server.OnRequest().HijackConnect([](RequestPtr, ClientConnPtr, ProxyCtx&) -> boost::asio::awaitable<void> { co_return; });

  struct Case {
    std::string host;
    std::size_t deciding;  // index of the entry that decides
    ConnectActionLiteral action;
    std::string want_host;
  };
  const Case cases[] = {{"example.org:443", 0, TunnelInterceptTLS, "rewritten:443"},
                        {"example.org:80", 1, TunnelHijack, "example.org:80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asked.clear();
    auto request = RequestTo(c.host, "CONNECT");
    ProxyCtx ctx(&server, request, 1);
    std::optional<std::size_t> decided;
    ConnectResult result;
    for (std::size_t i = 0; i < server.httpsHandlers().size() && !decided; ++i) {
      result = server.httpsHandlers()[i]->HandleConnect(c.host, ctx);
      if (result.action) decided = i;
    }
    ASSERT_TRUE(decided);
    EXPECT_EQ(*decided, c.deciding);
    EXPECT_EQ(result.action->Action, c.action);
    EXPECT_EQ(result.host, c.want_host);
    EXPECT_EQ(static_cast<bool>(result.action->Hijack), c.action == TunnelHijack);
  }
  EXPECT_EQ(OkConnect->Action, TunnelAccept);
  EXPECT_FALSE(OkConnect->Hijack);
  EXPECT_FALSE(OkConnect->TLSConfig);
}

}  // namespace
}  // namespace sealpost::ostrel
