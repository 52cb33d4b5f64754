#pragma once
// The abort channel: proxy start-up and serving tasks report a failure that
// must stop the process; the main loop takes the first one and stops
// everything.
//
//   auto abort = std::make_shared<AbortChannel>();
//   abort->Send(Errorf("Failed to start {} proxy: {}", name, err.message()));
//   abort->OnSend([] { wake_main_loop(); });
//   std::optional<Error> first = abort->TryReceive();
//
// Sending never blocks: the main loop reads at most one value, so only the
// first value sent is kept and every later one is dropped (nobody would ever
// read it, and a sender blocked forever would keep its task from ending).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "error/error.h"

namespace sealpost {

class AbortChannel {
 public:
  // Keeps err when it is the first value sent, drops it otherwise; wakes
  // every waiter and runs the OnSend callbacks (on the sending thread) for
  // the first value only.
  void Send(Error err);

  // The first value sent, or nothing while none has been.
  std::optional<Error> TryReceive() const;
  // Blocks until a value has been sent and returns it.
  Error Receive() const;

  // Runs callback once a value has been sent: at once, on this thread, when
  // one already has.
  void OnSend(std::function<void()> callback);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable sent_cv_;
  std::optional<Error> first_;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace sealpost
