#include "jwt/noncestorage/local/local.h"

#include <algorithm>

#include "config/options.h"

namespace sealpost::jwt::noncestorage::local {

Local::Local(Config cfg, Clock clock) : clock_(std::move(clock)) {
  if (cfg.purge_interval > std::chrono::nanoseconds::zero()) {
    purger_ = std::thread([this, interval = cfg.purge_interval] { RunPurger(interval); });
  }
  if (metrics::Enabled()) {
    entries_ = metrics::Default().NewGaugeFunc("sealpost_nonce_storage_entries",
                                               "Nonces held by the local nonce storage, expired or not.", {},
                                               [this] { return static_cast<double>(Size()); });
  }
}

Local::~Local() {
  {
    std::lock_guard lock(purger_mutex_);
    closing_ = true;
  }
  purger_wake_.notify_all();
  if (purger_.joinable()) purger_.join();
}

Ticket Local::Verify(std::string_view nonce, TimePoint expiry) {
  Shard& shard = shards_[StringHash{}(nonce) % kShards];
  const TimePoint now = clock_();
  // A lifetime of zero or less records the nonce for good.
  const TimePoint expires = expiry > now ? expiry : TimePoint::max();
  // The key is made before taking the lock, so the lock covers only the table.
  std::string key(nonce);
  std::lock_guard lock(shard.mutex);
  auto [entry, inserted] = shard.entries.try_emplace(std::move(key));
  // An entry counts as present up to and including its expiry instant.
  if (!inserted && now <= entry->second.expiry) return {};
  entry->second = {expires, Ticket(++shard.last_ticket)};
  return entry->second.ticket;
}

void Local::Remove(std::string_view nonce, Ticket ticket) {
  Shard& shard = shards_[StringHash{}(nonce) % kShards];
  std::lock_guard lock(shard.mutex);
  // Only the record this ticket made: a later check's record of the nonce
  // is that check's to keep.
  if (auto entry = shard.entries.find(nonce); entry != shard.entries.end() && entry->second.ticket == ticket) {
    shard.entries.erase(entry);
  }
}

void Local::Purge() {
  for (Shard& shard : shards_) {
    const TimePoint now = clock_();
    std::lock_guard lock(shard.mutex);
    std::erase_if(shard.entries, [now](const auto& entry) { return now > entry.second.expiry; });
  }
}

std::size_t Local::Size() const {
  std::size_t size = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    size += shard.entries.size();
  }
  return size;
}

void Local::RunPurger(std::chrono::nanoseconds interval) {
  // A wait beyond a century could overflow the clock's arithmetic and would
  // never end anyway.
  const auto wait = std::min<std::chrono::nanoseconds>(interval, std::chrono::hours(24 * 365 * 100));
  std::unique_lock lock(purger_mutex_);
  while (!closing_) {
    if (purger_wake_.wait_for(lock, wait, [this] { return closing_; })) break;
    lock.unlock();
    Purge();
    lock.lock();
  }
}

Result<NonceStoragePtr> NewWithClock(const config::RegistrableComponentConfig& component, Clock clock) {
  Config cfg;
  auto decoded = config::DecodeOptions(component.options, config::Fields().Bind("purge_interval", cfg.purge_interval));
  if (!decoded) return Fail(decoded.error());
  return std::make_unique<Local>(cfg, std::move(clock));
}

Result<NonceStoragePtr> New(const config::RegistrableComponentConfig& component) {
  return NewWithClock(component, [] { return std::chrono::system_clock::now(); });
}

void Register() { noncestorage::Register("local", New); }

}  // namespace sealpost::jwt::noncestorage::local
