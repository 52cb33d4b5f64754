#pragma once
// Blocking test clients: a raw connection that sends bytes and reads HTTP
// responses (every read bounded by a receive timeout), and a runner for
// command-line clients such as curl.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sealpost::support {

struct ReadResponse {
  bool ok = false;        // a whole response was read
  std::string error;      // why not
  int status = 0;
  std::string reason;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port, or to a Unix socket path when path is given.
  explicit RawConn(int port, int timeout_ms = 10000);
  explicit RawConn(const std::string& unix_path, int timeout_ms = 10000);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Reads one response; head_request: the response to a HEAD has no body.
  ReadResponse Read(bool head_request = false);
  // Reads exactly n bytes (fewer when the peer closes or the timeout passes).
  std::string ReadExactly(std::size_t n);
  // Reads until the peer closes (or the timeout); the bytes received.
  std::string ReadToClose();
  // True when the peer closed the connection (end of stream or reset)
  // without sending anything more.
  bool PeerClosed();
  void ShutdownWrite();
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;  // received bytes not yet consumed
};

struct CommandResult {
  int exit_code = -1;
  std::string out;  // standard output
};

// Runs a shell command line; standard error is passed through.
CommandResult Run(const std::string& command);

// The number of open descriptors of this process.
int OpenDescriptors();

}  // namespace sealpost::support
