#pragma once
// At most `limit` exchanges with the origin at once: a flood of lookups for
// keys nobody has must not become a flood of connections to the registry.
// Up to max_waiting more wait for a slot in order of arrival; beyond that a
// request is refused at once rather than queued without end.
//
//   httpcache::Limiter limiter(64, 1024);
//   auto slot = co_await limiter.Acquire();   // held until it goes
//   if (!slot) co_return Fail(...);           // too many waiting
//
// Its users run on one thread (an io_context run by one thread), which is
// what lets a slot given back wake its next holder directly.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sealpost::jwt::keyserver::keyregistry::httpcache {

class Limiter {
 public:
  Limiter(std::size_t limit, std::size_t max_waiting) : limit_(limit), max_waiting_(max_waiting) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // One slot, given back when the value goes.
  class Slot {
   public:
    explicit Slot(Limiter* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release();
    }

   private:
    Limiter* owner_;
  };

  // A slot, after waiting for one when all are taken; nullopt at once when
  // max_waiting requests already wait, and when the wait is cancelled.
  boost::asio::awaitable<std::optional<Slot>> Acquire();

  // Slots taken and requests waiting, for tests.
  std::size_t InUse() const;
  std::size_t Waiting() const;

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor executor)
        : timer(std::move(executor), boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;  // cancelled to wake the waiter
    bool granted = false;             // a slot was handed to it
    bool taken = false;               // and it took it up
  };
  class Leave;

  void release();

  const std::size_t limit_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::size_t in_use_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace sealpost::jwt::keyserver::keyregistry::httpcache
