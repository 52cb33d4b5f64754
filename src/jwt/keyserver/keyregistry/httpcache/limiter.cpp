#include "jwt/keyserver/keyregistry/httpcache/limiter.h"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sealpost::jwt::keyserver::keyregistry::httpcache {

namespace asio = boost::asio;

// Takes the waiter out of the queue however its wait ends: woken, cancelled,
// or its frame destroyed without being resumed. A slot handed to a waiter
// that never took it up is passed on.
class Limiter::Leave {
 public:
  Leave(Limiter& owner, std::shared_ptr<Waiter> waiter) : owner_(owner), waiter_(std::move(waiter)) {}
  ~Leave() {
    bool pass_on = false;
    {
      std::lock_guard lock(owner_.mutex_);
      if (waiter_->granted) {
        pass_on = !waiter_->taken;
      } else {
        auto& waiting = owner_.waiting_;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), waiter_), waiting.end());
      }
    }
    if (pass_on) owner_.release();
  }
  // Whether a slot was handed over; it is the caller's from now on.
  bool Take() {
    std::lock_guard lock(owner_.mutex_);
    waiter_->taken = waiter_->granted;
    return waiter_->taken;
  }

 private:
  Limiter& owner_;
  std::shared_ptr<Waiter> waiter_;
};

asio::awaitable<std::optional<Limiter::Slot>> Limiter::Acquire() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (in_use_ < limit_) {
      ++in_use_;
      co_return Slot(this);
    }
    if (waiting_.size() >= max_waiting_) co_return std::nullopt;
    waiting_.push_back(waiter);
  }
  Leave leave(*this, waiter);
  boost::system::error_code woken;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  if (!leave.Take()) co_return std::nullopt;
  co_return Slot(this);
}

void Limiter::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --in_use_;
      return;
    }
    // The slot passes straight to the first waiter: in_use_ stays.
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;
  }
  next->timer.cancel();
}

std::size_t Limiter::InUse() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t Limiter::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace sealpost::jwt::keyserver::keyregistry::httpcache
