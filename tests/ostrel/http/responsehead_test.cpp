// The one renderer of response heads, by the forms its writers ask for.

#include "ostrel/http/responsehead.h"

#include <string>

#include <gtest/gtest.h>

namespace sealpost::ostrel {
namespace {

Header Fields(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Header header;
  for (const auto& [name, value] : fields) header.Add(name, value);
  return header;
}

TEST(AppendResponseHead, RendersEachFormItsWritersAskFor) {
  struct Case {
    const char* name;
    int status;
    Header header;
    ResponseHeadForm form;
    std::string want;
  } cases[] = {
      {"fields in order, the writer's own after them", 200, Fields({{"B", "2"}, {"A", "1"}}),
       {.reason = "OK", .content_length = 5, .connection = "close", .date = "Sun, 06 Nov 1994 08:49:37 GMT"},
       "HTTP/1.1 200 OK\r\nB: 2\r\nA: 1\r\nContent-Length: 5\r\nConnection: close\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"sorted, the added field in its sorted place", 200, Fields({{"Z", "1"}, {"A", "2"}, {"A", "1"}}),
       {.reason = "OK", .sorted = true, .chunked = true},
       "HTTP/1.1 200 OK\r\nA: 2\r\nA: 1\r\nTransfer-Encoding: chunked\r\nZ: 1\r\n\r\n"},
      {"the fields' framing and connection dropped", 200,
       Fields({{"Content-Length", "9"}, {"Connection", "keep-alive"}, {"X", "1"}}),
       {.reason = "OK", .drop_length = true, .drop_connection = true, .chunked = true, .connection = "close"},
       "HTTP/1.1 200 OK\r\nX: 1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"a Transfer-Encoding field never passes", 200, Fields({{"Transfer-Encoding", "gzip, chunked"}}),
       {.reason = "OK", .content_length = 0}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a name that is no token is dropped, line ends become spaces", 200,
       Fields({{"Bad Name", "1"}, {"X", "a\r\nInjected: yes"}}), {.reason = "OK"},
       "HTTP/1.1 200 OK\r\nX: a  Injected: yes\r\n\r\n"},
      {"the response's version and an empty reason", 204, Header(), {.major = 1, .minor = 0},
       "HTTP/1.0 204 \r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept:";
    AppendResponseHead(out, c.status, c.header, c.form);
    EXPECT_EQ(out, "kept:" + c.want);
  }
}

TEST(ReasonPhrase, IsTheStandardTextOrNamesTheCode) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {{200, "OK"}, {404, "Not Found"}, {502, "Bad Gateway"}, {599, "Network Connect Timeout Error"}, {799, "status code 799"}, {999, "status code 999"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ReasonPhrase(c.status).view(), c.want);
  }
}

TEST(StatusText, DropsTheLeadingCode) {
  struct Case {
    int code;
    const char* status;
    const char* want;
  } cases[] = {{200, "200 OK", "OK"}, {200, "200", ""}, {200, "OK", "OK"}, {404, "404 Not Here", "Not Here"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Response response;
    response.status_code = c.code;
    response.status = c.status;
    EXPECT_EQ(StatusText(response), c.want);
  }
}

}  // namespace
}  // namespace sealpost::ostrel
