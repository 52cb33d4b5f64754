#include "ostrel/http/requesthead.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "ostrel/http/token.h"

namespace sealpost::ostrel {

namespace {

using namespace std::string_view_literals;

// Bytes that may not appear in parts of a request head, by class; one table
// lookup per byte checks every rule at once.
constexpr std::uint8_t kLineBreak = 1;  // CR, LF
constexpr std::uint8_t kNul = 2;
constexpr std::uint8_t kBlank = 4;  // SP, HTAB
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  table['\r'] = table['\n'] = kLineBreak;
  table['\0'] = kNul;
  table[' '] = table['\t'] = kBlank;
  return table;
}();

// True when text holds no byte of these classes.
bool NoneOf(std::string_view text, std::uint8_t classes) {
  for (char c : text) {
    if (kByteClass[static_cast<unsigned char>(c)] & classes) return false;
  }
  return true;
}

// Field values may hold any byte but the line breaks and NUL that would end
// the field early (and so smuggle another field or request).
bool ValidFieldValue(std::string_view value) { return NoneOf(value, kLineBreak | kNul); }

// Bytes a path holds unchanged on the wire: those Url's escaping leaves alone.
constexpr std::array<bool, 256> kPlainPathChars = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~$&+,/:;=@")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

// The request target in pieces that point into the URL: a path that needs
// no escaping (the usual one) is not copied to be sent.
class TargetText {
 public:
  void Add(std::string_view piece) {
    pieces_[count_++] = piece;
    size_ += piece.size();
  }
  // What Url::RequestUri gives.
  void AddRequestUri(const url::Url& u) {
    const bool plain = u.opaque.empty() && u.raw_path.empty() &&
                       std::all_of(u.path.begin(), u.path.end(),
                                   [](char c) { return kPlainPathChars[static_cast<unsigned char>(c)]; });
    if (!plain) {
      built_ = u.RequestUri();
      Add(built_);
      return;
    }
    Add(u.path.empty() ? "/"sv : std::string_view(u.path));
    if (u.force_query || !u.raw_query.empty()) {
      Add("?");
      Add(u.raw_query);
    }
  }

  std::size_t size() const { return size_; }
  // Neither empty nor holding a byte that would end the request line early.
  bool Valid() const {
    if (size_ == 0) return false;
    for (std::size_t i = 0; i < count_; ++i) {
      if (!NoneOf(pieces_[i], kLineBreak | kBlank)) return false;
    }
    return true;
  }
  std::string String() const {
    std::string text;
    for (std::size_t i = 0; i < count_; ++i) text += pieces_[i];
    return text;
  }
  template <typename Put>
  void WriteTo(Put& put) const {
    for (std::size_t i = 0; i < count_; ++i) put(pieces_[i]);
  }

 private:
  std::array<std::string_view, 6> pieces_;
  std::size_t count_ = 0;
  std::size_t size_ = 0;
  std::string built_;  // the escaped form, when the path needs escaping
};

void MakeTarget(const Request& request, RequestTarget form, TargetText& target) {
  switch (form) {
    case RequestTarget::kAbsolute:
      target.Add(request.url.scheme);
      target.Add("://");
      target.Add(request.url.host);
      target.AddRequestUri(request.url);
      return;
    case RequestTarget::kAuthority:
      target.Add(request.host.empty() ? request.url.host : request.host);
      return;
    case RequestTarget::kAsReceived:
      if (!request.request_uri.empty()) {
        target.Add(request.request_uri);
        return;
      }
      target.AddRequestUri(request.url);
      return;
    case RequestTarget::kOrigin:
      if (!request.url.opaque.empty()) {
        target.Add(request.url.opaque);
      } else {
        target.AddRequestUri(request.url);
      }
      return;
  }
}

// Writes into room sized beforehand; the head never outgrows it.
class Writer {
 public:
  explicit Writer(char* at) : at_(at) {}
  void operator()(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void Field(std::string_view name, std::string_view value) {
    (*this)(name);
    (*this)(": ");
    (*this)(value);
    (*this)("\r\n");
  }
  // A relayed field: line ends inside the value become spaces.
  void BlankedField(std::string_view name, std::string_view value) {
    (*this)(name);
    (*this)(": ");
    char* start = at_;
    (*this)(value);
    if (HasLineEnd(value)) BlankLineEnds(start, at_);
    (*this)("\r\n");
  }
  char* at() const { return at_; }

 private:
  char* at_;
};

std::string_view Digits(std::array<char, 24>& room, std::int64_t value) {
  auto end = std::to_chars(room.data(), room.data() + room.size(), value).ptr;
  return std::string_view(room.data(), static_cast<std::size_t>(end - room.data()));
}

constexpr std::string_view kClose = "Connection: close\r\n";
constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
constexpr std::string_view kLength = "Content-Length: ";

// The client's own head passed on: its version, its fields with their
// framing, only what would break the head's lines taken out.
Status RenderRelayed(const Request& request, const TargetText& target, RequestHead& out) {
  out.chunked = request.body && (request.content_length < 0 ||
                                 std::find(request.transfer_encoding.begin(), request.transfer_encoding.end(),
                                           "chunked") != request.transfer_encoding.end());
  out.has_body = static_cast<bool>(request.body);
  out.length = out.chunked ? 0 : request.content_length;
  std::array<char, 24> major_room, minor_room, length_room;
  const std::string_view major = Digits(major_room, request.proto_major);
  const std::string_view minor = Digits(minor_room, request.proto_minor);
  const std::string_view host = request.host.empty() ? std::string_view(request.url.host) : request.host;
  std::string_view length_text;
  if (!out.chunked && request.body && !request.header.Has("Content-Length") && request.content_length > 0) {
    length_text = Digits(length_room, request.content_length);
  }
  std::size_t most = request.method.size() + 1 + target.size() + 6 + major.size() + 1 + minor.size() + 2 +
                     host.size() + 8 + kChunked.size() + kLength.size() + length_text.size() + 4;
  for (const auto& field : request.header.Fields()) most += field.name.size() + field.value.size() + 4;

  out.text.resize_and_overwrite(most, [&](char* begin, std::size_t) -> std::size_t {
    Writer put(begin);
    put(request.method);
    put(" ");
    target.WriteTo(put);
    put(" HTTP/");
    put(major);
    put(".");
    put(minor);
    put("\r\n");
    if (!host.empty()) put.BlankedField("Host", host);
    for (const auto& field : request.header.Fields()) {
      if (out.chunked && IEquals(field.name, "Content-Length")) continue;
      if (!IsToken(field.name)) continue;
      put.BlankedField(field.name, field.value);
    }
    if (out.chunked) put(kChunked);
    if (!length_text.empty()) put.BlankedField("Content-Length", length_text);
    put("\r\n");
    return static_cast<std::size_t>(put.at() - begin);
  });
  return {};
}

}  // namespace

Status RenderRequestHead(const Request& request, const RequestHeadOptions& options, RequestHead& out) {
  TargetText target;
  MakeTarget(request, options.target, target);
  if (options.relayed) return RenderRelayed(request, target, out);

  if (!IsToken(request.method)) return Failf("net/http: invalid method \"{}\"", request.method);
  out.head_method = request.method == "HEAD"sv;
  if (!target.Valid()) return Failf("net/http: invalid request target \"{}\"", target.String());

  std::string_view host = request.host.empty() ? request.url.host : request.host;
  if (!NoneOf(host, kLineBreak | kNul | kBlank)) {
    return Failf("http: invalid Host header");
  }

  const std::string_view proxy_authorization =
      request.header.Has("Proxy-Authorization") ? std::string_view() : options.proxy_authorization;
  bool te_chunked = std::any_of(request.transfer_encoding.begin(), request.transfer_encoding.end(),
                                [](const std::string& coding) { return IEquals(coding, "chunked"); });
  std::string_view framing;  // the framing field's name and value
  if (request.body && (request.content_length < 0 || te_chunked)) {
    out.has_body = true;
    out.chunked = true;
    framing = kChunked;
  } else if (request.body && request.content_length > 0) {
    out.has_body = true;
    out.length = request.content_length;
  } else if (request.body || request.method == "POST"sv || request.method == "PUT"sv ||
             request.method == "PATCH"sv) {
    framing = "Content-Length: 0\r\n";
  }
  std::array<char, 24> length_room;
  std::string_view length_text;
  if (out.has_body && !out.chunked) length_text = Digits(length_room, request.content_length);

  constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  std::size_t most = request.method.size() + 1 + target.size() + kVersion.size() + host.size() + 8 +
                     kClose.size() + framing.size() + kLength.size() + length_text.size() + 4;
  for (const auto& field : request.header.Fields()) most += field.name.size() + field.value.size() + 4;
  if (!proxy_authorization.empty()) most += proxy_authorization.size() + 23;

  Status status;
  out.text.resize_and_overwrite(most, [&](char* begin, std::size_t) -> std::size_t {
    Writer put(begin);
    put(request.method);
    put(" ");
    target.WriteTo(put);
    put(kVersion);
    put.Field("Host", host);
    for (const auto& field : request.header.Fields()) {
      // Framing is the renderer's own, from the request's length and codings.
      if (IEquals(field.name, "Host") || IEquals(field.name, "Content-Length") ||
          IEquals(field.name, "Transfer-Encoding")) {
        continue;
      }
      if (!IsToken(field.name)) {
        status = Failf("net/http: invalid header field name \"{}\"", field.name);
        return 0;
      }
      if (!ValidFieldValue(field.value)) {
        status = Failf("net/http: invalid header field value for \"{}\"", field.name);
        return 0;
      }
      if (IEquals(field.name, "Expect") && IEquals(field.value, "100-continue")) out.expect_continue = true;
      // Closing replaces whatever the request said about the connection.
      if (options.close && IEquals(field.name, "Connection")) continue;
      put.Field(field.name, TrimOws(field.value));
    }
    if (!proxy_authorization.empty()) put.Field("Proxy-Authorization", proxy_authorization);
    if (options.close) put(kClose);
    put(framing);
    if (!length_text.empty()) {
      put(kLength);
      put(length_text);
      put("\r\n");
    }
    put("\r\n");
    return static_cast<std::size_t>(put.at() - begin);
  });
  if (!status) return status;
  if (!out.has_body) out.expect_continue = false;
  return {};
}

Request ConnectRequest(std::string address, Header fields) {
  Request request;
  request.method = "CONNECT";
  request.host = std::move(address);
  request.header = std::move(fields);
  return request;
}

}  // namespace sealpost::ostrel
