#include "capture/logger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sealpost::capture {
namespace {

// Keeps what the layer hands its formatter.
struct Entry {
  std::string package;
  LogLevel level;
  std::string text;
};
struct Recording : Formatter {
  std::vector<Entry>* entries;
  explicit Recording(std::vector<Entry>* into) : entries(into) {}
  void Format(std::string_view package, LogLevel level, std::source_location, std::span<const Value> values) override {
    entries->push_back({std::string(package), level, Sprint(values)});
  }
};

TEST(LogLevel, LettersAndJournalPriorities) {
  struct {
    LogLevel level;
    std::string_view letter;
    int priority;
  } cases[] = {
      {LogLevel::Critical, "C", 2}, {LogLevel::Error, "E", 3}, {LogLevel::Warning, "W", 4},
      {LogLevel::Notice, "N", 5},   {LogLevel::Info, "I", 6},  {LogLevel::Debug, "D", 7},
      {LogLevel::Trace, "T", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter);
    EXPECT_EQ(Char(c.level), c.letter);
    EXPECT_EQ(JournalPriority(c.level), c.priority);
  }
}

TEST(Sprint, SpacesOnlyBetweenTwoValuesThatAreNotText) {
  struct {
    const char* name;
    std::vector<Value> values;
    std::string want;
  } cases[] = {
      {"texts join as they are", {"a", "b", " c"}, "ab c"},
      {"numbers are spaced", {1, 2, 3.5}, "1 2 3.5"},
      {"text beside a number", {"n=", 4, "!"}, "n=4!"},
      {"booleans are not text", {true, false}, "true false"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sprint(c.values), c.want);
  }
}

TEST(PackageLogger, OneLoggerPerRepositoryAndPackage) {
  PackageLogger& a = NewPackageLogger("repo-one", "pkg");
  EXPECT_EQ(&a, &NewPackageLogger("repo-one", "pkg"));
  EXPECT_NE(&a, &NewPackageLogger("repo-two", "pkg"));
  EXPECT_NE(&a, &NewPackageLogger("repo-one", "other"));
  EXPECT_EQ(a.package(), "pkg");
  EXPECT_EQ(a.level(), LogLevel::Info);
}

// An entry is written when its level is at most the logger's, a critical
// one always; nothing at all without a formatter.
TEST(PackageLogger, LevelDecidesWhatReachesTheFormatter) {
  std::vector<Entry> entries;
  SetFormatter(std::make_unique<Recording>(&entries));
  PackageLogger& logger = NewPackageLogger("levels", "p");
  const Value text[] = {"x"};
  struct {
    LogLevel logger;
    LogLevel entry;
    bool written;
  } cases[] = {
      {LogLevel::Info, LogLevel::Info, true},          {LogLevel::Info, LogLevel::Error, true},
      {LogLevel::Info, LogLevel::Debug, false},        {LogLevel::Error, LogLevel::Warning, false},
      {LogLevel::Error, LogLevel::Critical, true},     {LogLevel::Critical, LogLevel::Error, false},
      {LogLevel::Critical, LogLevel::Critical, true},  {LogLevel::Trace, LogLevel::Trace, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.logger) * 10 + static_cast<int>(c.entry));
    entries.clear();
    logger.SetLevel(c.logger);
    logger.Log(c.entry, text);
    ASSERT_EQ(entries.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(entries[0].package, "p");
      EXPECT_EQ(entries[0].level, c.entry);
      EXPECT_EQ(entries[0].text, "x");
    }
  }
  SetFormatter(nullptr);
  entries.clear();
  logger.Log(LogLevel::Critical, text);
  EXPECT_TRUE(entries.empty());
}

TEST(PackageLogger, GlobalLevelReachesEarlierAndLaterLoggers) {
  PackageLogger& before = NewPackageLogger("global", "before");
  before.SetLevel(LogLevel::Trace);
  SetGlobalLogLevel(LogLevel::Warning);
  EXPECT_EQ(before.level(), LogLevel::Warning);
  EXPECT_EQ(NewPackageLogger("global", "after").level(), LogLevel::Warning);
  SetGlobalLogLevel(LogLevel::Info);
  EXPECT_EQ(before.level(), LogLevel::Info);
}

}  // namespace
}  // namespace sealpost::capture
