#include "ostrel/transport/http2transport.h"

#include <openssl/ssl.h>

#include <array>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/logger.h"
#include "ostrel/deadline/deadline.h"
#include "ostrel/http/body.h"
#include "ostrel/http2/clientsession.h"
#include "ostrel/http2/translate.h"
#include "ostrel/transport/detail.h"
#include "ostrel/transport/http2link.h"
#include "ostrel/transport/http2stream.h"

namespace sealpost::ostrel::transport {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kAlpnH2 = "\x02h2";
// One read of a request body that goes upstream.
constexpr std::size_t kBodyPiece = 16 * 1024;

// One HTTP/2 connection to an upstream and the streams open on it.
class UpstreamConnection final : public Http2Link,
                                 public http2::SessionEvents,
                                 public std::enable_shared_from_this<UpstreamConnection> {
 public:
  UpstreamConnection(asio::any_io_executor executor, const Options& options)
      : Http2Link(executor, options.response_body_timeout),
        session_(*this, options_),
        idle_(executor, [this] {
          // Nothing asked of it for that long: the upstream is told, and the
          // connection ends once that has gone out.
          session_.Terminate(http2::kNoError);
          Wake();
        }),
        idle_timeout_(options.idle_timeout) {}

  http2::Session& session() override { return session_; }

  // Another stream fits, and the connection is not on its way out.
  bool Usable() const { return !over() && session_.HasRoom(); }

  // Opens a stream for the request head.
  Result<std::shared_ptr<Http2Stream>> Open(const http2::Head& head) {
    auto id = session_.Request(head);
    if (!id) return Fail(id.error());
    auto stream = std::make_shared<Http2Stream>(shared_from_this(), *id);
    streams_.emplace(*id, stream);
    UpdateIdle();
    Wake();
    return stream;
  }

  template <typename Stream>
  asio::awaitable<void> Run(Stream& stream) {
    auto self = shared_from_this();
    UpdateIdle();
    const std::function<void()> stop_reading = [&stream] {
      boost::system::error_code ignored;
      if constexpr (std::is_same_v<Stream, transport::Stream>) {
        stream.shutdown(asio::socket_base::shutdown_receive, ignored);
      } else {
        stream.next_layer().shutdown(asio::socket_base::shutdown_receive, ignored);
      }
    };
    co_await Pump(stream, {}, stop_reading);
    idle_.Clear();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, open] : streams) open->Closed(http2::kCancel);
  }

 private:
  void OnHead(http2::StreamId id, http2::Head head) override {
    if (auto found = streams_.find(id); found != streams_.end()) found->second->Head(std::move(head));
  }
  void OnData(http2::StreamId id, std::span<const std::uint8_t> bytes) override {
    if (auto found = streams_.find(id); found != streams_.end()) {
      found->second->Data(bytes);
    } else {
      session_.Consume(id, bytes.size());
    }
  }
  void OnTrailers(http2::StreamId id, Header trailers) override {
    if (auto found = streams_.find(id); found != streams_.end()) found->second->Trailers(std::move(trailers));
  }
  void OnEnd(http2::StreamId id) override {
    if (auto found = streams_.find(id); found != streams_.end()) found->second->End();
  }
  void OnClosed(http2::StreamId id, std::uint32_t error_code) override {
    auto found = streams_.find(id);
    if (found == streams_.end()) return;
    found->second->Closed(error_code);
    streams_.erase(found);
    UpdateIdle();
  }
  void OnSendRoom(http2::StreamId id) override {
    if (auto found = streams_.find(id); found != streams_.end()) found->second->Room();
  }
  void OnGoaway(http2::StreamId, std::uint32_t) override {}

  void UpdateIdle() {
    if (streams_.empty()) {
      if (!idle_armed_) idle_.Set(idle_timeout_);
      idle_armed_ = true;
    } else if (idle_armed_) {
      idle_.Clear();
      idle_armed_ = false;
    }
  }

  http2::ClientSession session_;
  std::unordered_map<http2::StreamId, std::shared_ptr<Http2Stream>> streams_;
  Deadline idle_;
  const std::chrono::nanoseconds idle_timeout_;
  bool idle_armed_ = false;
};

using UpstreamConnectionPtr = std::shared_ptr<UpstreamConnection>;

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

class Http2Transport final : public RoundTripper, public std::enable_shared_from_this<Http2Transport> {
 public:
  // http1: the transport whose dialling, limits and TLS settings it uses.
  explicit Http2Transport(TransportPtr http1) : http1_(std::move(http1)) {}

  asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request) override {
    const url::Url& url = request->url;
    if (url.scheme != "http" && url.scheme != "https") {
      co_return Failf("unsupported protocol scheme \"{}\"", url.scheme);
    }
    auto head = http2::HeadFromRequest(*request);
    if (!head) co_return Fail(head.error());
    // The client's codings, kept aside by the pipeline, are asked for here.
    if (!request->accept_encoding.empty()) head->fields.Add("accept-encoding", request->accept_encoding);

    auto executor = co_await asio::this_coro::executor;
    const std::string key = Key(*request, executor);
    // A stream the upstream refused unprocessed (a GOAWAY crossed it) goes
    // once more on another connection, when its body has not gone out.
    for (int attempt = 0;; ++attempt) {
      auto conn = co_await Connection(key, *request, executor);
      if (!conn) co_return Fail(conn.error());
      auto stream = (*conn)->Open(*head);
      if (!stream) co_return Fail(stream.error());
      if (request->body && !head->end_stream) {
        asio::co_spawn(executor, SendBody(*stream, request->body), [](std::exception_ptr error) {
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
      auto answer = co_await (*stream)->WaitForHead(http1_->options().response_header_timeout, timed_out);
      if (answer) {
        const bool end = answer->end_stream;
        auto response = http2::ResponseFromHead(std::move(*answer), request);
        if (!end) response->body = std::make_shared<UpstreamBody>(*stream);
        co_return response;
      }
      if (timed_out) {
        (*conn)->session().ResetStream((*stream)->id(), http2::kCancel);
        (*conn)->Wake();
        co_return Fail(ErrUpstreamTimeout());
      }
      const std::uint32_t code = (*stream)->close_code();
      if (code == http2::kRefusedStream && attempt == 0 && !request->body) continue;
      co_return Failf("http2: the upstream reset the stream (error code {})", code);
    }
  }

  TunnelDialer* Tunnels() override { return http1_->Tunnels(); }

 private:
  // The pool's key: the upstream and the thread's context, so a lookup
  // never hands out another thread's connection.
  std::string Key(const Request& request, const asio::any_io_executor& executor) const {
    const auto& context = asio::query(executor, asio::execution::context);
    const std::string& socket = http1_->options().unix_socket;
    return fmt::format("{}|{}|{}", static_cast<const void*>(&context), request.url.scheme,
                       socket.empty() ? request.url.host : "unix:" + socket);
  }

  // A connection of the key with room for a stream, or a new one.
  asio::awaitable<Result<UpstreamConnectionPtr>> Connection(const std::string& key, const Request& request,
                                                            const asio::any_io_executor& executor) {
    {
      std::lock_guard lock(pool_->mutex);
      auto& conns = pool_->conns[key];
      std::erase_if(conns, [](const UpstreamConnectionPtr& conn) { return conn->over(); });
      for (const auto& conn : conns) {
        if (conn->Usable()) co_return conn;
      }
    }
    const bool tls = request.url.scheme == "https";
    const url::HostPort origin = url::SplitAuthority(request.url.host);
    const std::string port = origin.port.empty() ? (tls ? "443" : "80") : std::string(origin.port);
    const std::string address = detail::JoinHostPort(origin.host, port);
    auto socket = co_await http1_->Dial("tcp", address);
    if (!socket) co_return Fail(socket.error());
    auto conn = std::make_shared<UpstreamConnection>(executor, http1_->options());
    if (tls) {
      auto secured = co_await Handshake(std::move(*socket), *http1_->Tls(), std::string(origin.host),
                                        http1_->options().tls_handshake_timeout, kAlpnH2);
      if (!secured) co_return Fail(secured.error());
      const unsigned char* chosen = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected((*secured)->native_handle(), &chosen, &length);
      if (length != 2 || chosen[0] != 'h' || chosen[1] != '2') {
        co_return Failf("http2: {} did not agree to HTTP/2 (ALPN)", address);
      }
      Start(key, conn, std::move(*secured));
    } else {
      Start(key, conn, std::make_unique<Stream>(std::move(*socket)));
    }
    co_return conn;
  }

  // Runs the connection on its stream until it ends, pooled meanwhile.
  template <typename Owned>
  void Start(const std::string& key, const UpstreamConnectionPtr& conn, std::unique_ptr<Owned> stream) {
    {
      std::lock_guard lock(pool_->mutex);
      pool_->conns[key].push_back(conn);
    }
    auto run = [](UpstreamConnectionPtr conn, std::unique_ptr<Owned> stream) -> asio::awaitable<void> {
      co_await conn->Run(*stream);
    };
    asio::co_spawn(conn->executor(), run(conn, std::move(stream)),
                   [pool = pool_, key, conn](std::exception_ptr error) {
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         log::Errorf("http2: upstream connection failed: {}", e.what());
                       }
                     }
                     std::lock_guard lock(pool->mutex);
                     std::erase(pool->conns[key], conn);
                   });
  }

  // Streams the request body to the upstream, then its trailers or its end.
  static asio::awaitable<void> SendBody(std::shared_ptr<Http2Stream> stream, BodyPtr body) {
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
      const bool end = *n == 0;
      if (end) {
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

  struct Pool {
    std::mutex mutex;  // guards conns (each connection is used on its own thread only)
    std::map<std::string, std::vector<UpstreamConnectionPtr>> conns;
  };

  const TransportPtr http1_;
  const std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

}  // namespace

Result<std::shared_ptr<RoundTripper>> NewHttp2Transport(Options options) {
  auto http1 = NewTransport(std::move(options));
  if (!http1) return Fail(http1.error());
  return std::make_shared<Http2Transport>(std::move(*http1));
}

}  // namespace sealpost::ostrel::transport
