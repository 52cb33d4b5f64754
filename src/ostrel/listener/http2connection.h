#pragma once
// The listener's HTTP/2 connection: one ServerSession driven over the
// client's stream, every stream's request served through the same handler
// as an HTTP/1 request, with its body streamed both ways and windows opened
// only as far as the other side has taken the bytes.
//
// Two tasks share the stream: a reader feeds the session what the client
// sends, a writer sends what the session has, woken whenever a stream's
// task has given the session something to say. Each request runs as a task
// of its own on the connection's thread, so no lock is needed anywhere.
//
//   auto h2 = std::make_shared<Http2Connection>(executor, handler, limits, remote_addr, &deadline, stop_reading);
//   co_await h2->Serve(stream, first_bytes);

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ostrel/deadline/deadline.h"
#include "ostrel/http2/serversession.h"
#include "ostrel/listener/listener.h"
#include "ostrel/listener/listenerstate.h"
#include "ostrel/pipeline/responsewriter.h"

namespace sealpost::ostrel::listener {

class Http2Stream;

class Http2Connection final : public http2::SessionEvents, public std::enable_shared_from_this<Http2Connection> {
 public:
  // deadline: the connection's time limit (its action ends the reader);
  // stop_reading ends a read under way when the writer is done first.
  Http2Connection(boost::asio::any_io_executor executor, HttpHandler handler, const ListenerLimits& limits,
                  std::string remote_addr, Deadline* deadline, std::function<void()> stop_reading);
  ~Http2Connection() override;

  // Serves the connection until it ends; first: bytes already read from it
  // (the preface, when it was told by its first bytes).
  template <typename Stream>
  boost::asio::awaitable<void> Serve(Stream& stream, std::string_view first);

  // Graceful stop: GOAWAY, open streams finish, then the connection ends.
  void Shutdown();

  // For the streams' tasks.
  http2::ServerSession& session() { return session_; }
  const http2::SessionOptions& session_options() const { return options_; }
  const ListenerLimits& limits() const { return limits_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The session has something to send: the writer runs again.
  void Wake();

 private:
  // SessionEvents.
  void OnHead(http2::StreamId stream, http2::Head head) override;
  void OnData(http2::StreamId stream, std::span<const std::uint8_t> bytes) override;
  void OnTrailers(http2::StreamId stream, Header trailers) override;
  void OnEnd(http2::StreamId stream) override;
  void OnClosed(http2::StreamId stream, std::uint32_t error_code) override;
  void OnSendRoom(http2::StreamId stream) override;
  void OnGoaway(http2::StreamId, std::uint32_t) override {}

  // Takes bytes from the client; false when the connection must end.
  bool Received(std::span<const std::uint8_t> bytes);
  // After the reader stopped: the time limit's GOAWAY, or nothing.
  void ReadingEnded();
  // The time limit that fits what the connection waits for now.
  void UpdateDeadline();
  // The connection is over: every stream's task is told.
  void EndStreams();
  boost::asio::awaitable<void> RunStream(std::shared_ptr<Http2Stream> stream, RequestPtr request);

  template <typename Stream>
  boost::asio::awaitable<void> ReadLoop(Stream& stream);
  template <typename Stream>
  boost::asio::awaitable<void> WriteLoop(Stream& stream);

  enum class Wait { kNone, kHead, kIdle };

  boost::asio::any_io_executor executor_;
  const HttpHandler handler_;
  const ListenerLimits limits_;
  const std::string remote_addr_;
  Deadline* const deadline_;
  const std::function<void()> stop_reading_;
  const http2::SessionOptions options_;
  http2::ServerSession session_;
  std::unordered_map<http2::StreamId, std::shared_ptr<Http2Stream>> streams_;
  boost::asio::steady_timer wake_;
  bool wake_pending_ = false;
  bool reading_done_ = false;
  bool served_any_ = false;
  bool stopping_ = false;
  Wait wait_ = Wait::kNone;
};

template <typename Stream>
boost::asio::awaitable<void> Http2Connection::Serve(Stream& stream, std::string_view first) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  UpdateDeadline();
  if (first.empty() || Received(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()))) {
    co_await (ReadLoop(stream) && WriteLoop(stream));
  } else {
    reading_done_ = true;
    co_await WriteLoop(stream);
  }
  EndStreams();
}

template <typename Stream>
boost::asio::awaitable<void> Http2Connection::ReadLoop(Stream& stream) {
  std::array<std::uint8_t, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buffer),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || n == 0 || !Received(std::span(buffer.data(), n))) break;
  }
  ReadingEnded();
}

template <typename Stream>
boost::asio::awaitable<void> Http2Connection::WriteLoop(Stream& stream) {
  std::string out;
  for (;;) {
    wake_pending_ = false;
    out.clear();
    const bool sent = session_.Send(out).has_value();
    UpdateDeadline();
    if (!out.empty()) {
      auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(out),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      continue;
    }
    if (!sent || !session_.Alive() || reading_done_) break;
    if (wake_pending_) continue;
    wake_.expires_at(boost::asio::steady_timer::time_point::max());
    (void)co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // Nothing more goes out: a read still waiting has nothing to wait for.
  reading_done_ = true;
  stop_reading_();
}

// The listener's own entries (http2serve.cpp): a connection served as
// HTTP/2 once TLS chose "h2", or once its first bytes were the preface.
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn, Socket& stream);
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn,
                                        TlsStream& stream);
// Whether TLS chose HTTP/2 by ALPN.
bool ChoseHttp2(TlsStream& stream);
// Whether a clear connection opens with the HTTP/2 preface, told from what
// the client has sent without taking it (the chosen loop reads it all).
boost::asio::awaitable<bool> OpensWithPreface(AcceptedSocket& conn);

}  // namespace sealpost::ostrel::listener
