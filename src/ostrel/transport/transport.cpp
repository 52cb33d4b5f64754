// The transport's round trip: where a request goes (origin, proxy, pool
// key), a pooled or fresh connection to it, one exchange on that connection
// and the once-only retry on a fresh one.

#include "ostrel/transport/transport.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ostrel/http/body.h"
#include "ostrel/http/requesthead.h"
#include "ostrel/http/sparebuffers.h"
#include "ostrel/transport/detail.h"
#include "ostrel/transport/exchange.h"
#include "ostrel/transport/pool.h"
#include "ostrel/transport/proxyconnect.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;
using namespace std::string_view_literals;

namespace {

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "Basic <base64(user:password)>" for a proxy URL with user information.
std::string BasicAuth(const url::Url& proxy) {
  std::string_view user = proxy.user;
  std::string credentials;
  if (auto colon = user.find(':'); colon != std::string_view::npos) {
    credentials = PercentDecode(user.substr(0, colon)) + ":" + PercentDecode(user.substr(colon + 1));
  } else {
    credentials = PercentDecode(user) + ":";
  }
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(credentials.data()),
                               static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

// Where a request goes: the origin's host and port (views into the
// request's URL, which outlives the exchange), the proxy in between, if
// any, and the pool key.
struct Target {
  bool tls = false;
  url::HostPort origin;  // the port defaulted from the scheme when the URL has none
  std::optional<url::Url> proxy;
  std::string proxy_address;
  std::string key;

  // host:port of the origin.
  std::string Address() const { return detail::JoinHostPort(origin.host, origin.port); }
  // The host name or address checked against the certificate.
  std::string ServerName() const { return std::string(origin.host); }
};

Status ResolveTarget(const Request& request, const Options& options, Target& target) {
  const url::Url& u = request.url;
  if (u.scheme != "http"sv && u.scheme != "https"sv) {
    return Failf("unsupported protocol scheme \"{}\"", u.scheme);
  }
  if (u.host.empty()) return Failf("http: no Host in request URL");
  target.tls = u.scheme == "https"sv;
  target.origin = url::SplitAuthority(u.host);
  if (target.origin.port.empty()) target.origin.port = target.tls ? "443" : "80";
  if (!options.unix_socket.empty()) {
    target.key.assign(u.scheme).append("|unix:").append(options.unix_socket);
    return {};
  }
  if (options.proxy) {
    auto proxy = options.proxy(request);
    if (!proxy) return Fail(proxy.error());
    if (*proxy) {
      if ((*proxy)->scheme != "http") {
        return Failf("proxyconnect tcp: proxy scheme \"{}\" is not supported", (*proxy)->scheme);
      }
      std::string proxy_port = (*proxy)->Port().empty() ? "80" : (*proxy)->Port();
      target.proxy_address = detail::JoinHostPort((*proxy)->Hostname(), proxy_port);
      target.proxy = std::move(*proxy);
    }
  }
  // scheme|host:port, IPv6 literals in brackets as detail::JoinHostPort writes them.
  const bool bracket = target.origin.host.find(':') != std::string_view::npos;
  const std::string_view open = bracket ? "|[" : "|";
  const std::string_view close = bracket ? "]:" : ":";
  // Plain appends: the key is made for every request, and a format call
  // showed in the engine's profile.
  target.key.assign(u.scheme).append(open).append(target.origin.host).append(close).append(target.origin.port);
  if (target.proxy) target.key.append("|via ").append(target.proxy_address).append("|").append(target.proxy->user);
  return {};
}

// Asks the HTTP proxy on stream for a tunnel to the target.
asio::awaitable<Status> AskHttpProxyForTunnel(Stream& stream, const Target& target) {
  const std::string address = target.Address();
  const std::string authorization = target.proxy->has_user ? BasicAuth(*target.proxy) : std::string();
  RequestHead head;
  if (auto made = RenderRequestHead(ConnectRequest(address),
                                    {.target = RequestTarget::kAuthority, .proxy_authorization = authorization}, head);
      !made) {
    co_return Fail(made.error().Wrap("proxyconnect tcp"));
  }
  // The answer to CONNECT has no body to read; the tunnel follows its head.
  auto reply = co_await ProxyConnect(stream, head.text, 0);
  if (reply.write_error) co_return Failf("proxyconnect tcp: {}", detail::WriteErrorText(stream, reply.write_error));
  if (reply.read_error) co_return Failf("proxyconnect tcp: {}", detail::ReadErrorText(stream, reply.read_error));
  if (reply.status != 200) {
    co_return Failf("proxyconnect tcp: proxy refused CONNECT to {}: {} {}", address, reply.status, reply.reason);
  }
  if (!reply.buffered.empty()) co_return Failf("proxyconnect tcp: proxy sent data before the tunnel opened");
  co_return Status{};
}

// A new connection for target: TCP (or the dial override), through the proxy
// when there is one, with TLS on top for https.
asio::awaitable<Result<UpstreamConnectionPtr>> Connect(Transport& transport, const Target& target) {
  auto conn = std::make_unique<UpstreamConnection>();
  conn->key = target.key;
  if (target.proxy) {
    auto stream = co_await transport.Dial("tcp", target.proxy_address);
    if (!stream) co_return Fail(stream.error().Wrap("proxyconnect tcp"));
    if (!target.tls) {
      conn->plain.emplace(std::move(*stream));
      co_return conn;
    }
    if (auto opened = co_await AskHttpProxyForTunnel(*stream, target); !opened) co_return Fail(opened.error());
    auto tls = co_await Handshake(std::move(*stream), *transport.Tls(), target.ServerName(),
                                  transport.options().tls_handshake_timeout);
    if (!tls) co_return Fail(tls.error());
    conn->tls = std::move(*tls);
    co_return conn;
  }
  auto stream = co_await transport.Dial("tcp", target.Address());
  if (!stream) co_return Fail(stream.error());
  if (!target.tls) {
    conn->plain.emplace(std::move(*stream));
    co_return conn;
  }
  auto tls = co_await Handshake(std::move(*stream), *transport.Tls(), target.ServerName(),
                                transport.options().tls_handshake_timeout);
  if (!tls) co_return Fail(tls.error());
  conn->tls = std::move(*tls);
  co_return conn;
}

// The request's head as it goes to target: absolute form to a proxy (with
// its credentials), origin form otherwise.
Status RenderHead(const Request& request, const Target& target, bool close, RequestHead& out) {
  // A proxy is given the whole URL (absolute form), except through a tunnel.
  const bool absolute = target.proxy && !target.tls;
  const std::string authorization = absolute && target.proxy->has_user ? BasicAuth(*target.proxy) : std::string();
  return RenderRequestHead(request,
                           {.target = absolute ? RequestTarget::kAbsolute : RequestTarget::kOrigin,
                            .close = close,
                            .proxy_authorization = authorization},
                           out);
}

// The longest request body kept for a second sending.
constexpr std::size_t kMaxReplayBytes = 64 * 1024;

// A request body that keeps what it hands out (up to kMaxReplayBytes), so
// that an idempotent request sent on a connection that turned out closed
// can go again from its body's first byte. Closing is left to whoever
// holds the body itself.
class ReplayableBody final : public Body {
 public:
  explicit ReplayableBody(BodyPtr inner) : inner_(std::move(inner)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<char> out) override {
    if (replayed_ < kept_.size()) {
      const std::size_t n = std::min(out.size(), kept_.size() - replayed_);
      std::memcpy(out.data(), kept_.data() + replayed_, n);
      replayed_ += n;
      co_return n;
    }
    auto n = co_await inner_->Read(out);
    if (n && *n > 0 && !rewound_) {
      if (kept_.size() + *n <= kMaxReplayBytes) {
        kept_.append(out.data(), *n);
      } else {
        lost_ = true;
      }
    }
    replayed_ = kept_.size();
    co_return n;
  }
  Status Close() override { return {}; }
  bool Buffered() const override { return replayed_ < kept_.size() || inner_->Buffered(); }
  bool Malformed() const override { return inner_->Malformed(); }
  bool TimedOut() const override { return inner_->TimedOut(); }

  // Hands the body out again from its first byte; false when more of it was
  // read than kept. Once only.
  bool Rewind() {
    if (lost_ || rewound_) return false;
    rewound_ = true;
    replayed_ = 0;
    return true;
  }

 private:
  const BodyPtr inner_;
  std::string kept_;
  std::size_t replayed_ = 0;
  bool rewound_ = false;
  bool lost_ = false;
};

bool Idempotent(const Request& request) {
  const std::string& m = request.method;
  return m == "GET"sv || m == "HEAD"sv || m == "OPTIONS"sv || m == "TRACE"sv || m == "PUT"sv || m == "DELETE"sv ||
         request.header.Has("Idempotency-Key") || request.header.Has("X-Idempotency-Key");
}

}  // namespace

Transport::Transport(Options options, TlsConfigPtr tls, std::shared_ptr<Pool> pool)
    : options_(std::move(options)), tls_(std::move(tls)), pool_(std::move(pool)) {}

Transport::~Transport() = default;

bool Transport::HasDialOverride() const {
  return static_cast<bool>(options_.dial) || !options_.unix_socket.empty();
}

asio::awaitable<Result<Stream>> Transport::Dial(std::string network, std::string address) {
  if (options_.dial) co_return co_await options_.dial(std::move(network), std::move(address));
  if (!options_.unix_socket.empty()) co_return co_await detail::DialUnix(options_.unix_socket);
  if (network == "unix") co_return co_await detail::DialUnix(std::move(address));
  co_return co_await detail::DialTcp(std::move(network), std::move(address), options_.dial_timeout,
                                     options_.keep_alive);
}

void Transport::CloseIdleConnections() { pool_->CloseAll(); }

std::size_t Transport::IdleConnections() const { return pool_->Count(); }

asio::awaitable<Result<ResponsePtr>> Transport::RoundTrip(RequestPtr request) {
  // The request body is ours to close, whatever happens.
  struct CloseBody {
    BodyPtr body;
    ~CloseBody() {
      if (body) (void)body->Close();
    }
  } close_body{request->body};

  Target target;
  if (auto resolved = ResolveTarget(*request, options_, target); !resolved) co_return Fail(resolved.error());
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  bool keep_alive = !options_.disable_keep_alives;
  RequestHead out;
  if (auto built = RenderHead(*request, target, !keep_alive, out); !built) co_return Fail(built.error());
  bool wait_for_continue =
      out.expect_continue && options_.expect_continue_timeout > std::chrono::nanoseconds::zero();
  const bool idempotent = Idempotent(*request);
  // Such a request goes once more on a fresh connection when a reused one
  // turns out closed, so a connection idle only briefly is taken unchecked.
  const bool retried_if_stale = idempotent && !out.has_body;

  // The body as the exchanges read it: kept for a second sending when a
  // reused connection carries an idempotent request's body.
  BodyPtr body = request->body;
  std::shared_ptr<ReplayableBody> replayable_body;
  for (int attempt = 0;; ++attempt) {
    UpstreamConnectionPtr conn = pool_->Get(target.key, context, retried_if_stale && attempt == 0);
    bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = co_await Connect(*this, target);
      if (!fresh) co_return Fail(fresh.error());
      conn = std::move(*fresh);
    }
    if (reused && attempt == 0 && idempotent && out.has_body) {
      replayable_body = std::make_shared<ReplayableBody>(request->body);
      body = replayable_body;
    }
    // Pooled connections wait without read room; it comes back for the exchange.
    if (conn->buffer.capacity() == 0) conn->buffer = SpareBuffers::Take();

    Exchanged exchanged;
    if (wait_for_continue) {
      exchanged = co_await asio::co_spawn(asio::make_strand(executor),
                                          ExchangeExpectingContinue(*conn, out, body, keep_alive,
                                                                    options_.expect_continue_timeout,
                                                                    options_.response_header_timeout),
                                          asio::use_awaitable);
    } else {
      exchanged = co_await Exchange(*conn, out, body, keep_alive, options_.response_header_timeout);
    }
    conn->Unlimit();
    // An upstream that did not answer in time is not asked again.
    if (!exchanged.head && conn->TimedOut()) co_return Fail(ErrUpstreamTimeout());

    if (!exchanged.head) {
      // An idle connection the upstream had closed in the meantime: the
      // request goes once more on a fresh one when sending it twice does no
      // harm (its body again from the first byte, when it was kept), or
      // when its body had not gone out yet (the upstream cannot have acted
      // on a request it never saw whole).
      if (reused && attempt == 0 && !exchanged.received) {
        const bool resendable = exchanged.replayable || (replayable_body && replayable_body->Rewind());
        if (idempotent && resendable) continue;
        if (out.has_body && !exchanged.body_started && exchanged.replayable) continue;
      }
      co_return Fail(exchanged.head.error());
    }
    co_return TakeResponse(request, pool_, std::move(conn), exchanged.reusable, out.head_method,
                           options_.response_body_timeout);
  }
}

Options DefaultOptions() {
  Options options;
  options.dial_timeout = std::chrono::seconds(30);
  options.keep_alive = std::chrono::seconds(30);
  options.tls_handshake_timeout = std::chrono::seconds(10);
  options.expect_continue_timeout = std::chrono::seconds(1);
  return options;
}

Options UnixSocketOptions(std::string path) {
  Options options;
  options.unix_socket = std::move(path);
  return options;
}

Result<TransportPtr> NewTransport(Options options) {
  TlsConfigPtr tls = options.tls;
  if (!tls) {
    auto system = NewSystemTlsConfig();
    if (!system) return Fail(system.error());
    tls = std::move(*system);
  }
  auto pool = std::make_shared<Pool>(options);
  return std::make_shared<Transport>(std::move(options), std::move(tls), std::move(pool));
}

TransportPtr NewDefaultTransport() {
  Options options = DefaultOptions();
  options.proxy = ProxyFromEnvironment();
  auto transport = NewTransport(std::move(options));
  // Loading the system trust store only fails when OpenSSL cannot allocate.
  if (!transport) throw std::runtime_error(transport.error().message());
  return *transport;
}

}  // namespace sealpost::ostrel::transport
