#pragma once
// How the per-package logging layer writes an entry: one formatter for the
// whole process (logger.h's SetFormatter), called for one entry at a time.

#include <memory>
#include <source_location>
#include <span>
#include <string_view>

#include "capture/level.h"
#include "capture/value.h"

namespace sealpost::capture {

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Writes one entry of the package (may be empty) at the level; where is
  // the code that wrote the entry. Never called concurrently.
  virtual void Format(std::string_view package, LogLevel level, std::source_location where,
                      std::span<const Value> values) = 0;
};
using FormatterPtr = std::unique_ptr<Formatter>;

}  // namespace sealpost::capture
