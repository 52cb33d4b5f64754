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
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    std::uint32_t bits = 0;
    int chars = 0;
    for (std::size_t i = group; i < group + 4; ++i) {
      const char c = text[i];
      if (c == '=') {
        // Padding may only end the text: "xx==" or "xxx=".
        const std::size_t at = i - group;
        const bool ok = last && (at == 3 || (at == 2 && text[group + 3] == '='));
        if (!ok) return Fail(IllegalAt(i));
        break;
      }
      const std::int8_t value = kDecode[static_cast<unsigned char>(c)];
      if (value < 0) return Fail(IllegalAt(i));
      bits |= static_cast<std::uint32_t>(value) << (18 - 6 * chars);
      ++chars;
    }
    if (chars < 2) return Fail(IllegalAt(group + chars));
    out.push_back(static_cast<char>(bits >> 16));
    if (chars >= 3) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (chars == 4) out.push_back(static_cast<char>(bits & 0xff));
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
