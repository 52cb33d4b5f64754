#pragma once
// The server side of one HTTP/2 connection: each stream's request reaches
// SessionEvents as a complete, validated head, then its body, trailers and
// end; the consumer answers with Respond, SendBody and SendTrailers. nghttp2
// checks the request's form (pseudo-header fields, no connection-specific
// fields, "te" only "trailers", lower-case names, Content-Length against the
// body); this session adds that a request names its host (:authority or one
// Host field, :authority winning), answers a head over the header limit 431,
// and ends a connection whose streams are mostly reset before their answer.
//
//   ServerSession session(events);          // after the preface or ALPN "h2"
//   session.Receive(bytes); session.Send(out);
//   // in OnHead: session.Respond(id, {.status = 200, .fields = ...}); session.SendBody(id, text, true);

#include <cstddef>

#include "ostrel/http2/session.h"

namespace sealpost::ostrel::http2 {

class ServerSession final : public Session {
 public:
  explicit ServerSession(SessionEvents& events, const SessionOptions& options = {});

  // Answers a request with the response head; unless head.end_stream, its
  // body and trailers follow through SendBody and SendTrailers.
  Status Respond(StreamId stream, const Head& head);

  // Graceful stop: a GOAWAY that announces the end, then, once the peer has
  // answered a PING (so every stream it opened before is known), the final
  // GOAWAY naming the last stream taken. Open streams finish; Alive turns
  // false when the last one closes.
  void Shutdown();

 private:
  void HeadReceived(StreamId stream, Stream& record) override;
  void StreamClosed(StreamId stream, const Stream& record, std::uint32_t error_code) override;
  void FrameReceived(const void* frame) override;

  std::size_t requests_ = 0;      // heads reported
  std::size_t early_resets_ = 0;  // of those, reset by the peer before their answer
};

}  // namespace sealpost::ostrel::http2
