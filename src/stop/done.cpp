#include "stop/done.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sealpost::stop {

struct Done::State {
  std::mutex mutex;
  std::condition_variable closed_cv;
  bool closed = false;
  std::vector<std::function<void()>> callbacks;
};

Done::Done() : state_(std::make_shared<State>()) {}

void Done::Close() const {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    callbacks.swap(state_->callbacks);
  }
  state_->closed_cv.notify_all();
  for (auto& callback : callbacks) callback();
}

bool Done::IsClosed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void Done::Wait() const {
  std::unique_lock lock(state_->mutex);
  state_->closed_cv.wait(lock, [this] { return state_->closed; });
}

bool Done::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->closed_cv.wait_for(lock, timeout, [this] { return state_->closed; });
}

void Done::OnClose(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      state_->callbacks.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void KeepUntilClosed(const Done& signal, std::shared_ptr<const void> owned) {
  if (!owned) return;
  signal.OnClose([owned = std::move(owned)]() mutable {
    std::thread([owned = std::move(owned)]() mutable { owned.reset(); }).detach();
  });
}

const Done& AlreadyDone() {
  static const Done done = [] {
    Done closed;
    closed.Close();
    return closed;
  }();
  return done;
}

}  // namespace sealpost::stop
