#pragma once
// Key servers: where public keys live. A Reader looks keys up for the
// verifier; a Manager publishes and withdraws the keys of a signer. Both are
// made by name through their registries:
//
//   auto reader = keyserver::NewReader(cfg.key_server);   // Result<ReaderPtr>
//   auto key = (*reader)->GetPublicKey(iss, kid);
//   if (!key && key.error().Is(keyserver::ErrPublicKeyNotFound())) ...

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/error.h"
#include "key/privatekey.h"
#include "key/publickey.h"
#include "registry/registry.h"
#include "stop/done.h"
#include "stop/stoppable.h"

namespace sealpost::jwt::keyserver {

// "Could not find any matching public key": the one shared instance that
// readers return for a key the server does not have; compare with Error::Is.
const Error& ErrPublicKeyNotFound();

// The longest key id and issuer a key can be looked up by; a token naming
// longer ones names no key. Room for the ids of generated keys (the base64url
// modulus: 342 bytes for RSA-2048, 683 for RSA-4096), not for a flood's.
inline constexpr std::size_t kMaxNameLength = 1024;

// Safe for calls from many threads at once.
class Reader : public stop::Stoppable {
 public:
  virtual Result<key::PublicKeyPtr> GetPublicKey(std::string_view issuer, std::string_view key_id) = 0;

  using PublicKeyCallback = std::function<void(Result<key::PublicKeyPtr>)>;
  // The same lookup for the request path: the answer goes to done, exactly
  // once and from any thread, so a reader that waits on the network holds no
  // caller's thread. Issuer and key id are copied before the call returns.
  // This default answers at once from GetPublicKey.
  virtual void GetPublicKeyAsync(std::string_view issuer, std::string_view key_id, PublicKeyCallback done) {
    done(GetPublicKey(issuer, key_id));
  }
};
using ReaderPtr = std::unique_ptr<Reader>;

// GetPublicKeyAsync waited for: the blocking lookup of readers whose
// lookups run on a thread of their own.
Result<key::PublicKeyPtr> AwaitPublicKey(Reader& reader, std::string_view issuer, std::string_view key_id);

// What a publisher asks of the server for a key; both parts optional.
struct KeyPolicy {
  std::optional<std::chrono::system_clock::time_point> expiration;
  std::optional<std::chrono::nanoseconds> rotation_policy;
};

// The outcome of one background publication, and its cancel signal. Copies
// share one state: the publisher completes it (once), the owner reads the
// outcome or cancels (once). Neither side ever blocks the other.
//
//   PublishResult result;                       // in the manager
//   spawn([result] { ...; result.Success(); });  // completes without waiting
//   return result;
//   ...
//   auto outcome = result.Result().Receive();     // in the owner
class PublishResult {
 public:
  // The receive side of the outcome: one value, then "closed, no value".
  class Receiver {
   public:
    // Closes once the outcome has been delivered.
    stop::Done Ready() const;
    // Waits for the outcome; the first call returns it, later calls nullopt.
    std::optional<Status> Receive() const;
    // The outcome if it has been delivered and not yet taken; never waits.
    std::optional<Status> TryReceive() const;

   private:
    friend class PublishResult;
    struct State;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  PublishResult();

  // Publisher side: deliver "no error", or the given outcome, exactly once.
  void Success() const;
  void SetError(Status outcome) const;
  // Publisher side: closes once the owner has cancelled.
  stop::Done WaitForCancel() const { return cancel_; }

  // Owner side.
  void Cancel() const { cancel_.Close(); }
  Receiver Result() const { return Receiver(state_); }

 private:
  std::shared_ptr<Receiver::State> state_;
  stop::Done cancel_;
};

// Publishes and withdraws keys; its requests are signed with signing_key.
class Manager : public stop::Stoppable {
 public:
  virtual Status DeletePublicKey(std::string_view key_id, const key::PrivateKey& signing_key) = 0;
  // Starts the publication in the background and returns at once.
  virtual PublishResult PublishPublicKey(key::PublicKeyPtr public_key, KeyPolicy policy,
                                         key::PrivateKeyPtr signing_key) = 0;
  virtual Status VerifyPublicKey(std::string_view key_id) = 0;
  // VerifyPublicKey for a key already in use, which keeps signing while the
  // server cannot be reached. The first attempt is made before the call
  // returns: an answer that decides is in the result at once (none: known
  // and approved); otherwise the server is asked again in the background
  // and the outcome comes later, like a publication's. This default makes
  // the one attempt.
  virtual PublishResult ConfirmPublicKey(std::string key_id);
};
using ManagerPtr = std::unique_ptr<Manager>;

using ReaderRegistry = registry::Registry<Reader>;
using ManagerRegistry = registry::Registry<Manager, const config::SignerParams&>;
using ReaderConstructor = ReaderRegistry::Constructor;
using ManagerConstructor = ManagerRegistry::Constructor;

// Registration happens once at start-up, before any lookup.
void RegisterReader(std::string name, ReaderConstructor constructor);
void RegisterManager(std::string name, ManagerConstructor constructor);

Result<ReaderPtr> NewReader(const config::RegistrableComponentConfig& component);
Result<ManagerPtr> NewManager(const config::RegistrableComponentConfig& component,
                              const config::SignerParams& params);

}  // namespace sealpost::jwt::keyserver
