#pragma once
// Http2Link: one HTTP/2 connection's session driven over its byte stream,
// the part the listener's connections and the transport's upstream
// connections share. Two tasks share the stream: a reader feeds the session
// what the peer sends, a writer sends what the session has, woken (Wake)
// whenever a stream's task has given the session something to say. Streams'
// tasks run on the connection's thread, so nothing needs a lock.
//
//   class Conn : public Http2Link { ... };          // owns the session
//   co_await conn->Pump(stream, [&] { shut the reading side });

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ostrel/http2/options.h"
#include "ostrel/http2/session.h"

namespace sealpost::ostrel::transport {

class Http2Link {
 public:
  Http2Link(boost::asio::any_io_executor executor, std::chrono::nanoseconds idle_limit)
      : executor_(std::move(executor)), idle_limit_(idle_limit), wake_(executor_) {}
  virtual ~Http2Link() = default;
  Http2Link(const Http2Link&) = delete;
  Http2Link& operator=(const Http2Link&) = delete;

  virtual http2::Session& session() = 0;
  const http2::SessionOptions& session_options() const { return options_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The longest a stream waits for its peer (a body piece, room to send).
  std::chrono::nanoseconds idle_limit() const { return idle_limit_; }

  // The session has something to send: the writer runs again.
  void Wake() {
    wake_pending_ = true;
    wake_.cancel();
  }
  // The reader or the writer has stopped: nothing more is exchanged.
  bool over() const { return reading_done_; }

  // Runs the reader and the writer until both have stopped; first: bytes
  // already read from the stream. stop_reading ends a read under way when
  // the writer is done first.
  template <typename Stream>
  boost::asio::awaitable<void> Pump(Stream& stream, std::span<const std::uint8_t> first,
                                    const std::function<void()>& stop_reading);

 protected:
  // Bytes from the peer; false when the connection must end.
  virtual bool Received(std::span<const std::uint8_t> bytes) {
    const bool taken = session().Receive(bytes).has_value();
    Wake();
    return taken;
  }
  // After each Send of the session.
  virtual void Sent() {}
  // The reader has stopped.
  virtual void ReadingEnded() {}

  const http2::SessionOptions options_{};

 private:
  template <typename Stream>
  boost::asio::awaitable<void> ReadLoop(Stream& stream);
  template <typename Stream>
  boost::asio::awaitable<void> WriteLoop(Stream& stream, const std::function<void()>& stop_reading);

  // Where reads land: the thread's buffer for plain sockets (read only
  // when ready, and used up before the next wait), else the connection's own.
  std::span<std::uint8_t> ReadBuffer() {
    static constexpr std::size_t kReadBytes = 16384;
    thread_local std::array<std::uint8_t, kReadBytes> shared;
    if (own_read_.empty() && !plain_) own_read_.resize(kReadBytes);
    return plain_ ? std::span<std::uint8_t>(shared) : std::span<std::uint8_t>(own_read_);
  }

  boost::asio::any_io_executor executor_;
  const std::chrono::nanoseconds idle_limit_;
  bool plain_ = false;
  std::vector<std::uint8_t> own_read_;
  boost::asio::steady_timer wake_;
  bool wake_pending_ = false;
  bool reading_done_ = false;
};

template <typename Stream>
boost::asio::awaitable<void> Http2Link::Pump(Stream& stream, std::span<const std::uint8_t> first,
                                             const std::function<void()>& stop_reading) {
  plain_ = std::is_same_v<Stream, boost::asio::generic::stream_protocol::socket>;
  // The writer is a task of its own, awaited before this frame (which holds
  // the stream and stop_reading for it) goes.
  bool writer_done = false;
  boost::asio::steady_timer writer_end(executor_);
  boost::asio::co_spawn(executor_, WriteLoop(stream, stop_reading),
                        [&writer_done, &writer_end](std::exception_ptr) {
                          writer_done = true;
                          writer_end.cancel();
                        });
  if (first.empty() || Received(first)) {
    co_await ReadLoop(stream);
  } else {
    reading_done_ = true;
    ReadingEnded();
    Wake();
  }
  while (!writer_done) {
    writer_end.expires_at(boost::asio::steady_timer::time_point::max());
    (void)co_await writer_end.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

template <typename Stream>
boost::asio::awaitable<void> Http2Link::ReadLoop(Stream& stream) {
  for (;;) {
    std::span<std::uint8_t> buffer = ReadBuffer();
    std::size_t n = 0;
    if constexpr (std::is_same_v<Stream, boost::asio::generic::stream_protocol::socket>) {
      // A plain socket is read only once it has something, into the
      // thread's buffer (Receive takes what it needs at once): an idle
      // connection holds no read buffer.
      auto [wait_ec] = co_await stream.async_wait(Stream::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wait_ec) break;
      boost::system::error_code ec;
      n = stream.read_some(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      if (ec == boost::asio::error::would_block) continue;
      if (ec) break;
    } else {
      auto [ec, got] = co_await stream.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      n = got;
    }
    if (n == 0 || !Received(buffer.first(n))) break;
  }
  reading_done_ = true;
  ReadingEnded();
  Wake();
}

template <typename Stream>
boost::asio::awaitable<void> Http2Link::WriteLoop(Stream& stream, const std::function<void()>& stop_reading) {
  std::string out;
  for (;;) {
    wake_pending_ = false;
    out.clear();
    const bool sent = session().Send(out).has_value();
    Sent();
    if (!out.empty()) {
      auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(out),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      continue;
    }
    if (!sent || !session().Alive() || reading_done_) break;
    if (wake_pending_) continue;
    // An idle connection keeps no room a burst of answers left behind.
    if (out.capacity() > 4096) std::string().swap(out);
    wake_.expires_at(boost::asio::steady_timer::time_point::max());
    (void)co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // Nothing more goes out: a read still waiting has nothing to wait for.
  reading_done_ = true;
  stop_reading();
}

}  // namespace sealpost::ostrel::transport
