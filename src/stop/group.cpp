#include "stop/group.h"

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <memory>

namespace sealpost::stop {

void Group::Add(Stoppable& stoppable) {
  AddFunc([&stoppable]() -> std::optional<Done> { return stoppable.Stop(); });
}

void Group::AddFunc(StopperFunc stopper) {
  std::lock_guard lock(stoppables_lock_);
  stoppables_.push_back(std::move(stopper));
}

Done Group::Stop() {
  std::lock_guard lock(stoppables_lock_);
  std::vector<Done> pending;
  pending.reserve(stoppables_.size());
  for (auto& stopper : stoppables_) {
    std::optional<Done> done = stopper();
    if (!done) {
      std::fputs("Someone returned a nil chan from Stop\n", stderr);
      std::abort();
    }
    pending.push_back(*done);
  }
  stoppables_.clear();
  // The group's signal closes once the last entry's has, whatever order they
  // close in; a countdown on their callbacks needs no waiting thread.
  Done all;
  auto remaining = std::make_shared<std::atomic<std::size_t>>(pending.size() + 1);
  auto count_down = [remaining, all] {
    if (remaining->fetch_sub(1) == 1) all.Close();
  };
  for (const Done& done : pending) done.OnClose(count_down);
  count_down();
  return all;
}

}  // namespace sealpost::stop
