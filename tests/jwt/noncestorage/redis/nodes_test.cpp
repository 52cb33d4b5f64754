#include "jwt/noncestorage/redis/nodes.h"

#include <gtest/gtest.h>

namespace sealpost::jwt::noncestorage::redis {
namespace {

using Addresses = std::vector<std::pair<std::string, std::uint16_t>>;

TEST(ReplicaAddresses, TakesTheNodesFlaggedAsReplicas) {
  const struct {
    std::string name, nodes;
    Addresses want;
  } cases[] = {
      {"primaries and replicas",
       "a1 127.0.0.1:7000@17000 myself,master - 0 0 1 connected 0-5460\n"
       "b2 127.0.0.1:7003@17003 slave a1 0 1 1 connected\n"
       "c3 127.0.0.1:7004@17004,cache-4 myself,slave b9 0 1 2 connected\n",
       {{"127.0.0.1", 7003}, {"127.0.0.1", 7004}}},
      {"a failed replica is still one", "d4 10.0.0.5:7005@17005 slave,fail a1 1 1 1 disconnected", {{"10.0.0.5", 7005}}},
      {"an IPv6 replica", "e5 ::1:7006@17006 slave a1 0 0 1 connected\n", {{"::1", 7006}}},
      {"an address not known yet", "f6 :0@0 slave,noaddr a1 0 0 1 disconnected\n", {}},
      {"no own address", "g7 :7007@17007 myself,slave a1 0 0 1 connected\n", {{"", 7007}}},
      {"a flag that only starts alike", "h8 127.0.0.1:7008@17008 slaveish a1 0 0 1 connected\n", {}},
      {"lines cut short", "i9\ni9 127.0.0.1:7009@17009\n\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplicaAddresses(c.nodes), c.want);
  }
}

}  // namespace
}  // namespace sealpost::jwt::noncestorage::redis
