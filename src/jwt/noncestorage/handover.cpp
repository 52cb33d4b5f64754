#include "jwt/noncestorage/handover.h"

#include <string>
#include <utility>

#include "stop/group.h"

namespace sealpost::jwt::noncestorage {

Handover::Handover(std::shared_ptr<NonceStorage> next, std::shared_ptr<NonceStorage> previous, TimePoint until,
                   Clock clock)
    : next_(std::move(next)), previous_(std::move(previous)), until_(until), clock_(std::move(clock)) {}

std::shared_ptr<NonceStorage> Handover::previous() {
  auto held = previous_.load();
  if (!held || clock_() < until_) return held;
  // Only the caller that takes it out stops it; it lives until it has.
  if (previous_.compare_exchange_strong(held, nullptr)) held->Stop().OnClose([held] {});
  return nullptr;
}

bool Handover::Verify(std::string_view nonce, TimePoint expiry) {
  if (auto earlier = previous(); earlier && !earlier->Verify(nonce, expiry)) return false;
  return next_->Verify(nonce, expiry);
}

void Handover::VerifyAsync(std::string_view nonce, TimePoint expiry, std::function<void(bool)> done) {
  auto earlier = previous();
  if (!earlier) {
    next_->VerifyAsync(nonce, expiry, std::move(done));
    return;
  }
  // The previous storage may answer later, from its own thread: the nonce
  // is copied for the second check.
  earlier->VerifyAsync(nonce, expiry, [next = next_, copy = std::string(nonce), expiry,
                                       done = std::move(done)](bool fresh) mutable {
    if (!fresh) {
      done(false);
      return;
    }
    next->VerifyAsync(copy, expiry, std::move(done));
  });
}

// A nonce given back was recorded by this storage's Verify: in both while
// they overlap (a refusal by the previous one records nothing new here).
void Handover::Remove(std::string_view nonce) {
  if (auto earlier = previous()) earlier->Remove(nonce);
  next_->Remove(nonce);
}

stop::Done Handover::Stop() {
  stop::Group both;
  both.Add(*next_);
  auto earlier = previous_.exchange(nullptr);
  if (earlier) both.Add(*earlier);
  stop::Done done = both.Stop();
  // The previous storage, no longer held here, lives until it has stopped.
  done.OnClose([earlier] {});
  return done;
}

}  // namespace sealpost::jwt::noncestorage
