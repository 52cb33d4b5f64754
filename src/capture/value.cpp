#include "capture/value.h"

namespace sealpost::capture {

std::string Sprint(std::span<const Value> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i - 1].is_text() && !values[i].is_text()) out += ' ';
    out += values[i].text();
  }
  return out;
}

}  // namespace sealpost::capture
