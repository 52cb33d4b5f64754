#pragma once
// Case-insensitive comparison under simple Unicode case folding, the way
// issuers, key ids and host names are matched. Invalid UTF-8 bytes count as
// U+FFFD each.

#include <string_view>

namespace sealpost::text {

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace sealpost::text
