// The pieces both interception loops and the CONNECT handling share: the
// raw answer writer, the bare 502 and the body copy.

#include "ostrel/tunnel/mitm.h"

#include <memory>
#include <string>

#include <boost/beast/http/status.hpp>

#include "ostrel/http/body.h"
#include "ostrel/http/responsehead.h"
#include "ostrel/pipeline/server.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Copies body to conn, chunked or as it is, and closes it.
asio::awaitable<Status> writeBody(Conn& conn, Body& body, bool chunked) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kTunnelCopyBytes);
  Status status;
  for (;;) {
    auto n = co_await body.Read(std::span<char>(buffer.get(), kTunnelCopyBytes));
    if (!n) {
      status = Fail(n.error());
      break;
    }
    if (*n == 0) {
      if (chunked) status = co_await conn.Write("0\r\n\r\n");
      break;
    }
    std::string_view data(buffer.get(), *n);
    if (chunked) {
      status = co_await conn.Write(fmt::format("{:x}\r\n{}\r\n", *n, data));
    } else {
      status = co_await conn.Write(data);
    }
    if (!status) break;
  }
  if (auto closed = body.Close(); !closed && status) status = closed;
  co_return status;
}

asio::awaitable<Status> writeResponse(Conn& conn, Response& response, bool head_request) {
  const int status = response.status_code;
  std::string_view reason = StatusText(response);
  std::string fallback;
  if (reason.empty()) {
    // The standard text of the code, or a neutral one for a code without any.
    const auto known = http::int_to_status(static_cast<unsigned>(status));
    fallback = known == http::status::unknown ? fmt::format("status code {}", status)
                                              : std::string(http::obsolete_reason(known));
    reason = fallback;
  }
  const bool no_body = !MayHaveBody(status, head_request);
  const bool chunked = !no_body && response.body && response.content_length < 0;
  std::optional<std::int64_t> length;
  if (!chunked && !no_body && !response.header.Has("Content-Length")) {
    length = response.body ? response.content_length : 0;
  }
  std::string head;
  AppendResponseHead(head, status, response.header,
                     {.major = response.proto_major == 0 ? 1 : response.proto_major,
                      .minor = response.proto_major == 0 ? 1 : response.proto_minor,
                      .reason = reason,
                      .drop_length = chunked,
                      .content_length = length,
                      .chunked = chunked});
  Status sent = co_await conn.Write(head);
  if (response.body) {
    if (sent && !no_body) {
      sent = co_await writeBody(conn, *response.body, chunked);
    } else if (auto closed = response.body->Close(); !closed && sent) {
      sent = closed;
    }
  }
  co_return sent;
}

asio::awaitable<void> httpError(Conn& client, ProxyCtx& ctx, const sealpost::Error&) {
  std::string answer;
  AppendResponseHead(answer, 502, Header(), {.reason = StandardReason(502)});
  if (auto written = co_await client.Write(answer); !written) {
    ctx.Warnf("Error responding to client: {}", written.error().message());
  }
  if (auto closed = client.Close(); !closed) {
    ctx.Warnf("Error closing client connection: {}", closed.error().message());
  }
}

}  // namespace sealpost::ostrel
