#include "ostrel/readheader.h"

#include <boost/beast/core/string.hpp>

#include "ostrel/token.h"

namespace sealpost::ostrel::readheader {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Fields that decide framing or routing are never taken past the parser.
bool ParserMustSee(std::string_view name) {
  namespace beast = boost::beast;
  return beast::iequals(name, "Host") || beast::iequals(name, "Content-Length") ||
         beast::iequals(name, "Transfer-Encoding") || beast::iequals(name, "Connection") ||
         beast::iequals(name, "Upgrade") || beast::iequals(name, "Expect") ||
         beast::iequals(name, "Proxy-Connection");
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
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    for (unsigned char c : value) {
      if (c == '\r' || c == '\n' || c == '\0' || (c < ' ' && c != '\t') || c == 0x7f) return http::error::bad_value;
    }
    long_fields.push_back({fields, std::string(name), std::string(value)});
    after_long = true;
  }
  return {};
}

}  // namespace sealpost::ostrel::readheader
