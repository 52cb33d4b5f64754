// JWK decoding on arbitrary text. A JWK that decodes must encode and decode
// back to itself, and making and using its verifier must never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jose/jwk.h"
#include "jose/rsa.h"
#include "key/publickey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sealpost;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  jose::JWK jwk;
  if (!jwk.UnmarshalJSON(text)) return 0;

  auto json = jwk.MarshalJSON();
  if (!json) std::abort();
  jose::JWK back;
  if (!back.UnmarshalJSON(*json)) std::abort();
  // Text members may have been repaired to valid UTF-8 on the way out, so
  // only the numbers must come back exactly.
  if (back.exponent != jwk.exponent || back.modulus != jwk.modulus) std::abort();

  key::PublicKey key(jwk);
  if (auto verifier = key.Verifier()) {
    const std::string_view signature = jwk.modulus;
    if ((*verifier)->Verify(signature, text)) {
      // Only a real signature verifies; a fuzzer that forges one has found a bug.
      std::abort();
    }
  }
  return 0;
}
