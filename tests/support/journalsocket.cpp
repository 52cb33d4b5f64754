#include "support/journalsocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace sealpost::support {

Datagram::Datagram(Datagram&& other) noexcept : data(std::move(other.data)), fds(std::move(other.fds)) {
  other.fds.clear();
}

Datagram::~Datagram() {
  for (int fd : fds) ::close(fd);
}

JournalSocket::JournalSocket(std::string path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd_ < 0 || path_.size() >= sizeof address.sun_path) throw std::runtime_error("journal socket: " + path_);
  std::memcpy(address.sun_path, path_.data(), path_.size());
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
  }
  // Large entries arrive whole or through a file, never cut: room for them.
  int size = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

JournalSocket::~JournalSocket() { Close(); }

void JournalSocket::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = -1;
}

std::optional<Datagram> JournalSocket::Receive(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  // The size of the waiting datagram, so that the buffer holds it whole.
  const ssize_t size = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size < 0) return std::nullopt;
  Datagram got;
  got.data.resize(static_cast<std::size_t>(size));
  iovec piece{got.data.data(), got.data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
  msghdr header{};
  header.msg_iov = &piece;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  if (::recvmsg(fd_, &header, MSG_CMSG_CLOEXEC) < 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      got.fds.push_back(fd);
    }
  }
  return got;
}

std::string LittleEndian64(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string ReadDescriptor(int fd) {
  std::string out;
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

}  // namespace sealpost::support
