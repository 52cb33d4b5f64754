#include "metrics/registry.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sealpost::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RegistryTest, CountsOfEveryThreadAddUpAlsoAfterTheThreadsEnded) {
  Registry registry;
  const Counter counter = registry.NewCounter("t_total", "T.", {{"outcome", "ok"}});
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([counter] {
      for (int n = 0; n < kEach; ++n) counter.Inc();
    });
  }
  // Scrapes while the threads count must not disturb the counts.
  for (int i = 0; i < 20; ++i) (void)registry.Scrape();
  for (auto& thread : threads) thread.join();
  counter.Inc(5);  // this thread's own block, still live
  EXPECT_THAT(registry.Scrape(), HasSubstr("t_total{outcome=\"ok\"} 80005\n"));
}

TEST(RegistryTest, SameNameAndLabelsShareOneSeries) {
  Registry registry;
  registry.NewCounter("s_total", "S.", {{"k", "a"}}).Inc();
  registry.NewCounter("s_total", "S.", {{"k", "a"}}).Inc(2);
  registry.NewCounter("s_total", "S.", {{"k", "b"}}).Inc();
  const std::string text = registry.Scrape();
  EXPECT_THAT(text, HasSubstr("# TYPE s_total counter\ns_total{k=\"a\"} 3\ns_total{k=\"b\"} 1\n"));
}

TEST(RegistryTest, HistogramBoundsAreInclusive) {
  Registry registry;
  const Histogram histogram = registry.NewHistogram("h_seconds", "H.", {0.125, 1});
  for (double value : {0.0625, 0.125, 0.5, 1.0, 7.0}) histogram.Observe(value);
  std::thread([histogram] { histogram.Observe(0.125); }).join();
  EXPECT_THAT(registry.Scrape(), HasSubstr("h_seconds_bucket{le=\"0.125\"} 3\n"
                                           "h_seconds_bucket{le=\"1\"} 5\n"
                                           "h_seconds_bucket{le=\"+Inf\"} 6\n"
                                           "h_seconds_sum 8.8125\n"
                                           "h_seconds_count 6\n"));
}

TEST(RegistryTest, UnboundInstrumentsCountNowhere) {
  Registry registry;
  Counter().Inc();
  Histogram().Observe(1);
  EXPECT_EQ(registry.Scrape(), "");
}

TEST(RegistryTest, CallbackSeriesLastAsLongAsTheirRegistration) {
  Registry registry;
  double entries = 4;
  {
    Registration registered = registry.NewGaugeFunc("g_entries", "G.", {}, [&entries] { return entries; });
    entries = 6;
    EXPECT_THAT(registry.Scrape(), HasSubstr("# TYPE g_entries gauge\ng_entries 6\n"));
    Registration moved = std::move(registered);
    EXPECT_THAT(registry.Scrape(), HasSubstr("g_entries 6\n"));
  }
  EXPECT_THAT(registry.Scrape(), Not(HasSubstr("g_entries")));
}

}  // namespace
}  // namespace sealpost::metrics
