#pragma once
// Go-style quoted text, as printed by the %q verb: double quotes around the
// text, with backslash escapes for quotes, backslashes and non-printable bytes.

#include <string>
#include <string_view>

namespace sealpost::text {

std::string Quote(std::string_view text);

}  // namespace sealpost::text
