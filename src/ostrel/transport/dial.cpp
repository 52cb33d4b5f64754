// Opening connections: TCP with resolution, a time limit and keep-alive
// probes, or a Unix-domain socket; and the error texts of failed network
// operations.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ostrel/transport/detail.h"
#include "url/url.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace detail {

std::string ErrorText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  if (ec == asio::error::timed_out) return "i/o timeout";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return SystemErrorText(ec.value());
  }
  return ec.message();
}

std::string Endpoints(const Stream& stream) {
  error_code ec;
  auto local = stream.local_endpoint(ec);
  if (ec) return "";
  auto remote = stream.remote_endpoint(ec);
  if (ec) return "";
  auto text = [](const asio::generic::stream_protocol::endpoint& ep) -> std::string {
    if (ep.protocol().family() == AF_INET || ep.protocol().family() == AF_INET6) {
      asio::ip::tcp::endpoint ip;
      std::memcpy(ip.data(), ep.data(), std::min<std::size_t>(ep.size(), ip.capacity()));
      return JoinHostPort(ip.address().to_string(), std::to_string(ip.port()));
    }
    if (ep.protocol().family() == AF_UNIX) {
      asio::local::stream_protocol::endpoint unix_ep;
      std::memcpy(unix_ep.data(), ep.data(), std::min<std::size_t>(ep.size(), unix_ep.capacity()));
      unix_ep.resize(ep.size());
      return unix_ep.path().empty() ? "@" : unix_ep.path();
    }
    return "?";
  };
  return fmt::format("{}->{}", text(local), text(remote));
}

std::string ReadErrorText(const Stream& stream, const error_code& ec) {
  std::string endpoints = Endpoints(stream);
  std::string cause = ErrorText(ec);
  if (endpoints.empty()) return fmt::format("read: {}", cause);
  return fmt::format("read {}: read: {}", endpoints, cause);
}

std::string WriteErrorText(const Stream& stream, const error_code& ec) {
  std::string endpoints = Endpoints(stream);
  std::string cause = ErrorText(ec);
  if (endpoints.empty()) return fmt::format("write: {}", cause);
  return fmt::format("write {}: write: {}", endpoints, cause);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Runs for every request (the pool key): plain appends, one allocation.
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

bool IsIpLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace detail

namespace {

void SetKeepAlive(Stream& stream, std::chrono::nanoseconds interval) {
  int fd = stream.native_handle();
  int nodelay = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  if (interval <= std::chrono::nanoseconds::zero()) return;
  int on = 1;
  int seconds = static_cast<int>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Resolves and connects, trying each address in turn.
asio::awaitable<Result<Stream>> DialTcpUnlimited(std::string network, std::string host,
                                                 std::string port,
                                                 std::chrono::nanoseconds keep_alive) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto flags = asio::ip::resolver_base::numeric_service;
  auto [resolve_ec, results] = co_await resolver.async_resolve(
      host, port, flags, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) {
    if (resolve_ec == asio::error::host_not_found ||
        resolve_ec == asio::error::host_not_found_try_again) {
      co_return Failf("dial {}: lookup {}: no such host", network, host);
    }
    co_return Failf("dial {}: lookup {}: {}", network, host, detail::ErrorText(resolve_ec));
  }
  std::string last_error = fmt::format("dial {}: no address for {}", network, host);
  for (const auto& entry : results) {
    auto endpoint = entry.endpoint();
    bool v6 = endpoint.address().is_v6();
    if ((network == "tcp4" && v6) || (network == "tcp6" && !v6)) continue;
    Stream stream(executor);
    error_code ec;
    stream.open(asio::generic::stream_protocol(endpoint.protocol().family(), IPPROTO_TCP), ec);
    if (!ec) {
      std::tie(ec) = co_await stream.async_connect(
          asio::generic::stream_protocol::endpoint(endpoint), asio::as_tuple(asio::use_awaitable));
    }
    if (!ec) {
      SetKeepAlive(stream, keep_alive);
      co_return std::move(stream);
    }
    last_error = fmt::format("dial {} {}: connect: {}", network,
                             detail::JoinHostPort(endpoint.address().to_string(), port),
                             detail::ErrorText(ec));
  }
  co_return Fail(Error(std::move(last_error)));
}

}  // namespace

namespace detail {

asio::awaitable<Result<Stream>> DialTcp(std::string network, std::string address,
                                        std::chrono::nanoseconds timeout,
                                        std::chrono::nanoseconds keep_alive) {
  auto parts = url::SplitHostPort(address);
  if (!parts) co_return Failf("dial {} {}: {}", network, address, parts.error().message());
  std::string host(parts->host);
  std::string port(parts->port);
  if (timeout <= std::chrono::nanoseconds::zero()) {
    co_return co_await DialTcpUnlimited(network, host, port, keep_alive);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  auto outcome = co_await (DialTcpUnlimited(network, host, port, keep_alive) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return Fail(ErrDialTimeout());
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Result<Stream>> DialUnix(std::string path) {
  if (path.size() >= asio::local::stream_protocol::endpoint().capacity() - 2) {
    co_return Failf("dial unix {}: connect: file name too long", path);
  }
  Stream stream(co_await asio::this_coro::executor);
  error_code ec;
  stream.open(asio::generic::stream_protocol(AF_UNIX, 0), ec);
  if (!ec) {
    std::tie(ec) = co_await stream.async_connect(
        asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path)),
        asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return Failf("dial unix {}: connect: {}", path, detail::ErrorText(ec));
  co_return std::move(stream);
}

}  // namespace detail
}  // namespace sealpost::ostrel::transport
