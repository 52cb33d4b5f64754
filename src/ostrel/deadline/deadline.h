#pragma once
// A time limit on the waits of one connection: Set starts it, Clear ends it,
// and when it runs out the action given at construction runs once (it
// usually shuts the socket's receiving side, so that a read under way and
// any read after it ends at once). One timer serves every limit of the
// connection and is re-armed only when a limit comes due before the one it
// waits for, so a limit per request costs a clock read, not a timer
// operation. Lives on the connection's single-threaded context; only the
// engine and its transports include this header (it brings Asio).
//
//   Deadline deadline(socket.get_executor(), [&socket] { socket.shutdown(...); });
//   deadline.Set(30s);
//   auto [ec, n] = co_await ReadHeader(...);
//   deadline.Clear();
//   if (ec && deadline.Expired()) ...   // 408

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sealpost::ostrel {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Starts a limit of timeout from now (replacing any other); zero or less
  // clears it instead. Expired turns false again.
  void Set(std::chrono::nanoseconds timeout);
  void Clear();
  // The last limit set ran out (its action has run).
  bool Expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace sealpost::ostrel
