#include "jose/jwk.h"

#include <nlohmann/json.hpp>

#include "jose/json.h"

namespace sealpost::jose {
namespace {

using json = nlohmann::json;

// Reads one text member; absent and null read as empty text.
Result<std::string> TextMember(const json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) {
    return Failf("json: cannot unmarshal {} into the JWK member {}", found->type_name(), name);
  }
  return found->get<std::string>();
}

}  // namespace

std::string EncodeExponent(std::int64_t exponent) {
  const auto value = static_cast<std::uint64_t>(exponent);
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<char>((value >> shift) & 0xff);
    if (bytes.empty() && byte == 0) continue;
    bytes.push_back(byte);
  }
  return EncodeBase64URL(bytes);
}

Result<std::int64_t> DecodeExponent(std::string_view text) {
  auto bytes = DecodeBase64URLPaddingOptional(text);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() < 8) bytes->insert(0, 8 - bytes->size(), '\0');
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | static_cast<std::uint8_t>((*bytes)[i]);
  return static_cast<std::int64_t>(value);
}

std::string EncodeModulus(std::string_view modulus) {
  while (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
  return EncodeBase64URL(modulus);
}

Result<std::string> DecodeModulus(std::string_view text) {
  auto bytes = DecodeBase64URLPaddingOptional(text);
  if (!bytes) return Fail(bytes.error());
  const std::size_t first = bytes->find_first_not_of('\0');
  bytes->erase(0, first == std::string::npos ? bytes->size() : first);
  return bytes;
}

Result<std::string> JWK::MarshalJSON() const {
  nlohmann::ordered_json object;
  object["kid"] = id;
  object["kty"] = type;
  object["alg"] = alg;
  object["use"] = use;
  object["e"] = EncodeExponent(exponent);
  object["n"] = EncodeModulus(modulus);
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

Status JWK::UnmarshalJSON(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  json object = std::move(*parsed);
  if (object.is_null()) object = json::object();
  if (!object.is_object()) return Failf("json: cannot unmarshal {} into a JWK", object.type_name());
  auto kid = TextMember(object, "kid");
  auto kty = TextMember(object, "kty");
  auto algorithm = TextMember(object, "alg");
  auto key_use = TextMember(object, "use");
  auto e = TextMember(object, "e");
  auto n = TextMember(object, "n");
  for (const auto* member : {&kid, &kty, &algorithm, &key_use, &e, &n}) {
    if (!*member) return Fail(member->error());
  }
  auto decoded_e = DecodeExponent(*e);
  if (!decoded_e) return Fail(decoded_e.error());
  auto decoded_n = DecodeModulus(*n);
  if (!decoded_n) return Fail(decoded_n.error());
  id = std::move(*kid);
  type = std::move(*kty);
  alg = std::move(*algorithm);
  use = std::move(*key_use);
  exponent = *decoded_e;
  modulus = std::move(*decoded_n);
  return {};
}

}  // namespace sealpost::jose
