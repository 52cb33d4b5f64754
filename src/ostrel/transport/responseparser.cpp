#include "ostrel/transport/responseparser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "ostrel/http/framing.h"
#include "ostrel/http/token.h"

namespace sealpost::ostrel::transport {
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Longer heads, and heads of more fields, go through Beast.
constexpr std::size_t kMaxSimpleHead = 16 * 1024;
constexpr std::size_t kMaxSimpleFields = 32;
// Lengths of more digits go through Beast (whose own limit is higher).
constexpr std::size_t kMaxLengthDigits = 18;

// Visible ASCII, space and tab: all a simple head's status text and field
// values hold. Beast takes these and more (bytes above 0x7f).
constexpr std::array<bool, 256> kTextChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7f; ++c) table[static_cast<std::size_t>(c)] = true;
  table['\t'] = true;
  return table;
}();

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The fields Beast gives a meaning of its own. Checked for every field of
// every response: the length picks the one name to compare.
enum class Framing { kNone, kContentLength, kConnection, kOther };

Framing FramingOf(std::string_view name) {
  switch (name.size()) {
    case 14:
      return IEquals(name, "content-length") ? Framing::kContentLength : Framing::kNone;
    case 10:
      return IEquals(name, "connection") ? Framing::kConnection : Framing::kNone;
    case 17:
      return IEquals(name, "transfer-encoding") ? Framing::kOther : Framing::kNone;
    case 16:
      return IEquals(name, "proxy-connection") ? Framing::kOther : Framing::kNone;
    case 7:
      return IEquals(name, "upgrade") ? Framing::kOther : Framing::kNone;
    default:
      return Framing::kNone;
  }
}

std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

// Where a field's name and value lie in the head. Plain numbers, so that
// the array of them costs nothing to set up.
struct FieldSpan {
  std::size_t name_at;
  std::size_t name_size;
  std::size_t value_at;
  std::size_t value_size;
};

}  // namespace

void ResponseParser::on_response_impl(int code, boost::beast::string_view reason, int http_version, error_code&) {
  status_code = code;
  version = http_version;
  status.reserve(4 + reason.size());
  std::array<char, 8> digits;
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), code).ptr;
  status.append(digits.data(), end);
  if (!reason.empty()) {
    status += ' ';
    status += View(reason);
  }
}

void ResponseParser::on_field_impl(http::field name, boost::beast::string_view name_string,
                                   boost::beast::string_view value, error_code&) {
  // The framing is told by the response's length and codings instead.
  if (name == http::field::transfer_encoding) return;
  std::string_view text = View(value);
  if (name == http::field::content_length && !content_length_text) content_length_text.emplace(text);
  header.Add(std::string(View(name_string)), std::string(text));
}

bool ResponseParser::ReadSimpleHead(boost::beast::flat_buffer& buffer, bool head_request) {
  const auto data = buffer.data();
  const std::string_view text(static_cast<const char*>(data.data()), std::min(data.size(), kMaxSimpleHead));
  const std::size_t size = text.size();

  // "HTTP/1.1 200 OK\r\n": a known version and a final status. 1xx answers
  // (101 among them) go through Beast.
  if (size < 15 || text.substr(0, 7) != "HTTP/1." || (text[7] != '0' && text[7] != '1') || text[8] != ' ' ||
      text[9] < '2' || text[9] > '5' || !IsDigit(text[10]) || !IsDigit(text[11]) || text[12] != ' ') {
    return false;
  }
  const int code = (text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0');
  std::size_t at = 13;
  while (at < size && kTextChars[static_cast<unsigned char>(text[at])]) ++at;
  if (at + 2 > size || text[at] != '\r' || text[at + 1] != '\n') return false;
  const std::string_view reason = text.substr(13, at - 13);
  at += 2;

  std::array<FieldSpan, kMaxSimpleFields> fields;
  std::size_t count = 0;
  boost::optional<std::uint64_t> length;
  std::string_view length_text;
  bool connection_seen = false;
  bool close = false;
  bool keep_alive_token = false;
  for (;;) {
    if (at + 2 > size) return false;
    if (text[at] == '\r') {
      if (text[at + 1] != '\n') return false;
      at += 2;
      break;
    }
    const std::size_t name_start = at;
    while (at < size && IsTokenChar(static_cast<unsigned char>(text[at]))) ++at;
    if (at == name_start || at >= size || text[at] != ':') return false;
    const std::string_view name = text.substr(name_start, at - name_start);
    ++at;
    while (at < size && IsBlank(text[at])) ++at;
    const std::size_t value_start = at;
    while (at < size && kTextChars[static_cast<unsigned char>(text[at])]) ++at;
    if (at + 2 > size || text[at] != '\r' || text[at + 1] != '\n') return false;
    // Beast hands values over without the white space around them.
    std::string_view value = text.substr(value_start, at - value_start);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    at += 2;
    // A line starting with white space would continue this one (obs-fold).
    if (at < size && IsBlank(text[at])) return false;
    if (count == fields.size()) return false;

    // The fields Beast gives a meaning of its own are taken only in their
    // plainest form.
    const Framing framing = FramingOf(name);
    if (framing == Framing::kContentLength) {
      if (length || value.empty() || value.size() > kMaxLengthDigits ||
          !std::all_of(value.begin(), value.end(), IsDigit)) {
        return false;
      }
      std::uint64_t n = 0;
      std::from_chars(value.data(), value.data() + value.size(), n);
      length = n;
      length_text = value;
    } else if (framing == Framing::kConnection) {
      if (connection_seen) return false;
      connection_seen = true;
      if (IEquals(value, "close")) {
        close = true;
      } else if (IEquals(value, "keep-alive")) {
        keep_alive_token = true;
      } else {
        return false;
      }
    } else if (framing == Framing::kOther) {
      return false;
    }
    fields[count++] = {name_start, name.size(), value_start, value.size()};
  }

  // Answers to HEAD, 204 and 304 have no body, whatever their length says;
  // a body without a length runs until the upstream closes: Beast's case.
  const bool no_body = !MayHaveBody(code, head_request);
  if (!no_body && !length) return false;

  const bool http11 = text[7] == '1';
  status_code = code;
  version = http11 ? 11 : 10;
  // "200 OK" stands as such in the status line; without a reason, "200".
  status.assign(text.substr(9, reason.empty() ? 3 : 4 + reason.size()));
  header.Reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const FieldSpan& field = fields[i];
    header.Add(std::string(text.substr(field.name_at, field.name_size)),
               std::string(text.substr(field.value_at, field.value_size)));
  }
  if (length) content_length_text.emplace(length_text);
  simple_ = true;
  simple_keep_alive_ = http11 ? !close : keep_alive_token;
  simple_length_ = length;
  remaining_ = no_body ? 0 : *length;
  buffer.consume(at);
  return true;
}

void ResponseParser::Output(char* data, std::size_t size) {
  if (!simple_) {
    BeastParser::Output(data, size);
    return;
  }
  window_ = data;
  room_ = size;
}

std::size_t ResponseParser::put(boost::asio::const_buffer data, error_code& ec) {
  if (!simple_) return BeastParser::put(data, ec);
  ec = {};
  const std::size_t body = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), remaining_));
  const std::size_t n = window_ == nullptr ? 0 : std::min(body, room_);
  if (n != 0) {
    std::memcpy(window_, data.data(), n);
    window_ += n;
    room_ -= n;
    remaining_ -= n;
  }
  if (n != body) ec = http::error::need_buffer;
  return n;
}

void ResponseParser::put_eof(error_code& ec) {
  if (!simple_) {
    BeastParser::put_eof(ec);
    return;
  }
  // A body of known length that has not all come is cut short.
  ec = remaining_ == 0 ? error_code() : error_code(http::error::partial_message);
}

}  // namespace sealpost::ostrel::transport
