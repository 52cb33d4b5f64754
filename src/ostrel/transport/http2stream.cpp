#include "ostrel/transport/http2stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostrel/transport/http2link.h"

namespace sealpost::ostrel::transport {

namespace asio = boost::asio;

namespace {

// Arms timer for limit from now, or for ever when there is none.
void ExpireAfter(asio::steady_timer& timer, std::chrono::nanoseconds limit) {
  if (limit > std::chrono::nanoseconds::zero()) {
    timer.expires_after(limit);
  } else {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Http2Stream::Http2Stream(std::shared_ptr<Http2Link> connection, http2::StreamId id)
    : connection_(std::move(connection)), id_(id), body_wait_(connection_->executor()), room_wait_(connection_->executor()) {}

void Http2Stream::Head(http2::Head head) {
  head_ = std::move(head);
  if (head_->end_stream) ended_ = true;
  body_wait_.cancel();
}

asio::awaitable<std::optional<http2::Head>> Http2Stream::WaitForHead(std::chrono::nanoseconds limit, bool& timed_out) {
  timed_out = false;
  ExpireAfter(body_wait_, limit);
  while (!head_ && !closed_) {
    auto [ec] = co_await body_wait_.async_wait(kTuple);
    if (!ec) {
      timed_out = true;
      co_return std::nullopt;
    }
  }
  co_return std::move(head_);
}

void Http2Stream::Data(std::span<const std::uint8_t> bytes) {
  if (discard_) {
    connection_->session().Consume(id_, bytes.size());
    connection_->Wake();
    return;
  }
  pieces_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  body_wait_.cancel();
}

void Http2Stream::Trailers(Header trailers) { trailers_ = std::move(trailers); }

void Http2Stream::End() {
  ended_ = true;
  body_wait_.cancel();
}

void Http2Stream::Closed(std::uint32_t error_code) {
  closed_ = true;
  close_code_ = error_code;
  body_wait_.cancel();
  room_wait_.cancel();
}

void Http2Stream::Room() { room_wait_.cancel(); }

void Http2Stream::DiscardRequest() {
  discard_ = true;
  std::size_t held = 0;
  for (const auto& piece : pieces_) held += piece.size();
  held -= offset_;
  pieces_.clear();
  offset_ = 0;
  // The client may finish sending what nobody reads: its windows open again.
  if (held > 0) {
    connection_->session().Consume(id_, held);
    connection_->Wake();
  }
}

asio::awaitable<Result<std::size_t>> Http2Stream::Read(std::span<char> buffer) {
  for (;;) {
    if (!pieces_.empty()) {
      std::size_t n = 0;
      while (n < buffer.size() && !pieces_.empty()) {
        const std::string& piece = pieces_.front();
        const std::size_t take = std::min(buffer.size() - n, piece.size() - offset_);
        std::memcpy(buffer.data() + n, piece.data() + offset_, take);
        n += take;
        offset_ += take;
        if (offset_ == piece.size()) {
          pieces_.pop_front();
          offset_ = 0;
        }
      }
      // Only bytes handed on open the client's windows again.
      connection_->session().Consume(id_, n);
      connection_->Wake();
      co_return n;
    }
    if (ended_) co_return 0;
    if (closed_) co_return Failf("http2: stream {} reset by the client (error code {})", id_, close_code_);
    ExpireAfter(body_wait_, connection_->idle_limit());
    auto [ec] = co_await body_wait_.async_wait(kTuple);
    if (!ec) {
      // The client paused its body longer than an idle connection may wait.
      timed_out_ = true;
      co_return Failf("http2: request body timeout");
    }
  }
}

asio::awaitable<bool> Http2Stream::WaitForRoom() {
  const std::size_t most = connection_->session_options().send_queue_bytes;
  while (!closed_ && connection_->session().Queued(id_) >= most) {
    ExpireAfter(room_wait_, connection_->idle_limit());
    auto [ec] = co_await room_wait_.async_wait(kTuple);
    // A client that takes nothing for that long holds the answer no longer.
    if (!ec) co_return false;
  }
  co_return !closed_;
}

Http2Stream* Http2StreamTable::Find(http2::StreamId id) {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second.get();
}

void Http2StreamTable::Head(http2::StreamId id, http2::Head head) {
  if (Http2Stream* stream = Find(id)) stream->Head(std::move(head));
}

void Http2StreamTable::Data(http2::Session& session, http2::StreamId id, std::span<const std::uint8_t> bytes) {
  if (Http2Stream* stream = Find(id)) {
    stream->Data(bytes);
  } else {
    session.Consume(id, bytes.size());
  }
}

void Http2StreamTable::Trailers(http2::StreamId id, Header trailers) {
  if (Http2Stream* stream = Find(id)) stream->Trailers(std::move(trailers));
}

void Http2StreamTable::End(http2::StreamId id) {
  if (Http2Stream* stream = Find(id)) stream->End();
}

void Http2StreamTable::Room(http2::StreamId id) {
  if (Http2Stream* stream = Find(id)) stream->Room();
}

bool Http2StreamTable::Closed(http2::StreamId id, std::uint32_t error_code) {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return false;
  found->second->Closed(error_code);
  streams_.erase(found);
  return true;
}

void Http2StreamTable::CloseAll(std::uint32_t error_code) {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->Closed(error_code);
}

}  // namespace sealpost::ostrel::transport
