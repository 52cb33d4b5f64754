#include "ostrel/http2/clientsession.h"

#include <nghttp2/nghttp2.h>

namespace sealpost::ostrel::http2 {

ClientSession::ClientSession(SessionEvents& events, const SessionOptions& options)
    : Session(events, options, /*server=*/false) {}

Result<StreamId> ClientSession::Request(const Head& head) {
  if (goaway_received_) return Failf("HTTP/2 connection is going away");
  return SubmitHead(-1, head);
}

bool ClientSession::HasRoom() const {
  if (goaway_received_ || !Alive()) return false;
  const std::uint32_t limit = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return streams_.size() < limit;
}

void ClientSession::HeadReceived(StreamId stream, Stream& record) {
  if (record.oversized) {
    ResetStream(stream, kProtocolError);
    return;
  }
  // An informational answer (100 Continue, 103) is followed by the real one.
  if (record.head.status < 200) return;
  record.head_done = true;
  events_.OnHead(stream, std::move(record.head));
}

}  // namespace sealpost::ostrel::http2
