#pragma once
// One upstream connection of the transport, as the pool keeps it and an
// exchange uses it: the stream (plain or TLS), its read buffer (bytes read
// past a response head belong to the body that follows), the parser of the
// exchange in progress and the limit on the wait for the upstream.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/execution_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "ostrel/deadline/deadline.h"
#include "ostrel/transport/responseparser.h"
#include "ostrel/transport/roundtripper.h"

namespace sealpost::ostrel::transport {

struct UpstreamConnection {
  using Clock = std::chrono::steady_clock;

  std::string key;  // the pool key it was opened for
  std::optional<Stream> plain;
  std::unique_ptr<TlsStream> tls;
  boost::beast::flat_buffer buffer;
  // Made in place for each response head rather than allocated.
  std::optional<ResponseParser> parser;
  Clock::time_point idle_since;
  // The execution context of the socket, once the pool has asked.
  boost::asio::execution_context* context = nullptr;
  // The limit on the wait for the upstream, made on first use.
  std::optional<Deadline> deadline;

  Stream& Lowest() { return tls ? tls->next_layer() : *plain; }

  // Starts a limit on the waits that follow: when it runs out, the socket
  // is shut, which ends them. Zero leaves them unlimited.
  void Limit(std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return;
    if (!deadline) {
      deadline.emplace(Lowest().get_executor(), [this] {
        boost::system::error_code ignored;
        Lowest().shutdown(Stream::shutdown_both, ignored);
      });
    }
    deadline->Set(timeout);
  }
  void Unlimit() {
    if (deadline) deadline->Clear();
  }
  bool TimedOut() const { return deadline && deadline->Expired(); }
};
using UpstreamConnectionPtr = std::unique_ptr<UpstreamConnection>;

// Where a connection goes once a response body was read whole off it and it
// can carry another exchange: the transport's pool, or the round tripper of
// a tunnel that keeps its one connection.
class ConnectionHome {
 public:
  virtual ~ConnectionHome() = default;
  virtual void Put(UpstreamConnectionPtr conn) = 0;
};

// Calls f with the connection's outermost stream; f returns an awaitable.
template <typename F>
auto WithStream(UpstreamConnection& conn, F&& f) {
  if (conn.tls) return f(*conn.tls);
  return f(*conn.plain);
}

}  // namespace sealpost::ostrel::transport
