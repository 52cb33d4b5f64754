#pragma once
// ServedListener: the serve/stop state of an owner that serves one listener
// at a time (the admin listener, each proxy): the listener while it serves,
// the signals that it opened and that it has stopped, and its graceful stop.
// The owner opens the listener; what it serves and how is the owner's.
//
//   ServedListener served;
//   std::thread t([&] { (void)served.Serve(Listener::Listen(addr, nullptr, handler), 5s); });
//   served.Ready().Wait();
//   served.Stop().Wait();   // open connections get the 5 s grace first

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "error/error.h"
#include "ostrel/listener/listener.h"
#include "stop/done.h"

namespace sealpost::ostrel {

class ServedListener {
 public:
  // Serves the opened listener until its graceful stop has finished, which
  // gives open connections up to grace; an error when it could not be
  // opened. Called once.
  Status Serve(Result<std::shared_ptr<Listener>> opened, std::chrono::nanoseconds grace);

  // Closed once the listener serves, or once Serve returned without it.
  stop::Done Ready() const { return ready_; }
  // The listener while it serves, else none.
  std::shared_ptr<Listener> Current();
  // The bound address while serving, else "".
  std::string Address();
  // The client connections being served, 0 when not serving.
  std::size_t OpenConnections();

  // Graceful stop: the returned signal closes once Serve has returned.
  // AlreadyDone when not serving.
  stop::Done Stop();

 private:
  std::mutex mutex_;  // guards what follows
  std::shared_ptr<Listener> listener_;
  std::chrono::nanoseconds grace_{0};
  stop::Done ready_;
  stop::Done served_;  // closed when Serve returns
};

}  // namespace sealpost::ostrel
