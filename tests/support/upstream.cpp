#include "support/upstream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace sealpost::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string Received::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Received::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

bool Received::has(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return true;
  }
  return false;
}

Upstream::Upstream(ReplyFunc reply) : reply_(std::move(reply)) {
  if (!reply_) {
    reply_ = [](const Received&) {
      Reply reply;
      reply.body = "hello";
      return reply;
    };
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 1024) != 0) {
    throw std::runtime_error(fmt::format("upstream: cannot listen: {}", std::strerror(errno)));
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Upstream::~Upstream() { Stop(); }

std::string Upstream::Address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<Received> Upstream::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool Upstream::WaitForRequests(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

void Upstream::Release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void Upstream::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    released_ = true;
    changed_.notify_all();
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

void Upstream::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void Upstream::serve(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  asio::io_context context;
  asio::ip::tcp::socket socket(context, asio::ip::tcp::v4(), ::dup(fd));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(8 << 20);
    boost::system::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec) break;
    Received received;
    const auto& head = parser.get();
    received.method = std::string(head.method_string());
    received.target = std::string(head.target());
    received.version = head.version();
    received.chunked = parser.chunked();
    for (const auto& field : head) received.headers.emplace_back(field.name_string(), field.value());
    if (SameName(received.header("Expect"), "100-continue")) WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    std::array<char, 65536> piece;
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
      const std::size_t got = piece.size() - parser.get().body().size;
      received.body_bytes += got;
      if (received.body.size() < (1u << 20)) received.body.append(piece.data(), std::min(got, (1u << 20) - received.body.size()));
    }
    if (ec) break;
    Reply reply = reply_(received);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(received);
      changed_.notify_all();
    }
    if (reply.stall) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_; });
    }
    const std::uint64_t length = reply.stream_bytes > 0 ? reply.stream_bytes : reply.body.size();
    std::string head_text = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                        std::string(http::obsolete_reason(static_cast<http::status>(reply.status))));
    for (const auto& [n, v] : reply.headers) head_text += fmt::format("{}: {}\r\n", n, v);
    const bool no_body = received.method == "HEAD" || reply.status == 204 || reply.status == 304;
    if (reply.chunked) {
      head_text += "Transfer-Encoding: chunked\r\n";
    } else if (reply.status != 204 && reply.status != 304) {
      head_text += fmt::format("Content-Length: {}\r\n", length);
    }
    if (reply.close) head_text += "Connection: close\r\n";
    head_text += "\r\n";
    if (!WriteAll(fd, head_text)) break;
    if (!no_body) {
      std::uint64_t sent = 0;
      std::string block(reply.stream_bytes > 0 ? 65536 : 0, 'x');
      bool ok = true;
      while (ok && sent < length) {
        std::string_view part = reply.stream_bytes > 0
                                    ? std::string_view(block).substr(0, std::min<std::uint64_t>(block.size(), length - sent))
                                    : std::string_view(reply.body).substr(sent);
        if (reply.reset_after >= 0) {
          part = part.substr(0, static_cast<std::size_t>(
                                    std::max<std::int64_t>(0, reply.reset_after - static_cast<std::int64_t>(sent))));
          if (part.empty()) break;
        }
        if (reply.chunked) ok = WriteAll(fd, fmt::format("{:x}\r\n", part.size()));
        ok = ok && WriteAll(fd, part);
        if (reply.chunked) ok = ok && WriteAll(fd, "\r\n");
        sent += part.size();
      }
      if (!ok) break;
      if (reply.reset_after >= 0) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      if (reply.chunked && !WriteAll(fd, "0\r\n\r\n")) break;
    }
    if (reply.close || !head.keep_alive()) break;
  }
  {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
  }
  ::close(fd);
}

}  // namespace sealpost::support
