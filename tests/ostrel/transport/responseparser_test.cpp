#include "ostrel/transport/responseparser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "ostrel/http/readheader.h"

namespace sealpost::ostrel::transport {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using namespace std::string_literals;

// Everything the transport takes from a parser, read the way it reads it:
// heads until a final one, then the body through a small window until the
// bytes run out (where the end of the stream follows).
struct Outcome {
  bool simple = false;  // the final head was read by ReadSimpleHead
  std::string text;     // every result, for comparing
};

Outcome Drive(std::string_view bytes, bool head_request, bool try_simple) {
  boost::beast::flat_buffer buffer;
  auto room = buffer.prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
  Outcome out;
  std::optional<ResponseParser> parser;
  for (;;) {
    parser.emplace();
    auto& beast_parser = parser->beast_parser();
    beast_parser.header_limit(1 << 20);
    beast_parser.body_limit(boost::none);
    if (head_request) beast_parser.skip(true);
    if (try_simple && parser->ReadSimpleHead(buffer, head_request)) {
      out.simple = true;
      break;
    }
    error_code ec;
    if (!ParseBufferedHeader(buffer, beast_parser, ec)) {
      out.text = "needs more";
      return out;
    }
    if (ec) {
      out.text = "head error " + ec.message();
      return out;
    }
    if (parser->status_code < 100 || parser->status_code >= 200 || parser->status_code == 101) break;
  }
  ResponseParser& p = *parser;
  std::string fields;
  for (const auto& field : p.header.Fields()) fields += fmt::format("[{}: {}]", field.name, field.value);
  out.text = fmt::format(
      "status {} {:?} version {} fields {} length text {} keep-alive {} need-eof {} chunked {} length {} done {}",
      p.status_code, p.status, p.version, fields, p.content_length_text.value_or("none"), p.keep_alive(),
      p.need_eof(), p.chunked(), p.content_length() ? std::to_string(*p.content_length()) : "none", p.is_done());
  p.eager(true);
  std::string body;
  std::string end = "complete";
  for (int pieces = 0; !p.is_done() && pieces < 10000; ++pieces) {
    std::array<char, 3> window;
    error_code ec;
    if (buffer.size() == 0) {
      p.put_eof(ec);
      if (ec) end = "eof: " + ec.message();
      break;
    }
    p.Output(window.data(), window.size());
    std::size_t used = p.put(buffer.data(), ec);
    buffer.consume(used);
    body.append(window.data(), window.size() - p.Room());
    p.Output(nullptr, 0);
    if (ec && ec != http::error::need_buffer && ec != http::error::need_more) {
      end = "body error " + ec.message();
      break;
    }
  }
  out.text += fmt::format(" body {:?} end {} left {}", body, end, buffer.size());
  return out;
}

TEST(ResponseParserTest, SimpleHeadsReadAsBeastReadsThemAndTheRestGoToBeast) {
  struct Case {
    std::string name;
    std::string bytes;
    bool simple;  // whether the final head takes the simple path
    bool head_request = false;
  };
  const std::string date = "Date: Sun, 20 Dec 2026 09:44:28 GMT\r\n";
  const std::vector<Case> cases = {
      {"usual", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n" + date + "\r\n12345678", true},
      {"body larger than the window", "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\n0123456789", true},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"leading zeros in the length", "HTTP/1.1 200 OK\r\nContent-Length: 003\r\n\r\nabc", true},
      {"white space around values", "HTTP/1.1 200 OK\r\nX-A:  \t a  b \t\r\nContent-Length:\t2 \r\n\r\nok", true},
      {"empty values", "HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Blank:   \r\nContent-Length: 0\r\n\r\n", true},
      {"repeated ordinary fields", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nContent-Length: 0\r\n\r\n",
       true},
      {"lower-case framing names", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok", true},
      {"missing reason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", true},
      {"reason of spaces and tabs", "HTTP/1.1 500  Internal\tServer (Error) \r\nContent-Length: 0\r\n\r\n", true},
      {"no space after the status", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false},
      {"high byte in the reason", "HTTP/1.1 200 \xc3\xa9t\xc3\xa9\r\nContent-Length: 0\r\n\r\n", false},
      {"pipelined bytes stay", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", true},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},

      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", true},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\nabc", true},
      {"HTTP/1.0 close", "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", true},
      {"HTTP/1.1 close in capitals", "HTTP/1.1 200 OK\r\nConnection: CLOSE\r\nContent-Length: 1\r\n\r\nx", true},
      {"HTTP/1.1 keep-alive", "HTTP/1.1 200 OK\r\nConnection:  keep-alive \r\nContent-Length: 1\r\n\r\nx", true},
      {"connection list", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 1\r\n\r\nx", false},
      {"connection other token", "HTTP/1.1 200 OK\r\nConnection: x-foo\r\nContent-Length: 1\r\n\r\nx", false},
      {"two connection fields",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false},
      {"proxy-connection", "HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false},
      {"upgrade", "HTTP/1.1 200 OK\r\nUpgrade: h2c\r\nContent-Length: 1\r\n\r\nx", false},

      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false},
      {"listed length", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", false},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\nok", false},
      {"length with inner space", "HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\nok", false},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nok", false},
      {"largest length", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nok", false},
      {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nok", false},
      {"18 digits", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\nok", true},
      {"length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false},
      {"chunked then length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nok\r\n0\r\n\r\n", false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false},
      {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nok", false},
      {"no length runs to the end", "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nuntil close", false},

      {"obs-fold", "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nContent-Length: 0\r\n\r\n", false},
      {"obs-fold of an empty value", "HTTP/1.1 200 OK\r\nX-A:\r\n\ttwo\r\nContent-Length: 0\r\n\r\n", false},
      {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", false},
      {"empty name", "HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 0\r\n\r\n", false},
      {"separator in a name", "HTTP/1.1 200 OK\r\nX(a): b\r\nContent-Length: 0\r\n\r\n", false},
      {"control byte in a name", "HTTP/1.1 200 OK\r\nX\x01: b\r\nContent-Length: 0\r\n\r\n", false},
      {"high byte in a name", "HTTP/1.1 200 OK\r\nX\xff: b\r\nContent-Length: 0\r\n\r\n", false},
      {"NUL in a value", "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n"s, false},
      {"DEL in a value", "HTTP/1.1 200 OK\r\nX-A: a\x7f b\r\nContent-Length: 0\r\n\r\n", false},
      {"high byte in a value", "HTTP/1.1 200 OK\r\nX-A: caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n", false},
      {"bare CR in a value", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nContent-Length: 0\r\n\r\n", false},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false},
      {"bare LF ending a field", "HTTP/1.1 200 OK\r\nX-A: b\nContent-Length: 2\r\n\r\nok", false},
      {"bare LF ending the head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok", false},
      {"CR without LF ending the head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\rxok", false},

      {"continue then final", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"early hints then final",
       "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\nHTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", true},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nxx",
       false},
      {"no content with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 8\r\n\r\n", true},
      {"no content without a length", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"not modified with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 8\r\n" + date + "\r\n", true},
      {"HEAD with a length", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n", true, true},
      {"HEAD without a length", "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\n", true, true},
      {"HEAD with chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, true},
      {"status 600", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", false},
      {"status 099", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", false},
      {"two-digit status", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"lower-case version", "http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false},

      {"many fields", "HTTP/1.1 200 OK\r\n" + [] {
         std::string fields;
         for (int i = 0; i < 40; ++i) fields += fmt::format("X-F{}: {}\r\n", i, i);
         return fields;
       }() + "Content-Length: 1\r\n\r\nx",
       false},
      {"long head", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(20000, 'a') + "\r\nContent-Length: 1\r\n\r\nx", false},
      {"head over the limit", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome beast = Drive(c.bytes, c.head_request, false);
    const Outcome simple = Drive(c.bytes, c.head_request, true);
    EXPECT_EQ(simple.text, beast.text);
    EXPECT_EQ(simple.simple, c.simple) << beast.text;
    // Every shorter part of the bytes too: a head cut anywhere, a body cut
    // anywhere.
    if (c.bytes.size() > 1000) continue;
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      const std::string_view part = std::string_view(c.bytes).substr(0, n);
      ASSERT_EQ(Drive(part, c.head_request, true).text, Drive(part, c.head_request, false).text) << n;
    }
  }
}

}  // namespace
}  // namespace sealpost::ostrel::transport
