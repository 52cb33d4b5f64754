// HTTP/2 heads to and from the engine's messages: what the pipeline sees of
// a stream is what it would see of the same HTTP/1 request, and no field
// of one connection crosses to the other.
#include "ostrel/http2/translate.h"

#include <gtest/gtest.h>

#include <vector>

namespace sealpost::ostrel::http2 {
namespace {

Header FieldsOf(std::vector<Header::Field> fields) {
  Header header;
  for (auto& field : fields) header.Add(std::move(field.name), std::move(field.value));
  return header;
}

TEST(Translate, RequestFromHead) {
  struct Case {
    const char* name;
    Head head;
    std::string want_method, want_uri, want_path, want_host;
    std::int64_t want_length;
    std::vector<Header::Field> want_fields;
  };
  const Case cases[] = {
      {"get", {.method = "GET", .scheme = "https", .authority = "a.test:8443", .path = "/x/y?q=1", .end_stream = true},
       "GET", "/x/y?q=1", "/x/y", "a.test:8443", 0, {}},
      {"sized body",
       {.method = "POST", .scheme = "http", .authority = "a", .path = "/", .fields = FieldsOf({{"content-length", "5"}})},
       "POST", "/", "/", "a", 5, {{"content-length", "5"}}},
      {"streamed body", {.method = "POST", .scheme = "http", .authority = "a", .path = "/"}, "POST", "/", "/", "a", -1, {}},
      {"cookies joined",
       {.method = "GET", .scheme = "http", .authority = "a", .path = "/",
        .fields = FieldsOf({{"cookie", "a=1"}, {"x", "y"}, {"cookie", "b=2"}}), .end_stream = true},
       "GET", "/", "/", "a", 0, {{"x", "y"}, {"cookie", "a=1; b=2"}}},
      {"connect", {.method = "CONNECT", .authority = "b.test:443"}, "CONNECT", "b.test:443", "", "b.test:443", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = RequestFromHead(c.head, "127.0.0.1:5000");
    ASSERT_TRUE(request) << request.error().message();
    const Request& r = **request;
    EXPECT_EQ(r.method, c.want_method);
    EXPECT_EQ(r.request_uri, c.want_uri);
    EXPECT_EQ(r.url.path, c.want_path);
    EXPECT_EQ(r.host, c.want_host);
    EXPECT_EQ(r.proto_major, 2);
    EXPECT_EQ(r.remote_addr, "127.0.0.1:5000");
    EXPECT_EQ(r.content_length, c.want_length);
    EXPECT_EQ(r.transfer_encoding.empty(), c.want_length >= 0);
    ASSERT_EQ(r.header.Fields().size(), c.want_fields.size());
    for (std::size_t i = 0; i < c.want_fields.size(); ++i) {
      EXPECT_EQ(r.header.Fields()[i].name, c.want_fields[i].name);
      EXPECT_EQ(r.header.Fields()[i].value, c.want_fields[i].value);
    }
  }
}

TEST(Translate, HeadFromResponse) {
  struct Case {
    const char* name;
    int status;
    std::int64_t length;
    bool head_request;
    std::vector<Header::Field> fields;
    bool want_end;
    std::vector<Header::Field> want_fields;
  };
  const Case cases[] = {
      {"connection fields go",
       200, 4, false,
       {{"Connection", "close, X-Hop"}, {"X-Hop", "1"}, {"Keep-Alive", "t=1"}, {"Transfer-Encoding", "chunked"},
        {"Upgrade", "h2c"}, {"Content-Type", "text/plain"}},
       false, {{"Content-Type", "text/plain"}, {"content-length", "4"}}},
      {"the response's own length wins", 200, 3, false, {{"Content-Length", "99"}}, false, {{"content-length", "3"}}},
      {"unknown length", 200, -1, false, {{"Content-Length", "99"}}, false, {}},
      {"no body on 204", 204, 0, false, {}, true, {}},
      {"HEAD keeps the length", 200, 10, true, {}, true, {{"content-length", "10"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response response;
    response.status_code = c.status;
    response.content_length = c.length;
    response.header = FieldsOf(c.fields);
    const Head head = HeadFromResponse(response, c.head_request);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.end_stream, c.want_end);
    ASSERT_EQ(head.fields.Fields().size(), c.want_fields.size());
    for (std::size_t i = 0; i < c.want_fields.size(); ++i) {
      EXPECT_EQ(head.fields.Fields()[i].name, c.want_fields[i].name);
      EXPECT_EQ(head.fields.Fields()[i].value, c.want_fields[i].value);
    }
  }
}

TEST(Translate, HeadFromRequestForAnHttp2Upstream) {
  Request request;
  request.method = "POST";
  ASSERT_TRUE(url::Url::ParseInto("https://up.test:8443/svc/M?x=1", request.url));
  request.host = "up.test:8443";
  request.header = FieldsOf({{"Host", "other"}, {"TE", "trailers"}, {"Connection", "X-Hop"}, {"X-Hop", "1"},
                             {"Proxy-Connection", "keep-alive"}, {"Content-Length", "7"}, {"Content-Type", "application/grpc"}});
  request.content_length = 7;
  request.body = NewStringBody("payload");
  auto head = HeadFromRequest(request);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->scheme, "https");
  EXPECT_EQ(head->authority, "up.test:8443");
  EXPECT_EQ(head->path, "/svc/M?x=1");
  EXPECT_FALSE(head->end_stream);
  EXPECT_EQ(head->fields.Get("te"), "trailers");
  EXPECT_EQ(head->fields.Get("content-length"), "7");
  EXPECT_EQ(head->fields.Get("content-type"), "application/grpc");
  for (const char* gone : {"Host", "Connection", "X-Hop", "Proxy-Connection"}) {
    EXPECT_FALSE(head->fields.Has(gone)) << gone;
  }

  Request bodiless;
  bodiless.url.path = "";
  EXPECT_FALSE(HeadFromRequest(bodiless)) << "no host to name";
  bodiless.host = "a";
  auto get = HeadFromRequest(bodiless);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->path, "/");
  EXPECT_TRUE(get->end_stream);
}

TEST(Translate, ResponseFromHead) {
  auto request = std::make_shared<Request>();
  Head head{.status = 404, .fields = FieldsOf({{"content-length", "12"}})};
  const ResponsePtr response = ResponseFromHead(head, request);
  EXPECT_EQ(response->status_code, 404);
  EXPECT_EQ(response->status, "404 Not Found");
  EXPECT_EQ(response->proto_major, 2);
  EXPECT_EQ(response->content_length, 12);
  EXPECT_EQ(response->request, request);
  EXPECT_EQ(ResponseFromHead({.status = 200}, request)->content_length, -1);
  EXPECT_EQ(ResponseFromHead({.status = 200, .end_stream = true}, request)->content_length, 0);
}

}  // namespace
}  // namespace sealpost::ostrel::http2
