// The listener: accepts connections, deals them to the engine's threads,
// and stops gracefully. Each connection's task is in http1connection.cpp.

#include "ostrel/listener/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "log/logger.h"
#include "ostrel/listener/listenerstate.h"
// The listen errors in the same lower-case words as the transport's.
#include "ostrel/transport/detail.h"
#include "plainlog/plainlog.h"
#include "url/url.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using listener::AcceptedSocket;
using listener::kTuple;
using listener::Socket;
using State = Listener::State;

// Refused connections are told of at most this often: a flood must not
// become a flood of log lines.
constexpr auto kRefusalWarningEvery = std::chrono::seconds(10);

std::string FormatEndpoint(const asio::generic::stream_protocol::endpoint& endpoint) {
  const auto* address = endpoint.data();
  if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
    asio::ip::tcp::endpoint tcp;
    std::memcpy(tcp.data(), address, endpoint.size());
    const auto ip = tcp.address();
    return (ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string()) + ":" + std::to_string(tcp.port());
  }
  return "@";
}

bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec == asio::error::connection_reset;
}

// Whether a refusal is to be told of now: at most once per period.
bool RefusalWarningDue(std::optional<std::chrono::steady_clock::time_point>& last) {
  const auto now = std::chrono::steady_clock::now();
  if (last && now - *last < kRefusalWarningEvery) return false;
  last = now;
  return true;
}

// Out of descriptors: gives up the spare one to accept the oldest waiting
// connection and close it at once, then takes the spare back. False when
// there was no spare to give (the descriptors are still short).
bool ShedOneConnection(State& state) {
  if (state.spare_descriptor < 0) state.spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (state.spare_descriptor < 0) return false;
  ::close(state.spare_descriptor);
  const int shed = ::accept4(state.acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (shed >= 0) ::close(shed);
  state.spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return true;
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<State> state) {
  asio::steady_timer backoff(state->acceptor.get_executor());
  for (;;) {
    Socket peer(NextEngineContext().get_executor());
    auto [ec] = co_await state->acceptor.async_accept(peer, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) break;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        if (RefusalWarningDue(state->last_shed_warning)) {
          plainlog::Printf("http: Accept error: {}; closing waiting connections until descriptors are free",
                           ec.message());
        }
        if (ShedOneConnection(*state)) continue;
      }
      if (IsTemporaryAcceptError(ec)) {
        // Running out of descriptors was told of above, at most once a period.
        if (ec != asio::error::no_descriptors && ec.value() != ENFILE) {
          plainlog::Printf("http: Accept error: {}; retrying in 10ms", ec.message());
        }
        backoff.expires_after(std::chrono::milliseconds(10));
        co_await backoff.async_wait(kTuple);
        continue;
      }
      plainlog::Printf("http: Accept error: {}", ec.message());
      std::lock_guard lock(state->mutex);
      if (!state->stopping) state->accept_error = Errorf("accept: {}", ec.message());
      break;
    }
    error_code ignored;
    const auto allowed = state->limits.max_connections;
    if (allowed > 0 && state->open->load(std::memory_order_relaxed) >= allowed) {
      peer.close(ignored);
      if (RefusalWarningDue(state->last_limit_warning)) {
        log::Warnf("http: {} connections open, the most allowed; closing new ones", allowed);
      }
      continue;
    }
    auto remote = peer.remote_endpoint(ignored);
    const bool tcp = remote.protocol().family() == AF_INET || remote.protocol().family() == AF_INET6;
    if (tcp) peer.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto conn = std::make_shared<AcceptedSocket>(std::move(peer), state->open);
    conn->remote_addr = FormatEndpoint(remote);
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) {
        conn->CloseNow();
        continue;
      }
      state->conns.emplace(conn.get(), conn);
    }
    auto executor = conn->plain->get_executor();
    asio::co_spawn(executor, listener::RunConnection(state, conn), [state, conn](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        plainlog::Printf("http: panic serving {}: {}", conn->remote_addr, e.what());
      }
      // The task ended before its own clean-up; a graceful stop must not
      // wait for a connection that nothing serves any more.
      listener::Release(*state, *conn);
    });
  }
  std::lock_guard lock(state->mutex);
  state->accepting_done = true;
  state->changed.notify_all();
}

struct ListenAddress {
  bool unix_socket = false;
  std::string path;
  std::string host;
  std::string port;
};

Result<ListenAddress> SplitAddress(const std::string& address, bool tls) {
  ListenAddress out;
  if (address.starts_with("unix:")) {
    out.unix_socket = true;
    out.path = address.substr(5);
    return out;
  }
  if (address.empty()) {
    out.port = tls ? "443" : "80";
    return out;
  }
  auto split = url::SplitHostPort(address);
  if (!split) return Failf("listen tcp {}: {}", address, split.error().message());
  out.host = split->host;
  out.port = split->port.empty() ? (tls ? "443" : "80") : std::string(split->port);
  return out;
}

}  // namespace

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() {
  error_code ignored;
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    error_code ec;
    state->acceptor.close(ec);
  });
}

Result<std::shared_ptr<Listener>> Listener::Listen(const std::string& address,
                                                       std::shared_ptr<asio::ssl::context> tls,
                                                       HttpHandler handler, ListenerLimits limits) {
  auto split = SplitAddress(address, tls != nullptr);
  if (!split) return Fail(split.error());
  auto& context = EngineContext();
  auto state = std::make_shared<State>(context, std::move(handler), std::move(tls), limits);
  error_code ec;
  const char* network = split->unix_socket ? "unix" : "tcp";
  asio::generic::stream_protocol::endpoint endpoint;
  if (split->unix_socket) {
    endpoint = asio::local::stream_protocol::endpoint(split->path);
    state->address = split->path;
    state->unix_path = split->path;
  } else {
    asio::ip::tcp::resolver resolver(context);
    auto results = resolver.resolve(split->host, split->port,
                                    asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return Failf("listen tcp {}: lookup {}: {}", address, split->host, ec ? transport::detail::ErrorText(ec) : "no such host");
    }
    endpoint = results.begin()->endpoint();
  }
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && !split->unix_socket) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return Failf("listen {} {}: bind: {}", network, split->unix_socket ? split->path : address, transport::detail::ErrorText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen {} {}: listen: {}", network, split->unix_socket ? split->path : address, transport::detail::ErrorText(ec));
  // The accept that sheds a connection when descriptors run out must not wait.
  acceptor.non_blocking(true, ec);
  if (ec) return Failf("listen {} {}: {}", network, split->unix_socket ? split->path : address, transport::detail::ErrorText(ec));
  if (!split->unix_socket) {
    asio::ip::tcp::endpoint local;
    auto bound = acceptor.local_endpoint(ec);
    std::memcpy(local.data(), bound.data(), bound.size());
    state->address = FormatEndpoint(bound);
    if (!state->tls.load()) {
      RecordListener(local.address(), local.port());
      state->recorded = local;
    }
  }
  return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

void Listener::SetTls(std::shared_ptr<asio::ssl::context> tls) { state_->tls.store(std::move(tls)); }

std::string Listener::Address() const { return state_->address; }

std::size_t Listener::OpenConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->conns.size();
}

Status Listener::Serve() {
  auto state = state_;
  asio::co_spawn(state->acceptor.get_executor(), AcceptLoop(state), asio::detached);

  std::unique_lock lock(state->mutex);
  // Until asked to stop (or the listener failed) ...
  state->changed.wait(lock, [&] { return state->stopping || state->accepting_done; });
  if (!state->stopping) {
    // The listener failed on its own: stop what it served.
    state->stopping = true;
    state->keep_alive = false;
  }
  // ... then until the tracked connections are gone or the time is up.
  auto all_closed = [&] { return state->conns.empty() && state->accepting_done; };
  if (state->deadline) {
    state->changed.wait_until(lock, *state->deadline, all_closed);
  } else if (state->accept_error) {
    state->changed.wait(lock, [&] { return state->accepting_done; });
  } else {
    state->changed.wait(lock, all_closed);
  }
  for (auto& [raw, conn] : state->conns) {
    asio::post(conn->lowest().get_executor(), [conn = conn] { conn->CloseNow(); });
  }
  state->conns.clear();
  state->changed.wait(lock, [&] { return state->accepting_done; });
  // The socket's file goes with the listener, so the next start can bind it.
  if (!state->unix_path.empty()) {
    std::error_code ignored;
    std::filesystem::remove(state->unix_path, ignored);
  }
  if (state->accept_error) return Fail(*state->accept_error);
  return {};
}

void Listener::Shutdown(std::chrono::nanoseconds timeout) {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->stopping = true;
    state->keep_alive = false;
    if (timeout > std::chrono::nanoseconds::zero()) {
      state->deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    }
    state->changed.notify_all();
    for (auto& [raw, conn] : state->conns) {
      asio::post(conn->executor, [conn = conn] {
        if (conn->on_stop) conn->on_stop();
      });
    }
  }
  asio::post(state->acceptor.get_executor(), [state] {
    error_code ec;
    state->acceptor.close(ec);
  });
}

}  // namespace sealpost::ostrel
