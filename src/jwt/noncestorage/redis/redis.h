#pragma once
// The Redis nonce storage ("redis"): every verifier replica that points at
// the same Redis shares one record of nonces, and the record outlives
// restarts. Check and record are one command,
//   SET <key_prefix><nonce> <owner> NX PXAT <expiry in ms>
// ("OK": new, nil: seen), where owner is unique to the check (a value drawn
// per storage, then the check's ticket); a removal deletes the record only
// while it still holds that owner, in one EVAL. Each engine thread gets one
// pipelined connection per Redis node, on its own loop: a check is sent and
// answered on the request's thread without holding it meanwhile. Callers on other threads
// go through the storage's own I/O thread. Anything short of a clear
// answer (Redis unreachable, slow past `timeout`, an error reply) counts as
// seen, so replays are never let through, and is logged as "nonce storage
// unavailable: <reason>" at most once a second. A Redis Cluster is followed
// through its MOVED and ASK redirects, but only to the nodes its slot map
// (CLUSTER SLOTS) lists: a redirect to any other address has the map read
// once more, and is refused when the address is still not in it. Behind
// Redis Sentinel, the primary is the one the Sentinels name.
//
// Options: url (redis://[user[:password]@]host[:port][/db], rediss://...
// for TLS, unix:/path, or redis+sentinel://[login@]host[:port],.../name;
// required), password_file (first line is the password),
// sentinel_password_file (the Sentinels'), ca_file (roots for rediss://;
// the system's when absent), key_prefix (default "sealpost:nonce:"),
// timeout (default 250ms), wait_replicas and wait_timeout (default 0 and
// 50ms: replicas that must hold a record before its check passes),
// failover_quarantine (default 0, off: after a failover, MayHaveLost holds
// for tokens usable before it plus this much).
//
//   auto storage = noncestorage::New({"redis", options});
//   (*storage)->VerifyAsync(jti, exp, [](Ticket fresh) { ... });   // answered on an I/O thread

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/error.h"
#include "jwt/noncestorage/noncestorage.h"
#include "stop/done.h"

namespace sealpost::jwt::noncestorage::redis {

struct Config {
  std::string url;
  std::string password_file;           // the Redis nodes' password
  std::string sentinel_password_file;  // the Sentinels' password, with a redis+sentinel:// url
  std::string ca_file;
  std::string key_prefix = "sealpost:nonce:";
  config::Duration timeout = std::chrono::milliseconds(250);
  // Replicas that must acknowledge each recorded nonce (WAIT) before its
  // check passes; 0 does not wait.
  std::int64_t wait_replicas = 0;
  config::Duration wait_timeout = std::chrono::milliseconds(50);
  // The replication lag bound after a failover: tokens that could have been
  // first used before the failover plus this much are refused; 0 is off.
  config::Duration failover_quarantine = config::Duration::zero();
};

class Redis : public NonceStorage {
 public:
  // Use New: it reads the options and the files they name.
  struct State;
  explicit Redis(std::unique_ptr<State> state);
  ~Redis() override;

  // Waits for the same answer VerifyAsync gives; never call it from the
  // storage's own callbacks.
  Ticket Verify(std::string_view nonce, TimePoint expiry) override;
  void VerifyAsync(std::string_view nonce, TimePoint expiry, std::function<void(Ticket)> done) override;
  void Remove(std::string_view nonce, Ticket ticket) override;
  // A PING answered within the timeout.
  void CheckReady(std::function<void(Status)> done) override;
  bool MayHaveLost(TimePoint earliest_use) const override;
  // Refuses new checks at once, lets those in flight end (each within its
  // timeout), then closes the connections.
  stop::Done Stop() override;

 private:
  // The value a check's record holds.
  std::string Owner(Ticket ticket) const;
  std::string Key(std::string_view nonce) const;

  std::unique_ptr<State> state_;
};

// Registers "redis" among nonce storages.
void Register();

Result<NonceStoragePtr> New(const config::RegistrableComponentConfig& component);
// As New, reading "now" (for expiries already past) from clock.
Result<NonceStoragePtr> NewWithClock(const config::RegistrableComponentConfig& component, Clock clock);

}  // namespace sealpost::jwt::noncestorage::redis
