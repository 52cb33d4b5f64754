#pragma once
// The listener's HTTP/2 connection: one ServerSession driven over the
// client's stream, every stream's request served through the same handler
// as an HTTP/1 request, with its body streamed both ways and windows opened
// only as far as the other side has taken the bytes.
//
// Each request runs as a task of its own on the connection's thread
// (Http2Link drives the session), so no lock is needed anywhere.
//
//   auto h2 = std::make_shared<Http2Connection>(executor, handler, limits, remote_addr, &deadline);
//   co_await h2->Serve(stream, [conn] { conn->StopReading(); });

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ostrel/deadline/deadline.h"
#include "ostrel/http2/serversession.h"
#include "ostrel/listener/listener.h"
#include "ostrel/pipeline/responsewriter.h"
#include "ostrel/transport/http2link.h"
#include "ostrel/transport/http2stream.h"

namespace sealpost::ostrel::listener {

using transport::Http2Stream;

class Http2Connection final : public transport::Http2Link,
                              public http2::SessionEvents,
                              public std::enable_shared_from_this<Http2Connection> {
 public:
  // deadline: the connection's time limit (its action ends the reader).
  Http2Connection(boost::asio::any_io_executor executor, HttpHandler handler, const ListenerLimits& limits,
                  std::string remote_addr, Deadline* deadline);
  ~Http2Connection() override;

  // Serves the connection until it ends; stop_reading ends a read under way.
  template <typename Stream>
  boost::asio::awaitable<void> Serve(Stream& stream, const std::function<void()>& stop_reading) {
    auto self = shared_from_this();
    UpdateDeadline();
    co_await Pump(stream, {}, stop_reading);
    EndStreams();
  }

  // Graceful stop: GOAWAY, open streams finish, then the connection ends.
  void Shutdown();

  http2::Session& session() override { return session_; }

 private:
  // SessionEvents.
  void OnHead(http2::StreamId stream, http2::Head head) override;
  void OnData(http2::StreamId id, std::span<const std::uint8_t> bytes) override { streams_.Data(session_, id, bytes); }
  void OnTrailers(http2::StreamId id, Header trailers) override { streams_.Trailers(id, std::move(trailers)); }
  void OnEnd(http2::StreamId id) override { streams_.End(id); }
  void OnClosed(http2::StreamId id, std::uint32_t error_code) override { streams_.Closed(id, error_code); }
  void OnSendRoom(http2::StreamId id) override { streams_.Room(id); }
  void OnGoaway(http2::StreamId, std::uint32_t) override {}

  // Http2Link.
  bool Received(std::span<const std::uint8_t> bytes) override;
  void Sent() override { UpdateDeadline(); }
  // The time limit's GOAWAY, when it ran out.
  void ReadingEnded() override;

  // The time limit that fits what the connection waits for now.
  void UpdateDeadline();
  // The connection is over: every stream's task is told.
  void EndStreams();
  boost::asio::awaitable<void> RunStream(std::shared_ptr<Http2Stream> stream, RequestPtr request);

  enum class Wait { kNone, kHead, kIdle };

  const HttpHandler handler_;
  const ListenerLimits limits_;
  const std::string remote_addr_;
  Deadline* const deadline_;
  http2::ServerSession session_;
  transport::Http2StreamTable streams_;
  bool served_any_ = false;
  bool stopping_ = false;
  Wait wait_ = Wait::kNone;
};

}  // namespace sealpost::ostrel::listener
