#include "ostrel/transport/http2upstream.h"

#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/logger.h"
#include "ostrel/http/body.h"
#include "ostrel/http2/translate.h"

namespace sealpost::ostrel::transport {

namespace {

namespace asio = boost::asio;

// One read of a request body that goes upstream.
constexpr std::size_t kBodyPiece = 16 * 1024;

// The response body of an upstream stream; closing it before its end
// cancels the stream, so the upstream stops sending what nobody reads.
class UpstreamBody final : public Body {
 public:
  explicit UpstreamBody(std::shared_ptr<Http2Stream> stream) : stream_(std::move(stream)) {}
  ~UpstreamBody() override { (void)Close(); }
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override {
    auto n = co_await stream_->Read(buffer);
    if (!n && stream_->TimedOut()) co_return Fail(ErrUpstreamTimeout());
    co_return n;
  }
  bool Buffered() const override { return stream_->Buffered(); }
  const Header* Trailers() const override { return stream_->RequestTrailers(); }
  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    if (!stream_->closed() && !stream_->request_ended()) {
      stream_->DiscardRequest();
      stream_->connection().session().ResetStream(stream_->id(), http2::kCancel);
      stream_->connection().Wake();
    }
    return {};
  }

 private:
  const std::shared_ptr<Http2Stream> stream_;
  bool closed_ = false;
};

// Streams the request body to the upstream, then its trailers or its end.
asio::awaitable<void> SendBody(std::shared_ptr<Http2Stream> stream, BodyPtr body) {
  auto& session = stream->connection().session();
  std::array<char, kBodyPiece> buffer;
  bool failed = false;
  for (;;) {
    auto n = co_await body->Read(buffer);
    if (stream->closed()) break;
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) {
      const Header* trailers = body->Trailers();
      if (trailers != nullptr && !trailers->Empty()) {
        (void)session.SendTrailers(stream->id(), *trailers);
      } else {
        (void)session.SendBody(stream->id(), {}, true);
      }
      stream->connection().Wake();
      break;
    }
    if (!session.SendBody(stream->id(), std::string_view(buffer.data(), *n), false)) break;
    stream->connection().Wake();
    if (!co_await stream->WaitForRoom()) {
      failed = true;
      break;
    }
  }
  // A body cut short must not reach the upstream as a whole one.
  if (failed && !stream->closed()) {
    session.ResetStream(stream->id(), http2::kCancel);
    stream->connection().Wake();
  }
  (void)body->Close();
}

}  // namespace

Http2Upstream::Http2Upstream(asio::any_io_executor executor, const Options& options)
    : Http2Link(executor, options.response_body_timeout),
      session_(*this, options_),
      idle_(executor,
            [this] {
              // Nothing asked of it for that long: the upstream is told, and
              // the connection ends once that has gone out.
              session_.Terminate(http2::kNoError);
              Wake();
            }),
      idle_timeout_(options.idle_timeout) {}

Result<std::shared_ptr<Http2Stream>> Http2Upstream::Open(const http2::Head& head) {
  auto id = session_.Request(head);
  if (!id) return Fail(id.error());
  auto stream = std::make_shared<Http2Stream>(shared_from_this(), *id);
  streams_.Add(*id, stream);
  UpdateIdle();
  Wake();
  return stream;
}

void Http2Upstream::Ended() {
  idle_.Clear();
  streams_.CloseAll(http2::kCancel);
}

void Http2Upstream::UpdateIdle() {
  if (streams_.empty()) {
    if (!idle_armed_) idle_.Set(idle_timeout_);
    idle_armed_ = true;
  } else if (idle_armed_) {
    idle_.Clear();
    idle_armed_ = false;
  }
}

asio::awaitable<Result<ResponsePtr>> RoundTripOn(std::shared_ptr<Http2Upstream> conn, RequestPtr request,
                                                 std::chrono::nanoseconds head_limit, bool& retry) {
  retry = false;
  auto head = http2::HeadFromRequest(*request);
  if (!head) co_return Fail(head.error());
  // The client's codings, kept aside by the pipeline, are asked for here.
  if (!request->accept_encoding.empty()) head->fields.Add("accept-encoding", request->accept_encoding);
  auto stream = conn->Open(*head);
  if (!stream) co_return Fail(stream.error());
  if (request->body && !head->end_stream) {
    asio::co_spawn(conn->executor(), SendBody(*stream, request->body), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log::Errorf("http2: sending a request body failed: {}", e.what());
      }
    });
  } else if (request->body) {
    (void)request->body->Close();
  }
  bool timed_out = false;
  auto answer = co_await (*stream)->WaitForHead(head_limit, timed_out);
  if (answer) {
    const bool end = answer->end_stream;
    auto response = http2::ResponseFromHead(std::move(*answer), request);
    if (!end) response->body = std::make_shared<UpstreamBody>(*stream);
    co_return response;
  }
  if (timed_out) {
    conn->session().ResetStream((*stream)->id(), http2::kCancel);
    conn->Wake();
    co_return Fail(ErrUpstreamTimeout());
  }
  const std::uint32_t code = (*stream)->close_code();
  retry = code == http2::kRefusedStream && !request->body;
  co_return Failf("http2: the upstream reset the stream (error code {})", code);
}

}  // namespace sealpost::ostrel::transport
