// Token parsing and claims decoding on arbitrary text. Besides not crashing,
// a parsed token must survive its own encoding, and decoded claims must come
// back unchanged after being written and read again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jose/jwt.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sealpost::jose;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto token = ParseJWT(raw);
  if (!token) return 0;
  (void)token->KeyID();

  auto again = ParseJWT(token->Encode());
  Check(again.has_value());
  Check(again->header == token->header && again->payload == token->payload && again->signature == token->signature);

  auto claims = token->Claims();
  if (!claims) return 0;
  for (const auto& [name, value] : claims->Values()) {
    (void)claims->StringClaim(name);
    (void)claims->StringsClaim(name);
    (void)claims->Int64Claim(name);
    (void)claims->Float64Claim(name);
    auto time = claims->TimeClaim(name);
    if (time && *time) {
      Check((*time)->nanos >= 0 && (*time)->nanos < 1'000'000'000);
      (void)(*time)->ToTimePoint();
    }
  }

  JOSEHeader header = token->header;
  auto rebuilt = NewJWT(header, *claims);
  Check(rebuilt.has_value());
  auto reparsed = ParseJWT(rebuilt->Encode());
  Check(reparsed.has_value());
  auto round_trip = reparsed->Claims();
  Check(round_trip.has_value() && round_trip->Values() == claims->Values());
  return 0;
}
