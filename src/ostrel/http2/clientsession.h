#pragma once
// The client side of one HTTP/2 connection (an HTTP/2 upstream): Request
// opens a stream, its body and trailers follow through SendBody and
// SendTrailers, and the answer reaches SessionEvents as the final response
// head, body pieces, trailers and end. HasRoom tells a pool whether another
// stream fits on this connection.
//
//   ClientSession session(events);
//   auto id = session.Request({.method = "GET", .scheme = "http", .authority = "a", .path = "/", .end_stream = true});
//   session.Send(out);  // the preface and the request

#include "ostrel/http2/session.h"

namespace sealpost::ostrel::http2 {

class ClientSession final : public Session {
 public:
  explicit ClientSession(SessionEvents& events, const SessionOptions& options = {});

  // Opens a stream for the request head; unless head.end_stream, its body
  // and trailers follow through SendBody and SendTrailers.
  Result<StreamId> Request(const Head& head);

  // Another stream fits: fewer open than the peer's
  // SETTINGS_MAX_CONCURRENT_STREAMS, and no GOAWAY from it.
  bool HasRoom() const;

 private:
  void HeadReceived(StreamId stream, Stream& record) override;
};

}  // namespace sealpost::ostrel::http2
