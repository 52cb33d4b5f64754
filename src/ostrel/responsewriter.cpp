#include "ostrel/responsewriter.h"

#include <ctime>

namespace sealpost::ostrel::listener {

std::string_view HttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    last = now;
  }
  return text;
}

}  // namespace sealpost::ostrel::listener
