#include "log/repeats.h"

#include <fmt/format.h>

namespace sealpost::log {

namespace {

// The entry's identity as one text: level, message and the fields in the
// order given, each part closed so that no two entries share a text.
std::string Identity(Level level, std::string_view message, const Fields& fields) {
  std::string text = fmt::format("{}\n{}:{}", static_cast<int>(level), message.size(), message);
  for (const Field& field : fields) {
    fmt::format_to(std::back_inserter(text), "\n{}:{}={}:{}", field.key.size(), field.key, field.value.size(),
                   field.value);
  }
  return text;
}

}  // namespace

RepeatFilter::Admission RepeatFilter::Admit(Level level, std::string_view message, const Fields& fields,
                                            TimePoint now) {
  std::string identity = Identity(level, message, fields);
  const std::uint64_t hash = std::hash<std::string>{}(identity);
  if (identity.size() > kMaxIdentity) identity.clear();

  Slot* oldest = &slots_[0];
  for (Slot& slot : slots_) {
    if (slot.used && slot.hash == hash && slot.identity == identity) {
      // A clock set back counts as the interval having passed, so that no
      // entry is held back for longer than the interval.
      if (now >= slot.written && now - slot.written < interval_) {
        ++slot.held_back;
        return {.write = false};
      }
      Admission admitted{.write = true, .held_back = slot.held_back};
      slot.written = now;
      slot.held_back = 0;
      return admitted;
    }
    if (!slot.used || (oldest->used && slot.written < oldest->written)) oldest = &slot;
  }
  // The kind that makes room takes its count with it: with more kinds at
  // once than slots, entries are only written more often, never lost.
  *oldest = Slot{.hash = hash, .identity = std::move(identity), .used = true, .written = now, .held_back = 0};
  return {.write = true};
}

void RepeatFilter::Clear() { slots_.fill(Slot{}); }

std::string RepeatSuffix(std::uint64_t held_back) {
  if (held_back == 0) return {};
  return fmt::format(" (repeated {} times)", held_back);
}

}  // namespace sealpost::log
