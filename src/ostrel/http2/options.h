#pragma once
// The limits of one HTTP/2 connection, each with the default a production
// proxy starts from. Both session kinds take them; the server-only ones are
// ignored by a client session.

#include <cstddef>
#include <cstdint>

namespace sealpost::ostrel::http2 {

struct SessionOptions {
  // Streams the peer may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  std::uint32_t max_concurrent_streams = 100;
  // One header block's size as HPACK counts it (name + value + 32 per
  // field); a bigger request head is answered 431, a bigger trailer block or
  // response head resets its stream.
  std::size_t max_header_list_bytes = 64 * 1024;
  // What the peer may send before the consumer has taken it: per stream and
  // for the whole connection.
  std::int32_t stream_window = 64 * 1024;
  std::int32_t connection_window = 1024 * 1024;
  // Outgoing body bytes a stream holds before its producer should wait for
  // OnSendRoom (Session::Queued says how many are held).
  std::size_t send_queue_bytes = 64 * 1024;
  // nghttp2's token bucket on the peer's RST_STREAM frames: a GOAWAY once
  // the burst is spent faster than the rate refills it.
  std::uint64_t reset_burst = 1000;
  std::uint64_t reset_rate_per_second = 33;
  // CONTINUATION frames after one HEADERS frame before the connection ends.
  std::size_t max_continuations = 8;
  // A GOAWAY (ENHANCE_YOUR_CALM) once at least this many streams were reset
  // by the peer before their answer and they are most of the connection's
  // streams: opening and cancelling streams costs the peer nothing and the
  // proxy a pipeline run each.
  std::size_t early_reset_min = 100;
};

}  // namespace sealpost::ostrel::http2
