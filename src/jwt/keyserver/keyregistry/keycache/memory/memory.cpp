#include "jwt/keyserver/keyregistry/keycache/memory/memory.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "log/logger.h"
#include "stop/done.h"

namespace sealpost::jwt::keyserver::keyregistry::keycache::memory {
namespace {

class Memory : public Cache {
 public:
  void Delete(std::string_view key) override {
    std::unique_lock lock(mutex_);
    if (auto found = entries_.find(key); found != entries_.end()) entries_.erase(found);
  }

  std::optional<std::string> Get(std::string_view key) override {
    std::shared_lock lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  void Set(std::string key, std::string value) override {
    std::unique_lock lock(mutex_);
    entries_.insert_or_assign(std::move(key), std::move(value));
  }

  // Nothing runs in the background; the entries stay readable.
  stop::Done Stop() override { return stop::AlreadyDone(); }

 private:
  std::shared_mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace

Result<CachePtr> New(const config::RegistrableComponentConfig&) {
  log::Debugf("Initializing in-memory key cache.");
  return std::make_unique<Memory>();
}

void Register() { RegisterCache("memory", New); }

}  // namespace sealpost::jwt::keyserver::keyregistry::keycache::memory
