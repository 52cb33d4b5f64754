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
#include "ostrel/transport/http2upstream.h"

namespace sealpost::ostrel::transport {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kAlpnH2 = "\x02h2";

using Http2UpstreamPtr = std::shared_ptr<Http2Upstream>;

class Http2Transport final : public RoundTripper, public std::enable_shared_from_this<Http2Transport> {
 public:
  // http1: the transport whose dialling, limits and TLS settings it uses.
  explicit Http2Transport(TransportPtr http1) : http1_(std::move(http1)) {}

  asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request) override {
    const url::Url& url = request->url;
    if (url.scheme != "http" && url.scheme != "https") {
      co_return Failf("unsupported protocol scheme \"{}\"", url.scheme);
    }
    auto executor = co_await asio::this_coro::executor;
    const std::string key = Key(*request, executor);
    // A stream the upstream refused unprocessed goes once more, on another
    // connection.
    for (int attempt = 0;; ++attempt) {
      auto conn = co_await Connection(key, *request, executor);
      if (!conn) co_return Fail(conn.error());
      bool retry = false;
      auto response = co_await RoundTripOn(*conn, request, http1_->options().response_header_timeout, retry);
      if (response || !retry || attempt > 0) co_return response;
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
  asio::awaitable<Result<Http2UpstreamPtr>> Connection(const std::string& key, const Request& request,
                                                            const asio::any_io_executor& executor) {
    {
      std::lock_guard lock(pool_->mutex);
      auto& conns = pool_->conns[key];
      std::erase_if(conns, [](const Http2UpstreamPtr& conn) { return conn->over(); });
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
    auto conn = std::make_shared<Http2Upstream>(executor, http1_->options());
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
  void Start(const std::string& key, const Http2UpstreamPtr& conn, std::unique_ptr<Owned> stream) {
    {
      std::lock_guard lock(pool_->mutex);
      pool_->conns[key].push_back(conn);
    }
    auto run = [](Http2UpstreamPtr conn, std::unique_ptr<Owned> stream) -> asio::awaitable<void> {
      const std::function<void()> stop_reading = [&stream] {
        boost::system::error_code ignored;
        if constexpr (std::is_same_v<Owned, Stream>) {
          stream->shutdown(asio::socket_base::shutdown_receive, ignored);
        } else {
          stream->next_layer().shutdown(asio::socket_base::shutdown_receive, ignored);
        }
      };
      co_await conn->Run(*stream, stop_reading);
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

  struct Pool {
    std::mutex mutex;  // guards conns (each connection is used on its own thread only)
    std::map<std::string, std::vector<Http2UpstreamPtr>> conns;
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
