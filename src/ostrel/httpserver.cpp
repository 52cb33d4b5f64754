#include "ostrel/httpserver.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <vector>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "log/logger.h"
#include "ostrel/http/body.h"
#include "ostrel/deadline/deadline.h"
#include "ostrel/http/parserbody.h"
#include "ostrel/http/readheader.h"
#include "ostrel/http/token.h"
#include "plainlog/plainlog.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Socket = Conn::Socket;
using TlsStream = Conn::TlsStream;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room for the first read of a kept-alive connection's next request.
constexpr std::size_t kIdleReadBytes = 64 * 1024;
// Refused connections are told of at most this often: a flood must not
// become a flood of log lines.
constexpr auto kRefusalWarningEvery = std::chrono::seconds(10);

// ---- The thread pool ----

namespace {

std::mutex pool_mutex;
int pool_threads = 0;
// One single-threaded io_context per pool thread: a connection lives on one
// of them for its whole life, so its handlers never need a strand, and
// threads never contend for one scheduler queue.
std::vector<asio::io_context*>* pool_contexts = nullptr;
std::vector<asio::executor_work_guard<asio::io_context::executor_type>>* pool_guards = nullptr;
std::atomic<std::size_t> pool_next{0};
thread_local asio::io_context* current_engine_context = nullptr;

int CoresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Lives for the whole process: connections may outlive every listener.
std::vector<asio::io_context*>& Pool() {
  std::lock_guard lock(pool_mutex);
  if (pool_contexts == nullptr) {
    const int threads = pool_threads > 0 ? pool_threads : CoresAvailable();
    pool_threads = threads;
    pool_contexts = new std::vector<asio::io_context*>();
    pool_guards = new std::vector<asio::executor_work_guard<asio::io_context::executor_type>>();
    for (int i = 0; i < threads; ++i) {
      auto* context = new asio::io_context(1);
      // The reactor's descriptors come with the first socket; open one now so
      // that the process's descriptor count does not grow later on its own.
      {
        asio::ip::tcp::socket warm(*context);
        error_code ignored;
        warm.open(asio::ip::tcp::v4(), ignored);
      }
      pool_contexts->push_back(context);
      pool_guards->push_back(asio::make_work_guard(*context));
      std::thread([context] {
        current_engine_context = context;
        for (;;) {
          try {
            context->run();
            return;
          } catch (const std::exception& e) {
            log::Errorf("Engine task failed: {}", e.what());
          }
        }
      }).detach();
    }
  }
  return *pool_contexts;
}

// The context for a new connection, in turn.
asio::io_context& NextEngineContext() {
  auto& pool = Pool();
  return *pool[pool_next.fetch_add(1, std::memory_order_relaxed) % pool.size()];
}

}  // namespace

void SetEngineThreads(int threads) {
  std::lock_guard lock(pool_mutex);
  pool_threads = threads;
}

int EngineThreads() {
  Pool();
  std::lock_guard lock(pool_mutex);
  return pool_threads;
}

asio::io_context& EngineContext() { return *Pool().front(); }

asio::io_context* CurrentEngineContext() { return current_engine_context; }

// ---- Connection state shared with the graceful stop ----

namespace {

// The count of a listener's open connections.
using OpenCount = std::shared_ptr<std::atomic<std::int64_t>>;

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(Socket socket, OpenCount open_count)
      : plain(std::make_unique<Socket>(std::move(socket))),
        open(std::move(open_count)),
        deadline(plain->get_executor(), [this] { StopReading(); }) {
    open->fetch_add(1, std::memory_order_relaxed);
  }
  // A tunnel taken over from the server keeps this state (and its place in
  // the count) until the tunnel's own connection is gone.
  ~ConnState() { open->fetch_sub(1, std::memory_order_relaxed); }

  Socket& lowest() { return tls ? tls->next_layer() : *plain; }

  // Runs on the connection's strand.
  void CloseNow() {
    if (hijacked) return;
    error_code ec;
    lowest().close(ec);
  }

  // Ends the read under way, and every later one, while answers can still
  // be written: how a time limit interrupts the wait for a client.
  void StopReading() {
    if (hijacked) return;
    error_code ec;
    lowest().shutdown(asio::socket_base::shutdown_receive, ec);
  }

  std::unique_ptr<Socket> plain;
  std::unique_ptr<TlsStream> tls;
  OpenCount open;
  Deadline deadline;
  std::string remote_addr;
  bool hijacked = false;
  // The head of the answer being written; its room is kept for the next ones.
  std::string head;
};

std::string FormatEndpoint(const asio::generic::stream_protocol::endpoint& endpoint) {
  const auto* address = endpoint.data();
  if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
    asio::ip::tcp::endpoint tcp;
    std::memcpy(tcp.data(), address, endpoint.size());
    const auto ip = tcp.address();
    return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" + std::to_string(tcp.port());
  }
  return "@";
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::io_context& context, HttpHandler serve, std::shared_ptr<asio::ssl::context> settings,
        ServerLimits limits)
      : ioc(context),
        handler(std::move(serve)),
        tls(std::move(settings)),
        limits(limits),
        acceptor(context.get_executor()),
        spare_descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  ~State() {
    if (spare_descriptor >= 0) ::close(spare_descriptor);
  }

  void Track(const std::shared_ptr<ConnState>& conn) {
    std::lock_guard lock(mutex);
    conns.emplace(conn.get(), conn);
  }
  void Untrack(ConnState* conn) {
    std::lock_guard lock(mutex);
    conns.erase(conn);
    if (conns.empty()) changed.notify_all();
  }

  asio::io_context& ioc;
  HttpHandler handler;
  std::shared_ptr<asio::ssl::context> tls;
  const ServerLimits limits;
  Acceptor acceptor;
  std::string address;
  std::atomic<bool> keep_alive{true};
  OpenCount open = std::make_shared<std::atomic<std::int64_t>>(0);
  // Kept for the moment the process runs out of descriptors: given up, it
  // lets the accept loop take one waiting connection and close it, rather
  // than leave every client hanging in the backlog. Owned by the accept loop.
  int spare_descriptor = -1;
  // When the accept loop last told of connections it shed for want of
  // descriptors, and of those past the limit (the loop's own).
  std::optional<std::chrono::steady_clock::time_point> last_shed_warning;
  std::optional<std::chrono::steady_clock::time_point> last_limit_warning;

  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns;
  bool stopping = false;
  bool accepting_done = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<sealpost::Error> accept_error;
};

namespace {

using State = HttpServer::State;

// Writes a fixed answer for a request that could not be read, then closes
// gracefully: the client gets the answer before the reset that unread bytes
// would cause.
template <typename Stream>
asio::awaitable<void> RefuseAndClose(Stream& stream, ConnState& conn, std::string_view status) {
  const std::string answer = RefusalAnswer(status);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kTuple);
  if (ec) co_return;
  error_code ignored;
  conn.lowest().shutdown(asio::socket_base::shutdown_send, ignored);
  // Read what the client still sends, for a bounded time and amount.
  asio::steady_timer timer(stream.get_executor());
  timer.expires_after(std::chrono::milliseconds(500));
  timer.async_wait([&conn](error_code wait) {
    if (!wait) conn.CloseNow();
  });
  std::array<char, 16384> sink;
  for (std::size_t total = 0; total < (4u << 20);) {
    auto [read_ec, got] = co_await conn.lowest().async_read_some(asio::buffer(sink), kTuple);
    if (read_ec) break;
    total += got;
  }
  timer.cancel();
}

bool IsQuietReadError(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message ||
         ec == asio::error::broken_pipe;
}

// A value of an HTTP-date for the Date header, made once per second.
std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    last = now;
  }
  return text;
}


// The request body as it arrives on the client connection, read through the
// request's own parser.
template <typename Stream>
using ClientBody = ParserBody<Stream, true>;

template <typename Stream>
class Writer final : public ResponseWriter {
 public:
  // conn outlives the writer: the connection's task holds it.
  Writer(Stream& stream, State& state, ConnState& conn, const beast::flat_buffer& buffer,
         const Request& request, bool client_keep_alive)
      : stream_(stream),
        state_(state),
        conn_(conn),
        buffer_(buffer),
        head_request_(request.method == "HEAD"),
        http11_(request.proto_minor >= 1),
        client_keep_alive_(client_keep_alive),
        head_(conn.head) {
    head_.clear();
  }

  Header& header() override { return header_; }

  void WriteHeader(int status_code) override {
    if (status_ != 0 || hijacked_) return;
    status_ = status_code < 100 || status_code > 999 ? 500 : status_code;
  }

  asio::awaitable<Status> Write(std::span<const char> data) override {
    if (hijacked_) co_return Failf("http: response.Write on hijacked connection");
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) co_return Status();
    if (!BodyAllowed()) {
      if (head_request_) co_return Status();
      co_return Failf("http: request method or response status code does not allow body");
    }
    if (!head_sent_) {
      // Small bodies wait so that a short answer goes out whole, with its length.
      if (pending_.size() + data.size() <= kHoldBytes) {
        pending_.append(data.data(), data.size());
        co_return Status();
      }
      FinishHead(std::nullopt);
    }
    co_return co_await Send(data);
  }

  asio::awaitable<Status> Flush() override {
    if (hijacked_ || head_sent_ || status_ == 0 || !BodyAllowed()) co_return Status();
    FinishHead(std::nullopt);
    co_return co_await Send({});
  }

  Result<ClientConnPtr> Hijack() override {
    if (hijacked_) return Failf("http: connection has been hijacked");
    hijacked_ = true;
    conn_.hijacked = true;
    conn_.deadline.Clear();
    state_.Untrack(&conn_);
    const auto data = buffer_.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    auto taken = conn_.tls ? std::make_unique<Conn>(std::move(conn_.tls), std::move(buffered), conn_.remote_addr)
                           : std::make_unique<Conn>(std::move(*conn_.plain), std::move(buffered), conn_.remote_addr);
    taken->Hold(conn_.shared_from_this());
    return taken;
  }

  void Abandon() override { abandoned_ = true; }

  // Completes the answer after the handler returned.
  asio::awaitable<Status> Finish() {
    if (status_ == 0) WriteHeader(200);
    if (abandoned_) {
      must_close_ = true;
      if (head_sent_) co_return Status();
      FinishHead(std::nullopt);
      co_return co_await Send({});
    }
    if (!head_sent_) {
      FinishHead(static_cast<std::int64_t>(pending_.size()));
      if (auto sent = co_await Send({}); !sent) co_return sent;
    } else if (framing_ == Framing::Chunked) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kLast), kTuple);
      if (ec) co_return fail(ec);
    }
    // A body that ended before its declared length: only a close tells the client.
    if (framing_ == Framing::Length && remaining_ > 0) must_close_ = true;
    co_return Status();
  }

  bool Hijacked() const { return hijacked_; }
  bool KeepAlive() const { return keep_alive_ && !must_close_ && !failed_; }
  bool Started() const { return status_ != 0 || head_sent_; }

 private:
  enum class Framing { None, Length, Chunked, UntilClose };
  static constexpr std::size_t kHoldBytes = 8192;

  bool BodyAllowed() const { return !(status_ < 200 || status_ == 204 || status_ == 304) && !head_request_; }

  // Decides the framing and renders the head; total is the body length
  // when the handler has already finished. One pass reads what the fields
  // declare, a second renders them: the fields the server decides itself
  // (framing, Connection, a missing Date) are written after the handler's
  // own, and header_ is left as the handler made it.
  void FinishHead(std::optional<std::int64_t> total) {
    head_sent_ = true;
    const bool no_body_status = status_ < 200 || status_ == 204 || status_ == 304;

    bool has_length = false;
    bool length_valid = true;
    std::int64_t length = 0;
    bool close_asked = false;
    bool has_date = false;
    for (const auto& field : header_.Fields()) {
      if (Header::SameName(field.name, "Content-Length")) {
        const auto n = ParseLength(field.value);
        if (!n || (has_length && *n != length)) length_valid = false;
        if (n) length = *n;
        has_length = true;
      } else if (Header::SameName(field.name, "Connection")) {
        close_asked = close_asked || HasToken(field.value, "close");
      } else if (Header::SameName(field.name, "Date")) {
        has_date = true;
      }
    }

    bool drop_length = status_ < 200 || status_ == 204;
    std::optional<std::int64_t> added_length;
    bool added_chunked = false;
    framing_ = Framing::None;
    if (!no_body_status) {
      if (has_length && length_valid) {
        framing_ = head_request_ ? Framing::None : Framing::Length;
        remaining_ = length;
      } else {
        drop_length = true;
        if (total && (!head_request_ || *total > 0)) {
          added_length = *total;
          framing_ = head_request_ ? Framing::None : Framing::Length;
          remaining_ = *total;
        } else if (head_request_) {
          framing_ = Framing::None;
        } else if (http11_) {
          added_chunked = true;
          framing_ = Framing::Chunked;
        } else {
          framing_ = Framing::UntilClose;
        }
      }
    }

    keep_alive_ = client_keep_alive_ && state_.keep_alive.load(std::memory_order_relaxed) &&
                  framing_ != Framing::UntilClose && !close_asked;
    std::string_view connection;  // replaces every Connection field when set
    if (!keep_alive_) {
      if (http11_ || client_keep_alive_) connection = "close";
    } else if (!http11_) {
      connection = "keep-alive";
    }

    // Everything is written at once into room sized for it: the handler's
    // fields at most, the status line and what the server adds.
    const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status_));
    std::size_t most = reason.size() + 256;
    for (const auto& field : header_.Fields()) most += field.name.size() + field.value.size() + 4;
    head_.resize_and_overwrite(most, [&](char* begin, std::size_t) {
      char* out = begin;
      auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
      };
      put("HTTP/1.1 ");
      out = std::to_chars(out, out + 8, status_).ptr;
      *out++ = ' ';
      put(reason);
      put("\r\n");
      for (const auto& field : header_.Fields()) {
        if (Header::SameName(field.name, "Transfer-Encoding")) continue;
        if (drop_length && Header::SameName(field.name, "Content-Length")) continue;
        if (!connection.empty() && Header::SameName(field.name, "Connection")) continue;
        // Header injection: a field name that is no token is dropped, line ends in values become spaces.
        if (!IsToken(field.name)) continue;
        put(field.name);
        put(": ");
        char* const value = out;
        put(field.value);
        if (HasLineEnd(field.value)) BlankLineEnds(value, out);
        put("\r\n");
      }
      if (added_length) {
        put("Content-Length: ");
        out = std::to_chars(out, out + 20, *added_length).ptr;
        put("\r\n");
      }
      if (added_chunked) put("Transfer-Encoding: chunked\r\n");
      if (!connection.empty()) {
        put("Connection: ");
        put(connection);
        put("\r\n");
      }
      if (!has_date) {
        put("Date: ");
        put(HttpDate());
        put("\r\n");
      }
      put("\r\n");
      return static_cast<std::size_t>(out - begin);
    });
  }

  // A Content-Length value: digits only.
  static std::optional<std::int64_t> ParseLength(std::string_view value) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < 0 || value.empty()) return std::nullopt;
    return n;
  }

  static bool HasToken(std::string_view value, std::string_view token) {
    std::string_view rest(value);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (IEquals(TrimOws(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return false;
  }

  // Sends the rendered head (once), the held bytes and data, framed.
  asio::awaitable<Status> Send(std::span<const char> data) {
    std::array<asio::const_buffer, 5> buffers;
    std::size_t count = 0;
    if (!head_.empty()) buffers[count++] = asio::buffer(head_);
    char chunk_size[24];
    std::string_view tail;
    std::size_t body_bytes = pending_.size() + data.size();
    std::optional<sealpost::Error> overflow;
    if (framing_ == Framing::Length) {
      if (static_cast<std::int64_t>(body_bytes) > remaining_) {
        overflow = Errorf("http: wrote more than the declared Content-Length");
        must_close_ = true;
        const auto allowed = static_cast<std::size_t>(remaining_);
        if (pending_.size() > allowed) {
          pending_.resize(allowed);
          data = {};
        } else {
          data = data.first(allowed - pending_.size());
        }
        body_bytes = pending_.size() + data.size();
      }
      remaining_ -= static_cast<std::int64_t>(body_bytes);
    }
    const bool framed_chunk = framing_ == Framing::Chunked && body_bytes > 0;
    if (framed_chunk) {
      auto [end, ec] = std::to_chars(chunk_size, chunk_size + sizeof chunk_size - 2, body_bytes, 16);
      *end++ = '\r';
      *end++ = '\n';
      buffers[count++] = asio::buffer(chunk_size, static_cast<std::size_t>(end - chunk_size));
      tail = "\r\n";
    }
    if (framing_ != Framing::None) {
      if (!pending_.empty()) buffers[count++] = asio::buffer(pending_);
      if (!data.empty()) buffers[count++] = asio::buffer(data.data(), data.size());
    }
    if (!tail.empty()) buffers[count++] = asio::buffer(tail);
    if (count > 0) {
      auto [ec, n] = co_await asio::async_write(stream_, std::span(buffers.data(), count), kTuple);
      if (ec) co_return fail(ec);
    }
    head_.clear();
    pending_.clear();
    if (overflow) co_return Fail(*overflow);
    co_return Status();
  }

  std::unexpected<sealpost::Error> fail(const error_code& ec) {
    failed_ = true;
    return Failf("write {}: {}", conn_.remote_addr, ec.message());
  }

  Stream& stream_;
  State& state_;
  ConnState& conn_;
  const beast::flat_buffer& buffer_;
  const bool head_request_;
  const bool http11_;
  const bool client_keep_alive_;

  Header header_;
  int status_ = 0;
  bool head_sent_ = false;
  bool hijacked_ = false;
  bool keep_alive_ = false;
  bool must_close_ = false;
  bool failed_ = false;
  bool abandoned_ = false;
  Framing framing_ = Framing::None;
  std::int64_t remaining_ = 0;
  std::string& head_;
  std::string pending_;
};

// The request as handlers see it, from the parsed head; none when the head
// is not acceptable (answered 400).
// long_fields: fields too long for the parser's storage, with their places
// among the parsed ones.
Result<RequestPtr> MakeRequest(const http::request_parser<http::buffer_body>& parser, const LongFields& long_fields,
                               const std::string& remote, bool tls) {
  const auto& head = parser.get();
  auto request = std::make_shared<Request>();
  request->method.assign(head.method_string());
  request->request_uri.assign(head.target());
  request->proto_major = head.version() / 10;
  request->proto_minor = head.version() % 10;
  request->remote_addr = remote;
  if (request->request_uri.empty()) return Failf("empty request target");

  if (request->method == "CONNECT" && request->request_uri.front() != '/') {
    request->url.host = request->request_uri;
  } else {
    auto url = url::Url::Parse(request->request_uri);
    if (!url) return Fail(url.error());
    request->url = std::move(*url);
  }

  // Room for every field at once, and for the few that hooks commonly add.
  std::size_t fields = long_fields.size();
  for (auto it = head.begin(); it != head.end(); ++it) ++fields;
  if (fields > 0) request->header.Reserve(fields + 2);

  int hosts = 0;
  std::string_view host_header;
  auto next_long = long_fields.begin();
  std::size_t position = 0;
  auto add_long_fields_before = [&](std::size_t place) {
    for (; next_long != long_fields.end() && next_long->position <= place; ++next_long) {
      request->header.Add(next_long->name, next_long->value);
    }
  };
  for (const auto& field : head) {
    add_long_fields_before(position++);
    const std::string_view name = field.name_string();
    if (field.name() == http::field::host) {
      ++hosts;
      host_header = field.value();
      continue;
    }
    if (field.name() == http::field::transfer_encoding) continue;
    request->header.Add(std::string(name), std::string(field.value()));
  }
  add_long_fields_before(position);
  if (hosts > 1) return Failf("too many Host headers");
  if (hosts == 0 && request->proto_minor >= 1) return Failf("missing required Host header");
  request->host = request->url.host.empty() ? std::string(host_header) : request->url.host;
  (void)tls;

  if (parser.chunked()) {
    request->content_length = -1;
    request->transfer_encoding = {"chunked"};
  } else {
    request->content_length = static_cast<std::int64_t>(parser.content_length().value_or(0));
  }
  return request;
}

bool ClientWantsKeepAlive(const http::request_parser<http::buffer_body>& parser) {
  return parser.get().keep_alive();
}

// The buffer holds a head's end: no read will be needed for the head.
bool HoldsWholeHead(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

template <typename Stream>
asio::awaitable<void> ServeConnection(std::shared_ptr<State> state, std::shared_ptr<ConnState> conn,
                                      Stream& stream) {
  auto io_buffer = std::make_shared<beast::flat_buffer>();
  auto& buffer = *io_buffer;
  // Each request gets a fresh parser, in the room of the last one unless a
  // body reader still holds that.
  struct ParserSlot {
    std::optional<http::request_parser<http::buffer_body>> parser;
  };
  auto slot = std::make_shared<ParserSlot>();
  const ServerLimits& limits = state->limits;
  for (bool first = true;; first = false) {
    if (slot.use_count() > 1) slot = std::make_shared<ParserSlot>();
    auto& parser = slot->parser.emplace();
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);

    if (!first && buffer.size() == 0) {
      // Between requests the client may think as long as the idle limit
      // allows; the head's own limit starts with its first byte.
      conn->deadline.Set(limits.idle_timeout);
      auto [idle_ec, got] = co_await stream.async_read_some(buffer.prepare(kIdleReadBytes), kTuple);
      buffer.commit(got);
      conn->deadline.Clear();
      if (got == 0) break;
    }
    LongFields long_fields;
    // The first head's limit started with the connection (and its TLS
    // handshake); a head that came whole with the first read needs none.
    if (!first && !HoldsWholeHead(buffer)) conn->deadline.Set(limits.read_header_timeout);
    auto [ec, n] = co_await ReadHeader(stream, buffer, parser, &long_fields, kMaxHeaderBytes);
    conn->deadline.Clear();
    if (ec && conn->deadline.Expired()) {
      co_await RefuseAndClose(stream, *conn, "408 Request Timeout");
      co_return;
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      co_await RefuseAndClose(stream, *conn, RefusalStatus(ec));
      co_return;
    }
    if (ec) {
      if (!IsQuietReadError(ec) && buffer.size() > 0) co_await RefuseAndClose(stream, *conn, RefusalStatus(ec));
      co_return;
    }
    auto made = MakeRequest(parser, long_fields, conn->remote_addr, conn->tls != nullptr);
    if (!made) {
      co_await RefuseAndClose(stream, *conn, "400 Bad Request");
      co_return;
    }
    RequestPtr request = std::move(*made);
    std::shared_ptr<ClientBody<Stream>> body;
    if (!parser.is_done()) {
      const bool expect_continue = request->proto_minor >= 1 &&
                                   beast::iequals(parser.get()[http::field::expect], "100-continue");
      body = std::make_shared<ClientBody<Stream>>(stream, buffer, parser, expect_continue,
                                                  std::vector<std::shared_ptr<void>>{conn, io_buffer, slot});
      request->body = body;
    }

    Writer<Stream> writer(stream, *state, *conn, buffer, *request, ClientWantsKeepAlive(parser));
    try {
      co_await state->handler(writer, std::move(request));
    } catch (const HandlerContractError& e) {
      plainlog::Printf("http: panic serving {}: {}", conn->remote_addr, e.what());
      if (body) body->Detach();
      if (!writer.Hijacked()) conn->CloseNow();
      co_return;
    }
    if (writer.Hijacked()) {
      if (body) body->Detach();
      co_return;
    }
    if (body && body->Reading()) {
      // Someone still reads the body: the connection cannot carry another
      // exchange. Closing ends that read; what it holds stays valid until then.
      co_await writer.Finish();
      body->Detach();
      conn->CloseNow();
      co_return;
    }
    if (body) body->Detach();

    if (auto finished = co_await writer.Finish(); !finished) co_return;
    if (!writer.KeepAlive()) break;
    if (body && !body->Done()) {
      // Unread request bytes stand where the next request would be: read a
      // small remainder, close instead of reading a large one.
      if (!body->Usable()) break;
      ClientBody<Stream> rest(stream, buffer, parser, false);
      if (!co_await DrainBody(rest, 256u << 10)) break;
    }
    // A big header block leaves a big buffer behind; idle connections keep little.
    if (buffer.size() == 0 && buffer.capacity() > 65536) buffer.shrink_to_fit();
    if (conn->head.capacity() > 65536) conn->head = std::string();
  }
  // Closing our side first lets the client see the answer before a reset.
  error_code ignored;
  conn->lowest().shutdown(asio::socket_base::shutdown_send, ignored);
}

// Closes a connection that was not taken over and stops tracking it.
void Release(State& state, ConnState& conn) {
  if (conn.hijacked) return;
  conn.CloseNow();
  state.Untrack(&conn);
}

asio::awaitable<void> RunConnection(std::shared_ptr<State> state, std::shared_ptr<ConnState> conn) {
  conn->deadline.Set(state->limits.read_header_timeout);
  if (state->tls) {
    conn->tls = std::make_unique<TlsStream>(std::move(*conn->plain), *state->tls);
    conn->plain.reset();
    auto [ec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      plainlog::Printf("http: TLS handshake error from {}: {}", conn->remote_addr, ec.message());
    } else {
      co_await ServeConnection(state, conn, *conn->tls);
    }
  } else {
    co_await ServeConnection(state, conn, *conn->plain);
  }
  Release(*state, *conn);
}

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

// Whether a refusal is to be told of now: at most once per period.
bool RefusalWarningDue(std::optional<std::chrono::steady_clock::time_point>& last) {
  const auto now = std::chrono::steady_clock::now();
  if (last && now - *last < kRefusalWarningEvery) return false;
  last = now;
  return true;
}

// Out of descriptors: gives up the spare one to accept the oldest waiting
// connection and close it at once, then takes the spare back. False when
// there was no spare to give (the descriptors are still short).
bool ShedOneConnection(State& state) {
  if (state.spare_descriptor < 0) state.spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (state.spare_descriptor < 0) return false;
  ::close(state.spare_descriptor);
  const int shed = ::accept4(state.acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (shed >= 0) ::close(shed);
  state.spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<State> state) {
  asio::steady_timer backoff(state->acceptor.get_executor());
  for (;;) {
    Socket peer(NextEngineContext().get_executor());
    auto [ec] = co_await state->acceptor.async_accept(peer, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) break;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        if (RefusalWarningDue(state->last_shed_warning)) {
          plainlog::Printf("http: Accept error: {}; closing waiting connections until descriptors are free",
                           ec.message());
        }
        if (ShedOneConnection(*state)) continue;
      }
      if (IsTemporaryAcceptError(ec)) {
        // Running out of descriptors was told of above, at most once a period.
        if (ec != asio::error::no_descriptors && ec.value() != ENFILE) {
          plainlog::Printf("http: Accept error: {}; retrying in 10ms", ec.message());
        }
        backoff.expires_after(std::chrono::milliseconds(10));
        co_await backoff.async_wait(kTuple);
        continue;
      }
      plainlog::Printf("http: Accept error: {}", ec.message());
      std::lock_guard lock(state->mutex);
      if (!state->stopping) state->accept_error = Errorf("accept: {}", ec.message());
      break;
    }
    error_code ignored;
    const auto allowed = state->limits.max_connections;
    if (allowed > 0 && state->open->load(std::memory_order_relaxed) >= allowed) {
      peer.close(ignored);
      if (RefusalWarningDue(state->last_limit_warning)) {
        log::Warnf("http: {} connections open, the most allowed; closing new ones", allowed);
      }
      continue;
    }
    auto remote = peer.remote_endpoint(ignored);
    const bool tcp = remote.protocol().family() == AF_INET || remote.protocol().family() == AF_INET6;
    if (tcp) peer.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto conn = std::make_shared<ConnState>(std::move(peer), state->open);
    conn->remote_addr = FormatEndpoint(remote);
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) {
        conn->CloseNow();
        continue;
      }
      state->conns.emplace(conn.get(), conn);
    }
    auto executor = conn->plain->get_executor();
    asio::co_spawn(executor, RunConnection(state, conn), [state, conn](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        plainlog::Printf("http: panic serving {}: {}", conn->remote_addr, e.what());
      }
      // The task ended before its own clean-up; a graceful stop must not
      // wait for a connection that nothing serves any more.
      Release(*state, *conn);
    });
  }
  std::lock_guard lock(state->mutex);
  state->accepting_done = true;
  state->changed.notify_all();
}

struct ListenAddress {
  bool unix_socket = false;
  std::string path;
  std::string host;
  std::string port;
};

Result<ListenAddress> SplitAddress(const std::string& address, bool tls) {
  ListenAddress out;
  if (address.starts_with("unix:")) {
    out.unix_socket = true;
    out.path = address.substr(5);
    return out;
  }
  if (address.empty()) {
    out.port = tls ? "443" : "80";
    return out;
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Failf("listen tcp {}: address {}: missing port in address", address, address);
  out.host = address.substr(0, colon);
  out.port = address.substr(colon + 1);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.port.empty()) out.port = tls ? "443" : "80";
  return out;
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  error_code ignored;
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    error_code ec;
    state->acceptor.close(ec);
  });
}

Result<std::shared_ptr<HttpServer>> HttpServer::Listen(const std::string& address,
                                                       std::shared_ptr<asio::ssl::context> tls,
                                                       HttpHandler handler, ServerLimits limits) {
  auto split = SplitAddress(address, tls != nullptr);
  if (!split) return Fail(split.error());
  auto& context = EngineContext();
  auto state = std::make_shared<State>(context, std::move(handler), std::move(tls), limits);
  error_code ec;
  const char* network = split->unix_socket ? "unix" : "tcp";
  asio::generic::stream_protocol::endpoint endpoint;
  if (split->unix_socket) {
    endpoint = asio::local::stream_protocol::endpoint(split->path);
    state->address = split->path;
  } else {
    asio::ip::tcp::resolver resolver(context);
    auto results = resolver.resolve(split->host, split->port,
                                    asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return Failf("listen tcp {}: lookup {}: {}", address, split->host, ec ? ec.message() : "no such host");
    }
    endpoint = results.begin()->endpoint();
  }
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && !split->unix_socket) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return Failf("listen {} {}: bind: {}", network, split->unix_socket ? split->path : address, ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen {} {}: listen: {}", network, split->unix_socket ? split->path : address, ec.message());
  // The accept that sheds a connection when descriptors run out must not wait.
  acceptor.non_blocking(true, ec);
  if (ec) return Failf("listen {} {}: {}", network, split->unix_socket ? split->path : address, ec.message());
  if (!split->unix_socket) {
    asio::ip::tcp::endpoint local;
    auto bound = acceptor.local_endpoint(ec);
    std::memcpy(local.data(), bound.data(), bound.size());
    state->address = FormatEndpoint(bound);
  }
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

std::string HttpServer::Address() const { return state_->address; }

std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->conns.size();
}

Status HttpServer::Serve() {
  auto state = state_;
  asio::co_spawn(state->acceptor.get_executor(), AcceptLoop(state), asio::detached);

  std::unique_lock lock(state->mutex);
  // Until asked to stop (or the listener failed) ...
  state->changed.wait(lock, [&] { return state->stopping || state->accepting_done; });
  if (!state->stopping) {
    // The listener failed on its own: stop what it served.
    state->stopping = true;
    state->keep_alive = false;
  }
  // ... then until the tracked connections are gone or the time is up.
  auto all_closed = [&] { return state->conns.empty() && state->accepting_done; };
  if (state->deadline) {
    state->changed.wait_until(lock, *state->deadline, all_closed);
  } else if (state->accept_error) {
    state->changed.wait(lock, [&] { return state->accepting_done; });
  } else {
    state->changed.wait(lock, all_closed);
  }
  for (auto& [raw, conn] : state->conns) {
    asio::post(conn->lowest().get_executor(), [conn = conn] { conn->CloseNow(); });
  }
  state->conns.clear();
  state->changed.wait(lock, [&] { return state->accepting_done; });
  if (state->accept_error) return Fail(*state->accept_error);
  return {};
}

void HttpServer::Shutdown(std::chrono::nanoseconds timeout) {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->stopping = true;
    state->keep_alive = false;
    if (timeout > std::chrono::nanoseconds::zero()) {
      state->deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    }
    state->changed.notify_all();
  }
  asio::post(state->acceptor.get_executor(), [state] {
    error_code ec;
    state->acceptor.close(ec);
  });
}

}  // namespace sealpost::ostrel
