#include "transport_upstream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace sealpost::testsupport {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Socket = asio::generic::stream_protocol::socket;
using boost::system::error_code;

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string ReceivedRequest::Get(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (SameName(key, name)) return value;
  }
  return "";
}

bool ReceivedRequest::Has(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return SameName(f.first, name); });
}

struct UpstreamConn::Impl {
  std::optional<Socket> plain;
  std::unique_ptr<asio::ssl::stream<Socket>> tls;
  boost::beast::flat_buffer buffer;
  std::unique_ptr<http::request_parser<http::buffer_body>> parser;
  int index = 0;

  Socket& Lowest() { return tls ? tls->next_layer() : *plain; }

  template <typename F>
  auto With(F&& f) {
    if (tls) return f(*tls);
    return f(*plain);
  }
};

UpstreamConn::UpstreamConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpstreamConn::~UpstreamConn() = default;

int UpstreamConn::index() const { return impl_->index; }

asio::awaitable<std::optional<ReceivedRequest>> UpstreamConn::ReadHead() {
  impl_->parser = std::make_unique<http::request_parser<http::buffer_body>>();
  impl_->parser->body_limit(boost::none);
  error_code ec = co_await impl_->With([this](auto& stream) -> asio::awaitable<error_code> {
    auto [ec, n] = co_await http::async_read_header(stream, impl_->buffer, *impl_->parser,
                                                    asio::as_tuple(asio::use_awaitable));
    co_return ec;
  });
  if (ec) co_return std::nullopt;
  const auto& message = impl_->parser->get();
  ReceivedRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version();
  for (const auto& field : message) {
    request.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.chunked = impl_->parser->chunked();
  co_return request;
}

asio::awaitable<bool> UpstreamConn::ReadBody(ReceivedRequest& request, bool keep,
                                             std::function<void(std::uint64_t)> on_bytes) {
  std::array<char, 16384> chunk;
  auto& parser = *impl_->parser;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    error_code ec = co_await impl_->With([this](auto& stream) -> asio::awaitable<error_code> {
      auto [ec, n] = co_await http::async_read_some(stream, impl_->buffer, *impl_->parser,
                                                    asio::as_tuple(asio::use_awaitable));
      co_return ec;
    });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    std::size_t n = chunk.size() - parser.get().body().size;
    request.body_bytes += n;
    if (keep) request.body.append(chunk.data(), n);
    if (on_bytes && n > 0) on_bytes(request.body_bytes);
  }
  co_return true;
}

asio::awaitable<std::optional<ReceivedRequest>> UpstreamConn::ReadRequest(bool keep_body) {
  auto request = co_await ReadHead();
  if (!request) co_return std::nullopt;
  if (!co_await ReadBody(*request, keep_body)) co_return std::nullopt;
  co_return request;
}

asio::awaitable<bool> UpstreamConn::Write(std::string_view bytes) {
  error_code ec = co_await impl_->With([bytes](auto& stream) -> asio::awaitable<error_code> {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    co_return ec;
  });
  co_return !ec;
}

void UpstreamConn::Reset() {
  ::linger option{1, 0};
  ::setsockopt(impl_->Lowest().native_handle(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
  error_code ignored;
  impl_->Lowest().close(ignored);
}

void UpstreamConn::Close() {
  error_code ignored;
  impl_->Lowest().shutdown(Socket::shutdown_both, ignored);
  impl_->Lowest().close(ignored);
}

asio::awaitable<void> UpstreamConn::Tunnel(std::string address) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto colon = address.rfind(':');
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(
      address.substr(0, colon), address.substr(colon + 1), asio::as_tuple(asio::use_awaitable));
  asio::ip::tcp::socket target(executor);
  error_code ec = resolve_ec;
  if (!ec) std::tie(ec, std::ignore) = co_await asio::async_connect(target, results, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_await Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  if (!co_await Write("HTTP/1.1 200 Connection established\r\n\r\n")) co_return;
  Socket& client = *impl_->plain;
  auto pump = [](auto& from, auto& to, boost::beast::flat_buffer* pending) -> asio::awaitable<void> {
    if (pending && pending->size() > 0) {
      co_await asio::async_write(to, pending->data(), asio::as_tuple(asio::use_awaitable));
      pending->consume(pending->size());
    }
    std::array<char, 16384> chunk;
    for (;;) {
      auto [read_ec, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (read_ec) break;
      auto [write_ec, m] = co_await asio::async_write(to, asio::buffer(chunk.data(), n),
                                                      asio::as_tuple(asio::use_awaitable));
      if (write_ec) break;
    }
    error_code ignored;
    to.shutdown(asio::socket_base::shutdown_send, ignored);
  };
  co_await (pump(client, target, &impl_->buffer) && pump(target, client, nullptr));
}

TestUpstream::TestUpstream(Handler handler, std::optional<Tls> tls) : handler_(std::move(handler)) {
  if (tls) {
    tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
    tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  Start(asio::generic::stream_protocol::endpoint(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
}

TestUpstream::TestUpstream(Handler handler, const std::string& unix_path)
    : handler_(std::move(handler)), unix_path_(unix_path) {
  Start(asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(unix_path)));
}

void TestUpstream::Start(asio::generic::stream_protocol::endpoint endpoint) {
  acceptor_ = std::make_unique<asio::basic_socket_acceptor<asio::generic::stream_protocol>>(io_);
  int protocol = unix_path_.empty() ? IPPROTO_TCP : 0;
  acceptor_->open(asio::generic::stream_protocol(endpoint.protocol().family(), protocol));
  if (unix_path_.empty()) acceptor_->set_option(asio::socket_base::reuse_address(true));
  acceptor_->bind(endpoint);
  acceptor_->listen();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (int index = 0;; ++index) {
          auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          accepted_->fetch_add(1);
          auto impl = std::make_unique<UpstreamConn::Impl>();
          impl->index = index;
          Handler handler = handler_;
          auto tls = tls_;
          asio::co_spawn(
              io_,
              [impl = std::move(impl), handler, tls, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                if (tls) {
                  impl->tls = std::make_unique<asio::ssl::stream<Socket>>(std::move(socket), *tls);
                  auto [ec] = co_await impl->tls->async_handshake(asio::ssl::stream_base::server,
                                                                 asio::as_tuple(asio::use_awaitable));
                  if (ec) co_return;
                } else {
                  impl->plain.emplace(std::move(socket));
                }
                UpstreamConn conn(std::move(impl));
                co_await handler(conn);
              },
              [](std::exception_ptr error) {
                if (error) {
                  try {
                    std::rethrow_exception(error);
                  } catch (const std::exception& e) {
                    std::fprintf(stderr, "test upstream handler failed: %s\n", e.what());
                  }
                }
              });
        }
      },
      asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

TestUpstream::~TestUpstream() {
  io_.stop();
  for (auto& thread : threads_) thread.join();
  acceptor_.reset();
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

std::string TestUpstream::Address() const {
  if (!unix_path_.empty()) return unix_path_;
  return "127.0.0.1:" + std::to_string(Port());
}

std::uint16_t TestUpstream::Port() const {
  asio::ip::tcp::endpoint endpoint;
  auto local = acceptor_->local_endpoint();
  std::memcpy(endpoint.data(), local.data(), std::min<std::size_t>(local.size(), endpoint.capacity()));
  return endpoint.port();
}

}  // namespace sealpost::testsupport
