#include <array>
#include <cstdint>

#include "jose/jwk.h"
#include "jose/jwt.h"

namespace sealpost::jose {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kDecode = MakeDecodeTable();

Error IllegalAt(std::size_t offset) {
  return Errorf("illegal base64 data at input byte {}", offset);
}

// Decodes base64url whose last group is either complete, padded with "=",
// or (without padding) 2 or 3 characters long. Bits left over in the last
// group are ignored, as lenient decoders do.
Result<std::string> Decode(std::string_view text) {
  const std::size_t size = text.size();
  if (size % 4 == 1) return Fail(IllegalAt(size));
  std::size_t tail = size % 4;  // characters of a short last group
  if (tail == 0 && size > 0 && text[size - 1] == '=') tail = text[size - 2] == '=' ? 2 : 3;
  const std::size_t body = tail == 0 ? size : size - (size % 4 == 0 ? 4 : tail);
  std::string out(body / 4 * 3 + (tail == 0 ? 0 : tail - 1), '\0');

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* write = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t i = 0; i < body; i += 4) {
    const int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    if ((a | b | c | d) < 0) {
      for (std::size_t j = i;; ++j) {
        if (kDecode[in[j]] < 0) return Fail(IllegalAt(j));
      }
    }
    const std::uint32_t bits = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                               static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
    *write++ = static_cast<unsigned char>(bits >> 16);
    *write++ = static_cast<unsigned char>(bits >> 8);
    *write++ = static_cast<unsigned char>(bits);
  }
  if (tail > 0) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < tail; ++k) {
      const int v = kDecode[in[body + k]];
      if (v < 0) return Fail(IllegalAt(body + k));
      bits |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    *write++ = static_cast<unsigned char>(bits >> 16);
    if (tail == 3) *write++ = static_cast<unsigned char>(bits >> 8);
  }
  return out;
}

}  // namespace

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* write = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    *write++ = kAlphabet[bits >> 18];
    *write++ = kAlphabet[(bits >> 12) & 63];
    *write++ = kAlphabet[(bits >> 6) & 63];
    *write++ = kAlphabet[bits & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t bits = std::uint32_t{in[i]} << 16;
    if (rest == 2) bits |= std::uint32_t{in[i + 1]} << 8;
    *write++ = kAlphabet[bits >> 18];
    *write++ = kAlphabet[(bits >> 12) & 63];
    *write++ = rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=';
    *write++ = '=';
  }
  return out;
}

Result<std::string> DecodeBase64URLPaddingOptional(std::string_view text) { return Decode(text); }

std::string EncodeSegment(std::string_view bytes) {
  std::string out = EncodeBase64URL(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

Result<std::string> DecodeSegment(std::string_view text) { return Decode(text); }

}  // namespace sealpost::jose
