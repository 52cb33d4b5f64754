#include "metrics/exposition.h"

#include <cmath>

#include <fmt/format.h>

namespace sealpost::metrics {
namespace {

std::string_view typeName(Type type) {
  switch (type) {
    case Type::Counter: return "counter";
    case Type::Gauge: return "gauge";
    case Type::Histogram: return "histogram";
  }
  return "untyped";
}

// "{a="1",b="2"}" with an extra label (le) last when given; "" without any.
void appendLabels(std::string& out, const Labels& labels, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return;
  out += '{';
  bool first = true;
  auto add = [&](std::string_view name, std::string_view value) {
    if (!first) out += ',';
    first = false;
    out.append(name).append("=\"").append(EscapeLabelValue(value)).append("\"");
  };
  for (const auto& [name, value] : labels) add(name, value);
  if (!extraName.empty()) add(extraName, extraValue);
  out += '}';
}

void appendLine(std::string& out, std::string_view name, std::string_view suffix, const Labels& labels,
                const std::string& value, std::string_view extraName = {}, std::string_view extraValue = {}) {
  out.append(name).append(suffix);
  appendLabels(out, labels, extraName, extraValue);
  out.append(" ").append(value).append("\n");
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Counts stay exact integers up to 2^53; below that no exponent is wanted.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) return fmt::format("{:.0f}", value);
  return fmt::format("{}", value);
}

std::string Render(std::span<const Family> families) {
  std::string out;
  for (const auto& family : families) {
    out.append("# HELP ").append(family.name).append(" ").append(EscapeHelp(family.help)).append("\n");
    out.append("# TYPE ").append(family.name).append(" ").append(typeName(family.type)).append("\n");
    for (const auto& sample : family.samples) {
      appendLine(out, family.name, "", sample.labels, FormatValue(sample.value));
    }
    for (const auto& histogram : family.histograms) {
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < histogram.counts.size(); ++i) {
        cumulative += histogram.counts[i];
        const std::string le = i < histogram.bounds.size() ? FormatValue(histogram.bounds[i]) : "+Inf";
        appendLine(out, family.name, "_bucket", histogram.labels, std::to_string(cumulative), "le", le);
      }
      appendLine(out, family.name, "_sum", histogram.labels, FormatValue(histogram.sum));
      appendLine(out, family.name, "_count", histogram.labels, std::to_string(cumulative));
    }
  }
  return out;
}

}  // namespace sealpost::metrics
