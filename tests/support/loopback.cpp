#include "support/loopback.h"

#include <strings.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace sealpost::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

int RecordedRequest::Count(const std::string& name) const {
  int count = 0;
  for (const auto& [n, v] : headers) count += strcasecmp(n.c_str(), name.c_str()) == 0;
  return count;
}

namespace {

std::unique_ptr<asio::ssl::context> serverContext(const TlsIdentity* tls) {
  if (tls == nullptr) return nullptr;
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(tls->cert_pem));
  ctx->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  return ctx;
}

RecordedRequest record(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
  r.body = req.body();
  return r;
}

// One loopback listener served by one io thread.
struct Server {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::thread thread;

  template <typename Handle>
  void Start(Handle handle) {
    asio::co_spawn(io, accept(std::move(handle)), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void Stop() {
    asio::post(io, [this] { io.stop(); });
    thread.join();
  }

  template <typename Handle>
  asio::awaitable<void> accept(Handle handle) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io, handle(std::move(socket)), asio::detached);
    }
  }
};

template <typename Stream>
asio::awaitable<void> serveHttp(Stream& stream, RecordingOrigin::Impl& impl);

}  // namespace

struct RecordingOrigin::Impl {
  Server server;
  std::vector<RecordedRequest> requests;
  int connections = 0;

  asio::awaitable<void> Serve(tcp::socket socket) {
    {
      std::lock_guard lock(server.mutex);
      ++connections;
    }
    if (!server.tls) {
      co_await serveHttp(socket, *this);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *server.tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await serveHttp(stream, *this);
  }
};

namespace {

template <typename Stream>
asio::awaitable<void> serveHttp(Stream& stream, RecordingOrigin::Impl& impl) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
    if (ec) co_return;
    {
      std::lock_guard lock(impl.server.mutex);
      impl.requests.push_back(record(req));
    }
    http::response<http::string_body> res(http::status::ok, 11);
    res.set(http::field::content_type, "text/plain");
    res.set("X-Origin", "yes");
    res.body() = "origin saw " + std::string(req.target());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

template <typename Stream>
asio::awaitable<void> relay(Stream& from, tcp::socket& to, beast::flat_buffer& leftover) {
  if (leftover.size() > 0) {
    co_await asio::async_write(to, leftover.data(), use_tuple);
    leftover.consume(leftover.size());
  }
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), use_tuple);
    if (wec) break;
  }
  beast::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

template <typename Stream>
asio::awaitable<void> relayBack(tcp::socket& from, Stream& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), use_tuple);
    if (wec) break;
  }
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    beast::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    co_await to.async_shutdown(use_tuple);
  }
}

}  // namespace

RecordingOrigin::RecordingOrigin(const TlsIdentity* tls) : impl_(std::make_unique<Impl>()) {
  impl_->server.tls = serverContext(tls);
  impl_->server.Start([impl = impl_.get()](tcp::socket s) { return impl->Serve(std::move(s)); });
}
RecordingOrigin::~RecordingOrigin() { impl_->server.Stop(); }
std::uint16_t RecordingOrigin::port() const { return impl_->server.acceptor.local_endpoint().port(); }
std::vector<RecordedRequest> RecordingOrigin::Requests() const {
  std::lock_guard lock(impl_->server.mutex);
  return impl_->requests;
}
int RecordingOrigin::Connections() const {
  std::lock_guard lock(impl_->server.mutex);
  return impl_->connections;
}

struct UpstreamConnectProxy::Impl {
  Server server;
  Options options;
  std::vector<RecordedRequest> connects;

  asio::awaitable<void> Serve(tcp::socket socket) {
    if (!server.tls) {
      co_await serveConnect(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *server.tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await serveConnect(stream);
  }

  template <typename Stream>
  asio::awaitable<void> serveConnect(Stream& stream) {
    using namespace asio::experimental::awaitable_operators;
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT has no body
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    auto& req = parser.get();
    {
      std::lock_guard lock(server.mutex);
      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& field : req) r.headers.emplace_back(field.name_string(), field.value());
      connects.push_back(std::move(r));
    }
    if (options.refuse_status != 0) {
      http::response<http::string_body> res(static_cast<http::status>(options.refuse_status), 11);
      res.body() = options.refuse_body;
      res.prepare_payload();
      co_await http::async_write(stream, res, use_tuple);
      co_return;
    }
    std::string target(req.target());
    auto colon = target.rfind(':');
    tcp::socket upstream(server.io);
    auto [cec] = co_await upstream.async_connect(
        tcp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                      static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))),
        use_tuple);
    if (cec) {
      std::string_view bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(bad), use_tuple);
      co_return;
    }
    std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(ok), use_tuple);
    co_await (relay(stream, upstream, buffer) && relayBack(upstream, stream));
  }
};

UpstreamConnectProxy::UpstreamConnectProxy(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->server.tls = serverContext(impl_->options.tls);
  impl_->server.Start([impl = impl_.get()](tcp::socket s) { return impl->Serve(std::move(s)); });
}
UpstreamConnectProxy::~UpstreamConnectProxy() { impl_->server.Stop(); }
std::uint16_t UpstreamConnectProxy::port() const {
  return impl_->server.acceptor.local_endpoint().port();
}
std::vector<RecordedRequest> UpstreamConnectProxy::Connects() const {
  std::lock_guard lock(impl_->server.mutex);
  return impl_->connects;
}

}  // namespace sealpost::testsupport
