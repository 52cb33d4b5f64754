#pragma once
// The shutdown contract: anything that runs work of its own can be asked to
// stop and answers with a signal that closes once it has finished stopping.

#include <functional>
#include <optional>

#include "stop/done.h"

namespace sealpost::stop {

class Stoppable {
 public:
  virtual ~Stoppable() = default;
  // Starts stopping and returns promptly; the signal closes when done.
  virtual Done Stop() = 0;
};

// A stop operation on its own. Returning no signal (std::nullopt) is a
// programming error that Group::Stop refuses by ending the process.
using StopperFunc = std::function<std::optional<Done>()>;

}  // namespace sealpost::stop
