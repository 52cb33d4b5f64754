#pragma once
// The process-wide plain line logger: the one the HTTP server writes its own
// connection-level errors to (failed TLS handshakes, accept errors, a
// connection task that ended by an exception).
//
//   plainlog::Printf("http: TLS handshake error from {}: {}", addr, reason);
//
// A line is the prefix, the local date and time as the flags ask
// ("2026/01/31 13:45:07 "), the text, and a line end unless the text ends
// with one; each line reaches the output in one Write. Until someone sets
// another output, lines go to standard error, ordered with the levelled
// logger's. The log capture takes this logger over at process start.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "error/error.h"

namespace sealpost::plainlog {

// Where the logger's lines go.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes one whole line; reports how many bytes were taken.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// What each line starts with, besides the prefix.
enum Flags : unsigned {
  kDate = 1,  // 2026/01/31
  kTime = 2,  // 13:45:07
  kStdFlags = kDate | kTime,
};

void SetFlags(unsigned flags);
void SetPrefix(std::string prefix);
// Null restores standard error.
void SetOutput(WriterPtr writer);

// Writes one line. Lines from many threads reach the output one at a time.
void Print(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace sealpost::plainlog
