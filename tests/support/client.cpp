#include "support/client.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace sealpost::support {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

void SetTimeout(int fd, int timeout_ms) {
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string ReadResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return v;
  }
  return {};
}

std::vector<std::string> ReadResponse::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

bool ReadResponse::has(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return true;
  }
  return false;
}

RawConn::RawConn(int port, int timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeout(fd_, timeout_ms);
}

RawConn::RawConn(const std::string& unix_path, int timeout_ms) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, unix_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  SetTimeout(fd_, timeout_ms);
}

RawConn::~RawConn() { Close(); }

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ReadResponse RawConn::Read(bool head_request) {
  ReadResponse out;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head_request);
  std::array<char, 65536> chunk;
  for (;;) {
    if (!pending_.empty()) {
      beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      pending_.erase(0, used);
      if (ec && ec != http::error::need_more) {
        out.error = ec.message();
        return out;
      }
      if (parser.is_done()) break;
      if (used > 0 && !pending_.empty()) continue;
    }
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n < 0) {
      out.error = std::strerror(errno);
      return out;
    }
    if (n == 0) {
      // A peer that closes before sending anything gave no answer at all
      // (and Beast's parser must not be told of an end it never began).
      if (!parser.got_some()) {
        out.error = "connection closed";
        return out;
      }
      beast::error_code ec;
      parser.put_eof(ec);
      if (ec || !parser.is_done()) {
        out.error = ec ? ec.message() : "connection closed";
        return out;
      }
      break;
    }
    pending_.append(chunk.data(), static_cast<std::size_t>(n));
  }
  const auto& message = parser.get();
  out.ok = true;
  out.status = message.result_int();
  out.reason = std::string(message.reason());
  out.version = message.version();
  for (const auto& field : message) out.headers.emplace_back(field.name_string(), field.value());
  out.body = message.body();
  return out;
}

std::string RawConn::ReadExactly(std::size_t n) {
  std::array<char, 65536> chunk;
  while (pending_.size() < n) {
    const ssize_t got = ::recv(fd_, chunk.data(), std::min(chunk.size(), n - pending_.size()), 0);
    if (got <= 0) break;
    pending_.append(chunk.data(), static_cast<std::size_t>(got));
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

std::string RawConn::ReadToClose() {
  std::string out = std::move(pending_);
  pending_.clear();
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return out;
}

bool RawConn::PeerClosed() {
  if (!pending_.empty()) return false;
  char byte;
  const ssize_t n = ::recv(fd_, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

CommandResult Run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk;
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.out.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

}  // namespace sealpost::support
