#include "support/fakeredis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

#include "jwt/noncestorage/redis/resp.h"

namespace sealpost::support {
namespace {

// Waits for a descriptor at most 50 ms at a time, so that stopping is noticed.
bool Readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 50) == 1;
}

}  // namespace

FakeRedis::FakeRedis(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
    ::close(listener_);
    throw std::runtime_error("fake redis: listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

FakeRedis::~FakeRedis() {
  stopping_ = true;
  acceptor_.join();
  for (auto& serving : serving_) serving.join();
  ::close(listener_);
}

std::string FakeRedis::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<std::vector<std::string>> FakeRedis::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FakeRedis::Accept() {
  while (!stopping_) {
    if (!Readable(listener_)) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    serving_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeRedis::Serve(int fd) {
  // A command is an array of bulk strings, which the reply reader reads too.
  jwt::noncestorage::redis::ReplyReader reader;
  char buffer[4096];
  while (!stopping_) {
    if (!Readable(fd)) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reader.Feed({buffer, static_cast<std::size_t>(n)});
    for (auto next = reader.Next(); next && *next; next = reader.Next()) {
      std::vector<std::string> words;
      for (std::size_t i = 0; i < (*next)->elements; ++i) {
        words.emplace_back(jwt::noncestorage::redis::ReplyText(*(*next)->element[i]));
      }
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(words);
      }
      const std::string reply = script_(words);
      if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    }
  }
  ::close(fd);
}

}  // namespace sealpost::support
