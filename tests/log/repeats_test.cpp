#include "log/repeats.h"

#include <gtest/gtest.h>

namespace sealpost::log {
namespace {

using namespace std::chrono_literals;

const RepeatFilter::TimePoint kStart = std::chrono::system_clock::from_time_t(1769863507);

TEST(RepeatFilterTest, IdentityIsLevelMessageAndFields) {
  struct {
    const char* name;
    Level level;
    const char* message;
    Fields fields;
    bool held_back;
  } cases[] = {
      {"the same again", Level::Error, "m", {{"k", "v"}}, true},
      {"another level", Level::Warning, "m", {{"k", "v"}}, false},
      {"another message", Level::Error, "m2", {{"k", "v"}}, false},
      {"another value", Level::Error, "m", {{"k", "w"}}, false},
      {"another key", Level::Error, "m", {{"j", "v"}}, false},
      {"one field more", Level::Error, "m", {{"k", "v"}, {"k", "v"}}, false},
      // Parts that would run together in a plain concatenation.
      {"message and key run together", Level::Error, "mk", {{"", "v"}}, false},
      {"key and value run together", Level::Error, "m", {{"kv", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepeatFilter filter(10s);
    ASSERT_TRUE(filter.Admit(Level::Error, "m", {{"k", "v"}}, kStart).write);
    EXPECT_EQ(filter.Admit(c.level, c.message, c.fields, kStart + 1s).write, !c.held_back);
  }
}

TEST(RepeatFilterTest, CountsWhatItHoldsBackUntilTheIntervalHasPassed) {
  RepeatFilter filter(10s);
  EXPECT_TRUE(filter.Admit(Level::Error, "m", {}, kStart).write);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(filter.Admit(Level::Error, "m", {}, kStart + 9999ms).write);
  auto admitted = filter.Admit(Level::Error, "m", {}, kStart + 10s);
  EXPECT_TRUE(admitted.write);
  EXPECT_EQ(admitted.held_back, 5u);
  // A new interval starts with the entry written.
  EXPECT_FALSE(filter.Admit(Level::Error, "m", {}, kStart + 19s).write);
  admitted = filter.Admit(Level::Error, "m", {}, kStart + 20s);
  EXPECT_TRUE(admitted.write);
  EXPECT_EQ(admitted.held_back, 1u);
  // Nothing held back since: written again without a count.
  admitted = filter.Admit(Level::Error, "m", {}, kStart + 31s);
  EXPECT_TRUE(admitted.write);
  EXPECT_EQ(admitted.held_back, 0u);
}

TEST(RepeatFilterTest, AClockSetBackEndsTheInterval) {
  RepeatFilter filter(10s);
  EXPECT_TRUE(filter.Admit(Level::Error, "m", {}, kStart).write);
  EXPECT_FALSE(filter.Admit(Level::Error, "m", {}, kStart + 1s).write);
  auto admitted = filter.Admit(Level::Error, "m", {}, kStart - 1h);
  EXPECT_TRUE(admitted.write);
  EXPECT_EQ(admitted.held_back, 1u);
}

// Many distinct kinds at once: the table stays small, so some kinds are
// written more often than once per interval, but a kind still held is
// still held back.
TEST(RepeatFilterTest, ManyKindsMakeRoomForEachOtherWithoutDroppingAnEntry) {
  RepeatFilter filter(10s);
  EXPECT_TRUE(filter.Admit(Level::Error, "first", {}, kStart).write);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(filter.Admit(Level::Error, "flood " + std::to_string(i), {}, kStart + 2s).write);
  }
  // The first kind made room long ago: it is written as new.
  EXPECT_TRUE(filter.Admit(Level::Error, "first", {}, kStart + 3s).write);
  EXPECT_FALSE(filter.Admit(Level::Error, "first", {}, kStart + 3s).write);
}

TEST(RepeatFilterTest, LongEntriesAreRecognisedToo) {
  RepeatFilter filter(10s);
  const std::string longer(100'000, 'x');
  EXPECT_TRUE(filter.Admit(Level::Error, longer, {}, kStart).write);
  EXPECT_FALSE(filter.Admit(Level::Error, longer, {}, kStart + 1s).write);
  EXPECT_TRUE(filter.Admit(Level::Error, longer + "y", {}, kStart + 1s).write);
}

TEST(RepeatFilterTest, SuffixOnlyWhenSomethingWasHeldBack) {
  EXPECT_EQ(RepeatSuffix(0), "");
  EXPECT_EQ(RepeatSuffix(1), " (repeated 1 times)");
  EXPECT_EQ(RepeatSuffix(41), " (repeated 41 times)");
}

}  // namespace
}  // namespace sealpost::log
