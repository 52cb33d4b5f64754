#pragma once
// The HTTP/1.1 server under the engine, with its graceful stop.
//
// One coroutine per connection on the engine's thread pool reads requests
// with a fresh parser each time, calls the handler and answers in order
// (keep-alive, pipelining, chunked and length-delimited bodies both ways,
// Expect: 100-continue, HTTP/1.0). A malformed request is answered 400 and a
// header block over 1 MiB 431; both close the connection. A request body
// nobody read is drained after the answer, up to 256 KiB for at most 1 s;
// a longer or slower one closes the connection.
//
//   auto server = Listener::Listen("127.0.0.1:0", nullptr, handler);
//   std::thread t([&] { (*server)->Serve(); });
//   (*server)->Shutdown(5s);   // Serve returns once the stop has finished

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "error/error.h"
#include "ostrel/listener/enginepool.h"
#include "ostrel/pipeline/server.h"

namespace sealpost::ostrel {

// What the listener allows its clients. Zero (or less) leaves a limit off.
struct ListenerLimits {
  // For a whole request head (and a TLS handshake), from the connection's
  // start or from the first byte of the next request on a kept-alive one;
  // a client that takes longer is answered 408 and closed.
  std::chrono::nanoseconds read_header_timeout{};
  // For the next request on a kept-alive connection, then it is closed;
  // and for the next piece of a request body, then the request ends (408,
  // or a close once its answer has begun).
  std::chrono::nanoseconds idle_timeout{};
  // Connections open at once, tunnels taken over from the server included;
  // the ones past it are closed as soon as they are accepted.
  std::int64_t max_connections = 0;
  // HTTP/2 besides HTTP/1.1: chosen by ALPN "h2" on TLS (the listener's TLS
  // settings offer it), by the connection preface in clear text.
  bool http2 = false;
};

class Listener {
 public:
  // Opens the listener: "host:port" for TCP, "unix:" + path for a Unix
  // socket; tls (TLS server settings) makes it a TLS listener.
  static Result<std::shared_ptr<Listener>> Listen(const std::string& address,
                                                    std::shared_ptr<boost::asio::ssl::context> tls,
                                                    HttpHandler handler, ListenerLimits limits = {});
  ~Listener();

  // Accepts and serves until the graceful stop has finished; none when
  // stopped on request. A Unix listener's socket file is removed on return.
  Status Serve();

  // Graceful stop: closes the listener at once, turns keep-alive off, waits
  // up to timeout (none when zero or less) for tracked connections, then
  // closes the rest. Returns at once; Serve returns when it has finished.
  void Shutdown(std::chrono::nanoseconds timeout);

  // TLS server settings for the connections accepted from now on (none:
  // plain); those already open keep theirs.
  void SetTls(std::shared_ptr<boost::asio::ssl::context> tls);

  // The bound address ("127.0.0.1:41234", or the socket path).
  std::string Address() const;
  // The client connections being served (hijacked ones no longer count).
  std::size_t OpenConnections() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace sealpost::ostrel
