#include "ostrel/listener/http2connection.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "log/logger.h"
#include "ostrel/http2/translate.h"
#include "ostrel/listener/http2responsewriter.h"
#include "ostrel/pipeline/server.h"
#include "plainlog/plainlog.h"

namespace sealpost::ostrel::listener {

Http2Connection::Http2Connection(boost::asio::any_io_executor executor, HttpHandler handler,
                                 const ListenerLimits& limits, std::string remote_addr, Deadline* deadline)
    : Http2Link(std::move(executor), limits.idle_timeout),
      handler_(std::move(handler)),
      limits_(limits),
      remote_addr_(std::move(remote_addr)),
      deadline_(deadline),
      session_(*this, options_) {}

Http2Connection::~Http2Connection() = default;

void Http2Connection::Shutdown() {
  if (stopping_) return;
  stopping_ = true;
  session_.Shutdown();
  Wake();
}

bool Http2Connection::Received(std::span<const std::uint8_t> bytes) {
  if (auto taken = session_.Receive(bytes); !taken) {
    // What the session still has to say (a GOAWAY) goes out, then the end.
    log::Debugf("http2: ending connection from {}: {}", remote_addr_,
                session_.LastError().empty() ? taken.error().message() : session_.LastError());
    Wake();
    return false;
  }
  UpdateDeadline();
  Wake();
  return true;
}

void Http2Connection::ReadingEnded() {
  // A client that let the time run out is told that nothing more is served.
  if (deadline_ != nullptr && deadline_->Expired()) session_.Terminate(http2::kNoError);
  Wake();
}

void Http2Connection::UpdateDeadline() {
  if (deadline_ == nullptr || over()) return;
  Wait want = Wait::kNone;
  // The session holds a stream whose head has not come whole yet.
  if (session_.Streams() > streams_.size()) {
    want = Wait::kHead;
  } else if (streams_.empty()) {
    // The first request's head is awaited from the connection's start.
    want = served_any_ ? Wait::kIdle : Wait::kHead;
  }
  if (want == wait_) return;
  wait_ = want;
  switch (want) {
    case Wait::kHead: deadline_->Set(limits_.read_header_timeout); break;
    case Wait::kIdle: deadline_->Set(limits_.idle_timeout); break;
    case Wait::kNone: deadline_->Clear(); break;
  }
}

void Http2Connection::EndStreams() {
  if (deadline_ != nullptr) deadline_->Clear();
  streams_.CloseAll(http2::kCancel);
}

void Http2Connection::OnHead(http2::StreamId id, http2::Head head) {
  served_any_ = true;
  const bool has_body = !head.end_stream;
  auto request = http2::RequestFromHead(std::move(head), remote_addr_);
  if (!request) {
    session_.ResetStream(id, http2::kProtocolError);
    return;
  }
  auto stream = std::make_shared<Http2Stream>(shared_from_this(), id);
  if (has_body) (*request)->body = std::make_shared<transport::Http2Body>(stream);
  streams_.Add(id, stream);
  boost::asio::co_spawn(executor(), RunStream(stream, std::move(*request)),
                        [stream, remote = remote_addr_](std::exception_ptr error) {
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            plainlog::Printf("http: panic serving {}: {}", remote, e.what());
                          }
                          stream->connection().session().ResetStream(stream->id(), http2::kInternalError);
                          stream->connection().Wake();
                        });
}

boost::asio::awaitable<void> Http2Connection::RunStream(std::shared_ptr<Http2Stream> stream, RequestPtr request) {
  Http2ResponseWriter writer(session_, *stream, *request);
  try {
    co_await handler_(writer, std::move(request));
  } catch (const HandlerContractError& e) {
    // Only this stream is dropped: the connection's other streams go on.
    plainlog::Printf("http: panic serving {}: {}", remote_addr_, e.what());
    session_.ResetStream(stream->id(), http2::kInternalError);
    Wake();
    co_return;
  }
  writer.Finish();
}

}  // namespace sealpost::ostrel::listener
