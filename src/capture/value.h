#pragma once
// One value of a log entry, kept in its natural text form, and the text of
// several values written one after another.
//
//   capture::Value values[] = {"answered ", 200, 512};
//   capture::Sprint(values);   // "answered 200 512"

#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace sealpost::capture {

class Value {
 public:
  Value(std::string_view text) : text_(text), is_text_(true) {}
  Value(const char* text) : Value(std::string_view(text)) {}
  Value(const std::string& text) : Value(std::string_view(text)) {}
  Value(bool value) : text_(value ? "true" : "false") {}
  template <typename Number>
    requires(std::is_arithmetic_v<Number> && !std::same_as<Number, bool> && !std::same_as<Number, char>)
  Value(Number number) : text_(fmt::format("{}", number)) {}

  const std::string& text() const { return text_; }
  bool is_text() const { return is_text_; }

 private:
  std::string text_;
  bool is_text_ = false;
};

// The values one after another, with a space between two neighbours only
// when neither is text (texts carry their own spacing).
std::string Sprint(std::span<const Value> values);

}  // namespace sealpost::capture
