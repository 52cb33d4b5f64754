#pragma once
// The in-memory nonce storage ("local"). Its table is split into shards,
// each with its own lock, so that verifier threads recording different
// nonces rarely wait for each other. With a positive purge_interval one
// background thread drops expired entries every interval.
//
// Options: purge_interval (duration; absent or zero: no purge thread).

#include "config/config.h"
#include "error/error.h"
#include "jwt/noncestorage/noncestorage.h"

namespace sealpost::jwt::noncestorage::local {

struct Config {
  config::Duration purge_interval{};
};

// Registers "local" among nonce storages.
void Register();

Result<NonceStoragePtr> New(const config::RegistrableComponentConfig& component);
// As New, reading "now" from clock.
Result<NonceStoragePtr> NewWithClock(const config::RegistrableComponentConfig& component, Clock clock);

}  // namespace sealpost::jwt::noncestorage::local
