#include "ostrel/deadline/deadline.h"

namespace sealpost::ostrel {

struct Deadline::State : std::enable_shared_from_this<Deadline::State> {
  State(const boost::asio::any_io_executor& executor, std::function<void()> action)
      : timer(executor), on_expiry(std::move(action)) {}

  void Wait() {
    waiting = true;
    timer.expires_at(due);
    // The timer's handler holds the state weakly: a connection that ends
    // takes its state, and the timer, with it, and the handler then finds none.
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec == boost::asio::error::operation_aborted) return;
      self->Woken();
    });
  }

  void Woken() {
    waiting = false;
    if (due == Clock::time_point::max()) return;
    if (Clock::now() < due) {
      Wait();  // the limit was moved later since the timer was armed
      return;
    }
    due = Clock::time_point::max();
    expired = true;
    on_expiry();
  }

  boost::asio::steady_timer timer;
  std::function<void()> on_expiry;
  Clock::time_point due = Clock::time_point::max();
  bool waiting = false;
  bool expired = false;
};

Deadline::Deadline(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(executor, std::move(on_expiry))) {}

Deadline::~Deadline() { state_->timer.cancel(); }

void Deadline::Set(std::chrono::nanoseconds timeout) {
  auto& state = *state_;
  state.expired = false;
  if (timeout <= std::chrono::nanoseconds::zero()) {
    state.due = Clock::time_point::max();
    return;
  }
  state.due = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // A timer already waiting for an earlier time re-arms itself when it wakes.
  if (state.waiting && state.timer.expiry() <= state.due) return;
  state.Wait();
}

void Deadline::Clear() { state_->due = Clock::time_point::max(); }

bool Deadline::Expired() const { return state_->expired; }

}  // namespace sealpost::ostrel
