#pragma once
// Readiness: the checks behind the admin listener's /readyz. Each check
// gives the reason it is not ready yet, or nothing once it is; checks are
// added while the proxies start and asked at every probe.
//
//   readiness->Add([proxy] { return proxy->Address().empty() ? std::optional<std::string>("not listening")
//                                                            : std::nullopt; });
//   if (auto why = readiness->NotReady()) answer503(*why);

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sealpost::admin {

class Readiness {
 public:
  using Check = std::function<std::optional<std::string>()>;

  void Add(Check check);
  // The reasons of every check not ready, one per line; nothing when all are.
  std::optional<std::string> NotReady() const;

 private:
  mutable std::mutex mutex_;  // guards checks_
  std::vector<Check> checks_;
};

}  // namespace sealpost::admin
