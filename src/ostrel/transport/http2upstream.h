#pragma once
// Http2Upstream: one HTTP/2 connection to an upstream, the streams open on
// it, and one request's round trip as a stream on it (RoundTripOn). The
// HTTP/2 transport pools these; an intercepted tunnel runs one over its
// target's connection.
//
//   auto conn = std::make_shared<Http2Upstream>(executor, options);
//   co_spawn(executor, conn->Run(stream, stop_reading), ...);
//   auto response = co_await RoundTripOn(conn, request, options.response_header_timeout);

#include <chrono>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "ostrel/deadline/deadline.h"
#include "ostrel/http/message.h"
#include "ostrel/http2/clientsession.h"
#include "ostrel/transport/http2link.h"
#include "ostrel/transport/http2stream.h"
#include "ostrel/transport/transport.h"

namespace sealpost::ostrel::transport {

class Http2Upstream final : public Http2Link,
                            public http2::SessionEvents,
                            public std::enable_shared_from_this<Http2Upstream> {
 public:
  // options: the limits on the upstream's answers (response_body_timeout)
  // and on an idle connection (idle_timeout, zero: none).
  Http2Upstream(boost::asio::any_io_executor executor, const Options& options);

  http2::Session& session() override { return session_; }

  // Another stream fits, and the connection is not on its way out.
  bool Usable() const { return !over() && session_.HasRoom(); }

  // Opens a stream for the request head.
  Result<std::shared_ptr<Http2Stream>> Open(const http2::Head& head);

  // Runs the connection over stream until it ends; stop_reading ends a
  // read under way.
  template <typename Stream>
  boost::asio::awaitable<void> Run(Stream& stream, const std::function<void()>& stop_reading) {
    auto self = shared_from_this();
    UpdateIdle();
    co_await Pump(stream, {}, stop_reading);
    Ended();
  }

 private:
  void OnHead(http2::StreamId id, http2::Head head) override { streams_.Head(id, std::move(head)); }
  void OnData(http2::StreamId id, std::span<const std::uint8_t> bytes) override { streams_.Data(session_, id, bytes); }
  void OnTrailers(http2::StreamId id, Header trailers) override { streams_.Trailers(id, std::move(trailers)); }
  void OnEnd(http2::StreamId id) override { streams_.End(id); }
  void OnClosed(http2::StreamId id, std::uint32_t error_code) override {
    if (streams_.Closed(id, error_code)) UpdateIdle();
  }
  void OnSendRoom(http2::StreamId id) override { streams_.Room(id); }
  void OnGoaway(http2::StreamId, std::uint32_t) override {}

  // The idle limit runs while no stream is open.
  void UpdateIdle();
  // The connection is over: every stream's task is told.
  void Ended();

  http2::ClientSession session_;
  Http2StreamTable streams_;
  Deadline idle_;
  const std::chrono::nanoseconds idle_timeout_;
  bool idle_armed_ = false;
};

// Sends request as a stream on conn (its body streamed by a task of its
// own, so both directions flow at once) and returns the answer once its
// head came, within head_limit (ErrUpstreamTimeout after it). retry is set
// when the upstream refused the stream unprocessed (a GOAWAY crossed it).
boost::asio::awaitable<Result<ResponsePtr>> RoundTripOn(std::shared_ptr<Http2Upstream> conn, RequestPtr request,
                                                        std::chrono::nanoseconds head_limit, bool& retry);

}  // namespace sealpost::ostrel::transport
