#pragma once
// The in-memory nonce storage ("local"). Its table is split into shards,
// each with its own lock, so that verifier threads recording different
// nonces rarely wait for each other. With a positive purge_interval one
// background thread drops expired entries every interval, for as long as
// the storage exists (Stop has nothing to stop).
//
// Options: purge_interval (duration; absent or zero: no purge thread).

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "config/config.h"
#include "error/error.h"
#include "jwt/noncestorage/noncestorage.h"
#include "metrics/registry.h"

namespace sealpost::jwt::noncestorage::local {

struct Config {
  config::Duration purge_interval{};
};

class Local : public NonceStorage {
 public:
  Local(Config cfg, Clock clock);
  ~Local() override;

  Ticket Verify(std::string_view nonce, TimePoint expiry) override;
  void Remove(std::string_view nonce, Ticket ticket) override;
  stop::Done Stop() override { return stop::AlreadyDone(); }

  // Drops every entry whose expiry has passed.
  void Purge();
  // The number of entries held, expired or not.
  std::size_t Size() const;
  // Whether a purge thread runs.
  bool Purging() const { return purger_.joinable(); }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Entry {
    TimePoint expiry;  // TimePoint::max() for an entry that never expires
    Ticket ticket;     // of the check that recorded it
  };
  // A ticket is unique within its shard, and so within the nonces that can
  // meet in one entry.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries;
    std::uint64_t last_ticket = 0;
  };
  static constexpr std::size_t kShards = 256;

  void RunPurger(std::chrono::nanoseconds interval);

  const Clock clock_;
  std::array<Shard, kShards> shards_;
  std::mutex purger_mutex_;
  std::condition_variable purger_wake_;
  bool closing_ = false;
  std::thread purger_;
  // Last, so the admin listener's view of the table goes before the table.
  metrics::Registration entries_;
};

// Registers "local" among nonce storages.
void Register();

Result<NonceStoragePtr> New(const config::RegistrableComponentConfig& component);
// As New, reading "now" from clock.
Result<NonceStoragePtr> NewWithClock(const config::RegistrableComponentConfig& component, Clock clock);

}  // namespace sealpost::jwt::noncestorage::local
