#include "text/fold.h"

#include <clocale>
#include <cwctype>

#include <locale.h>

namespace sealpost::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one rune; an invalid or truncated sequence yields U+FFFD and
// consumes one byte.
char32_t NextRune(std::string_view& text) {
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) {
    text.remove_prefix(1);
    return first;
  }
  int length = 0;
  char32_t rune = 0;
  char32_t minimum = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2, rune = first & 0x1F, minimum = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, rune = first & 0x0F, minimum = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, rune = first & 0x07, minimum = 0x10000;
  } else {
    text.remove_prefix(1);
    return kReplacement;
  }
  if (text.size() < static_cast<std::size_t>(length)) {
    text.remove_prefix(1);
    return kReplacement;
  }
  for (int i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) {
      text.remove_prefix(1);
      return kReplacement;
    }
    rune = rune << 6 | (next & 0x3F);
  }
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    text.remove_prefix(1);
    return kReplacement;
  }
  text.remove_prefix(length);
  return rune;
}

locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

bool RunesEqualFold(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) {
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    return lower(a) == lower(b);
  }
  const locale_t locale = Utf8Locale();
  if (locale == nullptr) return false;
  const auto wa = static_cast<wint_t>(a);
  const auto wb = static_cast<wint_t>(b);
  return towlower_l(wa, locale) == towlower_l(wb, locale) || towupper_l(wa, locale) == towupper_l(wb, locale);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    if (!RunesEqualFold(NextRune(a), NextRune(b))) return false;
  }
  return a.empty() && b.empty();
}

}  // namespace sealpost::text
