#include "config/decode.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <regex>
#include <unordered_set>

#include <fmt/format.h>

#include "config/unknownkeys.h"

namespace sealpost::config {
struct NodeAccess;
}  // namespace sealpost::config

// yaml-cpp offers no public way to set a node's source position, and
// YAML::Clone drops it. Node befriends every as_if specialisation, which
// gives this one access to the underlying node to copy the position over.
template <>
struct YAML::as_if<sealpost::config::NodeAccess, void> {
  static YAML::detail::node* Of(const YAML::Node& node) { return node.m_pNode; }
};

namespace sealpost::config {
namespace {

using Access = YAML::as_if<NodeAccess, void>;

// Merge keys ("<<: *defaults") may refer to mappings that merge others in
// turn; the depth is bounded so that a self-referring anchor cannot recurse
// without end.
constexpr int kMaxMergeDepth = 32;
constexpr std::size_t kMergeBudget = 100'000;

// The longest value quoted in an error message; a longer one is cut.
constexpr std::size_t kMaxQuotedValue = 40;

enum class Kind { Null, Bool, Int, Float, Str, Seq, Map };

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// An untagged scalar (YAML's plain style, or one made in code) is resolved by its
// text; a quoted one, or one tagged !!str, is always text.
bool IsUntagged(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

bool IsQuotedOrStr(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == std::string(kCoreTagPrefix) + "str";
}

std::optional<bool> BoolWord(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto word : kTrue) {
    if (text == word) return true;
  }
  for (auto word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

// An integer in the forms a YAML 1.1 reader accepts: optional sign, decimal,
// 0x hexadecimal, 0o or leading-0 octal, 0b binary, "_" as a separator.
std::optional<std::int64_t> IntWord(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != '_') digits += c;
  }
  std::string_view s = digits;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    if (value > (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

bool FloatWord(std::string_view text) {
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$)");
  return std::regex_match(text.begin(), text.end(), kFloat);
}

Kind KindOf(const YAML::Node& node) {
  if (node.IsSequence()) return Kind::Seq;
  if (node.IsMap()) return Kind::Map;
  if (!node.IsScalar()) return Kind::Null;
  if (IsQuotedOrStr(node)) return Kind::Str;
  const std::string& text = node.Scalar();
  if (BoolWord(text)) return Kind::Bool;
  if (text.size() <= 80 && IntWord(text)) return Kind::Int;
  if (text.size() <= 80 && FloatWord(text)) return Kind::Float;
  return Kind::Str;
}

std::string TagOf(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  if (!tag.empty() && tag != "?" && tag != "!") return tag;
  switch (KindOf(node)) {
    case Kind::Null: return "!!null";
    case Kind::Bool: return "!!bool";
    case Kind::Int: return "!!int";
    case Kind::Float: return "!!float";
    case Kind::Str: return "!!str";
    case Kind::Seq: return "!!seq";
    case Kind::Map: return "!!map";
  }
  return "!!str";
}

// The value as an error message shows it: cut when long (never inside a
// UTF-8 sequence).
std::string ShownValue(const std::string& value) {
  if (value.size() <= kMaxQuotedValue) return value;
  std::size_t cut = kMaxQuotedValue - 3;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return value.substr(0, cut) + "...";
}

// "line N: " for nodes read from a document; nodes made in code have no
// position and get no prefix.
std::string Where(const YAML::Node& node) {
  YAML::Mark mark = node.Mark();
  if (mark.is_null()) return "";
  return fmt::format("line {}: ", mark.line + 1);
}

// Names the line, the value and the type that was expected.
Error TypeError(const YAML::Node& node, std::string_view expected, std::string_view cause = {}) {
  std::string value = node.IsScalar() ? fmt::format(" `{}`", ShownValue(node.Scalar())) : "";
  std::string message = fmt::format("yaml: {}cannot decode {}{} as {}", Where(node), TagOf(node), value, expected);
  if (!cause.empty()) message += fmt::format(": {}", cause);
  return Error(std::move(message));
}

bool IsMergeKey(const YAML::Node& key) { return key.IsScalar() && IsUntagged(key) && key.Scalar() == "<<"; }

// Calls visit(key, value) for every entry of a mapping, the entries that
// merge keys ("<<") bring in first, so that the mapping's own keys win; among
// several merged mappings the earlier ones win. Merged entries are counted
// against a budget so that anchors merged into each other cannot multiply
// the work without bound.
template <typename Visit>
Status ForEachEntry(const YAML::Node& map, Visit& visit, int depth, std::size_t& budget) {
  if (depth > kMaxMergeDepth) return Fail(TypeError(map, "mapping", "merge keys nested too deeply"));
  auto merge = [&](const YAML::Node& source) -> Status {
    if (!source.IsMap()) return Fail(TypeError(source, "mapping to merge"));
    if (source.size() > budget) return Fail(TypeError(source, "mapping to merge", "too many merged keys"));
    budget -= source.size();
    return ForEachEntry(source, visit, depth + 1, budget);
  };
  for (const auto& entry : map) {
    if (!IsMergeKey(entry.first)) continue;
    const YAML::Node& source = entry.second;
    if (source.IsSequence()) {
      for (std::size_t i = source.size(); i-- > 0;) {
        if (auto status = merge(source[i]); !status) return status;
      }
    } else if (!source.IsNull()) {
      if (auto status = merge(source); !status) return status;
    }
  }
  for (const auto& entry : map) {
    if (IsMergeKey(entry.first)) continue;
    if (auto status = visit(entry.first, entry.second); !status) return status;
  }
  return {};
}

template <typename Visit>
Status ForEachEntry(const YAML::Node& map, Visit&& visit) {
  std::size_t budget = kMergeBudget;
  return ForEachEntry(map, visit, 0, budget);
}

Result<std::string> DecodeString(const YAML::Node& node) {
  if (node.IsNull()) return std::string();
  if (node.IsScalar()) return node.Scalar();
  return Fail(TypeError(node, "string"));
}

Result<bool> DecodeBool(const YAML::Node& node) {
  if (node.IsScalar() && IsUntagged(node)) {
    if (auto value = BoolWord(node.Scalar())) return *value;
  }
  return Fail(TypeError(node, "bool"));
}

// Floats are refused rather than truncated: 2.5 is no count of anything.
Result<std::int64_t> DecodeInt(const YAML::Node& node) {
  if (node.IsScalar() && IsUntagged(node)) {
    if (auto value = IntWord(node.Scalar())) return *value;
  }
  return Fail(TypeError(node, "int64"));
}

// A plain integer counts nanoseconds; any other scalar must be a duration
// text, so a quoted number fails for its missing unit.
Result<Duration> DecodeDuration(const YAML::Node& node) {
  if (!node.IsScalar()) return Fail(TypeError(node, "duration"));
  if (IsUntagged(node)) {
    if (auto value = IntWord(node.Scalar())) return Duration(*value);
  }
  auto parsed = ParseDuration(node.Scalar());
  if (!parsed) return Fail(TypeError(node, "duration", parsed.error().message()));
  return *parsed;
}

Result<URL> DecodeUrl(const YAML::Node& node) {
  if (node.IsNull()) return URL{};
  if (!node.IsScalar()) return Fail(TypeError(node, "URL"));
  auto parsed = url::Url::Parse(node.Scalar());
  if (!parsed) return Fail(TypeError(node, "URL", parsed.error().message()));
  return URL{std::move(*parsed)};
}

// Options merge into the map already there: given keys are added or
// replaced, the others stay.
Status MergeOptions(const YAML::Node& node, OwnedNode& options) {
  if (node.IsNull()) {
    options = YAML::Node();
    return {};
  }
  if (!node.IsMap()) return Fail(TypeError(node, "mapping of options"));
  if (!options.IsMap()) options = YAML::Node(YAML::NodeType::Map);
  return ForEachEntry(node, [&](const YAML::Node& key, const YAML::Node& value) -> Status {
    if (!key.IsScalar()) return Fail(TypeError(key, "option name"));
    options[key.Scalar()] = CloneTree(value);
    return {};
  });
}

// "a.b" for key b under path a; the root's keys have no prefix.
std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

Status DecodeComponent(const YAML::Node& node, RegistrableComponentConfig& component, std::string_view path) {
  if (node.IsNull()) {
    component = {};
    return {};
  }
  if (!node.IsMap()) return Fail(TypeError(node, "component (a mapping with type and options)"));
  // The component's own decoding reports the unknown keys of its options.
  component.options.path = Join(path, "options");
  return ForEachEntry(node, [&](const YAML::Node& key, const YAML::Node& value) -> Status {
    if (!key.IsScalar()) return {};
    if (key.Scalar() == "type") {
      auto type = DecodeString(value);
      if (!type) return Fail(type.error());
      component.type = std::move(*type);
    } else if (key.Scalar() == "options") {
      return MergeOptions(value, component.options);
    } else {
      static constexpr std::string_view kKnown[] = {"type", "options"};
      return ReportUnknownKey(Join(path, key.Scalar()), key.Scalar(), kKnown);
    }
    return {};
  });
}

Status DecodeComponentList(const YAML::Node& node, std::optional<std::vector<RegistrableComponentConfig>>& list,
                           std::string_view path) {
  if (node.IsNull()) {
    list.reset();
    return {};
  }
  if (!node.IsSequence()) return Fail(TypeError(node, "list of components"));
  std::vector<RegistrableComponentConfig> items;
  for (const auto& item : node) {
    RegistrableComponentConfig component;
    auto item_path = fmt::format("{}[{}]", path, items.size());
    if (auto status = DecodeComponent(item, component, item_path); !status) return status;
    items.push_back(std::move(component));
  }
  list = std::move(items);
  return {};
}

void Reset(const Fields& fields);

// Zero values, for a key given as null.
struct ResetField {
  void operator()(std::string* field) const { field->clear(); }
  void operator()(bool* field) const { *field = false; }
  void operator()(std::int64_t* field) const { *field = 0; }
  void operator()(Duration* field) const { *field = Duration::zero(); }
  void operator()(std::vector<std::string>* field) const { field->clear(); }
  void operator()(TextMap* field) const { field->clear(); }
  void operator()(URL* field) const { field->reset(); }
  void operator()(RegistrableComponentConfig* field) const { *field = {}; }
  void operator()(std::optional<RegistrableComponentConfig>* field) const { field->reset(); }
  void operator()(std::optional<std::vector<RegistrableComponentConfig>>* field) const { field->reset(); }
  void operator()(const std::shared_ptr<const Fields>& record) const { Reset(*record); }
  void operator()(const std::shared_ptr<const RecordList>& list) const { list->clear(); }
};

void Reset(const Fields& fields) {
  for (const auto& binding : fields.bindings()) std::visit(ResetField{}, binding.target);
}

struct Assign {
  const YAML::Node& value;
  const std::string& path;  // the key's, for the unknown keys below it

  template <typename T>
  static Status Set(Result<T> decoded, T& field) {
    if (!decoded) return Fail(decoded.error());
    field = std::move(*decoded);
    return {};
  }

  Status operator()(std::string* field) const { return Set(DecodeString(value), *field); }
  Status operator()(bool* field) const { return Set(DecodeBool(value), *field); }
  Status operator()(std::int64_t* field) const { return Set(DecodeInt(value), *field); }
  Status operator()(Duration* field) const { return Set(DecodeDuration(value), *field); }
  Status operator()(URL* field) const { return Set(DecodeUrl(value), *field); }
  Status operator()(std::vector<std::string>* field) const {
    if (!value.IsSequence()) return Fail(TypeError(value, "list of strings"));
    std::vector<std::string> items;
    for (const auto& item : value) {
      auto text = DecodeString(item);
      if (!text) return Fail(text.error());
      items.push_back(std::move(*text));
    }
    *field = std::move(items);
    return {};
  }
  Status operator()(TextMap* field) const {
    if (!value.IsMap()) return Fail(TypeError(value, "mapping of strings"));
    TextMap entries;
    Status status = ForEachEntry(value, [&entries](const YAML::Node& key, const YAML::Node& item) -> Status {
      auto name = DecodeString(key);
      if (!name) return Fail(name.error());
      auto text = DecodeString(item);
      if (!text) return Fail(text.error());
      // Visited in the order that lets a mapping's own keys win over merged ones.
      auto same = std::ranges::find(entries, *name, &TextMap::value_type::first);
      if (same != entries.end()) {
        same->second = std::move(*text);
      } else {
        entries.emplace_back(std::move(*name), std::move(*text));
      }
      return {};
    });
    if (!status) return status;
    *field = std::move(entries);
    return {};
  }
  Status operator()(RegistrableComponentConfig* field) const { return DecodeComponent(value, *field, path); }
  Status operator()(std::optional<RegistrableComponentConfig>* field) const {
    if (!field->has_value()) field->emplace();
    return DecodeComponent(value, **field, path);
  }
  Status operator()(std::optional<std::vector<RegistrableComponentConfig>>* field) const {
    return DecodeComponentList(value, *field, path);
  }
  Status operator()(const std::shared_ptr<const Fields>& record) const { return DecodeRecord(value, *record, path); }
  Status operator()(const std::shared_ptr<const RecordList>& list) const {
    if (!value.IsSequence()) return Fail(TypeError(value, "list of mappings"));
    list->clear();
    std::size_t index = 0;
    for (const auto& item : value) {
      if (!item.IsMap()) return Fail(TypeError(item, "mapping"));
      auto item_path = fmt::format("{}[{}]", path, index++);
      if (auto status = DecodeRecord(item, list->append(), item_path); !status) return status;
    }
    return {};
  }
};

// Copies every node's source position from original onto its copy; both
// trees have the same shape, entries in the same order.
void CopyMarks(const YAML::Node& original, const YAML::Node& copy,
               std::unordered_set<const YAML::detail::node*>& seen) {
  YAML::detail::node* from = Access::Of(original);
  YAML::detail::node* to = Access::Of(copy);
  if (from == nullptr || to == nullptr || !seen.insert(from).second) return;
  to->set_mark(from->mark());
  if (original.IsMap() && copy.IsMap()) {
    for (auto a = original.begin(), b = copy.begin(); a != original.end() && b != copy.end(); ++a, ++b) {
      CopyMarks(a->first, b->first, seen);
      CopyMarks(a->second, b->second, seen);
    }
  } else if (original.IsSequence() && copy.IsSequence()) {
    for (auto a = original.begin(), b = copy.begin(); a != original.end() && b != copy.end(); ++a, ++b) {
      CopyMarks(*a, *b, seen);
    }
  }
}

}  // namespace

YAML::Node CloneTree(const YAML::Node& node) {
  if (!node.IsDefined()) return YAML::Node();
  YAML::Node copy = YAML::Clone(node);
  std::unordered_set<const YAML::detail::node*> seen;
  CopyMarks(node, copy, seen);
  return copy;
}

// What every duration error ends with: the forms that are understood.
constexpr std::string_view kDurationForms = "(write it as 90s, 1m30s, 250ms or 1.5h; units ns, us, ms, s, m, h)";

Result<Duration> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return Failf("\"{}\" is no duration {}", original, kDurationForms); };
  static constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration::zero();
  if (text.empty()) return invalid();

  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::uint64_t total = 0;
  while (!text.empty()) {
    // The whole part, exactly; the fraction scaled, as far as it matters.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (whole > (kMax - (text[i] - '0')) / 10) overflow = true;
      else whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    bool had_whole = i > 0;
    std::uint64_t fraction = 0;
    std::uint64_t scale = 1;
    bool had_fraction = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      std::size_t start = i;
      for (; i < text.size() && is_digit(text[i]); ++i) {
        if (scale <= kMax / 10 && fraction <= (kMax - 9) / 10) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
          scale *= 10;
        }
      }
      had_fraction = i > start;
    }
    if ((!had_whole && !had_fraction) || overflow) return invalid();

    std::size_t unit_start = i;
    while (i < text.size() && text[i] != '.' && !is_digit(text[i])) ++i;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    std::uint64_t unit_ns;
    if (unit == "ns") unit_ns = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") unit_ns = 1000;
    else if (unit == "ms") unit_ns = 1000'000;
    else if (unit == "s") unit_ns = 1000'000'000;
    else if (unit == "m") unit_ns = 60 * 1000'000'000ULL;
    else if (unit == "h") unit_ns = 3600 * 1000'000'000ULL;
    else if (unit.empty()) return Failf("\"{}\" lacks a unit {}", original, kDurationForms);
    else return Failf("\"{}\" has an unknown unit \"{}\" {}", original, unit, kDurationForms);

    if (whole > kMax / unit_ns) return invalid();
    std::uint64_t value = whole * unit_ns;
    if (fraction > 0) {
      long double part = static_cast<long double>(fraction) * static_cast<long double>(unit_ns) / static_cast<long double>(scale);
      value += static_cast<std::uint64_t>(part);
      if (value > kMax) return invalid();
    }
    total += value;
    if (total > kMax) return invalid();
    text.remove_prefix(i);
  }
  auto ns = static_cast<std::int64_t>(total);
  return Duration(negative ? -ns : ns);
}

Status DecodeRecord(const YAML::Node& node, const Fields& fields, std::string_view path) {
  if (node.IsNull()) {
    Reset(fields);
    return {};
  }
  if (!node.IsMap()) return Fail(TypeError(node, "mapping"));
  return ForEachEntry(node, [&](const YAML::Node& key, const YAML::Node& value) -> Status {
    if (!key.IsScalar()) return {};
    bool known = false;
    for (const auto& binding : fields.bindings()) {
      if (binding.key != key.Scalar()) continue;
      known = true;
      if (value.IsNull()) {
        std::visit(ResetField{}, binding.target);
        continue;
      }
      const std::string key_path = Join(path, binding.key);
      if (auto status = std::visit(Assign{value, key_path}, binding.target); !status) return status;
    }
    // A value without a place in a file was put there by code, a default
    // such as the local nonce storage's purge_interval that stays merged
    // under a file's other type: no typo of the operator's. (Merged option
    // keys are made anew; their values keep their place.)
    if (known || value.Mark().is_null()) return {};
    std::vector<std::string_view> keys;
    for (const auto& binding : fields.bindings()) keys.push_back(binding.key);
    return ReportUnknownKey(Join(path, key.Scalar()), key.Scalar(), keys);
  });
}

}  // namespace sealpost::config
