#pragma once
// The capture writer: the plain line logger's output once the capture has
// taken it over. Each line it is given becomes one info entry of its
// package logger.

#include <cstddef>
#include <string_view>

#include "capture/logger.h"
#include "error/error.h"
#include "plainlog/plainlog.h"

namespace sealpost::capture {

class CaptureWriter : public plainlog::Writer {
 public:
  explicit CaptureWriter(PackageLogger& logger) : logger_(logger) {}

  // Writes nothing (and reports 0) when the logger is below info; otherwise
  // always reports every byte written, so failures here never reach the
  // code that logged.
  Result<std::size_t> Write(std::string_view bytes) override;

 private:
  PackageLogger& logger_;
};

}  // namespace sealpost::capture
