#include "config/unknownkeys.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "log/logger.h"

namespace sealpost::config {
namespace {

UnknownKeyPolicy& Policy() {
  static UnknownKeyPolicy policy;
  return policy;
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours each cost one.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  const std::size_t n = b.size() + 1;
  std::vector<std::size_t> before(n), previous(n), current(n);
  for (std::size_t j = 0; j < n; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j < n; ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

std::string UnknownKey::Text() const {
  if (suggestion.empty()) return fmt::format("unknown key {}", path);
  return fmt::format("unknown key {} (did you mean {}?)", path, suggestion);
}

void SetUnknownKeyPolicy(UnknownKeyPolicy policy) { Policy() = std::move(policy); }

const Error& OptionsChecked() {
  static const Error checked("options checked, component not built");
  return checked;
}

bool CheckOnly() { return Policy().check_only; }

std::string ClosestKey(std::string_view key, std::span<const std::string_view> known) {
  // Up to two edits, fewer for short keys, where two edits make another word.
  const std::size_t limit = std::clamp<std::size_t>(key.size() / 3, 1, 2);
  std::string_view best;
  std::size_t best_distance = limit + 1;
  for (std::string_view candidate : known) {
    std::size_t distance = EditDistance(key, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return std::string(best);
}

Status ReportUnknownKey(std::string path, std::string_view key, std::span<const std::string_view> known) {
  UnknownKey unknown{std::move(path), ClosestKey(key, known)};
  const UnknownKeyPolicy& policy = Policy();
  if (policy.strict) return Fail(Error(unknown.Text()));
  if (policy.report) {
    policy.report(unknown);
  } else {
    log::Warnf("{}", unknown.Text());
  }
  return {};
}

}  // namespace sealpost::config
