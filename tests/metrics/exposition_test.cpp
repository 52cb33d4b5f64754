#include "metrics/exposition.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace sealpost::metrics {
namespace {

struct Case {
  const char* name;
  Family family;
  const char* text;
};

const Case kCases[] = {
    {"counter without labels",
     {"app_total", "Things done.", Type::Counter, {{{}, 3}}, {}},
     "# HELP app_total Things done.\n"
     "# TYPE app_total counter\n"
     "app_total 3\n"},
    {"label values escape backslash, quote and line feed; help escapes backslash and line feed",
     {"app_total", "Say \"hi\"\\n\nnext", Type::Counter, {{{{"path", "C:\\x \"y\"\nz"}, {"b", ""}}, 1}}, {}},
     "# HELP app_total Say \"hi\"\\\\n\\nnext\n"
     "# TYPE app_total counter\n"
     "app_total{path=\"C:\\\\x \\\"y\\\"\\nz\",b=\"\"} 1\n"},
    {"gauge values: fraction, negative, large integer, infinities, NaN",
     {"app_value",
      "Values.",
      Type::Gauge,
      {{{{"k", "a"}}, 0.25},
       {{{"k", "b"}}, -2},
       {{{"k", "c"}}, 1e15},
       {{{"k", "d"}}, std::numeric_limits<double>::infinity()},
       {{{"k", "e"}}, -std::numeric_limits<double>::infinity()},
       {{{"k", "f"}}, std::nan("")}},
      {}},
     "# HELP app_value Values.\n"
     "# TYPE app_value gauge\n"
     "app_value{k=\"a\"} 0.25\n"
     "app_value{k=\"b\"} -2\n"
     "app_value{k=\"c\"} 1000000000000000\n"
     "app_value{k=\"d\"} +Inf\n"
     "app_value{k=\"e\"} -Inf\n"
     "app_value{k=\"f\"} NaN\n"},
    {"histogram buckets are cumulative, end in +Inf and equal the count",
     {"app_seconds",
      "Latency.",
      Type::Histogram,
      {},
      {{{{"proxy", "verifier"}}, {0.005, 0.5, 1}, {2, 0, 3, 1}, 2.75}}},
     "# HELP app_seconds Latency.\n"
     "# TYPE app_seconds histogram\n"
     "app_seconds_bucket{proxy=\"verifier\",le=\"0.005\"} 2\n"
     "app_seconds_bucket{proxy=\"verifier\",le=\"0.5\"} 2\n"
     "app_seconds_bucket{proxy=\"verifier\",le=\"1\"} 5\n"
     "app_seconds_bucket{proxy=\"verifier\",le=\"+Inf\"} 6\n"
     "app_seconds_sum{proxy=\"verifier\"} 2.75\n"
     "app_seconds_count{proxy=\"verifier\"} 6\n"},
    {"histogram without labels has only le",
     {"app_seconds", "Latency.", Type::Histogram, {}, {{{}, {1}, {0, 0}, 0}}},
     "# HELP app_seconds Latency.\n"
     "# TYPE app_seconds histogram\n"
     "app_seconds_bucket{le=\"1\"} 0\n"
     "app_seconds_bucket{le=\"+Inf\"} 0\n"
     "app_seconds_sum 0\n"
     "app_seconds_count 0\n"},
};

TEST(RenderTest, Families) {
  for (const auto& c : kCases) {
    EXPECT_EQ(Render(std::span(&c.family, 1)), c.text) << c.name;
  }
}

TEST(RenderTest, FamiliesFollowEachOtherInOrder) {
  const Family families[] = {{"b_total", "B.", Type::Counter, {{{}, 1}}, {}},
                             {"a", "A.", Type::Gauge, {{{}, 2}}, {}}};
  EXPECT_EQ(Render(families),
            "# HELP b_total B.\n# TYPE b_total counter\nb_total 1\n"
            "# HELP a A.\n# TYPE a gauge\na 2\n");
}

}  // namespace
}  // namespace sealpost::metrics
