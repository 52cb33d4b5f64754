#include "jwt/claims/static/static.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "log/logger.h"

namespace sealpost::jwt::claims::static_ {
namespace {

using json = nlohmann::json;

// A required value with the kind the YAML reader gives it. Integers (of
// either sign) and mappings never equal anything found in a token, whose
// numbers are all doubles and whose objects have text keys; they are kept
// only as kinds.
struct Value {
  struct Null {};
  struct Integer {};
  struct Mapping {};
  std::variant<Null, bool, Integer, double, std::string, std::vector<Value>, Mapping> data;
};

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// Whether the text is an integer with an optional sign and a 0x, 0o, 0b or
// leading-0 (octal) prefix that fits a signed 64-bit integer, or without a
// sign an unsigned one. Larger magnitudes are not integers (they may be floats).
bool ParsesAsInteger(std::string_view text) {
  const bool signed_text = !text.empty() && (text.front() == '+' || text.front() == '-');
  const bool negative = signed_text && text.front() == '-';
  if (signed_text) text.remove_prefix(1);
  if (text.empty()) return false;
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    const char prefix = static_cast<char>(text[1] | 0x20);
    if (prefix == 'x') base = 16, text.remove_prefix(2);
    else if (prefix == 'o') base = 8, text.remove_prefix(2);
    else if (prefix == 'b') base = 2, text.remove_prefix(2);
    else base = 8, text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  constexpr std::uint64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();
  if (negative) return value <= kMaxSigned + 1;
  return !signed_text || value <= kMaxSigned;
}

// Resolves a plain scalar the way YAML 1.1 readers do: null, boolean,
// integer, float, or else text.
Value ResolvePlain(const std::string& text) {
  if (IsOneOf(text, {"", "~", "null", "Null", "NULL"})) return {Value::Null{}};
  if (IsOneOf(text, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) return {true};
  if (IsOneOf(text, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) return {false};
  if (IsOneOf(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return {std::numeric_limits<double>::infinity()};
  }
  if (IsOneOf(text, {"-.inf", "-.Inf", "-.INF"})) return {-std::numeric_limits<double>::infinity()};
  if (IsOneOf(text, {".nan", ".NaN", ".NAN"})) return {std::numeric_limits<double>::quiet_NaN()};

  std::string digits;
  for (char c : text) {
    if (c != '_') digits.push_back(c);
  }
  if (ParsesAsInteger(digits)) return {Value::Integer{}};
  static const std::regex float_form(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  if (std::regex_match(digits, float_form)) {
    const char* begin = digits.c_str() + (digits.front() == '+' ? 1 : 0);
    double value = 0;
    auto [end, error] = std::from_chars(begin, digits.c_str() + digits.size(), value);
    if (error == std::errc() && end == digits.c_str() + digits.size()) return {value};
    if (error == std::errc::result_out_of_range) {
      // Magnitudes beyond the double range read as infinities.
      return {digits.front() == '-' ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity()};
    }
  }
  return {text};
}

Value FromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return {Value::Null{}};
    case YAML::NodeType::Sequence: {
      std::vector<Value> elements;
      for (const auto& element : node) elements.push_back(FromYAML(element));
      return {std::move(elements)};
    }
    case YAML::NodeType::Map:
      return {Value::Mapping{}};
    case YAML::NodeType::Scalar:
      break;
  }
  // Quoted scalars, and those tagged as text, are text whatever they read.
  if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return {node.Scalar()};
  return ResolvePlain(node.Scalar());
}

bool DeepEqual(const json& found, const Value& required) {
  return std::visit(
      [&found](const auto& want) -> bool {
        using T = std::decay_t<decltype(want)>;
        if constexpr (std::is_same_v<T, Value::Null>) {
          return found.is_null();
        } else if constexpr (std::is_same_v<T, bool>) {
          return found.is_boolean() && found.get<bool>() == want;
        } else if constexpr (std::is_same_v<T, double>) {
          return found.is_number_float() && found.get<double>() == want;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return found.is_string() && found.get_ref<const std::string&>() == want;
        } else if constexpr (std::is_same_v<T, std::vector<Value>>) {
          if (!found.is_array() || found.size() != want.size()) return false;
          for (std::size_t i = 0; i < want.size(); ++i) {
            if (!DeepEqual(found[i], want[i])) return false;
          }
          return true;
        } else {
          return false;  // integers and mappings
        }
      },
      required.data);
}

class Static : public Verifier {
 public:
  explicit Static(std::vector<std::pair<std::string, Value>> required) : required_claims_(std::move(required)) {}

  Status Handle(const ostrel::Request& /*request*/, const jose::Claims& claims) override {
    log::Debugf("Verifying {} claims", required_claims_.size());
    for (const auto& [name, want] : required_claims_) {
      log::Debugf("Verifying claim named: {}", name);
      const json* found = claims.Find(name);
      if (found == nullptr) return Failf("Required claim not found: {}", name);
      if (!DeepEqual(*found, want)) return Failf("Claim did not have the required value: {}", name);
    }
    return {};
  }

  stop::Done Stop() override { return stop::AlreadyDone(); }

 private:
  const std::vector<std::pair<std::string, Value>> required_claims_;
};

}  // namespace

Result<VerifierPtr> New(const config::RegistrableComponentConfig& component) {
  // The options are resolved once here, so that requests never touch YAML.
  std::vector<std::pair<std::string, Value>> required;
  if (component.options.IsMap()) {
    for (const auto& entry : component.options) {
      if (!entry.first.IsScalar()) continue;
      std::string name = entry.first.Scalar();
      auto existing = std::find_if(required.begin(), required.end(), [&](const auto& r) { return r.first == name; });
      Value value = FromYAML(entry.second);
      if (existing != required.end()) {
        existing->second = std::move(value);
      } else {
        required.emplace_back(std::move(name), std::move(value));
      }
    }
  }
  return std::make_unique<Static>(std::move(required));
}

void Register() { claims::Register("static", New); }

}  // namespace sealpost::jwt::claims::static_
