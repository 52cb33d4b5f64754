#include "jwt/noncestorage/redis/nodes.h"

#include "jwt/noncestorage/redis/address.h"

namespace sealpost::jwt::noncestorage::redis {

std::vector<std::pair<std::string, std::uint16_t>> ReplicaAddresses(std::string_view nodes) {
  std::vector<std::pair<std::string, std::uint16_t>> replicas;
  while (!nodes.empty()) {
    const auto end = nodes.find('\n');
    std::string_view line = nodes.substr(0, end);
    nodes = end == std::string_view::npos ? std::string_view() : nodes.substr(end + 1);
    // "<id> <ip:port@bus-port[,hostname]> <flags> <primary id> ..."
    const auto id_end = line.find(' ');
    if (id_end == std::string_view::npos) continue;
    line.remove_prefix(id_end + 1);
    const auto address_end = line.find(' ');
    if (address_end == std::string_view::npos) continue;
    std::string_view address = line.substr(0, address_end);
    line.remove_prefix(address_end + 1);
    const std::string_view flags = line.substr(0, line.find(' '));
    bool replica = false;
    for (std::string_view rest = flags; !rest.empty();) {
      const auto comma = rest.find(',');
      replica = replica || rest.substr(0, comma) == "slave";
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (!replica) continue;
    address = address.substr(0, address.find('@'));
    auto node = SplitHostPort(address);
    if (!node) continue;  // port 0: the address is not known yet
    replicas.push_back(std::move(*node));
  }
  return replicas;
}

}  // namespace sealpost::jwt::noncestorage::redis
