#include "capture/level.h"

namespace sealpost::capture {

std::string_view Char(LogLevel level) {
  switch (level) {
    case LogLevel::Critical: return "C";
    case LogLevel::Error: return "E";
    case LogLevel::Warning: return "W";
    case LogLevel::Notice: return "N";
    case LogLevel::Info: return "I";
    case LogLevel::Debug: return "D";
    case LogLevel::Trace: return "T";
  }
  return "?";
}

int JournalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Critical: return 2;
    case LogLevel::Error: return 3;
    case LogLevel::Warning: return 4;
    case LogLevel::Notice: return 5;
    case LogLevel::Info: return 6;
    case LogLevel::Debug: return 7;
    case LogLevel::Trace: return 7;
  }
  return 7;
}

}  // namespace sealpost::capture
