#pragma once
// Nonce storage: remembers every token nonce until its token expires, so
// that a token is accepted once only. Made by name through its registry:
//
//   auto storage = noncestorage::New(cfg.nonce_storage);   // Result<NonceStoragePtr>
//   if (!(*storage)->Verify(jti, exp.ToTimePoint())) return Failf("replayed");

#include <chrono>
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

// Safe for calls from many threads at once.
class NonceStorage : public stop::Stoppable {
 public:
  // True when the nonce had not been seen (it is now recorded until expiry),
  // false when it had. Check and record are one atomic step.
  virtual bool Verify(std::string_view nonce, TimePoint expiry) = 0;
  // The same check for the request path: the answer goes to done, exactly
  // once and from any thread, so a storage that waits on the network holds
  // no caller's thread. The nonce is copied before the call returns. This
  // default answers at once from Verify.
  virtual void VerifyAsync(std::string_view nonce, TimePoint expiry, std::function<void(bool)> done) {
    done(Verify(nonce, expiry));
  }
  // Forgets a nonce that Verify recorded, for a token that then failed its
  // key lookup or signature: a forged token must leave nothing behind.
  virtual void Remove(std::string_view nonce) = 0;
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
