// The loop of an intercepted TLS tunnel: the TLS handshake as a server,
// then each request read from the tunnel goes through the forwarding
// pipeline and its answer is written back into the tunnel as HTTP/1.1 with a
// chunked body, whatever the client's version or the upstream's framing.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "ostrel/deadline/deadline.h"
#include "ostrel/http/body.h"
#include "ostrel/http/chunked.h"
#include "ostrel/tunnel/interception.h"
#include "ostrel/tunnel/tunnelorigin.h"
#include "ostrel/tunnel/requestloop.h"
#include "ostrel/http/parserbody.h"
#include "ostrel/http/readheader.h"
#include "ostrel/http/requestparser.h"
#include "ostrel/http/responsehead.h"
#include "ostrel/http/token.h"
#include "ostrel/pipeline/server.h"
#include "plainlog/plainlog.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Closes the response body (when there is one by then) as its exchange ends.
struct CloseBodyOnExit {
  Response& response;
  ~CloseBodyOnExit() {
    if (response.body) (void)response.body->Close();
  }
};

// What is written into a TLS tunnel is held back until a flush, so that a
// response's head, its chunks and its end go out in as few TLS records and
// sends as the body's arrival allows. One per tunnel: its buffers serve
// every response of the tunnel.
template <typename Stream>
class TunnelWire {
 public:
  explicit TunnelWire(Stream& stream) : stream_(stream) {}

  // Holds data for the next flush (the chunked writer's wire).
  Result<std::size_t> Write(std::string_view data) {
    held_.append(data);
    return data.size();
  }
  std::string& held() { return held_; }
  // Enough is held to be worth a write of its own.
  bool Full() const { return held_.size() >= kFlushBytes; }

  // Writes what is held and empties the buffer.
  asio::awaitable<Status> Flush() {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(held_), kTuple);
    held_.clear();
    // What a rare large head or body left behind is not kept for the tunnel's life.
    if (held_.capacity() > kKeepBytes) held_.shrink_to_fit();
    if (ec) co_return Failf("write: {}", ec.message());
    co_return Status();
  }

  // The buffer body bytes are read into, made once per tunnel.
  std::span<char> bodyBuffer() {
    if (!body_buffer_) body_buffer_ = std::make_unique_for_overwrite<char[]>(kTunnelCopyBytes);
    return {body_buffer_.get(), kTunnelCopyBytes};
  }

  // The response's header fields in the order they are written, reused.
  std::vector<const Header::Field*>& fields() { return fields_; }

 private:
  static constexpr std::size_t kFlushBytes = 16 * 1024;
  static constexpr std::size_t kKeepBytes = 64 * 1024;

  Stream& stream_;
  std::string held_;
  std::unique_ptr<char[]> body_buffer_;
  std::vector<const Header::Field*> fields_;
};

// Answers a request that cannot be served, as the tunnel's last answer.
template <typename Wire>
asio::awaitable<void> refuse(Wire& wire, std::string_view status) {
  wire.held().append(RefusalAnswer(status));
  (void)co_await wire.Flush();  // the tunnel ends either way
}

// The client connection as the next layer under the TLS server stream: a
// ByteStream (with what the HTTP server had read past the CONNECT head) plus the
// lowest-layer access that the TLS stream asks of what it wraps.
//
// Going through the ByteStream costs two type-erased handlers per read or write;
// the tunnel's every record pays it unless the plain socket is used
// directly. Writes can always go there. Reads can once the bytes the server
// had read ahead are used up: the ByteStream hands those out first and as many as
// the read asks for, so a read through it that returns fewer bytes than
// asked has emptied them (or found none), and later reads are the socket's.
// bench/connect, kept-alive tunnels: 5.6 % fewer instructions per request
// (callgrind), 6 % less proxy CPU per request (12 paired rounds).
class ClientLayer {
 public:
  using executor_type = ByteStream::executor_type;
  using lowest_layer_type = ByteStream::Socket::lowest_layer_type;

  explicit ClientLayer(ByteStream conn) : conn_(std::move(conn)) {}

  executor_type get_executor() { return conn_.get_executor(); }
  lowest_layer_type& lowest_layer() { return conn_.socket().lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return const_cast<ByteStream&>(conn_).socket().lowest_layer(); }

  // Once the socket is read directly, handlers pass straight to it: an
  // initiation of this layer's own would move each one once more.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (socket_reads_) return conn_.socket().async_read_some(buffers, std::forward<Token>(token));
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          // The ByteStream fills the first buffer that has room, and only that one.
          std::size_t asked = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && asked == 0;
               ++it) {
            asked = asio::mutable_buffer(*it).size();
          }
          auto executor = asio::get_associated_executor(handler, conn_.get_executor());
          conn_.async_read_some(
              buffers, asio::bind_executor(std::move(executor), [this, asked, handler = std::move(handler)](
                                                                    error_code ec, std::size_t n) mutable {
                if (!ec && n < asked && !conn_.IsTls()) socket_reads_ = true;
                std::move(handler)(ec, n);
              }));
        },
        token, buffers);
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (conn_.IsTls()) return conn_.async_write_some(buffers, std::forward<Token>(token));
    return conn_.socket().async_write_some(buffers, std::forward<Token>(token));
  }

  ByteStream& conn() { return conn_; }

 private:
  ByteStream conn_;
  bool socket_reads_ = false;
};

using TlsClient = tls::Stream<ClientLayer>;


// How an answer's body is framed toward the client.
enum class AnswerFraming {
  kAsItCame,    // the upstream's head and length kept, the body written as it came
  kChunked,     // a length the client cannot know ahead: chunks (HTTP/1.1 clients)
  kUntilClose,  // the same to an HTTP/1.0 client: the end of the body is the close
};

// An answer keeps its framing where the upstream stated its length and no
// handler replaced the body (the pipeline drops the field then), and for
// HEAD, whose head is the upstream's and has no body after it.
AnswerFraming framingOf(const Response& response, bool head_request, const Request& request) {
  const std::string* field = response.header.Find("Content-Length");
  const bool stated = field != nullptr && response.content_length >= 0 &&
                      TrimOws(*field) == std::to_string(response.content_length);
  if (head_request || (stated && MayHaveBody(response.status_code, false))) return AnswerFraming::kAsItCame;
  if (request.proto_major == 1 && request.proto_minor == 0 && MayHaveBody(response.status_code, false)) {
    return AnswerFraming::kUntilClose;
  }
  return AnswerFraming::kChunked;
}

// Writes one answer into the tunnel: its head, its body as framed (none for
// an answer that cannot have one), the last chunk where chunked. False when
// the tunnel cannot go on (a failure, or a body the close ends).
// keep_alive: the client asked to keep the connection (HTTP/1.0's
// "Connection: keep-alive", HTTP/1.1 unless "close").
asio::awaitable<bool> writeAnswer(TunnelWire<TlsClient>& wire, Response& response, bool head_request,
                                  const Request& request, bool keep_alive, const ProxyCtx& ctx) {
  const CloseBodyOnExit close_body{response};
  const AnswerFraming framing = framingOf(response, head_request, request);
  const bool http10 = request.proto_major == 1 && request.proto_minor == 0;
  if (framing == AnswerFraming::kChunked) {
    // 1xx and 204 answers must not name a transfer coding at all.
    const bool names_coding = response.status_code >= 200 && response.status_code != 204;
    AppendResponseHead(wire.held(), response.status_code, response.header,
                       {.reason = StatusText(response), .sorted = true, .drop_length = true, .chunked = names_coding},
                       &wire.fields());
  } else if (framing == AnswerFraming::kUntilClose) {
    AppendResponseHead(wire.held(), response.status_code, response.header,
                       {.reason = StatusText(response), .sorted = true, .drop_length = true}, &wire.fields());
  } else {
    // An HTTP/1.0 client keeps the connection only when told it is kept.
    AppendResponseHead(wire.held(), response.status_code, response.header,
                       {.reason = StatusText(response),
                        .connection = http10 && keep_alive ? std::string_view("keep-alive") : std::string_view()});
  }
  // A response that cannot have a body gets no chunks either, or the
  // client would take the last-chunk line for the start of the next response.
  const bool has_body = MayHaveBody(response.status_code, head_request);
  const bool chunks = has_body && framing == AnswerFraming::kChunked;
  if (has_body && response.body && !response.body->Buffered()) {
    // The body is not here yet: the head need not wait for it.
    if (auto flushed = co_await wire.Flush(); !flushed) {
      ctx.Warnf("Cannot write TLS response header from mitm'd client: {}", flushed.error().message());
      co_return false;
    }
  }
  ChunkedWriter<TunnelWire<TlsClient>> chunked(wire);
  std::int64_t copied = 0;
  while (has_body && response.body) {
    const std::span<char> copy_buffer = wire.bodyBuffer();
    auto n = co_await response.body->Read(copy_buffer);
    if (!n) {
      ctx.Warnf("Cannot write TLS response body from mitm'd client: {}", n.error().message());
      co_return false;
    }
    if (*n == 0) break;
    std::optional<sealpost::Error> held;
    if (chunks) {
      held = chunked.Write(copy_buffer.first(*n)).error;
    } else {
      (void)wire.Write(std::string_view(copy_buffer.data(), *n));
    }
    copied += static_cast<std::int64_t>(*n);
    // Each piece goes to the client as it comes, unless the whole body is
    // known to be here already; then the end of the body follows at once.
    const bool whole = response.content_length >= 0 && copied >= response.content_length;
    Status flushed;
    if (held) {
      flushed = Fail(*held);
    } else if (!whole || wire.Full()) {
      flushed = co_await wire.Flush();
    }
    if (!flushed) {
      ctx.Warnf("Cannot write TLS response body from mitm'd client: {}", flushed.error().message());
      co_return false;
    }
  }
  if (chunks) {
    (void)chunked.Close();
    (void)wire.Write("\r\n");
  }
  if (auto flushed = co_await wire.Flush(); !flushed) {
    ctx.Warnf("Cannot write TLS response {} from mitm'd client: {}", chunks ? "chunked trailer" : "header end",
              flushed.error().message());
    co_return false;
  }
  // A body that came shorter than stated: only a close tells the client.
  if (framing == AnswerFraming::kAsItCame && has_body && copied < response.content_length) co_return false;
  co_return framing != AnswerFraming::kUntilClose;
}

// What the TLS interception does its own way in the tunnels' request loop:
// the URL from the tunnel's origin, and the answers rechunked into the TLS
// stream through one held wire.
class TlsEntry {
 public:
  TlsEntry(TlsClient& tls, const ProxyCtx& tunnel, const Request& connect)
      : wire_(tls), origin_("https", connect.host), tunnel_(tunnel), connect_(connect) {}

  std::string RemoteAddr() const { return connect_.remote_addr; }
  void ReadFailed(std::string_view why) const {
    tunnel_.Warnf("Cannot read TLS request from mitm'd client {} {}", connect_.host, why);
  }
  Status Prepare(Request& request) {
    tunnel_.Logf("req {}", connect_.host);
    return origin_.Rebuild(request);
  }
  asio::awaitable<void> Refuse(std::string_view status) { return refuse(wire_, status); }
  transport::RoundTripper* Upstream() { return nullptr; }

  asio::awaitable<bool> Answer(ProxyCtx& ctx, Forwarded& forwarded, bool head_request, bool keep_alive) {
    if (forwarded.error) {
      ctx.Warnf("Cannot read TLS response from mitm'd server {}", forwarded.error->message());
      // Only a time limit is answered: the client is told, and the tunnel
      // can carry its next request. Any other failure ends the tunnel unanswered.
      if (!forwarded.response) {
        if (forwarded.close) co_await refuse(wire_, "400 Bad Request");
        co_return false;
      }
    }
    co_return co_await writeAnswer(wire_, *forwarded.response, head_request, *ctx.Req, keep_alive, ctx);
  }
  bool Ready() const { return true; }

 private:
  TunnelWire<TlsClient> wire_;
  TunnelOrigin origin_;
  const ProxyCtx& tunnel_;
  const Request& connect_;
};

}  // namespace

// GCC 12 takes this coroutine's frame, allocated and freed by asio's own
// awaitable_frame_base operator new and delete, for a mismatched pair (GCC
// bug 109224, fixed in GCC 13): a false positive, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> serveInterceptedTLS(ProxyHttpServer& server, ClientConnPtr client,
                                          std::shared_ptr<asio::ssl::context> settings, std::shared_ptr<ProxyCtx> tunnel,
                                          RequestPtr connect) {
  TlsClient tls(ClientLayer(std::move(*client)), *settings);
  client.reset();
  // As on the listener: a limit that runs out shuts the receiving side, so
  // the read under way ends while an answer can still be written.
  Deadline deadline(tls.get_executor(), [&tls] {
    error_code ignored;
    tls.next_layer().lowest_layer().shutdown(asio::socket_base::shutdown_receive, ignored);
  });
  // The first head's limit starts with the handshake.
  deadline.Set(server.ReadHeaderTimeout);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec) {
    tunnel->Warnf("Cannot handshake client {} {}", connect->host, ec.message());
    plainlog::Printf("http: TLS handshake error from {}: {}", connect->remote_addr, ec.message());
  } else {
    try {
      TlsEntry entry(tls, *tunnel, *connect);
      co_await ServeTunnelRequests(server, tls, deadline, *tunnel, entry);
    } catch (const HandlerContractError& e) {
      // As on the listener: the tunnel goes, and nothing else.
      plainlog::Printf("http: panic serving {}: {}", connect->remote_addr, e.what());
    }
  }
  (void)tls.next_layer().conn().Close();
}
#pragma GCC diagnostic pop

}  // namespace sealpost::ostrel
