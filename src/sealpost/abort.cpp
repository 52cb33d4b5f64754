#include "sealpost/abort.h"

#include <utility>

namespace sealpost {

void AbortChannel::Send(Error err) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (first_) return;
    first_ = std::move(err);
    callbacks.swap(callbacks_);
  }
  sent_cv_.notify_all();
  for (auto& callback : callbacks) callback();
}

std::optional<Error> AbortChannel::TryReceive() const {
  std::lock_guard lock(mutex_);
  return first_;
}

Error AbortChannel::Receive() const {
  std::unique_lock lock(mutex_);
  sent_cv_.wait(lock, [this] { return first_.has_value(); });
  return *first_;
}

void AbortChannel::OnSend(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!first_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

}  // namespace sealpost
