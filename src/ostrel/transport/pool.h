#pragma once
// The transport's pool of idle kept-alive connections: per key (scheme and
// host:port, the proxy and its credentials when there is one, or the socket
// path), then per execution context, most recently used last. At most
// max_idle_per_host per key and max_idle_total in all (the oldest goes);
// connections idle longer than idle_timeout are dropped, by a sweep at most
// once a second on return, so hosts never asked for again keep no sockets.
// A context that shuts down takes its idle connections with it. An idle
// connection holds no read buffer: Put gives it to the thread's spares
// (ostrel/http/sparebuffers.h) and the round trip takes one back. A connection
// idle under a second is handed to an idempotent request without a body
// unchecked (the request goes once more on a fresh connection if the peer
// had closed it): the peek it skips costs ~0.7 us (bench/heads), some 2 % of
// the ~32 us of CPU a proxied request costs (bench/engine).
//
//   UpstreamConnectionPtr conn = pool->Get(key, context, trust_recent);
//   ... one exchange ...
//   pool->Put(std::move(conn));   // only when the exchange left it reusable

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "ostrel/transport/upstreamconnection.h"

namespace sealpost::ostrel::transport {

struct Options;

// The idle connections of one key opened on one execution context, oldest
// first.
struct ContextIdle {
  boost::asio::execution_context* context;
  std::vector<UpstreamConnectionPtr> conns;
};
struct HostIdle {
  std::size_t count = 0;  // over all contexts
  std::vector<ContextIdle> lists;
};

class Pool final : public ConnectionHome, public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(const Options& options);

  // An idle connection of that key opened on context, or none. Connections
  // that the peer closed meanwhile (or that hold unexpected bytes) and those
  // idle too long are dropped on the way. With trust_recent, a connection
  // idle only briefly is taken without asking the kernel whether the peer
  // closed it: the caller retries on a fresh connection if it was.
  UpstreamConnectionPtr Get(const std::string& key, boost::asio::execution_context& context, bool trust_recent);
  // Keeps conn for reuse (or closes it when there is no room for it).
  void Put(UpstreamConnectionPtr conn) override;
  // Closes every idle connection.
  void CloseAll();
  std::size_t Count() const;
  // Closes the idle connections opened on context, which is shutting down.
  void DropContext(boost::asio::execution_context* context);

 private:
  using Clock = UpstreamConnection::Clock;
  using IdleMap = std::unordered_map<std::string, HostIdle>;

  HostIdle* Known(const UpstreamConnection& conn);
  UpstreamConnectionPtr Take(HostIdle& host, ContextIdle& list, std::size_t i);
  bool Expired(const UpstreamConnection& conn, Clock::time_point now) const;
  void Sweep(Clock::time_point now, std::vector<UpstreamConnectionPtr>& dropped);
  void EvictOldest(std::vector<UpstreamConnectionPtr>& dropped);
  static bool StillOpen(UpstreamConnection& conn);

  mutable std::mutex mu_;
  // Per key, then per execution context.
  IdleMap idle_;
  std::size_t total_ = 0;
  Clock::time_point last_sweep_ = Clock::now();
  // Contexts whose shutdown this pool has asked to hear of.
  std::unordered_set<boost::asio::execution_context*> contexts_;
  const std::size_t max_idle_per_host_;
  const std::size_t max_idle_total_;
  const std::chrono::nanoseconds idle_timeout_;
  const bool keep_alives_disabled_;
};

}  // namespace sealpost::ostrel::transport
