#pragma once
// A completion signal: closed exactly once, after which every wait returns at
// once, for any number of waiters present or later. Copies share one signal.
//
//   stop::Done done;                   // open
//   std::thread([done] { work(); done.Close(); }).detach();
//   done.Wait();                       // returns once Close() has run

#include <chrono>
#include <functional>
#include <memory>

namespace sealpost::stop {

class Done {
 public:
  Done();

  // Closes the signal; later calls do nothing. Callbacks registered with
  // OnClose run on the closing thread, after the waiters have been released.
  void Close() const;

  bool IsClosed() const;
  void Wait() const;
  // True when the signal closed before the timeout ran out.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Runs callback once the signal is closed: at once, on this thread, when it
  // already is. The closing thread is often the stopping component's own (its
  // task, its I/O loop), so a callback must never destroy that component: an
  // owner that keeps it alive until then lets go through KeepUntilClosed.
  void OnClose(std::function<void()> callback) const;

  // The same signal (not merely two closed ones).
  bool operator==(const Done& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Keeps owned alive until the signal closes, then lets it go on a thread
// started for that alone, never on the closing one: a component destroyed
// there would join its own thread or tear down the loop it is running on.
//
//   stop::KeepUntilClosed(storage->Stop(), storage);   // and drop storage
void KeepUntilClosed(const Done& signal, std::shared_ptr<const void> owned);

// The process-wide signal that is closed from the start; returned by
// components that have nothing to stop.
const Done& AlreadyDone();

}  // namespace sealpost::stop
