#include <gtest/gtest.h>

#include <limits>

#include "config/config.h"
#include "config/decode.h"

namespace sealpost::config {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, TextFormsReadBackAsTheSameDuration) {
  const struct {
    Duration duration;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {1001ms, "1.001s"},
      {3s, "3s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {12h, "12h0m0s"},
      {-1500ms, "-1.5s"},
      {Duration(1h + 2min + 3s + 4ns), "1h2m3.000000004s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.duration), c.want);
    if (c.duration != Duration(std::numeric_limits<std::int64_t>::min())) {
      auto parsed = ParseDuration(c.want);
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, c.duration);
    }
  }
}

}  // namespace
}  // namespace sealpost::config
