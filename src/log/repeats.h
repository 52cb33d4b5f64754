#pragma once
// RepeatFilter: holds back entries identical to one written shortly before,
// so that a flood of failing requests cannot fill the log with one line.
//
// The first entry of a kind is written; identical ones (same level, message
// and fields) within the interval after it are counted instead; the first
// one after the interval is written with " (repeated N times)", N counting
// the entries held back, and starts a new interval.
//
//   RepeatFilter filter(10s);
//   auto admitted = filter.Admit(level, message, fields, now);
//   if (admitted.write) ... message + RepeatSuffix(admitted.held_back)

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace sealpost::log {

class RepeatFilter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit RepeatFilter(std::chrono::nanoseconds interval) : interval_(interval) {}

  struct Admission {
    bool write = true;
    std::uint64_t held_back = 0;  // entries left out since the last one written
  };

  // Whether to write this entry now, and how many identical ones it stands for.
  Admission Admit(Level level, std::string_view message, const Fields& fields, TimePoint now);
  // Forgets every entry seen.
  void Clear();

 private:
  // A kind of entry met recently: identified by a hash of its level, message
  // and fields, and by the text itself when it is short enough to keep.
  struct Slot {
    std::uint64_t hash = 0;
    std::string identity;  // empty when too long to keep; the hash alone decides then
    bool used = false;
    TimePoint written;  // when the last one of this kind was written
    std::uint64_t held_back = 0;
  };

  // A small table, so that a flood of distinct entries costs no memory: when
  // it is full, the kind written longest ago makes room.
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kMaxIdentity = 1024;

  const std::chrono::nanoseconds interval_;
  std::array<Slot, kSlots> slots_;
};

// " (repeated N times)" for N > 0, else nothing.
std::string RepeatSuffix(std::uint64_t held_back);

}  // namespace sealpost::log
