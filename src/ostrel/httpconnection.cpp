// The task of one accepted connection: reads each request head with a
// fresh parser, calls the handler, finishes the answer and loops for the
// next (pipelined bytes wait in the connection's buffer).

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>

#include "ostrel/http/framing.h"
#include "ostrel/listenerstate.h"
#include "ostrel/http/parserbody.h"
#include "ostrel/http/readheader.h"
#include "ostrel/requestparser.h"
#include "ostrel/responsewriter.h"
#include "plainlog/plainlog.h"

namespace sealpost::ostrel::listener {

namespace {

namespace http = beast::http;

// Room for the first read of a kept-alive connection's next request.
constexpr std::size_t kIdleReadBytes = 64 * 1024;

// Writes a fixed answer for a request that could not be read, then closes
// gracefully: the client gets the answer before the reset that unread bytes
// would cause.
template <typename Stream>
asio::awaitable<void> RefuseAndClose(Stream& stream, ConnState& conn, std::string_view status) {
  const std::string answer = RefusalAnswer(status);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kTuple);
  if (ec) co_return;
  error_code ignored;
  conn.lowest().shutdown(asio::socket_base::shutdown_send, ignored);
  // Read what the client still sends, for a bounded time and amount.
  asio::steady_timer timer(stream.get_executor());
  timer.expires_after(std::chrono::milliseconds(500));
  timer.async_wait([&conn](error_code wait) {
    if (!wait) conn.CloseNow();
  });
  std::array<char, 16384> sink;
  for (std::size_t total = 0; total < (4u << 20);) {
    auto [read_ec, got] = co_await conn.lowest().async_read_some(asio::buffer(sink), kTuple);
    if (read_ec) break;
    total += got;
  }
  timer.cancel();
}

bool IsQuietReadError(const error_code& ec) {
  return IsEndOfStream(ec) || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == http::error::partial_message || ec == asio::error::broken_pipe;
}

// The request body as it arrives on the client connection, read through the
// request's own parser.
template <typename Stream>
using ClientBody = ParserBody<Stream, true, RequestParser>;

bool HoldsWholeHead(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

template <typename Stream>
asio::awaitable<void> ServeConnection(std::shared_ptr<State> state, std::shared_ptr<ConnState> conn,
                                      Stream& stream) {
  auto io_buffer = std::make_shared<beast::flat_buffer>();
  auto& buffer = *io_buffer;
  // Each request gets a fresh parser, in the room of the last one unless a
  // body reader still holds that (a use_count test that saves an allocation
  // per request; server.h says what it measured).
  struct ParserSlot {
    std::optional<RequestParser> parser;
  };
  auto slot = std::make_shared<ParserSlot>();
  const ServerLimits& limits = state->limits;
  for (bool first = true;; first = false) {
    if (slot.use_count() > 1) slot = std::make_shared<ParserSlot>();
    auto request = std::make_shared<Request>();
    LongFields long_fields;
    auto& parser = slot->parser.emplace(*request, &long_fields);

    if (!first && buffer.size() == 0) {
      // Between requests the client may think as long as the idle limit
      // allows; the head's own limit starts with its first byte.
      conn->deadline.Set(limits.idle_timeout);
      auto [idle_ec, got] = co_await stream.async_read_some(buffer.prepare(kIdleReadBytes), kTuple);
      buffer.commit(got);
      conn->deadline.Clear();
      if (got == 0) break;
    }
    // The first head's limit started with the connection (and its TLS
    // handshake); a head that came whole with the first read needs none.
    if (!first && !HoldsWholeHead(buffer)) conn->deadline.Set(limits.read_header_timeout);
    auto [ec, n] = co_await ReadHeader(stream, buffer, parser, &long_fields, kMaxHeaderBytes);
    conn->deadline.Clear();
    if (ec && conn->deadline.Expired()) {
      co_await RefuseAndClose(stream, *conn, "408 Request Timeout");
      co_return;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await RefuseAndClose(stream, *conn, RefusalStatus(ec));
      co_return;
    }
    if (ec) {
      if (!IsQuietReadError(ec) && buffer.size() > 0) co_await RefuseAndClose(stream, *conn, RefusalStatus(ec));
      co_return;
    }
    request->remote_addr = conn->remote_addr;
    if (auto made = parser.Finish(); !made) {
      co_await RefuseAndClose(stream, *conn, "400 Bad Request");
      co_return;
    }
    std::shared_ptr<ClientBody<Stream>> body;
    if (!parser.is_done()) {
      const bool expect_continue = request->proto_minor >= 1 && parser.ExpectsContinue();
      body = std::make_shared<ClientBody<Stream>>(stream, buffer, parser, expect_continue,
                                                  std::vector<std::shared_ptr<void>>{conn, io_buffer, slot});
      request->body = body;
    }

    ConnResponseWriter<Stream> writer(stream, *state, *conn, buffer, *request, parser.keep_alive());
    try {
      co_await state->handler(writer, std::move(request));
    } catch (const HandlerContractError& e) {
      plainlog::Printf("http: panic serving {}: {}", conn->remote_addr, e.what());
      if (body) body->Detach();
      if (!writer.Hijacked()) conn->CloseNow();
      co_return;
    }
    if (writer.Hijacked()) {
      if (body) body->Detach();
      co_return;
    }
    if (body && body->Reading()) {
      // Someone still reads the body: the connection cannot carry another
      // exchange. Closing ends that read; what it holds stays valid until then.
      co_await writer.Finish();
      body->Detach();
      conn->CloseNow();
      co_return;
    }
    if (body) body->Detach();

    if (auto finished = co_await writer.Finish(); !finished) co_return;
    if (!writer.KeepAlive()) break;
    if (body && !body->Done()) {
      // Unread request bytes stand where the next request would be: read a
      // small remainder, close instead of reading a large one.
      if (!body->Usable()) break;
      ClientBody<Stream> rest(stream, buffer, parser, false);
      if (!co_await DrainBody(rest, 256u << 10)) break;
    }
    // A big header block leaves a big buffer behind; idle connections keep little.
    if (buffer.size() == 0 && buffer.capacity() > 65536) buffer.shrink_to_fit();
    if (conn->head.capacity() > 65536) conn->head = std::string();
  }
  // Closing our side first lets the client see the answer before a reset.
  error_code ignored;
  conn->lowest().shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

void Release(State& state, ConnState& conn) {
  if (conn.hijacked) return;
  conn.CloseNow();
  state.Untrack(&conn);
}

asio::awaitable<void> RunConnection(std::shared_ptr<State> state, std::shared_ptr<ConnState> conn) {
  conn->deadline.Set(state->limits.read_header_timeout);
  if (state->tls) {
    conn->tls = std::make_unique<TlsStream>(std::move(*conn->plain), *state->tls);
    conn->plain.reset();
    auto [ec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      plainlog::Printf("http: TLS handshake error from {}: {}", conn->remote_addr, ec.message());
    } else {
      co_await ServeConnection(state, conn, *conn->tls);
    }
  } else {
    co_await ServeConnection(state, conn, *conn->plain);
  }
  Release(*state, *conn);
}

}  // namespace sealpost::ostrel::listener
