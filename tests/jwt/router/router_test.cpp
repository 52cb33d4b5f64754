#include "jwt/router/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ostrel/transport/transport.h"

namespace sealpost::jwt::router {
namespace {

TEST(SingleJoiningSlashTest, OneSlashBetween) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"/api/", "/x", "/api/x"}, {"/api", "/x", "/api/x"}, {"/api/", "x", "/api/x"},
      {"/api", "x", "/api/x"},   {"", "/x", "/x"},         {"", "", "/"},
      {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want);
  }
}

struct Routed {
  ostrel::RequestPtr request;
  ostrel::RoundTripperPtr roundTripper;
};

Routed RouteTo(const std::string& upstream, const std::string& target,
               UpstreamProtocol protocol = UpstreamProtocol::kHttp1, int proto_major = 1) {
  auto route = newRouter(*url::Url::Parse(upstream), {}, protocol);
  auto request = std::make_shared<ostrel::Request>();
  request->url = *url::Url::Parse(target);
  request->proto_major = proto_major;
  request->host = "verifier.example:8081";
  request->header.Add("Host", "verifier.example:8081");
  ostrel::ProxyCtx ctx(nullptr, request, 1);
  route(request, ctx);
  return {request, ctx.RoundTripper};
}

TEST(NewRouterTest, HttpUpstreams) {
  struct Case {
    std::string name, upstream, target, want;
  } cases[] = {
      {"path and query", "http://backend:9000/api", "/items?y=2", "http://backend:9000/api/items?y=2"},
      {"both queries", "http://backend:9000/api?x=1", "/items?y=2",
       "http://backend:9000/api/items?x=1&y=2"},
      {"upstream query only", "http://backend:9000/api?x=1", "/items", "http://backend:9000/api/items?x=1"},
      {"trailing slash", "http://backend:9000/api/", "/x", "http://backend:9000/api/x"},
      {"no upstream path", "http://backend:9000", "/x", "http://backend:9000/x"},
      {"nothing at all", "http://backend:9000", "", "http://backend:9000/"},
      {"https", "https://backend", "/x", "https://backend/x"},
      {"escaped segment", "http://backend/a%2Fb", "/c%2Fd", "http://backend/a%2Fb/c%2Fd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routed = RouteTo(c.upstream, c.target);
    EXPECT_EQ(routed.request->url.String(), c.want);
    EXPECT_EQ(routed.request->header.Get("Host"), "verifier.example:8081");
    EXPECT_EQ(routed.request->host, "verifier.example:8081");
    EXPECT_EQ(routed.roundTripper, nullptr);
  }
}

// Targets as the listener reads them: what the rewrite leaves alone reaches
// the upstream byte for byte, "//" at the start and raw UTF-8 included.
TEST(NewRouterTest, TargetsGoOnAsTheClientSentThem) {
  struct Case {
    std::string name, upstream, target, host, requestUri;
  } cases[] = {
      {"double slashes", "http://backend:9000", "//double//slash", "backend:9000", "//double//slash"},
      {"a file name after two slashes", "http://backend:9000", "//index.html", "backend:9000", "//index.html"},
      {"double slashes behind a path", "http://backend:9000/api", "//x//y?q", "backend:9000", "/api//x//y?q"},
      {"raw UTF-8", "http://backend:9000", "/caf\xC3\xA9?q=\xC3\xA9", "backend:9000", "/caf\xC3\xA9?q=\xC3\xA9"},
      {"raw UTF-8 behind a path", "http://backend:9000/api", "/caf\xC3\xA9", "backend:9000", "/api/caf\xC3\xA9"},
      {"raw UTF-8 behind an escaped path", "http://backend/a%2Fb", "/\xC3\xA9%2F", "backend", "/a%2Fb/\xC3\xA9%2F"},
      {"escapes as written", "http://backend:9000", "/caf%c3%a9/%7e", "backend:9000", "/caf%c3%a9/%7e"},
      {"a socket upstream", "unix:/run/app.sock", "//x/\xC3\xA9", "///run/app.sock", "//x/\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto route = newRouter(*url::Url::Parse(c.upstream));
    auto request = std::make_shared<ostrel::Request>();
    ASSERT_TRUE(url::Url::ParseInto(c.target, request->url));
    request->host = "verifier.example:8081";
    ostrel::ProxyCtx ctx(nullptr, request, 1);
    route(request, ctx);
    EXPECT_EQ(request->url.host, c.host);
    EXPECT_EQ(request->url.RequestUri(), c.requestUri);
    EXPECT_EQ(request->host, "verifier.example:8081");
  }
}

TEST(NewRouterTest, UnixUpstreams) {
  struct Case {
    std::string upstream, host;
  } cases[] = {
      {"unix:/var/run/app.sock", "///var/run/app.sock"},
      {"unix:///var/run/app.sock", "///var/run/app.sock"},
      {"unix:app.sock", "app.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream);
    auto routed = RouteTo(c.upstream, "/items?y=2");
    EXPECT_EQ(routed.request->url.scheme, "http");
    EXPECT_EQ(routed.request->url.host, c.host);
    EXPECT_EQ(routed.request->url.RequestUri(), "/items?y=2");
    EXPECT_EQ(routed.request->header.Get("Host"), "verifier.example:8081");
    EXPECT_NE(routed.roundTripper, nullptr);
  }
}

TEST(NewRouterTest, OneSocketTransportPerRouter) {
  auto route = newRouter(*url::Url::Parse("unix:/tmp/x.sock"));
  ostrel::RoundTripperPtr seen[2];
  for (auto& transport : seen) {
    auto request = std::make_shared<ostrel::Request>();
    ostrel::ProxyCtx ctx(nullptr, request, 1);
    route(request, ctx);
    transport = ctx.RoundTripper;
  }
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(UpstreamProtocolTest, NamesAndRoutes) {
  EXPECT_EQ(ParseUpstreamProtocol("http1"), UpstreamProtocol::kHttp1);
  EXPECT_EQ(ParseUpstreamProtocol("http2"), UpstreamProtocol::kHttp2);
  EXPECT_EQ(ParseUpstreamProtocol("auto"), UpstreamProtocol::kAuto);
  for (const char* wrong : {"", "HTTP2", "h2", "http/2"}) {
    SCOPED_TRACE(wrong);
    auto parsed = ParseUpstreamProtocol(wrong);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), fmt::format("upstream_protocol: \"{}\" is none of http1, http2, auto", wrong));
  }

  // Which round tripper a request gets: the engine's own (none set) for
  // HTTP/1.1 to a URL, the socket's HTTP/1.1 one, or an HTTP/2 one.
  enum Kind { kEngine, kSocketHttp1, kHttp2 };
  struct Case {
    std::string name, upstream;
    UpstreamProtocol protocol;
    int proto_major;  // of the request as it arrived
    Kind want;
  } cases[] = {
      {"http1, url", "http://backend:9000", UpstreamProtocol::kHttp1, 2, kEngine},
      {"http2, url", "http://backend:9000", UpstreamProtocol::kHttp2, 1, kHttp2},
      {"auto, url, HTTP/1.1 request", "http://backend:9000", UpstreamProtocol::kAuto, 1, kEngine},
      {"auto, url, HTTP/2 request", "https://backend", UpstreamProtocol::kAuto, 2, kHttp2},
      {"http1, socket", "unix:/tmp/x.sock", UpstreamProtocol::kHttp1, 2, kSocketHttp1},
      {"http2, socket", "unix:/tmp/x.sock", UpstreamProtocol::kHttp2, 1, kHttp2},
      {"auto, socket, HTTP/1.1 request", "unix:/tmp/x.sock", UpstreamProtocol::kAuto, 1, kSocketHttp1},
      {"auto, socket, HTTP/2 request", "unix:/tmp/x.sock", UpstreamProtocol::kAuto, 2, kHttp2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routed = RouteTo(c.upstream, "/x", c.protocol, c.proto_major);
    switch (c.want) {
      case kEngine:
        EXPECT_EQ(routed.roundTripper, nullptr);
        break;
      case kSocketHttp1:
        EXPECT_NE(dynamic_cast<ostrel::transport::Transport*>(routed.roundTripper.get()), nullptr);
        break;
      case kHttp2:
        ASSERT_NE(routed.roundTripper, nullptr);
        EXPECT_EQ(dynamic_cast<ostrel::transport::Transport*>(routed.roundTripper.get()), nullptr);
        break;
    }
  }
}

}  // namespace
}  // namespace sealpost::jwt::router
