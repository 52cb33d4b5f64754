// The task of one accepted connection: reads each request head with a
// fresh parser, calls the handler, finishes the answer and loops for the
// next (pipelined bytes wait in the connection's buffer).

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>

#include "ostrel/http/framing.h"
#include "ostrel/listener/listenerstate.h"
#include "ostrel/http/parserbody.h"
#include "ostrel/http/readheader.h"
#include "ostrel/http/requestparser.h"
#include "ostrel/listener/http1responsewriter.h"
#include "ostrel/listener/http2serve.h"
#include "ostrel/http/sparebuffers.h"
#include "plainlog/plainlog.h"

namespace sealpost::ostrel::listener {

void Release(State& state, AcceptedSocket& conn) {
  if (conn.hijacked || conn.switched) return;
  conn.CloseNow();
  state.Untrack(&conn);
}

namespace {

namespace http = beast::http;

// Room for the first read of a kept-alive connection's next request.
constexpr std::size_t kIdleReadBytes = 64 * 1024;

// Writes a fixed answer for a request that could not be read, then closes
// gracefully: the client gets the answer before the reset that unread bytes
// would cause.
template <typename Stream>
asio::awaitable<void> RefuseAndClose(Stream& stream, AcceptedSocket& conn, std::string_view status) {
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

// A plain socket tells when its client has sent something without being
// given a buffer; a TLS stream may hold decrypted bytes the socket no longer
// shows, so it keeps its buffer and goes straight on to its read.
template <typename Stream>
constexpr bool IsPlain() {
  return std::is_same_v<Stream, Socket>;
}

// Reads what the client has sent so far without waiting, taking a buffer
// from the thread's spares for it. False when there was nothing to read yet;
// true also when the stream ended or failed (the next read tells which).
bool ReadReady(Socket& socket, beast::flat_buffer& buffer) {
  if (buffer.capacity() == 0) buffer = SpareBuffers::Take();
  const auto room = buffer.prepare(kIdleReadBytes);
  const ssize_t got = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  buffer.commit(static_cast<std::size_t>(got));
  return true;
}

// What the connection does once an exchange is over.
enum class Next {
  kRead,   // reads the next request
  kClose,  // closes its side, so the client sees the answer before a reset
  kEnd,    // ends as it stands: refused, closed already or taken over
};

// Each request gets a fresh parser, in the room of the last one unless a
// body reader still holds that (a use_count test that saves an allocation
// per request; server.h says what it measured).
struct ParserSlot {
  std::optional<RequestParser> parser;
};

// One exchange on the connection, from the request head in buffer (or still
// to come) to the answer's end. A coroutine of its own, so that what it keeps
// across its waits is not kept by an idle connection's frame.
template <typename Stream>
asio::awaitable<Next> ServeRequest(State& state, const std::shared_ptr<AcceptedSocket>& conn, Stream& stream,
                                   const std::shared_ptr<beast::flat_buffer>& io_buffer,
                                   std::shared_ptr<ParserSlot>& slot, bool first) {
  auto& buffer = *io_buffer;
  const ListenerLimits& limits = state.limits;
  if (slot.use_count() > 1) slot = std::make_shared<ParserSlot>();
  auto request = std::make_shared<Request>();
  LongFields long_fields;
  auto& parser = slot->parser.emplace(*request, &long_fields);

  // The first head's limit started with the connection (and its TLS
  // handshake); a head that came whole with the first read needs none.
  if (!first && !HoldsWholeHead(buffer)) conn->deadline.Set(limits.read_header_timeout);
  auto [ec, n] = co_await ReadHeader(stream, buffer, parser, &long_fields, kMaxHeaderBytes);
  conn->deadline.Clear();
  if (ec && conn->deadline.Expired()) {
    co_await RefuseAndClose(stream, *conn, "408 Request Timeout");
    co_return Next::kEnd;
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    co_await RefuseAndClose(stream, *conn, RefusalStatus(ec));
    co_return Next::kEnd;
  }
  if (ec) {
    if (!IsQuietReadError(ec) && buffer.size() > 0) co_await RefuseAndClose(stream, *conn, RefusalStatus(ec));
    co_return Next::kEnd;
  }
  request->remote_addr = conn->remote_addr;
  if (auto made = parser.Finish(); !made) {
    co_await RefuseAndClose(stream, *conn, "400 Bad Request");
    co_return Next::kEnd;
  }
  std::shared_ptr<ClientBody<Stream>> body;
  if (!parser.is_done()) {
    const bool expect_continue = request->proto_minor >= 1 && parser.ExpectsContinue();
    body = std::make_shared<ClientBody<Stream>>(stream, buffer, parser, expect_continue,
                                                std::vector<std::shared_ptr<void>>{conn, io_buffer, slot});
    // A client that stops sending its body holds the request no longer than
    // it may hold an idle connection.
    body->LimitPauses(&conn->deadline, limits.idle_timeout);
    request->body = body;
  }

  Http1ResponseWriter<Stream> writer(stream, state, *conn, buffer, *request, parser.keep_alive());
  try {
    co_await state.handler(writer, std::move(request));
  } catch (const HandlerContractError& e) {
    plainlog::Printf("http: panic serving {}: {}", conn->remote_addr, e.what());
    if (body) body->Detach();
    if (!writer.Hijacked()) conn->CloseNow();
    co_return Next::kEnd;
  }
  if (writer.Hijacked() || writer.Switched()) {
    if (body) body->Detach();
    co_return Next::kEnd;
  }
  if (body && body->Reading()) {
    // Someone still reads the body: the connection cannot carry another
    // exchange. Closing ends that read; what it holds stays valid until then.
    co_await writer.Finish();
    body->Detach();
    conn->CloseNow();
    co_return Next::kEnd;
  }
  if (body) body->Detach();

  if (auto finished = co_await writer.Finish(); !finished) co_return Next::kEnd;
  if (!writer.KeepAlive()) co_return Next::kClose;
  if (body && !body->Done()) {
    // Unread request bytes stand where the next request would be: read a
    // small remainder that comes soon, close instead of reading a large or
    // a slow one.
    if (!body->Usable()) co_return Next::kClose;
    ClientBody<Stream> rest(stream, buffer, parser, false);
    if (!co_await DrainBody(rest, 256u << 10, &conn->deadline)) co_return Next::kClose;
  }
  // A big header block leaves a big head room behind; idle connections keep little.
  if (conn->head.capacity() > 65536) conn->head = std::string();
  co_return Next::kRead;
}

template <typename Stream>
asio::awaitable<void> ServeConnection(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn,
                                      Stream& stream) {
  // However the connection ends, it is closed and no longer tracked, unless
  // it was taken over.
  struct Released {
    State& state;
    AcceptedSocket& conn;
    ~Released() { Release(state, conn); }
  } released{*state, *conn};
  // The first head's limit starts with the connection (a TLS connection's
  // started before its handshake).
  if constexpr (IsPlain<Stream>()) conn->deadline.Set(state->limits.read_header_timeout);
  auto io_buffer = std::make_shared<beast::flat_buffer>();
  auto& buffer = *io_buffer;
  // The read buffer goes back to the thread's spares whenever the connection
  // waits for its client, and when it ends (unless a body still holds it).
  struct GiveBack {
    std::shared_ptr<beast::flat_buffer>& buffer;
    ~GiveBack() {
      if (buffer.use_count() == 1) SpareBuffers::Give(std::move(*buffer));
    }
  } give_back{io_buffer};
  auto slot = std::make_shared<ParserSlot>();
  const ListenerLimits& limits = state->limits;
  for (bool first = true;; first = false) {
    if (buffer.size() == 0) {
      if (slot.use_count() == 1) slot->parser.reset();
      // Between requests the client may think as long as the idle limit
      // allows; the head's own limit starts with its first byte. The first
      // head's limit started with the connection.
      if (!first) conn->deadline.Set(limits.idle_timeout);
      if constexpr (IsPlain<Stream>()) {
        // A busy client has sent its next request already, and it is read at
        // once. Otherwise the connection waits holding its socket and its
        // state, nothing more: the read buffer goes back to the thread's
        // spares until the client sends.
        if (!ReadReady(stream, buffer)) {
          if (io_buffer.use_count() == 1) SpareBuffers::Give(std::move(buffer));
          // Awaited as an operation of its own, not through use_awaitable's
          // frame, which would stay allocated for as long as the client thinks.
          (void)co_await stream.async_wait(Socket::wait_read, asio::as_tuple(asio::deferred));
          // What woke the wait is there to be read now, without a read
          // operation's round through the scheduler.
          (void)ReadReady(stream, buffer);
        }
      }
      if (buffer.capacity() == 0) buffer = SpareBuffers::Take();
      if (!first && buffer.size() == 0) {
        auto [idle_ec, got] = co_await stream.async_read_some(buffer.prepare(kIdleReadBytes), kTuple);
        buffer.commit(got);
        if (got == 0) {
          conn->deadline.Clear();
          break;
        }
      }
      if (!first) conn->deadline.Clear();
    }
    const Next next = co_await ServeRequest(*state, conn, stream, io_buffer, slot, first);
    if (next == Next::kEnd) co_return;
    if (next == Next::kClose) break;
  }
  // Closing our side first lets the client see the answer before a reset.
  error_code ignored;
  conn->lowest().shutdown(asio::socket_base::shutdown_send, ignored);
}

// After its handshake, a TLS connection is served like a plain one.
asio::awaitable<void> RunTlsConnection(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn,
                                       std::shared_ptr<asio::ssl::context> settings) {
  conn->deadline.Set(state->limits.read_header_timeout);
  conn->tls = std::make_unique<TlsStream>(std::move(*conn->plain), *settings);
  conn->plain.reset();
  auto [ec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) {
    plainlog::Printf("http: TLS handshake error from {}: {}", conn->remote_addr, ec.message());
    Release(*state, *conn);
    co_return;
  }
  TlsStream& stream = *conn->tls;
  if (state->limits.http2 && ChoseHttp2(stream)) {
    co_await ServeHttp2(std::move(state), std::move(conn), stream);
    co_return;
  }
  co_await ServeConnection(std::move(state), std::move(conn), stream);
}

// A clear connection is HTTP/2 when it opens with the preface.
asio::awaitable<void> RunPlainConnection(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn) {
  conn->deadline.Set(state->limits.read_header_timeout);
  const FirstBytes first = co_await OpensWithPreface(*conn);
  Socket& stream = *conn->plain;
  if (first == FirstBytes::kHttp2) {
    co_await ServeHttp2(state, conn, stream);
  } else if (first == FirstBytes::kHttp1) {
    co_await ServeConnection(state, conn, stream);
  } else {
    // Nothing that tells came within the head's limit: an HTTP/1 answer.
    co_await RefuseAndClose(stream, *conn, "408 Request Timeout");
    Release(*state, *conn);
  }
}

}  // namespace

// A plain connection's task is ServeConnection itself, with no frame of its
// own here that would stay allocated for as long as the connection is open.
asio::awaitable<void> RunConnection(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn) {
  if (auto settings = state->tls.load()) return RunTlsConnection(std::move(state), std::move(conn), std::move(settings));
  if (state->limits.http2) return RunPlainConnection(std::move(state), std::move(conn));
  Socket& stream = *conn->plain;
  return ServeConnection(std::move(state), std::move(conn), stream);
}

}  // namespace sealpost::ostrel::listener
