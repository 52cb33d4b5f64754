#include "jwt/noncestorage/local/local.h"

#include <algorithm>

#include "config/options.h"

namespace sealpost::jwt::noncestorage::local {

Local::Local(Config cfg, Clock clock) : clock_(std::move(clock)) {
  if (cfg.purge_interval > std::chrono::nanoseconds::zero()) {
    purger_ = std::thread([this, interval = cfg.purge_interval] { RunPurger(interval); });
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

bool Local::Verify(std::string_view nonce, TimePoint expiry) {
  Shard& shard = shards_[StringHash{}(nonce) % kShards];
  const TimePoint now = clock_();
  // A lifetime of zero or less records the nonce for good.
  const TimePoint expires = expiry > now ? expiry : TimePoint::max();
  // The key is made before taking the lock, so the lock covers only the table.
  std::string key(nonce);
  std::lock_guard lock(shard.mutex);
  auto [entry, inserted] = shard.expiries.try_emplace(std::move(key), expires);
  if (inserted) return true;
  // An entry counts as present up to and including its expiry instant.
  if (now <= entry->second) return false;
  entry->second = expires;
  return true;
}

void Local::Remove(std::string_view nonce) {
  Shard& shard = shards_[StringHash{}(nonce) % kShards];
  std::lock_guard lock(shard.mutex);
  if (auto entry = shard.expiries.find(nonce); entry != shard.expiries.end()) shard.expiries.erase(entry);
}

void Local::Purge() {
  for (Shard& shard : shards_) {
    const TimePoint now = clock_();
    std::lock_guard lock(shard.mutex);
    std::erase_if(shard.expiries, [now](const auto& entry) { return now > entry.second; });
  }
}

std::size_t Local::Size() const {
  std::size_t size = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    size += shard.expiries.size();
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
