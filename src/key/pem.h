#pragma once
// PEM blocks (RFC 7468) and the DER forms of keys found in them.
//
//   auto block = key::DecodeFirstPEMBlock(file_text);
//   if (!block) return Failf("bad public key data");
//   if (block->type != "PUBLIC KEY") return Failf("unknown key type : {}", block->type);

#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "jose/rsa.h"

namespace sealpost::key {

struct PEMBlock {
  std::string type;   // the label between "BEGIN " and the dashes
  std::string bytes;  // the decoded body; headers are skipped
};

// The first well-formed block; text before it, headers inside it and
// everything after it are ignored. nullopt when there is none.
std::optional<PEMBlock> DecodeFirstPEMBlock(std::string_view text);

// Parses a DER SubjectPublicKeyInfo; the key may be of any algorithm.
Result<jose::PKeyPtr> ParsePKIXPublicKey(std::string_view der);

}  // namespace sealpost::key
