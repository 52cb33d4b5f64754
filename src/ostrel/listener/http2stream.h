#pragma once
// One stream of the listener's HTTP/2 connection as its request's task sees
// it (internal to the listener): the request body as the client sends it,
// and what the response writer waits on. The connection fills it from the
// session's events; the task reads it, on the same thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "ostrel/http/body.h"
#include "ostrel/http2/events.h"

namespace sealpost::ostrel::listener {

class Http2Connection;

class Http2Stream {
 public:
  Http2Stream(std::shared_ptr<Http2Connection> connection, http2::StreamId id);

  http2::StreamId id() const { return id_; }
  Http2Connection& connection() { return *connection_; }

  // From the connection: a piece of the request body, its trailers, its
  // end, and the stream's end (error_code 0: both messages completed).
  void Data(std::span<const std::uint8_t> bytes);
  void Trailers(Header trailers);
  void End();
  void Closed(std::uint32_t error_code);
  // The session's queue for this stream has room again.
  void Room();

  bool closed() const { return closed_; }
  // The client has sent its whole request (body and trailers).
  bool request_ended() const { return ended_; }
  // The answer is complete: what the client still sends is not wanted.
  void DiscardRequest();

  // Body::Read for the request body.
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer);
  bool Buffered() const { return !pieces_.empty() || ended_ || closed_; }
  bool TimedOut() const { return timed_out_; }
  const Header* RequestTrailers() const { return trailers_ ? &*trailers_ : nullptr; }

  // Waits until the session's queue for this stream has room or the stream
  // is gone, for at most the idle limit; false when it did not get room.
  boost::asio::awaitable<bool> WaitForRoom();

 private:
  const std::shared_ptr<Http2Connection> connection_;
  const http2::StreamId id_;
  std::deque<std::string> pieces_;  // received, not yet read; bounded by the stream's window
  std::size_t offset_ = 0;          // read of the first piece
  std::optional<Header> trailers_;
  bool ended_ = false;
  bool closed_ = false;
  std::uint32_t close_code_ = 0;
  bool timed_out_ = false;
  bool discard_ = false;
  boost::asio::steady_timer body_wait_;
  boost::asio::steady_timer room_wait_;
  bool room_ = false;
};

// The request body a stream's task reads: its stream's pieces.
class Http2RequestBody final : public Body {
 public:
  explicit Http2RequestBody(std::shared_ptr<Http2Stream> stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override { return stream_->Read(buffer); }
  bool Buffered() const override { return stream_->Buffered(); }
  bool TimedOut() const override { return stream_->TimedOut(); }
  const Header* Trailers() const override { return stream_->RequestTrailers(); }
  Status Close() override { return {}; }

 private:
  const std::shared_ptr<Http2Stream> stream_;
};

}  // namespace sealpost::ostrel::listener
