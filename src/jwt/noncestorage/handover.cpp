#include "jwt/noncestorage/handover.h"

#include <string>
#include <utility>

#include "stop/done.h"
#include "stop/group.h"

namespace sealpost::jwt::noncestorage {

Handover::Handover(std::shared_ptr<NonceStorage> next, std::shared_ptr<NonceStorage> previous, TimePoint until,
                   Clock clock)
    : next_(std::move(next)), previous_(std::move(previous)), until_(until), clock_(std::move(clock)) {}

std::shared_ptr<NonceStorage> Handover::previous() {
  auto held = previous_.load();
  if (!held || clock_() < until_) return held;
  // Only the caller that takes it out stops it; it lives until it has.
  if (previous_.compare_exchange_strong(held, nullptr)) stop::KeepUntilClosed(held->Stop(), held);
  return nullptr;
}

Ticket Handover::Verify(std::string_view nonce, TimePoint expiry) {
  auto earlier = previous();
  if (!earlier) return next_->Verify(nonce, expiry);
  Ticket before = earlier->Verify(nonce, expiry);
  if (!before) return {};
  Ticket after = next_->Verify(nonce, expiry);
  // A nonce the next storage refuses leaves nothing of this check behind.
  if (!after) {
    earlier->Remove(nonce, before);
    return {};
  }
  return Ticket(after, before);
}

void Handover::VerifyAsync(std::string_view nonce, TimePoint expiry, std::function<void(Ticket)> done) {
  auto earlier = previous();
  if (!earlier) {
    next_->VerifyAsync(nonce, expiry, std::move(done));
    return;
  }
  // The previous storage may answer later, from its own thread: the nonce
  // is copied for the second check.
  earlier->VerifyAsync(nonce, expiry, [earlier, next = next_, copy = std::string(nonce), expiry,
                                       done = std::move(done)](Ticket before) mutable {
    if (!before) {
      done({});
      return;
    }
    next->VerifyAsync(copy, expiry, [earlier, copy, before, done = std::move(done)](Ticket after) {
      if (!after) {
        earlier->Remove(copy, before);
        done({});
        return;
      }
      done(Ticket(after, before));
    });
  });
}

// Each record goes back to the storage that made it, and only that record.
void Handover::Remove(std::string_view nonce, Ticket ticket) {
  if (auto before = ticket.second()) {
    if (auto earlier = previous()) earlier->Remove(nonce, before);
  }
  next_->Remove(nonce, ticket.first());
}

// Ready when the storage that goes on is; the previous one only refuses.
void Handover::CheckReady(std::function<void(Status)> done) { next_->CheckReady(std::move(done)); }

bool Handover::MayHaveLost(TimePoint earliest_use) const {
  if (next_->MayHaveLost(earliest_use)) return true;
  auto earlier = previous_.load();
  return earlier && earlier->MayHaveLost(earliest_use);
}

stop::Done Handover::Stop() {
  stop::Group both;
  both.Add(*next_);
  auto earlier = previous_.exchange(nullptr);
  if (earlier) both.Add(*earlier);
  stop::Done done = both.Stop();
  // The previous storage, no longer held here, lives until it has stopped.
  stop::KeepUntilClosed(done, std::move(earlier));
  return done;
}

}  // namespace sealpost::jwt::noncestorage
