#include "ostrel/listener/http2responsewriter.h"

#include <charconv>

#include "ostrel/http/date.h"
#include "ostrel/http/framing.h"
#include "ostrel/http2/translate.h"
#include "ostrel/transport/http2link.h"

namespace sealpost::ostrel::listener {

namespace {

// The answer's length as its single valid Content-Length field says, or -1.
std::int64_t DeclaredLength(const Header& header) {
  const std::vector<std::string> values = header.Values("Content-Length");
  std::int64_t length = -1;
  if (values.size() != 1) return -1;
  const std::string& value = values.front();
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size() || length < 0) return -1;
  return length;
}

}  // namespace

void Http2ResponseWriter::WriteHeader(int status_code) {
  if (status_ != 0) return;
  status_ = status_code < 100 || status_code > 999 ? 500 : status_code;
}

bool Http2ResponseWriter::BodyAllowed() const { return MayHaveBody(status_, head_request_); }

Status Http2ResponseWriter::SendHead(bool end) {
  head_sent_ = true;
  Response response;
  response.status_code = status_;
  response.header = header_;
  response.content_length = DeclaredLength(header_);
  // A handler that wrote nothing has answered with an empty body.
  if (end && response.content_length < 0 && !head_request_) response.content_length = 0;
  if (!header_.Has("Date")) response.header.Add("date", std::string(CurrentHttpDate()));
  http2::Head head = http2::HeadFromResponse(response, head_request_);
  head.end_stream = head.end_stream || end;
  ended_ = head.end_stream;
  auto answered = session_.Respond(stream_.id(), head);
  stream_.connection().Wake();
  if (!answered) failed_ = true;
  return answered;
}

boost::asio::awaitable<Status> Http2ResponseWriter::Write(std::span<const char> data) {
  if (failed_ || stream_.closed()) co_return Failf("http2: stream {} is closed", stream_.id());
  if (status_ == 0) WriteHeader(200);
  if (data.empty()) co_return Status();
  if (auto refused = RefuseBody(status_, head_request_)) co_return *refused;
  if (!head_sent_) {
    if (auto sent = SendHead(false); !sent) co_return sent;
  }
  if (ended_) co_return Status();
  auto& session = stream_.connection().session();
  if (auto queued = session.SendBody(stream_.id(), std::string_view(data.data(), data.size()), false); !queued) {
    failed_ = true;
    co_return queued;
  }
  stream_.connection().Wake();
  if (!co_await stream_.WaitForRoom()) {
    failed_ = true;
    if (!stream_.closed()) {
      session.ResetStream(stream_.id(), http2::kCancel);
      stream_.connection().Wake();
    }
    co_return Failf("http2: stream {}: the client does not take its answer", stream_.id());
  }
  co_return Status();
}

boost::asio::awaitable<Status> Http2ResponseWriter::Flush() {
  if (!head_sent_ && status_ != 0 && !failed_ && !stream_.closed()) co_return SendHead(!BodyAllowed());
  co_return Status();
}

void Http2ResponseWriter::AddTrailers(const Header& trailers) {
  if (trailers.Empty()) return;
  if (!trailers_) trailers_.emplace();
  for (const auto& field : trailers.Fields()) trailers_->Add(field.name, field.value);
}

Result<ClientConnPtr> Http2ResponseWriter::Hijack() {
  return Failf("http2: a stream's connection cannot be taken over");
}

boost::asio::awaitable<Status> Http2ResponseWriter::SwitchProtocols(ByteStreamPtr upstream, std::chrono::nanoseconds,
                                                                   std::shared_ptr<UpgradeCounts>) {
  if (upstream) (void)upstream->Close();
  failed_ = true;
  session_.ResetStream(stream_.id(), http2::kInternalError);
  stream_.connection().Wake();
  co_return Failf("http2: a stream cannot switch protocols");
}

void Http2ResponseWriter::Finish() {
  if (stream_.closed() || failed_) return;
  auto& session = stream_.connection().session();
  if (status_ == 0) WriteHeader(200);
  if (abandoned_) {
    // A cut body must not pass for a whole one.
    if (!head_sent_) (void)SendHead(false);
    session.ResetStream(stream_.id(), http2::kInternalError);
  } else {
    if (!head_sent_) (void)SendHead(!trailers_);
    if (!ended_) {
      (void)(trailers_ ? session.SendTrailers(stream_.id(), *trailers_) : session.SendBody(stream_.id(), {}, true));
    }
  }
  stream_.connection().Wake();
  if (!stream_.request_ended()) stream_.DiscardRequest();
}

}  // namespace sealpost::ostrel::listener
