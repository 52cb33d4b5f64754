#pragma once
// One stream of an HTTP/2 connection as the task serving it sees it: the
// peer's message as it arrives (its head on an upstream connection, then its
// body, trailers and end) and the room to send on. The connection fills it
// from the session's events; the task reads it, on the same thread. Only
// bytes the task has taken open the peer's windows again.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "ostrel/http/body.h"
#include "ostrel/http2/events.h"
#include "ostrel/http2/head.h"
#include "ostrel/http2/session.h"

namespace sealpost::ostrel::transport {

class Http2Link;

class Http2Stream {
 public:
  Http2Stream(std::shared_ptr<Http2Link> connection, http2::StreamId id);

  http2::StreamId id() const { return id_; }
  Http2Link& connection() { return *connection_; }

  // From the connection: the peer's head (on an upstream connection), a
  // piece of its body, its trailers, its end, and the stream's end
  // (error_code 0: both messages completed).
  void Head(http2::Head head);
  void Data(std::span<const std::uint8_t> bytes);
  void Trailers(Header trailers);
  void End();
  void Closed(std::uint32_t error_code);
  // The session's queue for this stream has room again.
  void Room();

  bool closed() const { return closed_; }
  std::uint32_t close_code() const { return close_code_; }
  // The peer has sent its whole message (body and trailers).
  bool request_ended() const { return ended_; }
  // The exchange is over: what the peer still sends is not wanted.
  void DiscardRequest();

  // Waits for the peer's head, at most limit (none when zero): none when
  // the stream closed first or the time ran out (timed_out then).
  boost::asio::awaitable<std::optional<http2::Head>> WaitForHead(std::chrono::nanoseconds limit, bool& timed_out);

  // Body::Read for the peer's body.
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer);
  bool Buffered() const { return !pieces_.empty() || ended_ || closed_; }
  bool TimedOut() const { return timed_out_; }
  const Header* RequestTrailers() const { return trailers_ ? &*trailers_ : nullptr; }

  // Waits until the session's queue for this stream has room or the stream
  // is gone, for at most the idle limit; false when it did not get room.
  boost::asio::awaitable<bool> WaitForRoom();

 private:
  const std::shared_ptr<Http2Link> connection_;
  const http2::StreamId id_;
  std::optional<http2::Head> head_;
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

// The streams open on one connection by id, and the session's events for
// them handed to each; both HTTP/2 sides keep one.
class Http2StreamTable {
 public:
  void Add(http2::StreamId id, std::shared_ptr<Http2Stream> stream) { streams_.emplace(id, std::move(stream)); }
  std::size_t size() const { return streams_.size(); }
  bool empty() const { return streams_.empty(); }

  void Head(http2::StreamId id, http2::Head head);
  // Bytes of a stream nobody knows count back into the windows at once.
  void Data(http2::Session& session, http2::StreamId id, std::span<const std::uint8_t> bytes);
  void Trailers(http2::StreamId id, Header trailers);
  void End(http2::StreamId id);
  void Room(http2::StreamId id);
  // The stream is gone (and told); false when it was not in the table.
  bool Closed(http2::StreamId id, std::uint32_t error_code);
  // The connection is over: every stream is told, the table emptied.
  void CloseAll(std::uint32_t error_code);

 private:
  Http2Stream* Find(http2::StreamId id);
  std::unordered_map<http2::StreamId, std::shared_ptr<Http2Stream>> streams_;
};

// The body of a stream's incoming message: its stream's pieces.
class Http2Body final : public Body {
 public:
  explicit Http2Body(std::shared_ptr<Http2Stream> stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override { return stream_->Read(buffer); }
  bool Buffered() const override { return stream_->Buffered(); }
  bool TimedOut() const override { return stream_->TimedOut(); }
  const Header* Trailers() const override { return stream_->RequestTrailers(); }
  Status Close() override { return {}; }

 private:
  const std::shared_ptr<Http2Stream> stream_;
};

}  // namespace sealpost::ostrel::transport
