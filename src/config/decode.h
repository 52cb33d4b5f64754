#pragma once
// The decoding rules shared by the configuration file and component options.

#include <string_view>

#include <yaml-cpp/yaml.h>

#include "config/options.h"

namespace sealpost::config {

// Parses a duration text such as "1m30s" or "250ms".
Result<Duration> ParseDuration(std::string_view text);

// Decodes a mapping node into the bound fields; a null node resets nothing
// here (callers decide what null means for the record).
Status DecodeRecord(const YAML::Node& node, const Fields& fields);

}  // namespace sealpost::config
