#include "ostrel/transport/pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "ostrel/http/sparebuffers.h"
#include "ostrel/transport/transport.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;

namespace {

// A peer closing an idle connection does so after seconds of idleness.
constexpr auto kTrustedIdle = std::chrono::seconds(1);

// Tells the pools that hold idle connections of an execution context when
// that context shuts down, so that they close those connections while the
// context's services still exist (a socket outliving its context would touch
// freed memory when closed).
class PoolRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PoolRegistry(asio::execution_context& context) : service(context) {}

  void Add(std::weak_ptr<Pool> pool) {
    std::lock_guard lock(mu_);
    std::erase_if(pools_, [](const auto& p) { return p.expired(); });
    pools_.push_back(std::move(pool));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Pool>> pools;
    {
      std::lock_guard lock(mu_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->DropContext(&context());
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Pool>> pools_;
};

asio::execution_context::id PoolRegistry::id;

}  // namespace

Pool::Pool(const Options& options)
    : max_idle_per_host_(options.max_idle_per_host),
      max_idle_total_(options.max_idle_total),
      idle_timeout_(options.idle_timeout),
      keep_alives_disabled_(options.disable_keep_alives) {}

UpstreamConnectionPtr Pool::Get(const std::string& key, asio::execution_context& context, bool trust_recent) {
  std::vector<UpstreamConnectionPtr> dropped;  // closed after the lock is released
  for (;;) {
    UpstreamConnectionPtr conn;
    {
      std::lock_guard lock(mu_);
      auto entry = idle_.find(key);
      if (entry == idle_.end()) return nullptr;
      HostIdle& host = entry->second;
      auto list = std::find_if(host.lists.begin(), host.lists.end(),
                               [&](const ContextIdle& l) { return l.context == &context; });
      if (list == host.lists.end()) return nullptr;
      auto now = Clock::now();
      while (!list->conns.empty() && !conn) {
        UpstreamConnectionPtr newest = Take(host, *list, list->conns.size() - 1);
        if (Expired(*newest, now)) {
          dropped.push_back(std::move(newest));
        } else {
          conn = std::move(newest);
        }
      }
      if (list->conns.empty()) host.lists.erase(list);
      if (host.lists.empty()) idle_.erase(entry);
      if (!conn) return nullptr;
      if (trust_recent && now - conn->idle_since < kTrustedIdle) return conn;
    }
    // The check is a system call: made outside the lock.
    if (StillOpen(*conn)) return conn;
    dropped.push_back(std::move(conn));
  }
}

void Pool::Put(UpstreamConnectionPtr conn) {
  if (keep_alives_disabled_ || conn->buffer.size() != 0) return;
  // An idle connection keeps no read room: the thread's next reader takes it.
  SpareBuffers::Give(std::move(conn->buffer));
  if (!conn->context) conn->context = &asio::query(conn->Lowest().get_executor(), asio::execution::context);
  asio::execution_context& context = *conn->context;
  std::vector<UpstreamConnectionPtr> dropped;
  std::unique_lock lock(mu_);
  if (!contexts_.contains(&context)) {
    // First connection of this context: be told when it goes.
    contexts_.insert(&context);
    lock.unlock();
    asio::use_service<PoolRegistry>(context).Add(weak_from_this());
    lock.lock();
  }
  auto now = Clock::now();
  if (now - last_sweep_ > std::chrono::seconds(1)) Sweep(now, dropped);
  HostIdle* known = Known(*conn);
  if (known && known->count >= max_idle_per_host_) return;  // conn is closed on return
  if (total_ >= max_idle_total_) {
    EvictOldest(dropped);
    known = Known(*conn);  // making room may have removed the host's entry
  }
  if (!known) known = &idle_.try_emplace(conn->key).first->second;
  HostIdle& host = *known;
  conn->idle_since = now;
  auto list = std::find_if(host.lists.begin(), host.lists.end(),
                           [&](const ContextIdle& l) { return l.context == &context; });
  if (list == host.lists.end()) list = host.lists.insert(host.lists.end(), ContextIdle{&context, {}});
  list->conns.push_back(std::move(conn));
  ++host.count;
  ++total_;
}

void Pool::CloseAll() {
  IdleMap dropped;
  std::lock_guard lock(mu_);
  dropped.swap(idle_);
  total_ = 0;
}

std::size_t Pool::Count() const {
  std::lock_guard lock(mu_);
  return total_;
}

void Pool::DropContext(asio::execution_context* context) {
  std::vector<ContextIdle> dropped;
  std::lock_guard lock(mu_);
  contexts_.erase(context);
  for (auto entry = idle_.begin(); entry != idle_.end();) {
    auto& host = entry->second;
    for (auto list = host.lists.begin(); list != host.lists.end();) {
      if (list->context != context) {
        ++list;
        continue;
      }
      host.count -= list->conns.size();
      total_ -= list->conns.size();
      dropped.push_back(std::move(*list));
      list = host.lists.erase(list);
    }
    entry = host.lists.empty() ? idle_.erase(entry) : std::next(entry);
  }
}

// The entry of the connection's key, or none when there is none.
HostIdle* Pool::Known(const UpstreamConnection& conn) {
  auto entry = idle_.find(conn.key);
  return entry == idle_.end() ? nullptr : &entry->second;
}

UpstreamConnectionPtr Pool::Take(HostIdle& host, ContextIdle& list, std::size_t i) {
  UpstreamConnectionPtr conn = std::move(list.conns[i]);
  list.conns.erase(list.conns.begin() + static_cast<std::ptrdiff_t>(i));
  --host.count;
  --total_;
  return conn;
}

bool Pool::Expired(const UpstreamConnection& conn, Clock::time_point now) const {
  return idle_timeout_ > std::chrono::nanoseconds::zero() && now - conn.idle_since > idle_timeout_;
}

// Drops expired connections of every host, so that hosts never asked for
// again do not keep their connections open.
void Pool::Sweep(Clock::time_point now, std::vector<UpstreamConnectionPtr>& dropped) {
  last_sweep_ = now;
  for (auto entry = idle_.begin(); entry != idle_.end();) {
    auto& host = entry->second;
    for (auto list = host.lists.begin(); list != host.lists.end();) {
      for (std::size_t i = list->conns.size(); i-- > 0;) {
        if (Expired(*list->conns[i], now)) dropped.push_back(Take(host, *list, i));
      }
      list = list->conns.empty() ? host.lists.erase(list) : std::next(list);
    }
    entry = host.lists.empty() ? idle_.erase(entry) : std::next(entry);
  }
}

void Pool::EvictOldest(std::vector<UpstreamConnectionPtr>& dropped) {
  HostIdle* oldest_host = nullptr;
  ContextIdle* oldest = nullptr;
  auto entry = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    for (auto& list : it->second.lists) {
      if (list.conns.empty()) continue;
      if (!oldest || list.conns.front()->idle_since < oldest->conns.front()->idle_since) {
        oldest_host = &it->second;
        oldest = &list;
        entry = it;
      }
    }
  }
  if (!oldest) return;
  dropped.push_back(Take(*oldest_host, *oldest, 0));
  if (oldest->conns.empty()) {
    std::erase_if(oldest_host->lists, [](const ContextIdle& l) { return l.conns.empty(); });
  }
  if (oldest_host->lists.empty()) idle_.erase(entry);
}

// An idle HTTP connection has nothing to read: readable means the peer
// closed it or sent something we cannot attribute to a request.
bool Pool::StillOpen(UpstreamConnection& conn) {
  char byte;
  ssize_t n = ::recv(conn.Lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace sealpost::ostrel::transport
