#include "jwt/noncestorage/redis/slot.h"

#include <gtest/gtest.h>

namespace sealpost::jwt::noncestorage::redis {
namespace {

// Slots as a Redis Cluster computes them (CLUSTER KEYSLOT).
TEST(KeySlot, MatchesTheCluster) {
  const struct {
    std::string key;
    std::uint16_t slot;
  } cases[] = {
      {"123456789", 0x31C3 % kSlots},  // the CRC16 check value
      {"foo", 12182},
      {"bar", 5061},
      {"hello", 866},
      {"", 0},
      {"{foo}.anything", 12182},  // the hash tag alone counts
      {"x{foo}y{bar}", 12182},    // only the first tag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeySlot(c.key), c.slot);
  }
}

}  // namespace
}  // namespace sealpost::jwt::noncestorage::redis
