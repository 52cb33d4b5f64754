#pragma once
// Handover: the nonce storage of a verifier whose storage settings were
// changed by a reload. New nonces are recorded in the next storage; until
// every token the previous one may have recorded has expired, a nonce is
// also checked (and recorded) there, so no token seen before the change, nor
// one checked meanwhile by a request still on the old handler, is accepted
// again. Then the previous storage is stopped and let go.
//
//   auto storage = std::make_shared<Handover>(made, running, now + lastTokenLife, clock);

#include <atomic>
#include <memory>
#include <string_view>

#include "jwt/noncestorage/noncestorage.h"

namespace sealpost::jwt::noncestorage {

class Handover : public NonceStorage {
 public:
  // Checks go to both until `until` (by clock); the Handover owns both.
  Handover(std::shared_ptr<NonceStorage> next, std::shared_ptr<NonceStorage> previous, TimePoint until,
           Clock clock);

  // The ticket holds both records' values while the two overlap.
  Ticket Verify(std::string_view nonce, TimePoint expiry) override;
  void VerifyAsync(std::string_view nonce, TimePoint expiry, std::function<void(Ticket)> done) override;
  void Remove(std::string_view nonce, Ticket ticket) override;
  void CheckReady(std::function<void(Status)> done) override;
  // Either storage's loss counts: a token may have been recorded in either.
  bool MayHaveLost(TimePoint earliest_use) const override;
  // Stops both (the previous one only while still held).
  stop::Done Stop() override;

  // Whether the previous storage is still checked.
  bool Overlapping() { return previous() != nullptr; }

 private:
  // The previous storage while its time lasts; the first call after that
  // lets it go and stops it.
  std::shared_ptr<NonceStorage> previous();

  const std::shared_ptr<NonceStorage> next_;
  std::atomic<std::shared_ptr<NonceStorage>> previous_;
  const TimePoint until_;
  const Clock clock_;
};

}  // namespace sealpost::jwt::noncestorage
