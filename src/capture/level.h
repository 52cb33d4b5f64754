#pragma once
// The levels of the per-package logging layer, from most to least severe.
// An entry is written when its level is at most the package logger's level,
// and a critical one always.

#include <string_view>

namespace sealpost::capture {

enum class LogLevel : int {
  Critical = -1,
  Error = 0,
  Warning = 1,
  Notice = 2,
  Info = 3,
  Debug = 4,
  Trace = 5,
};

// The letter that pretty lines show: "C", "E", "W", "N", "I", "D", "T".
std::string_view Char(LogLevel level);

// The journal's priority for the level (syslog numbering: critical 2 ...
// debug 7; trace shares debug's, the journal has nothing finer).
int JournalPriority(LogLevel level);

}  // namespace sealpost::capture
