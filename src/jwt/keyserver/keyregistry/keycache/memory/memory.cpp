#include "jwt/keyserver/keyregistry/keycache/memory/memory.h"

#include <map>
#include <mutex>
#include <optional>

#include "config/options.h"
#include "jwt/keyserver/keyregistry/keycache/lru.h"
#include "log/logger.h"
#include "stop/done.h"

namespace sealpost::jwt::keyserver::keyregistry::keycache::memory {
namespace {

using Steady = std::chrono::steady_clock;

class Memory : public Cache {
 public:
  explicit Memory(Options options)
      : clock_(options.clock ? std::move(options.clock) : [] { return Steady::now(); }),
        entries_(static_cast<std::size_t>(options.max_bytes), [this](Stored& stored) {
          if (stored.expiry) expiries_.erase(*stored.expiry);
        }) {}

  void Delete(std::string_view key) override {
    std::lock_guard lock(mutex_);
    entries_.Erase(key);
  }

  // Every lookup reorders the table, so lookups take the one lock too; it
  // is held for one table operation.
  std::optional<std::string> Get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    dropExpired();
    const Stored* found = entries_.Find(key);
    if (!found) return std::nullopt;
    return found->bytes;
  }

  void Set(std::string key, std::string value, std::optional<std::chrono::nanoseconds> lifetime) override {
    std::lock_guard lock(mutex_);
    dropExpired();
    // A value built by appending may hold twice its size: what is kept is
    // trimmed to it, and charged what it really takes.
    value.shrink_to_fit();
    Stored stored{std::move(value), std::nullopt};
    const std::size_t bytes = stored.bytes.capacity();
    if (lifetime) {
      if (*lifetime <= std::chrono::nanoseconds::zero()) return entries_.Erase(key);
      stored.expiry = expiries_.emplace(clock_() + std::chrono::duration_cast<Steady::duration>(*lifetime), key);
    }
    const auto expiry = stored.expiry;
    entries_.Put(std::move(key), std::move(stored), bytes);
    // A value too large for the budget was not kept; neither is its expiry.
    if (expiry && !entries_.Find((*expiry)->second)) expiries_.erase(*expiry);
  }

  // Nothing runs in the background; the entries stay readable.
  stop::Done Stop() override { return stop::AlreadyDone(); }

 private:
  using Expiries = std::multimap<Steady::time_point, std::string>;
  struct Stored {
    std::string bytes;
    std::optional<Expiries::iterator> expiry;  // its place in expiries_, when it has a lifetime
  };

  // Entries whose lifetime has passed go, whether or not anyone asks for
  // them again.
  void dropExpired() {
    const auto now = clock_();
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
      // Erasing the entry erases its expiry too (the drop callback).
      entries_.Erase(std::string(expiries_.begin()->second));
    }
  }

  const std::function<Steady::time_point()> clock_;
  std::mutex mutex_;
  Expiries expiries_;  // before entries_, whose drop callback uses it
  Lru<Stored> entries_;
};

}  // namespace

CachePtr NewWithOptions(Options options) {
  log::Debugf("Initializing in-memory key cache.");
  return std::make_unique<Memory>(std::move(options));
}

Result<CachePtr> New(const config::RegistrableComponentConfig& component) {
  Options options;
  auto decoded = config::DecodeOptions(component.options, config::Fields().Bind("max_bytes", options.max_bytes));
  if (!decoded) return Fail(decoded.error());
  if (options.max_bytes < 1) return Failf("memory: max_bytes must be at least 1, got {}", options.max_bytes);
  return NewWithOptions(std::move(options));
}

void Register() { RegisterCache("memory", New); }

}  // namespace sealpost::jwt::keyserver::keyregistry::keycache::memory
