#pragma once
// Readiness: the checks behind the admin listener's /readyz. Each check
// gives the reason it is not ready yet, or nothing once it is; checks are
// added while the proxies start and asked at every probe. A check may wait
// (on a Redis ping, say): it answers once, from any thread.
//
//   readiness->Add([proxy](Readiness::Answer answer) {
//     answer(proxy->Address().empty() ? std::optional<std::string>("not listening") : std::nullopt);
//   });
//   readiness->NotReady([](std::optional<std::string> why) { ... });

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sealpost::admin {

class Readiness {
 public:
  // A check's answer: why it is not ready, or nothing when it is.
  using Answer = std::function<void(std::optional<std::string>)>;
  using Check = std::function<void(Answer)>;

  void Add(Check check);
  // Asks every check at once; done gets the reasons of those not ready, one
  // per line in the order they were added, or nothing when all are. It runs
  // once, on the thread of the last check to answer.
  void NotReady(Answer done) const;

 private:
  mutable std::mutex mutex_;  // guards checks_
  std::vector<Check> checks_;
};

}  // namespace sealpost::admin
