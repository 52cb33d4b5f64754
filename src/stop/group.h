#pragma once
// A Group stops its entries in registration order with one call and returns
// one signal for all of them.
//
//   stop::Group group;
//   group.Add(storage);                       // a Stoppable, borrowed
//   group.AddFunc([&] { return proxy.Stop(); });
//   group.Stop().Wait();

#include <memory>
#include <mutex>
#include <vector>

#include "stop/stoppable.h"

namespace sealpost::stop {

class Group : public Stoppable {
 public:
  // The group refers to the stoppable only through its Stop operation; the
  // caller keeps it alive until the group has stopped it.
  void Add(Stoppable& stoppable);
  // The group shares the stoppable and keeps it alive as long as the group
  // lives, so that it is never destroyed while still stopping.
  void Add(std::shared_ptr<Stoppable> stoppable);
  void AddFunc(StopperFunc stopper);

  // Calls every entry registered so far, in order, empties the list and
  // returns at once; the signal closes when every entry's own signal has.
  // An entry that returns no signal is a programming error that ends the
  // process (with a panic entry in the log).
  Done Stop() override;

 private:
  std::mutex stoppables_lock_;
  std::vector<StopperFunc> stoppables_;
  std::vector<std::shared_ptr<Stoppable>> owned_;
};

}  // namespace sealpost::stop
