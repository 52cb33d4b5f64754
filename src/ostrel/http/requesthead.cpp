#include "ostrel/http/requesthead.h"

#include <algorithm>
#include <string>

#include "ostrel/http/token.h"

namespace sealpost::ostrel {

namespace {

using namespace std::string_view_literals;

// CR or LF would end a line early (and so smuggle a field or a request),
// NUL ends it for some peers; a blank would end the request line's target.
bool HasNul(std::string_view text) { return text.find('\0') != text.npos; }
// The short texts of the request line and Host are checked in one pass
// each; find_first_of would search its set once per byte.
bool BreaksTarget(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; });
}
bool BreaksHost(std::string_view text) { return BreaksTarget(text) || HasNul(text); }

std::string Target(const Request& request, RequestTarget form) {
  switch (form) {
    case RequestTarget::kAbsolute:
      return request.url.scheme + "://" + request.url.host + request.url.RequestUri();
    case RequestTarget::kAuthority:
      return request.host.empty() ? request.url.host : request.host;
    case RequestTarget::kAsReceived:
      return request.request_uri.empty() ? request.url.RequestUri() : request.request_uri;
    case RequestTarget::kOrigin:
      return request.url.opaque.empty() ? request.url.RequestUri() : request.url.opaque;
  }
  return {};
}

// Empties head and gives it room for the whole head at once, so that the
// appends after it do not regrow it.
void AppendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

// A relayed field: line ends inside the value become spaces.
void AppendBlankedField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ");
  const std::size_t start = head.size();
  head.append(value);
  if (HasLineEnd(value)) BlankLineEnds(head.data() + start, head.data() + head.size());
  head.append("\r\n");
}

// The codings the client asked for, where the field itself was taken out.
bool AsksForCodings(const Request& request) {
  return !request.accept_encoding.empty() && !request.header.Has("Accept-Encoding");
}

// The client's own head passed on: its version, its fields with their
// framing, only what would break the head's lines taken out.
Status RenderRelayed(const Request& request, const std::string& target, RequestHead& out) {
  out.chunked = request.body && (request.content_length < 0 ||
                                 std::find(request.transfer_encoding.begin(), request.transfer_encoding.end(),
                                           "chunked") != request.transfer_encoding.end());
  out.has_body = static_cast<bool>(request.body);
  out.length = out.chunked ? 0 : request.content_length;
  std::string& head = out.text;
  const std::string& host = request.host.empty() ? request.url.host : request.host;
  head.clear();
  head.append(request.method).append(" ").append(target).append(" HTTP/");
  head.append(std::to_string(request.proto_major)).append(".").append(std::to_string(request.proto_minor)).append("\r\n");
  if (!host.empty()) AppendBlankedField(head, "Host", host);
  for (const auto& field : request.header.Fields()) {
    if (out.chunked && IEquals(field.name, "Content-Length")) continue;
    if (!IsToken(field.name)) continue;
    AppendBlankedField(head, field.name, field.value);
  }
  if (AsksForCodings(request)) AppendBlankedField(head, "Accept-Encoding", request.accept_encoding);
  if (out.chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (request.body && !request.header.Has("Content-Length") && request.content_length > 0) {
    AppendField(head, "Content-Length", std::to_string(request.content_length));
  }
  head.append("\r\n");
  return {};
}

}  // namespace

Status RenderRequestHead(const Request& request, const RequestHeadOptions& options, RequestHead& out) {
  if (options.relayed) return RenderRelayed(request, Target(request, options.target), out);

  if (!IsToken(request.method)) return Failf("net/http: invalid method \"{}\"", request.method);
  out.head_method = request.method == "HEAD"sv;
  const std::string target = Target(request, options.target);
  if (target.empty() || BreaksTarget(target)) {
    return Failf("net/http: invalid request target \"{}\"", target);
  }
  const std::string& host = request.host.empty() ? request.url.host : request.host;
  if (BreaksHost(host)) return Failf("http: invalid Host header");

  const bool te_chunked = std::any_of(request.transfer_encoding.begin(), request.transfer_encoding.end(),
                                      [](const std::string& coding) { return IEquals(coding, "chunked"); });
  // Framing is decided here and its field written last.
  bool zero_length = false;
  if (request.body && (request.content_length < 0 || te_chunked)) {
    out.has_body = true;
    out.chunked = true;
  } else if (request.body && request.content_length > 0) {
    out.has_body = true;
    out.length = request.content_length;
  } else {
    zero_length = request.body || request.method == "POST"sv || request.method == "PUT"sv || request.method == "PATCH"sv;
  }

  std::string& head = out.text;
  head.clear();
  head.append(request.method).append(" ").append(target).append(" HTTP/1.1\r\n");
  AppendField(head, "Host", host);
  for (const auto& field : request.header.Fields()) {
    // Framing is the renderer's own, from the request's length and codings.
    if (IEquals(field.name, "Host") || IEquals(field.name, "Content-Length") ||
        IEquals(field.name, "Transfer-Encoding")) {
      continue;
    }
    if (!IsToken(field.name)) return Failf("net/http: invalid header field name \"{}\"", field.name);
    if (HasLineEnd(field.value) || HasNul(field.value)) {
      return Failf("net/http: invalid header field value for \"{}\"", field.name);
    }
    if (IEquals(field.name, "Expect") && IEquals(field.value, "100-continue")) out.expect_continue = true;
    // Closing replaces whatever the request said about the connection.
    if (options.close && IEquals(field.name, "Connection")) continue;
    AppendField(head, field.name, TrimOws(field.value));
  }
  if (AsksForCodings(request)) {
    if (HasLineEnd(request.accept_encoding) || HasNul(request.accept_encoding)) {
      return Failf("net/http: invalid header field value for \"Accept-Encoding\"");
    }
    AppendField(head, "Accept-Encoding", TrimOws(request.accept_encoding));
  }
  if (!options.proxy_authorization.empty() && !request.header.Has("Proxy-Authorization")) {
    AppendField(head, "Proxy-Authorization", options.proxy_authorization);
  }
  if (options.close) head.append("Connection: close\r\n");
  if (out.chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (out.has_body) {
    AppendField(head, "Content-Length", std::to_string(out.length));
  } else if (zero_length) {
    head.append("Content-Length: 0\r\n");
  }
  head.append("\r\n");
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
