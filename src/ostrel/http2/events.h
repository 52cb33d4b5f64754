#pragma once
// What a session tells its consumer, one call per event, made from inside
// Session::Receive or Session::Send on the connection's thread. A consumer
// may call the session back from these (answer, queue body, consume, reset).
// Byte spans are valid only during the call.

#include <cstdint>
#include <span>

#include "ostrel/http/header.h"
#include "ostrel/http2/head.h"

namespace sealpost::ostrel::http2 {

using StreamId = std::int32_t;

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;

  // A complete, validated head: a request on a server session, a final
  // response on a client session (informational ones are not reported).
  virtual void OnHead(StreamId stream, Head head) = 0;
  // A piece of the peer's body. Its bytes stay counted against the windows
  // until the consumer calls Session::Consume for them.
  virtual void OnData(StreamId stream, std::span<const std::uint8_t> bytes) = 0;
  virtual void OnTrailers(StreamId stream, Header trailers) = 0;
  // The peer's message is complete (after its body and trailers).
  virtual void OnEnd(StreamId stream) = 0;
  // The stream is gone: error_code 0 when both messages completed, else the
  // code of the reset that ended it (from either side).
  virtual void OnClosed(StreamId stream, std::uint32_t error_code) = 0;
  // The stream's outgoing queue fell below SessionOptions::send_queue_bytes
  // after the producer had filled it: more body may be queued.
  virtual void OnSendRoom(StreamId stream) = 0;
  // The peer sent GOAWAY: streams above last_stream are closed unprocessed
  // (OnClosed with REFUSED_STREAM), no new stream may be opened.
  virtual void OnGoaway(StreamId last_stream, std::uint32_t error_code) = 0;
};

}  // namespace sealpost::ostrel::http2
