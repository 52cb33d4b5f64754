#include "admin/readiness.h"

#include <memory>

namespace sealpost::admin {

void Readiness::Add(Check check) {
  std::lock_guard lock(mutex_);
  checks_.push_back(std::move(check));
}

void Readiness::NotReady(Answer done) const {
  std::vector<Check> checks;
  {
    std::lock_guard lock(mutex_);
    checks = checks_;
  }
  if (checks.empty()) return done(std::nullopt);
  // The answers, gathered in the checks' order whatever order they come in.
  struct Gathered {
    std::mutex mutex;
    std::vector<std::optional<std::string>> reasons;
    std::size_t left;
    Answer done;
  };
  auto gathered = std::make_shared<Gathered>();
  gathered->reasons.resize(checks.size());
  gathered->left = checks.size();
  gathered->done = std::move(done);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    checks[i]([gathered, i](std::optional<std::string> reason) {
      {
        std::lock_guard lock(gathered->mutex);
        gathered->reasons[i] = std::move(reason);
        if (--gathered->left != 0) return;
      }
      std::optional<std::string> all;
      for (auto& one : gathered->reasons) {
        if (!one) continue;
        if (all) {
          all->append("\n").append(*one);
        } else {
          all = std::move(one);
        }
      }
      gathered->done(std::move(all));
    });
  }
}

}  // namespace sealpost::admin
