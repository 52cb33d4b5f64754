#pragma once
// The process's levelled logger, writing to standard error.
//
//   log::Infof("Starting {} proxy (Listening on '{}')", name, addr);
//   log::Log(log::Level::Info, "Key approved", {{"keyID", id}});
//   log::Log(log::Level::Error, "Publication failed", {log::ErrorField(err)});
//
// When standard error is not a terminal an entry is one line of key=value
// pairs: time (RFC 3339, local time), level, msg (left out when empty), then
// the entry's fields sorted by key. A value is written bare when it holds
// only ASCII letters, digits, "-" and ".", and quoted with escapes
// otherwise. On a terminal the entry is coloured by level instead.
//
// An error or warning entry identical to one written less than 10 s before
// (same level, message and fields) is held back and counted; the first one
// after that is written with " (repeated N times)" after its message, N
// counting those held back.
//
// Entries from many threads never interleave. A fatal entry ends the process
// with status 1 whatever the level; a panic entry aborts it. Both are always
// written.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/error.h"

namespace sealpost::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5 };

// Accepts panic, fatal, error, warn, warning, info and debug in any letter
// case; anything else fails with a message that quotes the word.
Result<Level> ParseLevel(std::string_view word);

// The level's word as entries show it: "panic" ... "debug", "warning".
std::string_view LevelName(Level level);

void SetLevel(Level level);
Level GetLevel();
// True when an entry of this level is written at the current level.
bool IsEnabled(Level level);

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// The field that carries an error's text.
inline Field ErrorField(const Error& error) { return {"error", error.message()}; }

// Writes one entry when its level is enabled; fatal and panic entries are
// always written and then end the process.
void Log(Level level, std::string_view message, const Fields& fields = {});

[[noreturn]] void Fatal(std::string_view message, const Fields& fields = {});
[[noreturn]] void Panic(std::string_view message, const Fields& fields = {});

template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (IsEnabled(Level::Debug)) Log(Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (IsEnabled(Level::Info)) Log(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  if (IsEnabled(Level::Warning)) Log(Level::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (IsEnabled(Level::Error)) Log(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> format, Args&&... args) {
  Panic(fmt::format(format, std::forward<Args>(args)...));
}

// Writes text (whole lines, line ends included) to standard error in one
// piece, ordered with the logger's own entries; for the other line formats
// of the process, so that their lines never interleave with these either.
void WriteLines(std::string_view text);

// For tests: while a Capture lives, entries go to it instead of standard
// error, formatted as for a terminal or not, with the clock it is given (which
// also times the holding back of repeated entries; a new Capture starts with
// none held back).
// Fatal and panic entries still end the process.
//
//   log::Capture capture;
//   log::Infof("hello");
//   EXPECT_THAT(capture.Text(), HasSubstr("msg=hello"));
class Capture {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    bool terminal = false;
    Clock now;  // the system clock when empty
  };
  Capture();
  explicit Capture(Options options);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // One element per entry, without the line end.
  std::vector<std::string> Lines() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace sealpost::log
