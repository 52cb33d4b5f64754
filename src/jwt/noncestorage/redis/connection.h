#pragma once
// One pipelined connection to one Redis node, living on the storage's own
// io_context and used from its thread only. Commands go out in the order
// they were sent, those sent during one turn of the loop in one write, and
// each reply answers the command at the front. The connection opens itself
// (dial, TLS, AUTH, SELECT), and after a failure fails what it holds, waits
// (50 ms doubling to 2 s, back to 50 ms once a reply arrived) and opens
// again; while it waits, commands fail at once.
//
//   auto connection = Connection::Start(io, settings);
//   connection->Send(bytes, deadline, [](Result<ReplyPtr> reply) { ... });
//
// Its own tasks keep it alive until they have ended, so the owner may let go
// of it after Close, from any thread.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "error/error.h"
#include "jwt/noncestorage/redis/address.h"
#include "jwt/noncestorage/redis/resp.h"
#include "ostrel/transport/transport.h"

namespace sealpost::jwt::noncestorage::redis {

using SteadyTime = std::chrono::steady_clock::time_point;

// Why a command got no reply: timeout when it, or the opening of the
// connection it waited for, ran past its deadline; otherwise the connection
// was down, cut or closed.
struct Fault {
  Error error;
  bool timeout = false;
};
using Outcome = std::expected<ReplyPtr, Fault>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Done = std::move_only_function<void(Outcome)>;

  struct Settings {
    Address address;
    ostrel::transport::TlsConfigPtr tls;  // set when address.tls
    std::chrono::nanoseconds timeout;     // longest connect, and longest wait for a reply
    // When set, each opening subscribes to this channel after logging in,
    // and every message comes to on_message (on the connection's thread);
    // on_open runs once each subscription stands. Such a connection sends
    // nothing else.
    std::string subscribe{};
    std::function<void(const redisReply&)> on_message{};
    std::function<void()> on_open{};
  };

  // Makes the connection and starts opening it.
  static std::shared_ptr<Connection> Start(boost::asio::io_context& io, Settings settings);
  // Use Start.
  Connection(boost::asio::io_context& io, Settings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues one command (its whole encoding); done runs once with its reply
  // or with why there is none (at once when the connection is down).
  void Send(std::string_view command, SteadyTime deadline, Done done);

  // Closes the connection for good, failing anything still held.
  void Close();

  // Whether the last attempt to log in was answered with a refusal (a wrong
  // password, an unknown database), as opposed to no answer at all.
  bool LoginRefused() const { return login_refused_; }

  const Address& address() const { return settings_.address; }
  // "host:port" or "unix:/path", for messages.
  const std::string& name() const { return name_; }

 private:
  using Stream = ostrel::transport::Stream;
  using TlsStream = ostrel::transport::TlsStream;
  enum class State { connecting, ready, waiting, closed };
  struct Pending {
    SteadyTime deadline;
    Done done;
  };

  boost::asio::awaitable<void> Run(std::shared_ptr<Connection> self);
  boost::asio::awaitable<Status> Open();
  boost::asio::awaitable<Status> Dial();
  boost::asio::awaitable<Status> LogIn();
  boost::asio::awaitable<Status> ReadReplies();
  boost::asio::awaitable<Status> Write(std::string_view bytes);
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome();
  void Flush();
  void FailAll(const Fault& reason);
  void Abort(Fault reason);
  void CloseStream();
  void ArmTimer(SteadyTime deadline);
  void CheckDeadlines();
  Error Failure(std::string_view what, const boost::system::error_code& ec) const;

  boost::asio::io_context& io_;
  const Settings settings_;
  const std::string name_;
  State state_ = State::connecting;
  bool closing_ = false;
  std::variant<std::monostate, Stream, std::unique_ptr<TlsStream>> stream_;
  boost::asio::ip::tcp::resolver resolver_;
  std::unique_ptr<ReplyReader> reader_;  // a fresh one per opening
  std::array<char, 16384> input_{};

  std::deque<Pending> pending_;  // sent or queued, oldest first
  std::string out_;              // bytes of queued commands not yet written
  std::string writing_;          // bytes of the write in progress
  bool writing_now_ = false;
  bool flush_posted_ = false;
  std::uint64_t generation_ = 0;  // one per opened stream, so late completions of an old one are ignored

  boost::asio::steady_timer connect_timer_;  // bounds an opening; cancelled to give it up
  boost::asio::steady_timer backoff_timer_;
  boost::asio::steady_timer deadline_timer_;  // due at the earliest deadline held
  std::optional<SteadyTime> deadline_due_;
  std::uint64_t deadline_wait_ = 0;

  std::optional<Fault> abort_reason_;  // why the connection was cut from outside its reads
  std::optional<Error> down_reason_;     // why it is down while it waits
  bool answered_ = false;              // a reply arrived since the last opening
  bool login_refused_ = false;
};

}  // namespace sealpost::jwt::noncestorage::redis
