#include "capture/writer.h"

namespace sealpost::capture {

Result<std::size_t> CaptureWriter::Write(std::string_view bytes) {
  if (!logger_.Enabled(LogLevel::Info)) return 0;
  const Value line[] = {bytes};
  logger_.Log(LogLevel::Info, line);
  return bytes.size();
}

}  // namespace sealpost::capture
