#pragma once
// Nonce storage: remembers every token nonce until its token expires, so
// that a token is accepted once only. Made by name through its registry:
//
//   auto storage = noncestorage::New(cfg.nonce_storage);   // Result<NonceStoragePtr>
//   if (!(*storage)->Verify(jti, exp.ToTimePoint())) return Failf("replayed");

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/error.h"
#include "registry/registry.h"
#include "stop/stoppable.h"

namespace sealpost::jwt::noncestorage {

using TimePoint = std::chrono::system_clock::time_point;
// The clock a storage reads "now" from; injected by tests.
using Clock = std::function<TimePoint()>;

// What a check answers. Set when the nonce had not been seen and this check
// recorded it: the value is unique to this check's record and is what lets
// it, and no later check of the same nonce, give the record back.
class Ticket {
 public:
  Ticket() = default;
  explicit Ticket(std::uint64_t id) : id_(id) {}
  // A check that recorded in two storages at once (a reload's handover):
  // id is the record in the storage that goes on, second the one in the
  // storage it replaces.
  Ticket(Ticket first, Ticket second) : id_(first.id_), second_(second.id_) {}
  // Whether the nonce was new (and is now recorded).
  explicit operator bool() const { return id_ != 0; }
  std::uint64_t id() const { return id_; }
  Ticket first() const { return Ticket(id_); }
  Ticket second() const { return Ticket(second_); }
  bool operator==(const Ticket&) const = default;

 private:
  std::uint64_t id_ = 0;  // 0: nothing recorded
  std::uint64_t second_ = 0;
};

// Safe for calls from many threads at once.
class NonceStorage : public stop::Stoppable {
 public:
  // A ticket when the nonce had not been seen (it is now recorded until
  // expiry), none when it had. Check and record are one atomic step.
  virtual Ticket Verify(std::string_view nonce, TimePoint expiry) = 0;
  // The same check for the request path: the answer goes to done, exactly
  // once and from any thread, so a storage that waits on the network holds
  // no caller's thread. The nonce is copied before the call returns. This
  // default answers at once from Verify.
  virtual void VerifyAsync(std::string_view nonce, TimePoint expiry, std::function<void(Ticket)> done) {
    done(Verify(nonce, expiry));
  }
  // Gives back the record that the check holding ticket made, for a token
  // that then failed its key lookup or signature: a forged token must leave
  // nothing behind. A record made since by another check of the nonce (its
  // genuine token, once the forgery's short-lived record had expired) stays.
  virtual void Remove(std::string_view nonce, Ticket ticket) = 0;
  // Whether the storage can check nonces now; done gets why not, exactly
  // once and from any thread. This default is always ready.
  virtual void CheckReady(std::function<void(Status)> done) { done({}); }
  // Whether the record of a token first usable at earliest_use may have been
  // lost since (a replicated store that failed over before the record was
  // copied): such a token must be refused even when its check says fresh,
  // for its earlier use may have left no trace. Asked after the check, so
  // that a loss the check itself revealed counts.
  virtual bool MayHaveLost(TimePoint /*earliest_use*/) const { return false; }
};
using NonceStoragePtr = std::unique_ptr<NonceStorage>;

using NonceStorageRegistry = registry::Registry<NonceStorage>;
using Constructor = NonceStorageRegistry::Constructor;

void Register(std::string name, Constructor constructor);
Result<NonceStoragePtr> New(const config::RegistrableComponentConfig& component);

}  // namespace sealpost::jwt::noncestorage
