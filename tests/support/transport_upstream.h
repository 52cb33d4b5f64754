#pragma once
// A scriptable HTTP/1.1 peer on 127.0.0.1:0 (plain or TLS) or on a Unix
// socket, running on its own threads. Each accepted connection is handed to
// the test's handler coroutine, which reads requests and writes raw bytes as
// the case needs: well-formed answers, stalls, resets, 100 Continue, or a
// relayed tunnel (to play an HTTP proxy).
//
//   testsupport::TestUpstream upstream([](testsupport::UpstreamConn& conn) -> asio::awaitable<void> {
//     while (auto request = co_await conn.ReadRequest()) {
//       co_await conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
//     }
//   });
//   upstream.Address();      // "127.0.0.1:40123"
//   upstream.Connections();  // connections accepted so far

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

namespace sealpost::testsupport {

struct ReceivedRequest {
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> fields;
  bool chunked = false;
  std::string body;              // kept unless the body was only counted
  std::uint64_t body_bytes = 0;  // bytes of body received

  // The first value of a field ("" when absent); names without regard to case.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

class UpstreamConn {
 public:
  struct Impl;
  explicit UpstreamConn(std::unique_ptr<Impl> impl);
  ~UpstreamConn();

  // The head of the next request; none when the peer closed or sent garbage.
  boost::asio::awaitable<std::optional<ReceivedRequest>> ReadHead();
  // The body of the request whose head was read last, into request.body
  // (or only counted, with keep false). on_bytes sees the running total.
  boost::asio::awaitable<bool> ReadBody(ReceivedRequest& request, bool keep = true,
                                        std::function<void(std::uint64_t)> on_bytes = {});
  // Head and body.
  boost::asio::awaitable<std::optional<ReceivedRequest>> ReadRequest(bool keep_body = true);

  boost::asio::awaitable<bool> Write(std::string_view bytes);
  // Ends the connection with a TCP reset (no orderly close).
  void Reset();
  void Close();
  // Answers "200" to the CONNECT just read and relays bytes between this
  // connection and address until either side ends (plain connections only).
  boost::asio::awaitable<void> Tunnel(std::string address);

  // Zero-based number of this connection among those accepted.
  int index() const;

 private:
  std::unique_ptr<Impl> impl_;
};

class TestUpstream {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(UpstreamConn&)>;
  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };

  // TCP on 127.0.0.1, port chosen by the system; TLS when tls is given.
  explicit TestUpstream(Handler handler, std::optional<Tls> tls = std::nullopt);
  // Unix-domain socket at path (which must not exist).
  TestUpstream(Handler handler, const std::string& unix_path);
  ~TestUpstream();

  std::string Address() const;  // "127.0.0.1:port", or the socket path
  std::uint16_t Port() const;
  int Connections() const { return accepted_->load(); }

 private:
  void Start(boost::asio::generic::stream_protocol::endpoint endpoint);

  Handler handler_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>> acceptor_;
  std::shared_ptr<std::atomic<int>> accepted_ = std::make_shared<std::atomic<int>>(0);
  std::string unix_path_;
  std::vector<std::thread> threads_;
};

// Runs an awaitable on the test program's pool of four threads and waits
// for it (at most 30 s, then the test fails with an exception).
template <typename T>
T RunAwaitable(boost::asio::awaitable<T> awaitable);

}  // namespace sealpost::testsupport

#include "transport_upstream_run.h"
