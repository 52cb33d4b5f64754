#include "admin/readiness.h"

namespace sealpost::admin {

void Readiness::Add(Check check) {
  std::lock_guard lock(mutex_);
  checks_.push_back(std::move(check));
}

std::optional<std::string> Readiness::NotReady() const {
  std::lock_guard lock(mutex_);
  std::optional<std::string> reasons;
  for (const auto& check : checks_) {
    auto reason = check();
    if (!reason) continue;
    if (reasons) {
      reasons->append("\n").append(*reason);
    } else {
      reasons = std::move(reason);
    }
  }
  return reasons;
}

}  // namespace sealpost::admin
