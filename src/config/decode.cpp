#include "config/decode.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace sealpost::config {
namespace {

// "line N: cannot unmarshal !!str `word` into bool": where, what and the
// expected type, in the manner of the YAML reader's own errors.
Error TypeError(const YAML::Node& node, std::string_view expected) {
  std::string value = node.IsScalar() ? node.Scalar() : (node.IsSequence() ? "[...]" : "{...}");
  std::string tag = node.IsScalar() ? (node.Tag() == "!" ? "!!str" : "!!" + std::string(node.Tag() == "?" ? "str" : node.Tag()))
                                    : (node.IsSequence() ? "!!seq" : "!!map");
  return Errorf("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} `{}` into {}",
                node.Mark().line + 1, tag, value, expected);
}

bool IsPlain(const YAML::Node& node) { return node.Tag() != "!"; }

Result<bool> DecodeBool(const YAML::Node& node) {
  if (node.IsScalar() && IsPlain(node)) {
    static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
    for (auto word : kTrue) if (node.Scalar() == word) return true;
    for (auto word : kFalse) if (node.Scalar() == word) return false;
  }
  return Fail(TypeError(node, "bool"));
}

Result<std::int64_t> ParseInt(std::string_view text) {
  std::string s(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  int base = 10;
  if (s.compare(i, 2, "0x") == 0) { base = 16; i += 2; }
  else if (s.compare(i, 2, "0o") == 0) { base = 8; i += 2; }
  else if (s.compare(i, 2, "0b") == 0) { base = 2; i += 2; }
  else if (s.size() > i + 1 && s[i] == '0') { base = 8; i += 1; }
  if (i >= s.size()) {
    if (base == 8 && i > 0 && s[i - 1] == '0') return 0;
    return Failf("not an integer");
  }
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    int digit;
    char c = s[i];
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return Failf("not an integer");
    if (digit >= base) return Failf("not an integer");
    if (value > (limit - digit) / base) return Failf("out of range");
    value = value * base + digit;
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

Result<std::int64_t> DecodeInt(const YAML::Node& node) {
  if (node.IsScalar() && IsPlain(node)) {
    if (auto value = ParseInt(node.Scalar())) return *value;
  }
  return Fail(TypeError(node, "int64"));
}

Result<Duration> DecodeDuration(const YAML::Node& node) {
  if (node.IsScalar()) {
    if (IsPlain(node)) {
      if (auto value = ParseInt(node.Scalar())) return Duration(*value);
    }
    // A quoted number has no unit and is refused by the duration parser.
    if (auto value = ParseDuration(node.Scalar())) return *value;
    else if (!(IsPlain(node) && ParseInt(node.Scalar())))
      return Fail(Errorf("yaml: unmarshal errors:\n  line {}: {}", node.Mark().line + 1, value.error().message()));
  }
  return Fail(TypeError(node, "time.Duration"));
}

Result<std::string> DecodeString(const YAML::Node& node) {
  if (node.IsScalar()) return node.Scalar();
  return Fail(TypeError(node, "string"));
}

Result<URL> DecodeUrl(const YAML::Node& node) {
  if (node.IsNull()) return URL{};
  if (!node.IsScalar()) return Fail(TypeError(node, "config.URL"));
  auto parsed = url::Url::Parse(node.Scalar());
  if (!parsed) return Fail(parsed.error());
  return URL{std::move(*parsed)};
}

Status DecodeComponent(const YAML::Node& node, RegistrableComponentConfig& component) {
  if (!node.IsMap()) return Fail(TypeError(node, "config.RegistrableComponentConfig"));
  for (const auto& entry : node) {
    std::string key = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    if (key == "type") {
      if (value.IsNull()) { component.type.clear(); continue; }
      auto text = DecodeString(value);
      if (!text) return Fail(text.error());
      component.type = *text;
    } else if (key == "options") {
      if (value.IsNull()) { component.options = YAML::Node(); continue; }
      if (!value.IsMap()) return Fail(TypeError(value, "map[string]interface {}"));
      if (!component.options || !component.options.IsMap()) {
        component.options = YAML::Node(YAML::NodeType::Map);
      } else {
        component.options = YAML::Clone(component.options);
      }
      for (const auto& option : value) component.options[option.first.Scalar()] = YAML::Clone(option.second);
    }
  }
  return {};
}

struct Assign {
  const YAML::Node& value;
  Status operator()(std::string* field) const {
    if (value.IsNull()) { field->clear(); return {}; }
    auto v = DecodeString(value); if (!v) return Fail(v.error()); *field = *v; return {};
  }
  Status operator()(bool* field) const {
    if (value.IsNull()) { *field = false; return {}; }
    auto v = DecodeBool(value); if (!v) return Fail(v.error()); *field = *v; return {};
  }
  Status operator()(std::int64_t* field) const {
    if (value.IsNull()) { *field = 0; return {}; }
    auto v = DecodeInt(value); if (!v) return Fail(v.error()); *field = *v; return {};
  }
  Status operator()(Duration* field) const {
    if (value.IsNull()) { *field = Duration::zero(); return {}; }
    auto v = DecodeDuration(value); if (!v) return Fail(v.error()); *field = *v; return {};
  }
  Status operator()(std::vector<std::string>* field) const {
    field->clear();
    if (value.IsNull()) return {};
    if (!value.IsSequence()) return Fail(TypeError(value, "[]string"));
    for (const auto& item : value) {
      auto v = DecodeString(item); if (!v) return Fail(v.error()); field->push_back(*v);
    }
    return {};
  }
  Status operator()(URL* field) const {
    auto v = DecodeUrl(value); if (!v) return Fail(v.error()); *field = std::move(*v); return {};
  }
  Status operator()(RegistrableComponentConfig* field) const {
    if (value.IsNull()) { *field = {}; return {}; }
    return DecodeComponent(value, *field);
  }
};

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string original(text);
  auto invalid = [&] { return Failf("time: invalid duration \"{}\"", original); };
  if (text.empty()) return invalid();
  bool negative = false;
  if (text.front() == '-' || text.front() == '+') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration::zero();
  if (text.empty()) return invalid();
  long double total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    long double number = 0;
    bool digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      number = number * 10 + (text[i] - '0');
      ++i;
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        number += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    std::size_t unit_start = i;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.') ++i;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else if (unit.empty()) return Failf("time: missing unit in duration \"{}\"", original);
    else return Failf("time: unknown unit \"{}\" in duration \"{}\"", unit, original);
    total += number * scale;
    text.remove_prefix(i);
  }
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return invalid();
  auto ns = static_cast<std::int64_t>(std::llround(total));
  return Duration(negative ? -ns : ns);
}

Status DecodeRecord(const YAML::Node& node, const Fields& fields) {
  if (!node.IsMap()) return Fail(TypeError(node, "map"));
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    const std::string& key = entry.first.Scalar();
    for (const auto& binding : fields.bindings()) {
      if (binding.key != key) continue;
      if (auto status = std::visit(Assign{entry.second}, binding.target); !status) return status;
    }
  }
  return {};
}

}  // namespace sealpost::config
