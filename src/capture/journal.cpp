#include "capture/journal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "log/logger.h"

namespace sealpost::capture {
namespace {

Error JournalError(std::string_view text) {
  Error error = Errorf("journal error: {}", text);
  WriteErrorLine(error.message());
  return error;
}

void AppendVariable(std::string& datagram, std::string_view name, std::string_view value) {
  datagram += name;
  if (value.find('\n') == std::string_view::npos) {
    datagram += '=';
  } else {
    datagram += '\n';
    std::uint64_t length = value.size();
    for (int i = 0; i < 8; ++i) datagram += static_cast<char>((length >> (8 * i)) & 0xff);
  }
  datagram += value;
  datagram += '\n';
}

// Closes the descriptor on every way out.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

bool IsUnixSocket(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX;
}

}  // namespace

void WriteErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  log::WriteLines(line);
}

std::shared_ptr<Journal> Journal::Open(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd >= 0 && path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return std::make_shared<Journal>(fd, path);
    }
  }
  if (fd >= 0) ::close(fd);
  return std::make_shared<Journal>(-1, path);
}

Journal::Journal(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

Status Journal::Send(std::string_view message, int priority, const Variables& variables) {
  if (!IsOpen()) return Fail(JournalError("could not connect to journald socket"));
  std::string datagram;
  AppendVariable(datagram, "PRIORITY", fmt::format("{}", priority));
  AppendVariable(datagram, "MESSAGE", message);
  for (const auto& [name, value] : variables) AppendVariable(datagram, name, value);

  ssize_t sent;
  do {
    sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return {};
  const int error = errno;
  if (error == EMSGSIZE || error == ENOBUFS) return SendThroughFile(datagram);
  return Fail(JournalError(fmt::format("write {}: {}", address_, SystemErrorText(error))));
}

// The datagram did not fit the socket: the journal reads it from a file
// instead, one that has no name left by the time the descriptor is passed.
Status Journal::SendThroughFile(std::string_view datagram) {
  char path[] = "/dev/shm/journal.XXXXXXXXXXX";  // "journal.XXXXX" and the six characters mkostemp fills
  const int file = ::mkostemp(path, O_CLOEXEC);
  if (file < 0) return Fail(JournalError(fmt::format("open /dev/shm/journal.XXXXX*: {}", SystemErrorText(errno))));
  FileCloser closer(file);
  if (::unlink(path) != 0) return Fail(JournalError(fmt::format("remove {}: {}", path, SystemErrorText(errno))));
  for (std::string_view rest = datagram; !rest.empty();) {
    const ssize_t written = ::write(file, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(JournalError(fmt::format("write {}: {}", path, SystemErrorText(errno))));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (!IsUnixSocket(fd_)) return Fail(JournalError("can't send file through non-Unix connection"));

  msghdr header{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &file, sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(fd_, &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(JournalError(fmt::format("write {}: {}", address_, SystemErrorText(errno))));
  return {};
}

}  // namespace sealpost::capture
