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

// Decodes padded base64url. Bits left over in the last group are ignored, as
// lenient decoders do.
Result<std::string> DecodePadded(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(IllegalAt(text.size() / 4 * 4));
  if (text.empty()) return std::string();
  // Padding may only end the text: "xx==" or "xxx=".
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t full_groups = text.size() / 4 - (padding > 0 ? 1 : 0);
  std::string out(text.size() / 4 * 3 - padding, '\0');
  auto value = [&](std::size_t i) { return kDecode[static_cast<unsigned char>(text[i])]; };
  std::size_t o = 0;
  for (std::size_t g = 0; g < full_groups; ++g) {
    const std::size_t i = g * 4;
    const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    if ((a | b | c | d) < 0) {
      for (std::size_t j = i;; ++j) {
        if (value(j) < 0) return Fail(IllegalAt(j));
      }
    }
    const std::uint32_t bits = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                               static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
    out[o++] = static_cast<char>(bits >> 16);
    out[o++] = static_cast<char>((bits >> 8) & 0xff);
    out[o++] = static_cast<char>(bits & 0xff);
  }
  if (padding > 0) {
    const std::size_t i = full_groups * 4;
    const int chars = 4 - static_cast<int>(padding);
    std::uint32_t bits = 0;
    for (int k = 0; k < chars; ++k) {
      const int v = value(i + k);
      if (v < 0) return Fail(IllegalAt(i + k));
      bits |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    out[o++] = static_cast<char>(bits >> 16);
    if (chars == 3) out[o++] = static_cast<char>((bits >> 8) & 0xff);
  }
  return out;
}

}  // namespace

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = static_cast<std::uint8_t>(bytes[i]) << 16 |
                               static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                               static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[bits >> 18]);
    out.push_back(kAlphabet[(bits >> 12) & 63]);
    out.push_back(kAlphabet[(bits >> 6) & 63]);
    out.push_back(kAlphabet[bits & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t bits = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) bits |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[bits >> 18]);
    out.push_back(kAlphabet[(bits >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeBase64URLPaddingOptional(std::string_view text) {
  if (text.size() % 4 == 0) return DecodePadded(text);
  std::string padded(text);
  padded.append(4 - text.size() % 4, '=');
  return DecodePadded(padded);
}

std::string EncodeSegment(std::string_view bytes) {
  std::string out = EncodeBase64URL(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

Result<std::string> DecodeSegment(std::string_view text) { return DecodeBase64URLPaddingOptional(text); }

}  // namespace sealpost::jose
