#pragma once
// Reading CLUSTER NODES: the addresses of the nodes that are replicas now,
// so that one found serving slots later shows a failover.
//
//   for (auto& [host, port] : ReplicaAddresses(text)) ...   // host empty: the answering node's

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sealpost::jwt::noncestorage::redis {

// One entry per line flagged "slave" with a known address; lines that do
// not parse are skipped.
std::vector<std::pair<std::string, std::uint16_t>> ReplicaAddresses(std::string_view nodes);

}  // namespace sealpost::jwt::noncestorage::redis
