#pragma once
// Entries as lines for people: local date and time with microseconds, the
// level's letter, a bar, the package name when there is one, and the text.
//
//   2026-01-31 13:45:07.123456 I | http: TLS handshake error from 127.0.0.1:53122: EOF
//
// Lines go through a buffer of 4096 bytes that is flushed after every entry.
// With the debug flag the writer's source file and line follow the time.

#include <source_location>
#include <span>
#include <string_view>

#include "capture/bufferedwriter.h"
#include "capture/formatter.h"

namespace sealpost::capture {

class PrettyFormatter : public Formatter {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  PrettyFormatter(BufferedWriter::Sink sink, bool debug);

  void Format(std::string_view package, LogLevel level, std::source_location where,
              std::span<const Value> values) override;

 private:
  BufferedWriter out_;
  const bool debug_;
};

}  // namespace sealpost::capture
