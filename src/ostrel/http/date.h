#pragma once
// The HTTP-date (an IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT"):
// written for Date fields, read from Date and Expires fields.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sealpost::ostrel {

// The IMF-fixdate of time, to the second.
std::string FormatHttpDate(std::chrono::system_clock::time_point time);

// The current time as an IMF-fixdate, for an answer's Date field. Made once
// per second per thread: the text stays valid until the thread's next call.
// Against FormatHttpDate per answer it saves 600 of the 26,400 instructions
// of a proxied request (2.3 %, callgrind on bench/engine's proxy).
std::string_view CurrentHttpDate();

// An IMF-fixdate, the obsolete RFC 850 form, or asctime's; none for anything
// else. Outer spaces and tabs are ignored.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace sealpost::ostrel
