#pragma once
// The Prometheus text exposition format (version 0.0.4), rendered from plain
// records: one "# HELP" and one "# TYPE" line per family, then its samples;
// histograms as cumulative _bucket lines ending in le="+Inf", _sum and _count.
//
//   Family requests{"app_requests_total", "Requests served.", Type::Counter,
//                   {{{{"outcome", "ok"}}, 3}}};
//   std::string text = Render(std::span(&requests, 1));

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sealpost::metrics {

// Label names and values in the order they are written.
using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { Counter, Gauge, Histogram };

struct Sample {
  Labels labels;
  double value = 0;
};

struct HistogramSample {
  Labels labels;
  std::vector<double> bounds;         // upper bounds, ascending, +Inf left out
  std::vector<std::uint64_t> counts;  // per bucket, not cumulative: bounds.size() + 1 entries
  double sum = 0;
};

struct Family {
  std::string name;
  std::string help;
  Type type = Type::Counter;
  std::vector<Sample> samples;             // counters and gauges
  std::vector<HistogramSample> histograms;  // histograms
};

// The media type a scrape is answered with.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string Render(std::span<const Family> families);

// Label values escape backslash, double quote and line feed; help texts
// only backslash and line feed.
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);
// A sample value as the format writes it: integers without a fraction,
// "+Inf", "-Inf", "NaN", else the shortest text that reads back the same.
std::string FormatValue(double value);

}  // namespace sealpost::metrics
