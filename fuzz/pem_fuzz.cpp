// PEM files as the preshared key readers see them: the first block, then the
// DER parsers for public (SubjectPublicKeyInfo) and private (PKCS #1) keys.
#include <cstdint>
#include <string_view>

#include "key/pem.h"
#include "key/privatekey.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sealpost;
  auto block = key::DecodeFirstPEMBlock(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!block) return 0;
  (void)key::ParsePKIXPublicKey(block->bytes);
  if (auto parsed = key::ParsePKCS1PrivateKey("k", block->bytes)) (void)(*parsed)->Signer()->Sign("x");
  return 0;
}
