#pragma once
// What the listener shares with the tasks of its connections (internal to
// the listener): the state of one accepted connection, which a tunnel taken
// over keeps, and the listener's own state, which its graceful stop reads.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "error/error.h"
#include "ostrel/stream/bytestream.h"
#include "ostrel/deadline/deadline.h"
#include "ostrel/listener/listener.h"
#include "ostrel/ownlisteners/ownlisteners.h"

namespace sealpost::ostrel {

namespace listener {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Socket = ByteStream::Socket;
using TlsStream = ByteStream::TlsStream;
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

// The count of a listener's open connections.
using OpenCount = std::shared_ptr<std::atomic<std::int64_t>>;

// One accepted client socket as the listener serves it: the socket (or the
// TLS stream over it), its time limit, its place in the open count.
struct AcceptedSocket : std::enable_shared_from_this<AcceptedSocket> {
  AcceptedSocket(Socket socket, OpenCount open_count)
      : plain(std::make_unique<Socket>(std::move(socket))),
        open(std::move(open_count)),
        executor(plain->get_executor()),
        deadline(executor, [this] { StopReading(); }) {
    open->fetch_add(1, std::memory_order_relaxed);
  }
  // A tunnel taken over from the server keeps this state (and its place in
  // the count) until the tunnel's own connection is gone.
  ~AcceptedSocket() { open->fetch_sub(1, std::memory_order_relaxed); }

  Socket& lowest() { return tls ? tls->next_layer() : *plain; }

  // Runs on the connection's strand.
  void CloseNow() {
    if (hijacked) return;
    boost::system::error_code ec;
    lowest().close(ec);
  }

  // Ends the read under way, and every later one, while answers can still
  // be written: how a time limit interrupts the wait for a client.
  void StopReading() {
    if (hijacked) return;
    boost::system::error_code ec;
    lowest().shutdown(boost::asio::socket_base::shutdown_receive, ec);
  }

  std::unique_ptr<Socket> plain;
  std::unique_ptr<TlsStream> tls;
  OpenCount open;
  boost::asio::any_io_executor executor;  // the connection's thread
  Deadline deadline;
  std::string remote_addr;
  bool hijacked = false;
  // Called on the connection's thread when a graceful stop begins, for a
  // protocol that tells its client (HTTP/2's GOAWAY); HTTP/1 reads
  // State::keep_alive at each answer instead.
  std::function<void()> on_stop;
  // Switched protocols: a relay of its own serves it and releases it.
  bool switched = false;
  // The head of the answer being written; its room is kept for the next ones
  // (one allocation less per answer; see server.h for what it measured).
  std::string head;
};

}  // namespace listener

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(boost::asio::io_context& context, HttpHandler serve, std::shared_ptr<boost::asio::ssl::context> settings,
        ListenerLimits limits)
      : ioc(context),
        handler(std::move(serve)),
        tls(std::move(settings)),
        limits(limits),
        acceptor(context.get_executor()),
        spare_descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
  ~State() {
    if (spare_descriptor >= 0) ::close(spare_descriptor);
    if (recorded) ForgetListener(recorded->address(), recorded->port());
  }

  void Track(const std::shared_ptr<listener::AcceptedSocket>& conn) {
    std::lock_guard lock(mutex);
    conns.emplace(conn.get(), conn);
  }
  void Untrack(listener::AcceptedSocket* conn) {
    std::lock_guard lock(mutex);
    conns.erase(conn);
    if (conns.empty()) changed.notify_all();
  }

  boost::asio::io_context& ioc;
  HttpHandler handler;
  // Read once per accepted connection, so a reload's new certificate serves
  // the handshakes that follow while earlier connections keep theirs.
  std::atomic<std::shared_ptr<boost::asio::ssl::context>> tls;
  const ListenerLimits limits;
  listener::Acceptor acceptor;
  std::string address;
  std::string unix_path;  // the socket's file, for a Unix listener
  // The TCP address recorded as this process's own (ownlisteners.h).
  std::optional<boost::asio::ip::tcp::endpoint> recorded;
  std::atomic<bool> keep_alive{true};
  listener::OpenCount open = std::make_shared<std::atomic<std::int64_t>>(0);
  // Kept for the moment the process runs out of descriptors: given up, it
  // lets the accept loop take one waiting connection and close it, rather
  // than leave every client hanging in the backlog. Owned by the accept loop.
  int spare_descriptor = -1;
  // When the accept loop last told of connections it shed for want of
  // descriptors, and of those past the limit (the loop's own).
  std::optional<std::chrono::steady_clock::time_point> last_shed_warning;
  std::optional<std::chrono::steady_clock::time_point> last_limit_warning;

  std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  std::unordered_map<listener::AcceptedSocket*, std::shared_ptr<listener::AcceptedSocket>> conns;
  bool stopping = false;
  bool accepting_done = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<sealpost::Error> accept_error;
};

namespace listener {

using State = Listener::State;

// Serves one accepted connection (its TLS handshake first on a TLS
// listener) until it closes or is taken over, then releases it.
boost::asio::awaitable<void> RunConnection(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn);

// Closes a connection that was not taken over and stops tracking it (a
// switched one: once its relay clears `switched`).
void Release(State& state, AcceptedSocket& conn);

}  // namespace listener

}  // namespace sealpost::ostrel
