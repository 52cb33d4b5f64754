#include "plainlog/plainlog.h"

#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "support/plainlines.h"

namespace sealpost::plainlog {
namespace {

const std::string kDateRe = R"(\d{4}/\d\d/\d\d )";
const std::string kTimeRe = R"(\d\d:\d\d:\d\d )";

class PlainLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetFlags(kStdFlags);
    SetPrefix("");
  }
};

// Until someone takes it over, the logger writes to standard error, ordered
// with the levelled logger's lines (whose stand-in here is log::Capture).
TEST_F(PlainLogTest, WritesDatedLinesToStandardErrorByDefault) {
  log::Capture stderr_lines;
  Print("http: Accept error: too many open files; retrying in 10ms");
  log::Infof("levelled");
  EXPECT_TRUE(std::regex_match(
      stderr_lines.Text(),
      std::regex(kDateRe + kTimeRe + "http: Accept error: too many open files; retrying in 10ms\ntime=.* msg=levelled\n")))
      << stderr_lines.Text();
}

TEST_F(PlainLogTest, FlagsAndPrefixShapeEachLine) {
  struct {
    const char* name;
    unsigned flags;
    std::string prefix;
    std::string text;
    std::string want;  // a regular expression
  } cases[] = {
      {"date and time", kStdFlags, "", "a", kDateRe + kTimeRe + "a\n"},
      {"own line end kept", kStdFlags, "", "a\n", kDateRe + kTimeRe + "a\n"},
      {"only the date", kDate, "", "a", kDateRe + "a\n"},
      {"only the time", kTime, "", "a", kTimeRe + "a\n"},
      {"bare", 0, "", "a", "a\n"},
      {"prefix before the date", kDate, "srv ", "a", "srv " + kDateRe + "a\n"},
      {"empty text is an empty line", 0, "", "", "\n"},
      {"inner line ends stay", 0, "", "a\nb", "a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::PlainLines lines;
    SetFlags(c.flags);
    SetPrefix(c.prefix);
    Print(c.text);
    EXPECT_TRUE(std::regex_match(lines.Text(), std::regex(c.want))) << lines.Text();
  }
}

// The output sees every line in one Write, so an output that turns writes
// into entries (the log capture) gets whole lines, even from many threads.
TEST_F(PlainLogTest, EachLineIsOneWrite) {
  struct Counting : Writer {
    std::mutex mutex;
    std::vector<std::string> writes;
    Result<std::size_t> Write(std::string_view bytes) override {
      std::lock_guard lock(mutex);
      writes.emplace_back(bytes);
      return bytes.size();
    }
  };
  auto counting = std::make_shared<Counting>();
  SetOutput(counting);
  SetFlags(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Printf("thread {} line {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  SetOutput(nullptr);
  ASSERT_EQ(counting->writes.size(), 800u);
  std::set<std::string> seen(counting->writes.begin(), counting->writes.end());
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.count(fmt::format("thread {} line {}\n", t, i))) << t << " " << i;
  }
}

}  // namespace
}  // namespace sealpost::plainlog
