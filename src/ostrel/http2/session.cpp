#include "ostrel/http2/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "ostrel/http/token.h"

namespace sealpost::ostrel::http2 {

namespace {

std::string_view View(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// The header block of a head or of trailers as nghttp2 takes it, with the
// text it points into. Names go out in lower case, as HTTP/2 requires; a
// name that is no token is dropped and line ends in values become spaces,
// as in every head the engine writes, so that no peer can smuggle a field
// into an HTTP/1 hop behind the other side.
class HeaderBlock {
 public:
  explicit HeaderBlock(std::size_t fields) {
    text_.reserve(2 * (fields + 4));  // the pointers into text_ must not move
    nv_.reserve(fields + 4);
  }
  void Pseudo(const char* name, std::string_view value) {
    if (value.empty()) return;
    Push(name, std::string(value));
  }
  void Fields(const Header& header) {
    for (const auto& field : header.Fields()) {
      if (!IsToken(field.name)) continue;
      std::string name = field.name;
      std::transform(name.begin(), name.end(), name.begin(), AsciiLower);
      std::string value = field.value;
      BlankLineEnds(value.data(), value.data() + value.size());
      Push(std::move(name), std::move(value));
    }
  }
  const nghttp2_nv* data() const { return nv_.data(); }
  std::size_t size() const { return nv_.size(); }

 private:
  void Push(std::string name, std::string value) {
    text_.push_back(std::move(name));
    text_.push_back(std::move(value));
    nv_.push_back(Nv(text_[text_.size() - 2], text_.back()));
  }
  std::vector<std::string> text_;
  std::vector<nghttp2_nv> nv_;
};

HeaderBlock BlockOf(const Head& head) {
  HeaderBlock block(head.fields.Fields().size());
  if (head.status != 0) {
    block.Pseudo(":status", std::to_string(head.status));
  } else {
    block.Pseudo(":method", head.method);
    block.Pseudo(":scheme", head.scheme);
    block.Pseudo(":authority", head.authority);
    block.Pseudo(":path", head.path);
  }
  block.Fields(head.fields);
  return block;
}

Error Nghttp2Error(std::string_view doing, long code) {
  return Errorf("HTTP/2 {}: {}", doing, nghttp2_strerror(static_cast<int>(code)));
}

}  // namespace

// nghttp2's callbacks, each handing over to the session in user_data.
struct Callbacks {
  static Session& Of(void* user_data) { return *static_cast<Session*>(user_data); }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& self = Of(user_data);
    const StreamId id = frame->hd.stream_id;
    Session::Stream* record = self.Find(id);
    if (record == nullptr && frame->headers.cat == NGHTTP2_HCAT_REQUEST) record = &self.streams_[id];
    if (record == nullptr) return 0;
    record->head = {};
    record->head_bytes = 0;
    record->oversized = false;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                      const std::uint8_t* value, std::size_t value_size, std::uint8_t, void* user_data) {
    Session& self = Of(user_data);
    Session::Stream* record = self.Find(frame->hd.stream_id);
    if (record == nullptr || record->ignored) return 0;
    // HPACK's own measure of a header list: the field's bytes and 32.
    record->head_bytes += name_size + value_size + 32;
    if (record->oversized || record->head_bytes > self.options_.max_header_list_bytes) {
      // The rest of the block is still decoded (HPACK state is shared by the
      // connection) but no longer kept.
      record->oversized = true;
      record->head.fields.Clear();
      return 0;
    }
    const std::string_view n = View(name, name_size);
    const std::string_view v = View(value, value_size);
    Head& head = record->head;
    if (n.starts_with(':')) {
      // nghttp2 has checked which pseudo-header fields may appear, and once.
      if (n == ":method") head.method = v;
      else if (n == ":scheme") head.scheme = v;
      else if (n == ":authority") head.authority = v;
      else if (n == ":path") head.path = v;
      else if (n == ":status") std::from_chars(v.data(), v.data() + v.size(), head.status);
      return 0;
    }
    head.fields.Add(std::string(n), std::string(v));
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& self = Of(user_data);
    const StreamId id = frame->hd.stream_id;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Session::Stream* record = self.Find(id);
        if (record == nullptr || record->ignored) return 0;
        if (!record->head_done) {
          record->head.end_stream = end;
          self.HeadReceived(id, *record);
        } else if (record->oversized) {
          self.ResetStream(id, kProtocolError);
          return 0;
        } else {
          self.events_.OnTrailers(id, std::move(record->head.fields));
        }
        if (end && record->head_done && !record->ignored) self.events_.OnEnd(id);
        return 0;
      }
      case NGHTTP2_DATA: {
        const Session::Stream* record = self.Find(id);
        if (end && record != nullptr && record->head_done && !record->ignored) self.events_.OnEnd(id);
        return 0;
      }
      case NGHTTP2_RST_STREAM:
        if (Session::Stream* record = self.Find(id)) record->peer_reset = true;
        return 0;
      case NGHTTP2_GOAWAY:
        self.goaway_received_ = true;
        self.events_.OnGoaway(frame->goaway.last_stream_id, frame->goaway.error_code);
        return 0;
      default:
        self.FrameReceived(frame);
        return 0;
    }
  }

  static int OnData(nghttp2_session* session, std::uint8_t, StreamId id, const std::uint8_t* data, std::size_t size,
                    void* user_data) {
    Session& self = Of(user_data);
    Session::Stream* record = self.Find(id);
    if (record == nullptr || record->ignored || !record->head_done) {
      // Nobody will take these bytes: they count back at once.
      nghttp2_session_consume(session, id, size);
      return 0;
    }
    record->unconsumed += size;
    self.events_.OnData(id, {data, size});
    return 0;
  }

  static int OnClose(nghttp2_session* session, StreamId id, std::uint32_t error_code, void* user_data) {
    Session& self = Of(user_data);
    const auto found = self.streams_.find(id);
    if (found == self.streams_.end()) return 0;
    const Session::Stream& record = found->second;
    if (record.known && !record.ignored) self.events_.OnClosed(id, error_code);
    self.StreamClosed(id, record, error_code);
    // Bytes the consumer never took still hold the connection's window.
    if (record.unconsumed > 0) nghttp2_session_consume_connection(session, record.unconsumed);
    self.streams_.erase(found);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, StreamId id, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    Session& self = Of(user_data);
    Session::Stream* record = self.Find(id);
    if (record == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t held = record->queue.size() - record->queue_start;
    const std::size_t n = std::min(length, held);
    std::memcpy(buffer, record->queue.data() + record->queue_start, n);
    record->queue_start += n;
    if (record->queue_start == record->queue.size()) {
      record->queue.clear();
      record->queue_start = 0;
    }
    const std::size_t left = held - n;
    if (record->wants_room && left < self.options_.send_queue_bytes) {
      record->wants_room = false;
      self.room_.push_back(id);
    }
    if (left == 0 && record->end_queued) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (record->trailers) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        HeaderBlock block(record->trailers->Fields().size());
        block.Fields(*record->trailers);
        if (const int rv = nghttp2_submit_trailer(session, id, block.data(), block.size()); rv != 0) {
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
      }
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      record->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  static int OnError(nghttp2_session*, int, const char* message, std::size_t size, void* user_data) {
    Of(user_data).last_error_.assign(message, size);
    return 0;
  }
};

Session::Session(SessionEvents& events, const SessionOptions& options, bool server)
    : events_(events), options_(options) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::OnClose);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &Callbacks::OnError);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  // Windows open as the consumer takes bytes (Consume), not as they arrive:
  // a slow reader on the other side slows this peer down.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_continuations(option, options.max_continuations);
  nghttp2_option_set_stream_reset_rate_limit(option, options.reset_burst, options.reset_rate_per_second);

  const int made = server ? nghttp2_session_server_new2(&session_, callbacks, this, option)
                          : nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) throw std::bad_alloc();

  std::vector<nghttp2_settings_entry> settings = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(options.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(options.max_header_list_bytes)},
  };
  if (!server) settings.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  // Only out of memory fails these two, and then the first Send fails too.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, options.connection_window);
}

Session::~Session() { nghttp2_session_del(session_); }

Status Session::Receive(std::span<const std::uint8_t> bytes) {
  const ssize_t taken = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (taken < 0) return Fail(Nghttp2Error("receive", taken));
  return {};
}

Status Session::Receive(std::string_view bytes) {
  return Receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Status Session::Send(std::string& out) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return Fail(Nghttp2Error("send", n));
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      continue;
    }
    if (room_.empty()) return {};
    // Told only now, outside nghttp2's data source: the producers queue
    // more, and the loop frames it.
    std::vector<StreamId> room;
    room.swap(room_);
    for (const StreamId id : room) {
      if (Find(id) != nullptr) events_.OnSendRoom(id);
    }
  }
}

bool Session::Alive() const { return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0; }

void Session::Consume(StreamId stream, std::size_t n) {
  Stream* record = Find(stream);
  if (record == nullptr) return;
  n = std::min(n, record->unconsumed);
  record->unconsumed -= n;
  nghttp2_session_consume(session_, stream, n);
}

Status Session::SendBody(StreamId stream, std::string_view bytes, bool end) {
  Stream* record = Find(stream);
  if (record == nullptr) return Failf("HTTP/2 stream {} is closed", stream);
  if (record->end_queued) return Failf("HTTP/2 stream {}: body after its end", stream);
  record->queue.append(bytes);
  record->end_queued = end;
  if (record->queue.size() - record->queue_start >= options_.send_queue_bytes) record->wants_room = true;
  Resume(stream, *record);
  return {};
}

Status Session::SendTrailers(StreamId stream, const Header& trailers) {
  Stream* record = Find(stream);
  if (record == nullptr) return Failf("HTTP/2 stream {} is closed", stream);
  if (record->end_queued) return Failf("HTTP/2 stream {}: trailers after its end", stream);
  record->trailers = trailers;
  record->end_queued = true;
  Resume(stream, *record);
  return {};
}

std::size_t Session::Queued(StreamId stream) const {
  const Stream* record = Find(stream);
  return record == nullptr ? 0 : record->queue.size() - record->queue_start;
}

void Session::ResetStream(StreamId stream, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, error_code);
}

void Session::Terminate(std::uint32_t error_code) { nghttp2_session_terminate_session(session_, error_code); }

Result<StreamId> Session::SubmitHead(StreamId stream, const Head& head) {
  const HeaderBlock block = BlockOf(head);
  nghttp2_data_provider body{};
  body.read_callback = &Callbacks::ReadBody;
  const nghttp2_data_provider* provider = head.end_stream ? nullptr : &body;
  if (stream < 0) {
    const StreamId id = nghttp2_submit_request(session_, nullptr, block.data(), block.size(), provider, nullptr);
    if (id < 0) return Fail(Nghttp2Error("request", id));
    Stream& record = streams_[id];
    record.known = true;
    record.answered = true;
    record.end_queued = head.end_stream;
    return id;
  }
  Stream* record = Find(stream);
  if (record == nullptr) return Failf("HTTP/2 stream {} is closed", stream);
  if (const int rv = nghttp2_submit_response(session_, stream, block.data(), block.size(), provider); rv != 0) {
    return Fail(Nghttp2Error("response", rv));
  }
  record->answered = true;
  record->end_queued = head.end_stream;
  return stream;
}

void Session::Resume(StreamId stream, Stream& record) {
  if (!record.deferred) return;
  record.deferred = false;
  nghttp2_session_resume_data(session_, stream);
}

Session::Stream* Session::Find(StreamId stream) {
  const auto found = streams_.find(stream);
  return found == streams_.end() ? nullptr : &found->second;
}

const Session::Stream* Session::Find(StreamId stream) const {
  const auto found = streams_.find(stream);
  return found == streams_.end() ? nullptr : &found->second;
}

}  // namespace sealpost::ostrel::http2
