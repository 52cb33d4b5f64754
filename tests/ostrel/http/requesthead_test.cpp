#include "ostrel/http/requesthead.h"

#include <functional>

#include <gtest/gtest.h>

#include "ostrel/http/message.h"

namespace sealpost::ostrel {
namespace {

// A body that is never read: the renderer only looks at whether there is one.
BodyPtr SomeBody() { return NewStringBody("x"); }

Request Get(std::string url_text) {
  Request request;
  request.url = *url::Url::Parse(url_text);
  return request;
}

TEST(RenderRequestHead, StrictHeadsAreFramedByTheRenderer) {
  const struct {
    const char* name;
    std::function<Request()> request;
    RequestHeadOptions options;
    std::string want;
  } cases[] = {
      {"origin form, header framing and Host ignored, values trimmed",
       [] {
         auto r = Get("http://origin.test/a%20b?q=1");
         r.header.Add("Host", "other.test");
         r.header.Add("Content-Length", "9");
         r.header.Add("X-A", " \tone\t ");
         return r;
       },
       {},
       "GET /a%20b?q=1 HTTP/1.1\r\nHost: origin.test\r\nX-A: one\r\n\r\n"},
      {"absolute form with the proxy's credentials",
       [] { return Get("http://origin.test/p"); },
       {.target = RequestTarget::kAbsolute, .proxy_authorization = "Basic dTpw"},
       "GET http://origin.test/p HTTP/1.1\r\nHost: origin.test\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
      {"the request's own Proxy-Authorization wins",
       [] {
         auto r = Get("http://origin.test/p");
         r.header.Add("Proxy-Authorization", "Basic b3du");
         return r;
       },
       {.target = RequestTarget::kAbsolute, .proxy_authorization = "Basic dTpw"},
       "GET http://origin.test/p HTTP/1.1\r\nHost: origin.test\r\nProxy-Authorization: Basic b3du\r\n\r\n"},
      {"CONNECT in authority form",
       [] {
         Header fields;
         fields.Add("User-Agent", "sealpost");
         return ConnectRequest("target.test:443", std::move(fields));
       },
       {.target = RequestTarget::kAuthority},
       "CONNECT target.test:443 HTTP/1.1\r\nHost: target.test:443\r\nUser-Agent: sealpost\r\n\r\n"},
      {"close replaces the request's Connection",
       [] {
         auto r = Get("http://origin.test/");
         r.header.Add("Connection", "keep-alive");
         return r;
       },
       {.close = true},
       "GET / HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n"},
      {"sized body",
       [] {
         auto r = Get("http://origin.test/up");
         r.method = "PUT";
         r.body = SomeBody();
         r.content_length = 12;
         return r;
       },
       {},
       "PUT /up HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 12\r\n\r\n"},
      {"body of unknown length is chunked",
       [] {
         auto r = Get("http://origin.test/up");
         r.method = "POST";
         r.body = SomeBody();
         r.content_length = -1;
         return r;
       },
       {},
       "POST /up HTTP/1.1\r\nHost: origin.test\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"POST without a body says so",
       [] {
         auto r = Get("http://origin.test/up");
         r.method = "POST";
         return r;
       },
       {},
       "POST /up HTTP/1.1\r\nHost: origin.test\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head;
    auto made = RenderRequestHead(c.request(), c.options, head);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(head.text, c.want);
  }
}

TEST(RenderRequestHead, StrictHeadsRefuseWhatCouldSmuggle) {
  const struct {
    const char* name;
    std::function<void(Request&)> spoil;
    std::string want;
  } cases[] = {
      {"method", [](Request& r) { r.method = "GE T"; }, "net/http: invalid method \"GE T\""},
      {"field name", [](Request& r) { r.header.Add("X A", "1"); }, "net/http: invalid header field name \"X A\""},
      {"line end in a value", [](Request& r) { r.header.Add("X-A", "1\r\nX-B: 2"); },
       "net/http: invalid header field value for \"X-A\""},
      {"NUL in a value", [](Request& r) { r.header.Add("X-A", std::string("1\0", 2)); },
       "net/http: invalid header field value for \"X-A\""},
      {"blank in the Host", [](Request& r) { r.host = "a b"; }, "http: invalid Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = Get("http://origin.test/");
    c.spoil(request);
    RequestHead head;
    auto made = RenderRequestHead(request, {}, head);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), c.want);
  }
}

TEST(RenderRequestHead, RelayedHeadsKeepTheClientsTargetVersionAndFraming) {
  const struct {
    const char* name;
    std::function<Request()> request;
    std::string want;
    bool chunked;
  } cases[] = {
      {"target as received, version kept, header's length kept",
       [] {
         auto r = Get("http://plain.test/p");
         r.request_uri = "/p?raw=%7e";
         r.proto_minor = 0;
         r.host = "plain.test";
         r.header.Add("Content-Length", "3");
         r.body = SomeBody();
         r.content_length = 3;
         return r;
       },
       "GET /p?raw=%7e HTTP/1.0\r\nHost: plain.test\r\nContent-Length: 3\r\n\r\n", false},
      {"a length the header lacks is added",
       [] {
         auto r = Get("http://plain.test/p");
         r.body = SomeBody();
         r.content_length = 5;
         return r;
       },
       "GET /p HTTP/1.1\r\nHost: plain.test\r\nContent-Length: 5\r\n\r\n", false},
      {"chunked: the header's length goes",
       [] {
         auto r = Get("http://plain.test/p");
         r.header.Add("Content-Length", "3");
         r.transfer_encoding = {"chunked"};
         r.body = SomeBody();
         r.content_length = 3;
         return r;
       },
       "GET /p HTTP/1.1\r\nHost: plain.test\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"a name that is no token is dropped, line ends become spaces",
       [] {
         auto r = Get("http://plain.test/p");
         r.header.Add("Bad Name", "1");
         r.header.Add("X-A", "1\r\nX-B: 2");
         return r;
       },
       "GET /p HTTP/1.1\r\nHost: plain.test\r\nX-A: 1  X-B: 2\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead head;
    auto made = RenderRequestHead(c.request(), {.target = RequestTarget::kAsReceived, .relayed = true}, head);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(head.text, c.want);
    EXPECT_EQ(head.chunked, c.chunked);
  }
}

}  // namespace
}  // namespace sealpost::ostrel
