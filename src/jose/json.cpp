#include "jose/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace sealpost::jose {
namespace {

using nlohmann::json;

// Deeper nesting than any real token has; the bound keeps hostile input from
// costing unbounded work.
constexpr int kMaxDepth = 1000;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<json> Document() {
    json value;
    if (auto status = Value(value, 0); !status) return Fail(status.error());
    SkipSpace();
    if (pos_ != text_.size()) return Fail(Unexpected("after top-level value"));
    return value;
  }

 private:
  Error Unexpected(std::string_view context) const {
    if (pos_ >= text_.size()) return Errorf("unexpected end of JSON input");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c >= 0x20 && c < 0x7f) return Errorf("invalid character '{}' {} at offset {}", static_cast<char>(c), context, pos_);
    return Errorf("invalid byte 0x{:02x} {} at offset {}", c, context, pos_);
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Status Value(json& out, int depth) {
    SkipSpace();
    if (pos_ >= text_.size()) return Fail(Unexpected("looking for beginning of value"));
    switch (text_[pos_]) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string text;
        if (auto status = String(text); !status) return status;
        out = std::move(text);
        return {};
      }
      case 't':
        if (!Literal("true")) return Fail(Unexpected("in literal true"));
        out = true;
        return {};
      case 'f':
        if (!Literal("false")) return Fail(Unexpected("in literal false"));
        out = false;
        return {};
      case 'n':
        if (!Literal("null")) return Fail(Unexpected("in literal null"));
        out = nullptr;
        return {};
      default:
        return Number(out);
    }
  }

  Status Object(json& out, int depth) {
    if (depth > kMaxDepth) return Failf("exceeded max depth");
    ++pos_;  // '{'
    json::object_t members;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      out = std::move(members);
      return {};
    }
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Fail(Unexpected("looking for beginning of object key string"));
      std::string key;
      if (auto status = String(key); !status) return status;
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return Fail(Unexpected("after object key"));
      ++pos_;
      json value;
      if (auto status = Value(value, depth); !status) return status;
      // A repeated key keeps its last value.
      members[std::move(key)] = std::move(value);
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        out = std::move(members);
        return {};
      }
      return Fail(Unexpected("after object key:value pair"));
    }
  }

  Status Array(json& out, int depth) {
    if (depth > kMaxDepth) return Failf("exceeded max depth");
    ++pos_;  // '['
    json::array_t elements;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      out = std::move(elements);
      return {};
    }
    while (true) {
      json value;
      if (auto status = Value(value, depth); !status) return status;
      elements.push_back(std::move(value));
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        out = std::move(elements);
        return {};
      }
      return Fail(Unexpected("after array element"));
    }
  }

  static void AppendUTF8(std::string& out, char32_t rune) {
    if (rune < 0x80) {
      out.push_back(static_cast<char>(rune));
    } else if (rune < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
      out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else if (rune < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
      out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
      out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    }
  }

  bool Hex4(char32_t& value) {
    if (pos_ + 4 > text_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_ + i];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= c - '0';
      else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
      else return false;
    }
    pos_ += 4;
    return true;
  }

  // Length of the valid UTF-8 sequence at pos_ (0 when invalid).
  std::size_t UTF8Length() const {
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    const unsigned char first = byte(0);
    std::size_t length = 0;
    char32_t rune = 0;
    if (first >= 0xC2 && first <= 0xDF) length = 2, rune = first & 0x1F;
    else if (first >= 0xE0 && first <= 0xEF) length = 3, rune = first & 0x0F;
    else if (first >= 0xF0 && first <= 0xF4) length = 4, rune = first & 0x07;
    else return 0;
    if (pos_ + length > text_.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return 0;
      rune = rune << 6 | (byte(i) & 0x3F);
    }
    if ((length == 3 && (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF))) ||
        (length == 4 && (rune < 0x10000 || rune > 0x10FFFF))) {
      return 0;
    }
    return length;
  }

  Status String(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy the run of plain characters at once.
      const std::size_t start = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + start, pos_ - start);
      if (pos_ >= text_.size()) return Fail(Unexpected("in string literal"));
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Fail(Unexpected("in string literal"));
      if (c >= 0x80) {
        const std::size_t length = UTF8Length();
        if (length == 0) return Fail(Unexpected("in string literal (invalid UTF-8)"));
        out.append(text_.data() + pos_, length);
        pos_ += length;
        continue;
      }
      // An escape.
      ++pos_;
      if (pos_ >= text_.size()) return Fail(Unexpected("in string escape code"));
      const char escape = text_[pos_++];
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t rune = 0;
          if (!Hex4(rune)) return Fail(Unexpected("in \\u hexadecimal character escape"));
          if (rune >= 0xD800 && rune <= 0xDBFF) {
            char32_t low = 0;
            if (!Literal("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return Failf("invalid surrogate pair in string at offset {}", pos_);
            }
            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
          } else if (rune >= 0xDC00 && rune <= 0xDFFF) {
            return Failf("invalid surrogate pair in string at offset {}", pos_);
          }
          AppendUTF8(out, rune);
          break;
        }
        default:
          --pos_;
          return Fail(Unexpected("in string escape code"));
      }
    }
  }

  Status Number(json& out) {
    const std::size_t start = pos_;
    auto digits = [this] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Fail(Unexpected("looking for beginning of value"));
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Fail(Unexpected("after decimal point in numeric literal"));
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Fail(Unexpected("in exponent of numeric literal"));
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    double value = 0;
    auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (error == std::errc::result_out_of_range) {
      // Tiny magnitudes round to zero; huge ones do not fit a double.
      const std::string copy(literal);
      value = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(value)) return Failf("cannot read number {} as a double", literal);
    } else if (error != std::errc() || end != literal.data() + literal.size()) {
      return Failf("cannot read number {}", literal);
    }
    out = value;
    return {};
  }

  const std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text) { return Reader(text).Document(); }

}  // namespace sealpost::jose
