#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "text/quote.h"

namespace sealpost::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ParseLevelTest, WordsInAnyCase) {
  struct {
    const char* word;
    Level want;
  } cases[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal},     {"Error", Level::Error}, {"warn", Level::Warning},
      {"WARNING", Level::Warning}, {"info", Level::Info}, {"dEbUg", Level::Debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto level = ParseLevel(c.word);
    ASSERT_TRUE(level);
    EXPECT_EQ(*level, c.want);
  }
}

TEST(ParseLevelTest, OtherWordsAreRefusedAndQuoted) {
  for (const char* word : {"verbose", "", "warnings", "trace", "in\"fo"}) {
    SCOPED_TRACE(word);
    auto level = ParseLevel(word);
    ASSERT_FALSE(level);
    EXPECT_EQ(level.error().message(), std::string("not a valid log level: ") + text::Quote(word));
  }
  EXPECT_EQ(ParseLevel("verbose").error().message(), "not a valid log level: \"verbose\"");
}

// Local time one hour east of UTC, whatever the machine's zone is.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~FixedZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2026-01-31T12:45:07Z
const auto kInstant = std::chrono::system_clock::from_time_t(1769863507);

TEST(PlainFormatTest, TimeLevelMessageThenSortedFields) {
  FixedZone zone("XYZ-1");
  Capture capture({.terminal = false, .now = [] { return kInstant; }});
  Log(Level::Warning, "Key approved", {{"pendingKey", ""}, {"keyID", "k-1.2"}, {"activeKey", "a b"}});
  Log(Level::Info, "", {{"keyID", "x"}});
  EXPECT_THAT(capture.Lines(),
              ElementsAre("time=\"2026-01-31T13:45:07+01:00\" level=warning msg=\"Key approved\" "
                          "activeKey=\"a b\" keyID=k-1.2 pendingKey=",
                          "time=\"2026-01-31T13:45:07+01:00\" level=info keyID=x"));
}

TEST(PlainFormatTest, UtcIsWrittenAsZ) {
  FixedZone zone("UTC0");
  Capture capture({.terminal = false, .now = [] { return kInstant; }});
  Log(Level::Error, "x");
  EXPECT_THAT(capture.Lines(), ElementsAre("time=\"2026-01-31T12:45:07Z\" level=error msg=x"));
}

TEST(PlainFormatTest, OnlyLettersDigitsDashAndDotStayBare) {
  struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"abc-1.2", "abc-1.2"},
      {"two words", "\"two words\""},
      {"a_b", "\"a_b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nend\t", "\"line\\nend\\t\""},
      {"\x01", "\"\\x01\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
  };
  Capture capture;
  for (const auto& c : cases) Log(Level::Info, "", {{"v", c.value}});
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].value);
    EXPECT_TRUE(lines[i].ends_with(std::string(" level=info v=") + cases[i].want)) << lines[i];
  }
}

TEST(PlainFormatTest, FieldsCannotPassForTheFixedKeys) {
  Capture capture;
  Log(Level::Info, "m", {{"msg", "forged"}, {"level", "panic"}});
  EXPECT_THAT(capture.Text(), HasSubstr("msg=m fields.level=panic fields.msg=forged\n"));
}

TEST(LevelTest, EntriesBelowTheLevelAreDropped) {
  Capture capture;
  SetLevel(Level::Warning);
  Infof("hidden {}", 1);
  Debugf("hidden");
  Warnf("shown {}", 2);
  Errorf("shown {}", 3);
  SetLevel(Level::Info);
  Infof("shown {}", 4);
  auto text = capture.Text();
  EXPECT_THAT(text, ::testing::Not(HasSubstr("hidden")));
  EXPECT_THAT(text, HasSubstr("level=warning msg=\"shown 2\""));
  EXPECT_THAT(text, HasSubstr("level=error msg=\"shown 3\""));
  EXPECT_THAT(text, HasSubstr("level=info msg=\"shown 4\""));
}

TEST(TerminalFormatTest, ColouredWordSecondsPaddedMessageAndFields) {
  Capture capture({.terminal = true, .now = {}});
  Log(Level::Info, "Starting", {{"b", "2"}, {"a", "x y"}});
  Log(Level::Warning, "w");
  Log(Level::Error, "e");
  Log(Level::Debug, "", {});
  SetLevel(Level::Debug);
  Log(Level::Debug, "d");
  SetLevel(Level::Info);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  std::string padded_starting = "Starting" + std::string(36, ' ');
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "\x1b\\[36mINFO\x1b\\[0m\\[[0-9]{4}\\] " + padded_starting +
                            "  \x1b\\[36ma\x1b\\[0m=\"x y\" \x1b\\[36mb\x1b\\[0m=2"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("\x1b[33mWARN\x1b[0m["));
  EXPECT_THAT(lines[2], ::testing::StartsWith("\x1b[31mERRO\x1b[0m["));
  EXPECT_THAT(lines[3], ::testing::StartsWith("\x1b[37mDEBU\x1b[0m["));
  EXPECT_EQ(lines[1].size(), std::string("\x1b[33mWARN\x1b[0m[0000] ").size() + 44 + 1);
}

// Entries written from many threads at once reach standard error whole.
TEST(ConcurrencyTest, EntriesNeverInterleave) {
  support::TempDir dir;
  std::string path = (dir.path() / "stderr").string();
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  constexpr int kThreads = 8;
  constexpr int kEntries = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string payload(300, static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) Log(Level::Info, payload, {{"thread", std::to_string(t)}});
      });
    }
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  const std::regex whole("(time=.* level=info msg=|.*INFO.*)([a-h])\\2{299}.*thread.*=[0-7]");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(count, kThreads * kEntries);
}

TEST(RepeatTest, IdenticalErrorsAndWarningsAreWrittenOncePerTenSeconds) {
  FixedZone zone("UTC0");
  auto now = kInstant;
  Capture capture({.terminal = false, .now = [&] { return now; }});
  for (int i = 0; i < 5; ++i) {
    Errorf("Could not get public key from key server: {}", "unknown public key");
    Log(Level::Warning, "w", {{"keyID", "k"}});
    Infof("each info entry");
  }
  now += std::chrono::seconds(10);
  Errorf("Could not get public key from key server: {}", "unknown public key");
  Log(Level::Warning, "w", {{"keyID", "k"}});
  auto lines = capture.Lines();
  std::vector<std::string> held;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(held),
               [](const std::string& line) { return !line.ends_with("\"each info entry\""); });
  EXPECT_EQ(lines.size() - held.size(), 5u);
  EXPECT_THAT(held,
              ElementsAre("time=\"2026-01-31T12:45:07Z\" level=error "
                          "msg=\"Could not get public key from key server: unknown public key\"",
                          "time=\"2026-01-31T12:45:07Z\" level=warning msg=w keyID=k",
                          "time=\"2026-01-31T12:45:17Z\" level=error "
                          "msg=\"Could not get public key from key server: unknown public key (repeated 4 times)\"",
                          "time=\"2026-01-31T12:45:17Z\" level=warning msg=\"w (repeated 4 times)\" keyID=k"));
}

TEST(WriteLinesTest, OtherLineFormatsShareTheOutput) {
  Capture capture;
  Infof("entry");
  WriteLines("2026/01/31 13:45:07 [001] INFO: other\n");
  EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("msg=entry"), "2026/01/31 13:45:07 [001] INFO: other"));
}

TEST(FatalTest, WritesTheLineAndEndsWithStatusOne) {
  EXPECT_EXIT(Fatalf("Failed to load configuration: {}", "boom"), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Failed to load configuration: boom\"");
}

TEST(FatalTest, EndsTheProcessWhateverTheLevel) {
  EXPECT_EXIT(
      {
        SetLevel(Level::Panic);
        Log(Level::Fatal, "stop");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=stop");
}

TEST(PanicTest, WritesTheLineAndAborts) {
  EXPECT_DEATH(Panicf("server: could not register nil {}", "NonceStorage"),
               "level=panic msg=\"server: could not register nil NonceStorage\"");
}

}  // namespace
}  // namespace sealpost::log
