#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "log/repeats.h"
#include "text/quote.h"

namespace sealpost::log {

struct Capture::State {
  Options options;
  mutable std::mutex mutex;
  std::string text;
};

namespace {

using SystemClock = std::chrono::system_clock;

std::atomic<int> current_level{static_cast<int>(Level::Info)};

// Seconds on a terminal line count from here: the start of the process.
const SystemClock::time_point process_start = SystemClock::now();

// Orders whole entries: each is written under it in one piece.
std::mutex output_mutex;
std::shared_ptr<Capture::State> capture;  // guarded by output_mutex

// Error and warning entries are the ones a flood of bad requests produces,
// one per request; the filter writes each kind at most once per interval.
constexpr auto kRepeatInterval = std::chrono::seconds(10);
RepeatFilter repeats(kRepeatInterval);  // guarded by output_mutex

bool IsFiltered(Level level) { return level == Level::Error || level == Level::Warning; }

constexpr int kRed = 31;
constexpr int kYellow = 33;
constexpr int kBlue = 36;
constexpr int kWhite = 37;

bool IsBare(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

void AppendValue(std::string& line, std::string_view value) {
  if (IsBare(value)) {
    line += value;
  } else {
    line += text::Quote(value);
  }
}

std::string Rfc3339(SystemClock::time_point when) {
  std::time_t t = SystemClock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text(buffer, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return text + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

int LevelColour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return kRed;
    case Level::Warning:
      return kYellow;
    case Level::Info:
      return kBlue;
    case Level::Debug:
      return kWhite;
  }
  return kBlue;
}

// The entry's own fields sorted by key; a field named like one of the fixed
// keys is renamed so that it cannot pass for them.
Fields SortedFields(const Fields& fields) {
  Fields sorted = fields;
  for (Field& field : sorted) {
    if (field.key == "time" || field.key == "level" || field.key == "msg") field.key = "fields." + field.key;
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
  return sorted;
}

std::string PlainLine(Level level, std::string_view message, const Fields& fields, SystemClock::time_point now) {
  std::string line = "time=";
  AppendValue(line, Rfc3339(now));
  line += " level=";
  line += LevelName(level);
  if (!message.empty()) {
    line += " msg=";
    AppendValue(line, message);
  }
  for (const Field& field : SortedFields(fields)) {
    line += ' ';
    line += field.key;
    line += '=';
    AppendValue(line, field.value);
  }
  line += '\n';
  return line;
}

// The message padded with spaces to 44 characters (counted as code points).
std::string Padded(std::string_view message) {
  std::size_t characters = 0;
  for (char c : message) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  std::string out(message);
  if (characters < 44) out.append(44 - characters, ' ');
  return out;
}

std::string TerminalLine(Level level, std::string_view message, const Fields& fields, SystemClock::time_point now) {
  int colour = LevelColour(level);
  std::string word(LevelName(level).substr(0, 4));
  std::transform(word.begin(), word.end(), word.begin(), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - process_start).count();
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {} ", colour, word, seconds, Padded(message));
  for (const Field& field : SortedFields(fields)) {
    line += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, field.key);
    AppendValue(line, field.value);
  }
  line += '\n';
  return line;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Write(Level level, std::string_view message, const Fields& fields) {
  std::lock_guard lock(output_mutex);
  SystemClock::time_point now = capture && capture->options.now ? capture->options.now() : SystemClock::now();
  std::string repeated;
  if (IsFiltered(level)) {
    auto admitted = repeats.Admit(level, message, fields, now);
    if (!admitted.write) return;
    if (admitted.held_back > 0) {
      repeated = std::string(message) + RepeatSuffix(admitted.held_back);
      message = repeated;
    }
  }
  if (capture) {
    std::string line = capture->options.terminal ? TerminalLine(level, message, fields, now)
                                                 : PlainLine(level, message, fields, now);
    std::lock_guard text_lock(capture->mutex);
    capture->text += line;
    return;
  }
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  WriteAll(STDERR_FILENO, terminal ? TerminalLine(level, message, fields, now) : PlainLine(level, message, fields, now));
}

}  // namespace

void WriteLines(std::string_view text) {
  std::lock_guard lock(output_mutex);
  if (capture) {
    std::lock_guard text_lock(capture->mutex);
    capture->text += text;
    return;
  }
  WriteAll(STDERR_FILENO, text);
}

Result<Level> ParseLevel(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  return Failf("not a valid log level: {}", text::Quote(word));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "unknown";
}

void SetLevel(Level level) { current_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(current_level.load()); }
bool IsEnabled(Level level) { return static_cast<int>(level) <= current_level.load(); }

void Log(Level level, std::string_view message, const Fields& fields) {
  if (level == Level::Fatal) Fatal(message, fields);
  if (level == Level::Panic) Panic(message, fields);
  if (IsEnabled(level)) Write(level, message, fields);
}

// The process ends without running static destructors: other threads may
// still be using what they would destroy.
void Fatal(std::string_view message, const Fields& fields) {
  Write(Level::Fatal, message, fields);
  std::fflush(nullptr);
  std::_Exit(1);
}

void Panic(std::string_view message, const Fields& fields) {
  Write(Level::Panic, message, fields);
  std::abort();
}

Capture::Capture() : Capture(Options{}) {}

Capture::Capture(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  std::lock_guard lock(output_mutex);
  capture = state_;
  repeats.Clear();
}

Capture::~Capture() {
  std::lock_guard lock(output_mutex);
  if (capture == state_) capture.reset();
  repeats.Clear();
}

std::string Capture::Text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

std::vector<std::string> Capture::Lines() const {
  std::string text = Text();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace sealpost::log
