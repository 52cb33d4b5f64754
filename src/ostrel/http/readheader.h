#pragma once
// Reads an HTTP message head with Beast's parser, in the caller's own frame.
//
// Beast stores each header field in at most 64 KiB and throws
// std::length_error for a longer one from inside its read operation, where no
// caller can catch it: a peer could end a connection's task that way and
// leave its client waiting. Heads are therefore fed to the parser here. A
// caller that passes `long_fields` accepts such fields (a large bearer token
// must still reach the verifier, within the head's size limit): they are
// taken out of the head before it is parsed and handed back with their
// positions among the other fields. Without it they end the read with the
// parser's header-limit error.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

namespace sealpost::ostrel {

// Largest header block accepted, of a request or of a response read by the engine.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// A field too long for the parser's own storage.
struct LongField {
  std::size_t position;  // how many of the parsed fields stand before it
  std::string name;
  std::string value;
};
using LongFields = std::vector<LongField>;

namespace readheader {

// The longest field line the parser stores itself.
inline constexpr std::size_t kMaxParsedLine = 60 * 1024;

// Splits the long field lines out of a complete head (start line, field
// lines, the empty line). Returns the head left for the parser, or an error
// for a long line that is not a plain field the proxy may carry.
boost::system::error_code SplitLongFields(std::string_view head, std::string& rest, LongFields& long_fields);

// Whether a head holds a line longer than the parser stores.
bool HasLongLine(std::string_view head);

// Request heads the parser accepts but a proxy must not pass on: the peers
// on either side could each read a different message out of them.
enum class FramingError {
  obs_fold = 1,                 // a field line continued on the next line
  transfer_encoding_on_http10,  // HTTP/1.0 has no transfer codings
  unsupported_transfer_coding,  // anything but "chunked" alone
};
const boost::system::error_category& FramingCategory();
inline boost::system::error_code make_error_code(FramingError e) {
  return {static_cast<int>(e), FramingCategory()};
}

// Checks a whole parsed request head (start line to the empty line) for the
// framing errors above.
boost::system::error_code CheckRequestFraming(std::string_view head);

// Whether ec says the peer sent bytes that are no acceptable message (rather
// than that it went away or a read failed).
bool IsMalformed(const boost::system::error_code& ec);

// After a put: a request head the parser has just completed is checked for
// framing errors. On one, nothing counts as used, so that the caller still
// sees unanswered bytes.
template <typename Parser, typename ConstBuffer>
void CheckParsedHead(const Parser& parser, const ConstBuffer& data, std::size_t& used,
                     boost::system::error_code& ec) {
  if constexpr (Parser::is_request::value) {
    if (ec || used == 0 || !parser.is_header_done()) return;
    ec = CheckRequestFraming(std::string_view(static_cast<const char*>(data.data()), used));
    if (ec) used = 0;
  }
}

}  // namespace readheader

// The status line for refusing a request head that could not be read:
// "431 Request Header Fields Too Large", "501 Not Implemented" for a
// transfer coding the proxy cannot frame, else "400 Bad Request".
std::string_view RefusalStatus(const boost::system::error_code& ec);

// A whole answer refusing a request, with "Connection: close": the status
// line's text as a plain-text body.
std::string RefusalAnswer(std::string_view status);

// What ReadHeader does with bytes already buffered, without a coroutine
// frame: a caller whose read usually brings a whole head parses it here and
// awaits ReadHeader only when this returns false (more bytes are needed).
// True when the head is parsed or ec tells why it cannot be. For heads
// without long fields (ReadHeader's default).
template <typename Buffer, typename Parser>
bool ParseBufferedHeader(Buffer& buffer, Parser& parser, boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (buffer.size() == 0) return false;
  std::size_t used = 0;
  try {
    used = parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    ec = http::error::header_limit;
  }
  readheader::CheckParsedHead(parser, buffer.data(), used, ec);
  buffer.consume(used);
  if (ec == http::error::need_more) {
    ec = {};
    return false;
  }
  return ec || parser.is_header_done();
}

// Like boost::beast::http::async_read_header: returns once the head is parsed
// (bytes past it stay in buffer) or with the error that ended the read.
// max_head_bytes bounds the whole head, long fields included.
template <typename Stream, typename Buffer, typename Parser>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadHeader(
    Stream& stream, Buffer& buffer, Parser& parser, LongFields* long_fields = nullptr,
    std::size_t max_head_bytes = 0) {
  namespace http = boost::beast::http;
  constexpr std::size_t kReadBytes = 64 * 1024;
  std::size_t parsed = 0;
  // Where the search for the head's end goes on after a read.
  std::size_t searched = 0;
  boost::system::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      std::size_t used = 0;
      const auto data = buffer.data();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (long_fields == nullptr) {
        try {
          used = parser.put(data, ec);
        } catch (const std::length_error&) {
          ec = http::error::header_limit;
        }
        readheader::CheckParsedHead(parser, data, used, ec);
      } else {
        // The parser is given the whole head at once, so that a long line
        // can be taken out before it reads any field.
        const std::size_t end = text.find("\r\n\r\n", searched);
        if (end == std::string_view::npos) {
          searched = text.size() > 3 ? text.size() - 3 : 0;
          if (max_head_bytes != 0 && text.size() > max_head_bytes) ec = http::error::header_limit;
          else ec = http::error::need_more;
        } else if (max_head_bytes != 0 && end + 4 > max_head_bytes) {
          ec = http::error::header_limit;
        } else {
          const std::string_view head = text.substr(0, end + 4);
          std::string rest;
          // A head no longer than the longest line the parser stores has no long line.
          if (head.size() > readheader::kMaxParsedLine && readheader::HasLongLine(head)) {
            ec = readheader::SplitLongFields(head, rest, *long_fields);
          }
          if (!ec) {
            const std::string_view fed = rest.empty() ? head : std::string_view(rest);
            try {
              std::size_t fed_used = parser.put(boost::asio::buffer(fed.data(), fed.size()), ec);
              if (!ec && (fed_used != fed.size() || !parser.is_header_done())) ec = http::error::bad_value;
              readheader::CheckParsedHead(parser, boost::asio::buffer(fed.data(), fed.size()), fed_used, ec);
            } catch (const std::length_error&) {
              ec = http::error::header_limit;
            }
            if (!ec) used = head.size();
          }
        }
      }
      buffer.consume(used);
      parsed += used;
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return std::tuple{ec, parsed};
      }
      if (parser.is_header_done()) co_return std::tuple{ec, parsed};
      if (used > 0) continue;
    }
    auto [read_ec, got] = co_await stream.async_read_some(
        buffer.prepare(std::max(kReadBytes, buffer.size())),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(got);
    if (got > 0) continue;
    if (read_ec == boost::asio::error::eof) {
      if (parser.got_some()) {
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;
      } else if (buffer.size() > 0) {
        // A head cut short before the parser was given it.
        ec = http::error::partial_message;
      } else {
        ec = http::error::end_of_stream;
      }
      co_return std::tuple{ec, parsed};
    }
    co_return std::tuple{read_ec, parsed};
  }
}

}  // namespace sealpost::ostrel

template <>
struct boost::system::is_error_code_enum<sealpost::ostrel::readheader::FramingError> : std::true_type {};
