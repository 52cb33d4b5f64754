#pragma once
// A loopback HTTP/1.1 upstream for tests: listens on 127.0.0.1 (port 0),
// serves each connection in a thread of its own, records every request it
// receives and answers as the test's reply function says. Replies can stream
// a generated body, stall until released, or reset the connection midway.
//
//   support::Upstream upstream([](const support::Received& r) {
//     return support::Reply{.status = 200, .body = "hello"};
//   });
//   ... send to upstream.Address() ...
//   upstream.Requests()[0].header("X-Token");

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sealpost::support {

struct Received {
  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, Host included
  std::string body;             // first 1 MiB of the body
  std::uint64_t body_bytes = 0;  // the whole body's length
  bool chunked = false;

  // The first value of a header ("" when absent), names without regard to case.
  std::string header(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;            // send the body chunked instead of with Content-Length
  std::uint64_t stream_bytes = 0;  // when set: a generated body of this length instead of body
  bool stall = false;              // wait for Release() (or Stop) before answering
  // When set: send the head and this many body bytes, then reset the connection.
  std::int64_t reset_after = -1;
  bool close = false;  // close the connection after this answer
};

class Upstream {
 public:
  using ReplyFunc = std::function<Reply(const Received&)>;
  // By default answers 200 with the body "hello".
  explicit Upstream(ReplyFunc reply = nullptr);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // "127.0.0.1:port"
  std::string Address() const;
  int Port() const { return port_; }
  std::string Url() const { return "http://" + Address(); }

  std::vector<Received> Requests() const;
  std::size_t Connections() const { return connections_.load(); }
  // Waits (bounded) until n requests have arrived; false on timeout.
  bool WaitForRequests(std::size_t n, int timeout_ms = 10000) const;
  // Lets stalled replies go on.
  void Release();
  void Stop();

 private:
  void acceptLoop();
  void serve(int fd);

  ReplyFunc reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> requests_;
  std::vector<int> open_fds_;
  bool released_ = false;
  bool stopped_ = false;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace sealpost::support
