#include "stop/group.h"

#include <atomic>
#include <memory>

#include "log/logger.h"

namespace sealpost::stop {

void Group::Add(Stoppable& stoppable) {
  AddFunc([&stoppable]() -> std::optional<Done> { return stoppable.Stop(); });
}

void Group::Add(std::shared_ptr<Stoppable> stoppable) {
  Stoppable* borrowed = stoppable.get();
  std::lock_guard lock(stoppables_lock_);
  owned_.push_back(std::move(stoppable));
  stoppables_.push_back([borrowed]() -> std::optional<Done> { return borrowed->Stop(); });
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
    if (!done) log::Panic("Someone returned a nil chan from Stop");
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
