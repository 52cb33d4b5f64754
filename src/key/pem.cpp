#include "key/pem.h"

#include <array>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "jose/openssl.h"

namespace sealpost::key {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Splits off the first line (without its line end).
std::string_view NextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return TrimRight(line);
}

constexpr std::array<std::int8_t, 256> MakeStdTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kStd = MakeStdTable();

// Standard padded base64 with line breaks, spaces and tabs ignored.
std::optional<std::string> DecodeBody(std::string_view body) {
  std::string chars;
  for (char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t group = 0; group < chars.size(); group += 4) {
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = group; i < group + 4; ++i) {
      if (chars[i] == '=') {
        const std::size_t at = i - group;
        if (group + 4 != chars.size() || !(at == 3 || (at == 2 && chars[group + 3] == '='))) return std::nullopt;
        break;
      }
      const std::int8_t value = kStd[static_cast<unsigned char>(chars[i])];
      if (value < 0) return std::nullopt;
      bits |= static_cast<std::uint32_t>(value) << (18 - 6 * count++);
    }
    if (count < 2) return std::nullopt;
    out.push_back(static_cast<char>(bits >> 16));
    if (count >= 3) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (count == 4) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

// Tries to read a block whose BEGIN line starts text.
std::optional<PEMBlock> DecodeBlockAt(std::string_view text) {
  std::string_view line = NextLine(text);
  if (line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes)) return std::nullopt;
  std::string type(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));

  // Headers ("Name: value") run up to the first line without a colon; a blank
  // line after them is part of the header section.
  std::string_view rest = text;
  bool had_headers = false;
  while (!rest.empty()) {
    std::string_view probe = rest;
    std::string_view header = NextLine(probe);
    if (header.find(':') == std::string_view::npos) {
      if (had_headers && header.empty()) rest = probe;
      break;
    }
    had_headers = true;
    rest = probe;
  }

  const std::string end_marker = std::string(kEnd) + type + std::string(kDashes);
  std::size_t end = rest.starts_with(end_marker) ? 0 : rest.find("\n" + end_marker);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = rest.substr(0, end);
  std::string_view after = rest.substr(end + (end == 0 ? 0 : 1) + end_marker.size());
  // The END line may carry trailing blanks only.
  std::string_view end_line_rest = NextLine(after);
  if (!end_line_rest.empty()) return std::nullopt;
  auto bytes = DecodeBody(body);
  if (!bytes) return std::nullopt;
  return PEMBlock{std::move(type), std::move(*bytes)};
}

}  // namespace

std::optional<PEMBlock> DecodeFirstPEMBlock(std::string_view text) {
  std::size_t at = text.starts_with(kBegin) ? 0 : text.find(std::string("\n") + std::string(kBegin));
  while (at != std::string_view::npos) {
    if (text[at] == '\n') ++at;
    if (auto block = DecodeBlockAt(text.substr(at))) return block;
    at = text.find(std::string("\n") + std::string(kBegin), at);
  }
  return std::nullopt;
}

Result<jose::PKeyPtr> ParsePKIXPublicKey(std::string_view der) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "SubjectPublicKeyInfo", nullptr,
                                                            EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (decoder == nullptr) return Fail(jose::openssl::LastError("x509: cannot make public key decoder"));
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t size = der.size();
  const bool decoded = OSSL_DECODER_from_data(decoder, &data, &size) == 1 && size == 0;
  OSSL_DECODER_CTX_free(decoder);
  jose::PKeyPtr key(pkey);
  if (!decoded || !key) return Fail(jose::openssl::LastError("x509: failed to parse public key"));
  // Decoders tried and rejected on the way leave errors queued; they must not
  // show up in a later, unrelated failure.
  ERR_clear_error();
  return key;
}

}  // namespace sealpost::key
