#include "ostrel/http/readheader.h"

#include <algorithm>
#include <charconv>
#include <string>

#include <boost/beast/http/error.hpp>

#include "ostrel/http/responsehead.h"
#include "ostrel/http/token.h"

namespace sealpost::ostrel::readheader {
namespace {

// Fields that decide framing or routing are never taken past the parser.
bool ParserMustSee(std::string_view name) {
  namespace beast = boost::beast;
  return IEquals(name, "Host") || IEquals(name, "Content-Length") ||
         IEquals(name, "Transfer-Encoding") || IEquals(name, "Connection") ||
         IEquals(name, "Upgrade") || IEquals(name, "Expect") ||
         IEquals(name, "Proxy-Connection");
}

}  // namespace

bool HasLongLine(std::string_view head) {
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    if (eol == std::string_view::npos) return head.size() > kMaxParsedLine;
    if (eol > kMaxParsedLine) return true;
    head.remove_prefix(eol + 2);
  }
  return false;
}

boost::system::error_code SplitLongFields(std::string_view head, std::string& rest, LongFields& long_fields) {
  namespace http = boost::beast::http;
  rest.clear();
  std::size_t fields = 0;
  bool first_line = true;
  bool after_long = false;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (first_line || line.empty()) {
      first_line = false;
      rest.append(line).append("\r\n");
      continue;
    }
    // A continuation of a long field would have to join it: refused.
    if (after_long && (line.front() == ' ' || line.front() == '\t')) return http::error::bad_value;
    after_long = false;
    if (line.size() <= kMaxParsedLine) {
      rest.append(line).append("\r\n");
      ++fields;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return http::error::bad_field;
    const std::string_view name = line.substr(0, colon);
    for (unsigned char c : name) {
      if (!IsTokenChar(c)) return http::error::bad_field;
    }
    if (ParserMustSee(name)) return http::error::header_limit;
    const std::string_view value = TrimOws(line.substr(colon + 1));
    for (unsigned char c : value) {
      if (c == '\r' || c == '\n' || c == '\0' || (c < ' ' && c != '\t') || c == 0x7f) return http::error::bad_value;
    }
    long_fields.push_back({fields, std::string(name), std::string(value)});
    after_long = true;
  }
  return {};
}

namespace {

class FramingErrors final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "sealpost.framing"; }
  std::string message(int value) const override {
    switch (static_cast<FramingError>(value)) {
      case FramingError::obs_fold:
        return "obsolete line folding";
      case FramingError::transfer_encoding_on_http10:
        return "Transfer-Encoding in an HTTP/1.0 request";
      case FramingError::unsupported_transfer_coding:
        return "unsupported transfer coding";
    }
    return "framing error";
  }
};

}  // namespace

const boost::system::error_category& FramingCategory() {
  static const FramingErrors category;
  return category;
}

boost::system::error_code CheckRequestFraming(std::string_view head) {
  namespace beast = boost::beast;
  std::size_t eol = head.find("\r\n");
  const std::string_view start_line = head.substr(0, eol);
  // The parser has checked the version's form: "HTTP/" digit "." digit.
  const bool before_http11 = start_line.size() < 3 || start_line[start_line.size() - 3] < '1' ||
                             (start_line[start_line.size() - 3] == '1' && start_line.back() < '1');
  int codings = 0;
  std::string_view coding;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    if (line.empty()) break;
    // The parser joins a folded line to the field before it; a peer that
    // does not would read another field, or none.
    if (line.front() == ' ' || line.front() == '\t') return FramingError::obs_fold;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IEquals(line.substr(0, colon), "Transfer-Encoding")) continue;
    ++codings;
    coding = TrimOws(line.substr(colon + 1));
  }
  if (codings == 0) return {};
  if (before_http11) return FramingError::transfer_encoding_on_http10;
  // Only a body whose end the chunked coding marks can be passed on; any
  // other coding (or a list) leaves the body's end to each side's guess.
  if (codings > 1 || !IEquals(coding, "chunked")) return FramingError::unsupported_transfer_coding;
  return {};
}

bool IsMalformed(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec.category() == FramingCategory()) return true;
  return ec.category() == make_error_code(http::error::bad_chunk).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more && ec != http::error::need_buffer &&
         ec != http::error::stale_parser;
}

}  // namespace sealpost::ostrel::readheader

namespace sealpost::ostrel {

std::string_view RefusalStatus(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return "431 Request Header Fields Too Large";
  if (ec == readheader::FramingError::unsupported_transfer_coding) return "501 Not Implemented";
  return "400 Bad Request";
}

std::string RefusalAnswer(std::string_view status) {
  // status is the code and its text: "400 Bad Request".
  const std::size_t space = status.find(' ');
  int code = 0;
  std::from_chars(status.data(), status.data() + std::min(space, status.size()), code);
  Header header;
  header.Add("Content-Type", "text/plain; charset=utf-8");
  header.Add("Connection", "close");
  std::string answer;
  AppendResponseHead(answer, code, header,
                     {.reason = space == std::string_view::npos ? std::string_view() : status.substr(space + 1),
                      .content_length = static_cast<std::int64_t>(status.size())});
  answer.append(status);
  return answer;
}

}  // namespace sealpost::ostrel
