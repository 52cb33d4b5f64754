#include "proxy/readfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace sealpost::proxy {

namespace {

// Far beyond any certificate file; keeps a path such as /dev/zero from
// filling the memory.
constexpr std::size_t kMaxFileSize = 64 << 20;

// The C library's wording in lower case ("no such file or directory").
std::string reason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, reason(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read {}: {}", path, reason(errno));
    }
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      return Failf("read {}: file is larger than {} bytes", path, kMaxFileSize);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace sealpost::proxy
