#pragma once
// Session: one HTTP/2 connection over nghttp2, without any I/O of its own.
// The engine's connection feeds it the bytes it reads (Receive), writes the
// bytes it gives (Send), and gets the peer's streams as SessionEvents calls.
// What the server and client sessions share lives here: outgoing bodies are
// queued per stream behind a data source that says "deferred" until more is
// queued, and flow control follows the consumer: windows open again only for
// the bytes the consumer has taken (Consume), never on arrival.
//
//   session.Receive(read_bytes);        // events fire
//   std::string out;
//   session.Send(out);                  // write out, then read again
//   if (!session.Alive()) close the connection once out is written

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/error.h"
#include "ostrel/http/header.h"
#include "ostrel/http2/events.h"
#include "ostrel/http2/head.h"
#include "ostrel/http2/options.h"

struct nghttp2_session;

namespace sealpost::ostrel::http2 {

// The error codes of RST_STREAM and GOAWAY the consumer names.
enum ErrorCode : std::uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kEnhanceYourCalm = 0xb,
};

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  virtual ~Session();

  // Takes bytes the peer sent. An error means the connection is beyond
  // saving: write what Send still gives, then close.
  Status Receive(std::span<const std::uint8_t> bytes);
  Status Receive(std::string_view bytes);
  // Appends everything the session has to send now.
  Status Send(std::string& out);
  // False once the connection has nothing left to do (a GOAWAY sent or
  // received and no stream open, or a fatal error): close it after writing.
  bool Alive() const;

  // The consumer has taken n bytes of the stream's incoming body: they
  // count back into the stream's and the connection's windows.
  void Consume(StreamId stream, std::size_t n);

  // Queues body bytes of the stream's outgoing message; end: the message
  // ends after them. The head must have been submitted without end_stream.
  Status SendBody(StreamId stream, std::string_view bytes, bool end);
  // Ends the outgoing message with trailers after the queued body.
  Status SendTrailers(StreamId stream, const Header& trailers);
  // Outgoing body bytes of the stream not yet framed. A producer waits for
  // OnSendRoom while this is at least SessionOptions::send_queue_bytes.
  std::size_t Queued(StreamId stream) const;
  // Resets one stream; its OnClosed follows.
  void ResetStream(StreamId stream, std::uint32_t error_code);
  // Ends the connection at once with a GOAWAY carrying error_code.
  void Terminate(std::uint32_t error_code);

  // Streams the session holds a record of (open, or closing).
  std::size_t Streams() const { return streams_.size(); }
  // The last protocol error nghttp2 reported, for the connection's log line.
  const std::string& LastError() const { return last_error_; }

 protected:
  Session(SessionEvents& events, const SessionOptions& options, bool server);

  // What the session keeps of one stream.
  struct Stream {
    Head head;                    // the incoming head, then its trailers
    std::size_t head_bytes = 0;   // of the block being received
    bool oversized = false;       // that block was over the limit
    bool head_done = false;       // the incoming head was reported
    bool known = false;           // the consumer knows the stream: OnClosed is due
    bool ignored = false;         // answered by the session itself: no events
    bool peer_reset = false;      // the peer sent RST_STREAM
    bool answered = false;        // our head was submitted
    std::size_t unconsumed = 0;   // incoming body bytes not yet consumed
    std::string queue;            // outgoing body bytes not yet framed
    std::size_t queue_start = 0;  // where they start in queue
    bool end_queued = false;      // the outgoing body ends after the queue
    std::optional<Header> trailers;  // sent once the queue is empty
    bool deferred = false;        // the data source said "deferred"
    bool wants_room = false;      // the producer filled the queue
  };

  // A complete incoming head (end_stream: the HEADERS frame ended the
  // stream). The server validates and reports requests, the client reports
  // final responses.
  virtual void HeadReceived(StreamId stream, Stream& record) = 0;
  // The stream closed; called before its record goes.
  virtual void StreamClosed(StreamId, const Stream&, std::uint32_t) {}
  // A frame arrived that the kind handles itself (PING ack, GOAWAY).
  virtual void FrameReceived(const void* /*nghttp2_frame*/) {}

  // Submits HEADERS for a head, with the body to follow through the
  // stream's queue unless head.end_stream. stream < 0: a new request.
  Result<StreamId> SubmitHead(StreamId stream, const Head& head);
  Stream* Find(StreamId stream);
  const Stream* Find(StreamId stream) const;

  nghttp2_session* session_ = nullptr;
  SessionEvents& events_;
  const SessionOptions options_;
  std::unordered_map<StreamId, Stream> streams_;
  bool goaway_received_ = false;

 private:
  friend struct Callbacks;
  void Resume(StreamId stream, Stream& record);

  std::vector<StreamId> room_;  // streams whose producer is told OnSendRoom after Send
  std::string last_error_;
};

}  // namespace sealpost::ostrel::http2
