#pragma once
// The decoding rules shared by the configuration file and component options.

#include <string_view>

#include <yaml-cpp/yaml.h>

#include "config/options.h"

namespace sealpost::config {

// Parses a duration text such as "1m30s", "-1.5h" or "250ms"; a number
// without a unit (other than "0") is refused.
Result<Duration> ParseDuration(std::string_view text);

// Decodes a mapping node into the bound fields (null resets them all). A key
// that no field takes is reported under the unknown-key policy, named by its
// path below path ("sealpost.signer_proxy" + "listen_adr").
Status DecodeRecord(const YAML::Node& node, const Fields& fields, std::string_view path = {});

// A deep copy of node that keeps the source position of every node.
YAML::Node CloneTree(const YAML::Node& node);

}  // namespace sealpost::config
