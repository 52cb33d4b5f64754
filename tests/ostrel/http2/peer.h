#pragma once
// Test helpers for the HTTP/2 sessions: a consumer that records every event
// (and answers or consumes as a test tells it), a pump that carries bytes
// between two sessions in memory, and a raw peer that writes frames as a
// hostile client would and reads back the frames a session sends.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/http2/session.h"

struct nghttp2_hd_deflater;
struct nghttp2_hd_inflater;

namespace sealpost::ostrel::http2::test {

// What one stream showed its consumer.
struct StreamLog {
  std::optional<Head> head;
  std::string data;
  std::optional<Header> trailers;
  bool ended = false;
  std::optional<std::uint32_t> closed;  // the OnClosed error code
  int rooms = 0;                        // OnSendRoom calls
};

class Recorder : public SessionEvents {
 public:
  void OnHead(StreamId stream, Head head) override;
  void OnData(StreamId stream, std::span<const std::uint8_t> bytes) override;
  void OnTrailers(StreamId stream, Header trailers) override;
  void OnEnd(StreamId stream) override;
  void OnClosed(StreamId stream, std::uint32_t error_code) override;
  void OnSendRoom(StreamId stream) override;
  void OnGoaway(StreamId last_stream, std::uint32_t error_code) override;

  // Bytes received over every stream.
  std::size_t Received() const;

  Session* session = nullptr;  // what consume calls back
  bool consume = true;         // takes body bytes as they arrive
  std::function<void(StreamId, const Head&)> on_head;
  std::function<void(StreamId, std::string_view)> on_data;
  std::function<void(StreamId)> on_end;
  std::function<void(StreamId)> on_room;
  std::map<StreamId, StreamLog> streams;
  std::vector<std::pair<StreamId, std::uint32_t>> goaways;
};

// A producer that behaves as the engine's will: it queues pieces of a body
// while the stream's queue is under the limit, and is called again at
// OnSendRoom.
struct Producer {
  Session& session;
  std::size_t total;              // the body's size
  std::size_t piece = 16 * 1024;  // queued at a time
  StreamId stream = 0;
  std::size_t produced = 0;
  void Fill();
};

// Carries bytes both ways until neither session has any to send, for at
// most rounds exchanges; false when they were still talking.
bool Pump(Session& a, Session& b, int rounds = 1000);

// One frame as read off the wire.
struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A client that writes frames by hand, with its own HPACK state.
class RawPeer {
 public:
  RawPeer();
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // The connection preface and a SETTINGS frame with these settings.
  static std::string Preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {});
  static std::string Raw(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload);
  static std::string RstStream(std::int32_t stream, std::uint32_t code);
  // One header block, encoded by this peer's HPACK state.
  std::string Block(const Fields& fields);
  // A HEADERS frame with END_HEADERS and the given extra flags.
  std::string Headers(std::int32_t stream, const Fields& fields, std::uint8_t flags);
  // A GET request for / on a, ending its stream.
  std::string Get(std::int32_t stream);

  // Splits bytes a session sent into frames (the connection preface of a
  // client session is not expected here).
  static std::vector<Frame> Parse(std::string_view bytes);
  // Decodes a HEADERS frame's block with this peer's inflater.
  Fields Decode(const Frame& frame);

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// Frame types and flags the tests name.
inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6,
                              kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// The error code of a GOAWAY or RST_STREAM frame.
std::uint32_t CodeOf(const Frame& frame);

}  // namespace sealpost::ostrel::http2::test
