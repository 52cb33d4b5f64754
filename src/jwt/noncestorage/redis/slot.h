#pragma once
// Which of a Redis Cluster's 16384 hash slots holds a key: CRC16 (XMODEM)
// of the key, or of its hash tag (the text between the first "{" and the
// next "}", when not empty), modulo 16384.

#include <cstdint>
#include <string_view>

namespace sealpost::jwt::noncestorage::redis {

inline constexpr std::uint16_t kSlots = 16384;

std::uint16_t KeySlot(std::string_view key);

}  // namespace sealpost::jwt::noncestorage::redis
