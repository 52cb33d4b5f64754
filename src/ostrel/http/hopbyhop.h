#pragma once
// The fields that belong to one connection rather than to the message: what
// a proxy removes before it passes a message on. Each hop decides its own
// connection, so neither side's "Connection", "Keep-Alive" or the fields
// their Connection names reach the other side.
//
//   RemoveHopByHopFields(request.header, HopMessage::kRequest);

#include <string_view>

#include "ostrel/http/header.h"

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

// Whether token is one item of the comma-separated list value.
bool HasListToken(std::string_view value, std::string_view token);

}  // namespace sealpost::ostrel
