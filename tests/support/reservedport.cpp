#include "support/reservedport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace sealpost::support {
namespace {

// Binds 127.0.0.1:port (0: any) and holds the socket; the port bound, or 0.
// The bind itself is made without SO_REUSEADDR, so that it fails on a port
// some other program holds in the same way; the option is set afterwards,
// for the server that is to bind the port too.
int Reserve(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  // Never closed: the reservation lasts as long as the program.
  return ntohs(addr.sin_port);
}

}  // namespace

int ReservedLoopbackPort() {
  const int port = Reserve(0);
  if (port == 0) throw std::runtime_error("bind failed");
  return port;
}

bool ReserveLoopbackPort(int port) { return Reserve(port) == port; }

}  // namespace sealpost::support
