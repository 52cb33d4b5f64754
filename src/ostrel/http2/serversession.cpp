#include "ostrel/http2/serversession.h"

#include <nghttp2/nghttp2.h>

#include <cstring>

namespace sealpost::ostrel::http2 {

namespace {

// The PING whose answer tells that the peer has seen the first GOAWAY.
constexpr std::uint8_t kShutdownPing[8] = {'s', 'h', 'u', 't', 'd', 'o', 'w', 'n'};

}  // namespace

ServerSession::ServerSession(SessionEvents& events, const SessionOptions& options)
    : Session(events, options, /*server=*/true) {}

Status ServerSession::Respond(StreamId stream, const Head& head) {
  if (auto submitted = SubmitHead(stream, head); !submitted) return Fail(submitted.error());
  return {};
}

void ServerSession::Shutdown() {
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kShutdownPing);
}

void ServerSession::HeadReceived(StreamId stream, Stream& record) {
  record.ignored = true;  // until the head passes
  if (record.oversized) {
    (void)SubmitHead(stream, {.status = 431, .end_stream = true});
    return;
  }
  Head& head = record.head;
  const std::size_t hosts = head.fields.Values("host").size();
  // Two Host fields, or none and no :authority, leave the hops behind the
  // proxy to each pick a host of their own.
  if (hosts > 1 || (hosts == 0 && head.authority.empty())) {
    ResetStream(stream, kProtocolError);
    return;
  }
  if (head.authority.empty()) head.authority = head.fields.Get("host");
  head.fields.Del("host");
  record.ignored = false;
  record.head_done = true;
  record.known = true;
  ++requests_;
  events_.OnHead(stream, std::move(head));
}

void ServerSession::StreamClosed(StreamId, const Stream& record, std::uint32_t) {
  if (!record.known || !record.peer_reset || record.answered) return;
  ++early_resets_;
  if (early_resets_ >= options_.early_reset_min && 2 * early_resets_ > requests_) Terminate(kEnhanceYourCalm);
}

void ServerSession::FrameReceived(const void* received) {
  const auto* frame = static_cast<const nghttp2_frame*>(received);
  if (frame->hd.type != NGHTTP2_PING || (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) return;
  if (std::memcmp(frame->ping.opaque_data, kShutdownPing, sizeof kShutdownPing) != 0) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), kNoError,
                        nullptr, 0);
}

}  // namespace sealpost::ostrel::http2
