#pragma once
// The fields that belong to one connection rather than to the message: what
// a proxy removes before it passes a message on. Each hop decides its own
// connection, so neither side's "Connection", "Keep-Alive" or the fields
// their Connection names reach the other side.
//
//   RemoveHopByHopFields(request.header, HopMessage::kRequest);

#include <string_view>

#include "ostrel/http/header.h"
#include "ostrel/http/token.h"

namespace sealpost::ostrel {

enum class HopMessage {
  kRequest,   // also keeps only "TE: trailers" (the one TE value a hop may pass on)
  kResponse,
};

// Removes Connection, Keep-Alive, Upgrade and every field a Connection
// value names. The framing fields (Host, Content-Length, Transfer-Encoding)
// stay whatever Connection says: the message's own length depends on them.
// An upgrade that may pass is put back by the pipeline (pipeline/upgrade.h),
// which decides it before this runs.
void RemoveHopByHopFields(Header& header, HopMessage message);

// Calls fn with each non-empty item of a comma-separated list value, its
// blanks trimmed.
template <typename Fn>
void ForEachListItem(std::string_view value, Fn&& fn) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view item = TrimOws(value.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Whether token is one item of the comma-separated list value.
bool HasListToken(std::string_view value, std::string_view token);

}  // namespace sealpost::ostrel
