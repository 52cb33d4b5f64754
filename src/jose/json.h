#pragma once
// A strict JSON reader for token headers, claims and JWKs: every number is
// read as a double, strings must be valid UTF-8, nesting is bounded. It is
// several times faster than the general-purpose reader on token-sized input,
// which matters because every request's token goes through it.

#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace sealpost::jose {

// Parses one JSON text (surrounding whitespace allowed).
Result<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace sealpost::jose
