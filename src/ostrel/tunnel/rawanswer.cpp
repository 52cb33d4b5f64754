#include "ostrel/tunnel/rawanswer.h"

#include <memory>
#include <string>

#include "ostrel/http/chunked.h"
#include "ostrel/http/framing.h"
#include "ostrel/http/responsehead.h"
#include "ostrel/tunnel/interception.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;

namespace {

// The client connection as the chunked writer's wire.
struct ConnWire {
  ByteStream& conn;
  asio::awaitable<Result<std::size_t>> Write(std::string_view data) {
    if (auto written = co_await conn.Write(data); !written) co_return Fail(written.error());
    co_return data.size();
  }
};

// Copies body to conn, chunked or as it is, and closes it.
asio::awaitable<Status> writeBody(ByteStream& conn, Body& body, bool chunked) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kTunnelCopyBytes);
  ConnWire wire{conn};
  ChunkedWriter<ConnWire> chunks(wire);
  Status status;
  for (;;) {
    auto n = co_await body.Read(std::span<char>(buffer.get(), kTunnelCopyBytes));
    if (!n) {
      status = Fail(n.error());
      break;
    }
    if (*n == 0) {
      if (chunked) status = co_await conn.Write(kLastChunk);
      break;
    }
    const std::span<const char> data(buffer.get(), *n);
    if (chunked) {
      auto written = co_await chunks.Write(data);
      if (written.error) status = Fail(*written.error);
    } else {
      status = co_await conn.Write(std::string_view(data.data(), data.size()));
    }
    if (!status) break;
  }
  if (auto closed = body.Close(); !closed && status) status = closed;
  co_return status;
}

}  // namespace

bool LengthUnknown(const Response& response, bool head_request) {
  return MayHaveBody(response.status_code, head_request) && response.body && response.content_length < 0;
}

asio::awaitable<Status> WriteRawResponse(ByteStream& conn, Response& response, bool head_request,
                                         bool until_close) {
  const int status = response.status_code;
  std::string_view reason = StatusText(response);
  const ReasonPhrase standard(status);
  if (reason.empty()) reason = standard.view();
  const bool no_body = !MayHaveBody(status, head_request);
  const bool unknown = LengthUnknown(response, head_request);
  const bool chunked = unknown && !until_close;
  std::optional<std::int64_t> length;
  if (!unknown && !no_body && !response.header.Has("Content-Length")) {
    length = response.body ? response.content_length : 0;
  }
  std::string head;
  AppendResponseHead(head, status, response.header,
                     {.major = response.proto_major == 0 ? 1 : response.proto_major,
                      .minor = response.proto_major == 0 ? 1 : response.proto_minor,
                      .reason = reason,
                      .drop_length = unknown,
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

asio::awaitable<void> WriteBadGateway(ByteStream& client, const ProxyCtx& ctx) {
  std::string answer;
  const ReasonPhrase reason(502);
  AppendResponseHead(answer, 502, Header(), {.reason = reason.view()});
  if (auto written = co_await client.Write(answer); !written) {
    ctx.Warnf("Error responding to client: {}", written.error().message());
  }
  if (auto closed = client.Close(); !closed) {
    ctx.Warnf("Error closing client connection: {}", closed.error().message());
  }
}

}  // namespace sealpost::ostrel
