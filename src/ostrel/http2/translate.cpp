#include "ostrel/http2/translate.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ostrel/http/framing.h"
#include "ostrel/http/hopbyhop.h"
#include "ostrel/http/responsehead.h"

namespace sealpost::ostrel::http2 {

namespace {

// A Content-Length value, or -1 when there is none (nghttp2 has refused a
// received one that is no number or does not match the body).
std::int64_t ContentLength(const Header& header) {
  const std::string* value = header.Find("content-length");
  std::int64_t length = -1;
  if (value == nullptr || std::from_chars(value->data(), value->data() + value->size(), length).ec != std::errc()) {
    return -1;
  }
  return length;
}

// HTTP/2 may split Cookie into one field per cookie; HTTP/1 wants one
// field, the pairs joined with "; ".
void JoinCookies(Header& header) {
  const std::vector<std::string> cookies = header.Values("cookie");
  if (cookies.size() < 2) return;
  std::string joined = cookies.front();
  for (std::size_t i = 1; i < cookies.size(); ++i) joined.append("; ").append(cookies[i]);
  header.Set("cookie", std::move(joined));
}

}  // namespace

void RemoveConnectionFields(Header& header, HopMessage message) {
  RemoveHopByHopFields(header, message);
  header.Del({"Host", "Transfer-Encoding", "Upgrade", "Proxy-Connection"});
}

Result<RequestPtr> RequestFromHead(Head head, std::string remote_addr) {
  auto request = std::make_shared<Request>();
  request->method = std::move(head.method);
  request->proto_major = 2;
  request->proto_minor = 0;
  request->remote_addr = std::move(remote_addr);
  request->host = head.authority;
  if (request->method == "CONNECT") {
    request->request_uri = std::move(head.authority);
    request->url.host = request->request_uri;
  } else {
    request->request_uri = std::move(head.path);
    if (auto parsed = url::Url::ParseInto(request->request_uri, request->url); !parsed) return Fail(parsed.error());
  }
  request->header = std::move(head.fields);
  JoinCookies(request->header);
  if (head.end_stream) {
    request->content_length = 0;
  } else {
    request->content_length = ContentLength(request->header);
    // As the HTTP/1 parser marks a body of unknown length.
    if (request->content_length < 0) request->transfer_encoding = {"chunked"};
  }
  return request;
}

Head HeadFromResponse(const Response& response, bool head_request) {
  Head head{.status = response.status_code, .fields = response.header};
  RemoveConnectionFields(head.fields, HopMessage::kResponse);
  const bool body = MayHaveBody(response.status_code, head_request);
  head.fields.Del("Content-Length");
  if (response.content_length >= 0 && (body || head_request)) {
    head.fields.Add("content-length", std::to_string(response.content_length));
  }
  head.end_stream = !body;
  return head;
}

Result<Head> HeadFromRequest(const Request& request) {
  Head head{.method = request.method};
  head.authority = request.host.empty() ? request.url.host : request.host;
  if (head.authority.empty()) return Failf("HTTP/2 request without a host");
  if (request.method != "CONNECT") {
    head.scheme = request.url.scheme.empty() ? "http" : request.url.scheme;
    std::string target = request.url.RequestUri();
    // An empty path is "/" in origin form.
    head.path = target.starts_with('/') ? std::move(target) : fmt::format("/{}", target);
  }
  head.fields = request.header;
  RemoveConnectionFields(head.fields, HopMessage::kRequest);
  head.fields.Del("Content-Length");
  if (request.body && request.content_length >= 0) {
    head.fields.Add("content-length", std::to_string(request.content_length));
  }
  head.end_stream = !request.body || request.content_length == 0;
  return head;
}

ResponsePtr ResponseFromHead(Head head, RequestPtr request) {
  auto response = std::make_shared<Response>();
  response->status_code = head.status;
  const ReasonPhrase reason(head.status);
  response->status = std::to_string(head.status);
  if (!reason.view().empty()) response->status.append(" ").append(reason.view());
  response->proto_major = 2;
  response->proto_minor = 0;
  response->header = std::move(head.fields);
  response->content_length = head.end_stream ? 0 : ContentLength(response->header);
  response->request = std::move(request);
  return response;
}

}  // namespace sealpost::ostrel::http2
