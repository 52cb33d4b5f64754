#include "capture/prettyformatter.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sealpost::capture {
namespace {

const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})";

// What reaches the sink, one element per write.
struct Sunk {
  std::vector<std::string> writes;
  BufferedWriter::Sink sink() {
    return [this](std::string_view bytes) { writes.emplace_back(bytes); };
  }
  std::string Text() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

TEST(PrettyFormatter, OneLinePerEntry) {
  struct {
    const char* name;
    std::string package;
    LogLevel level;
    std::vector<Value> values;
    std::string want;  // after the stamp
  } cases[] = {
      {"captured line", "", LogLevel::Info, {"http: TLS handshake error from 127.0.0.1:53122: EOF\n"},
       " I \\| http: TLS handshake error from 127\\.0\\.0\\.1:53122: EOF\n"},
      {"line end added", "", LogLevel::Info, {"no end"}, " I \\| no end\n"},
      {"package named", "key", LogLevel::Warning, {"w"}, " W \\| key: w\n"},
      {"values joined", "", LogLevel::Critical, {"n=", 1, 2}, " C \\| n=1 2\n"},
      {"empty entry", "", LogLevel::Trace, {}, " T \\| \n"},
      {"only a line end", "", LogLevel::Debug, {"\n"}, " D \\| \n"},
      {"inner line ends kept", "", LogLevel::Notice, {"a\nb"}, " N \\| a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sunk sunk;
    PrettyFormatter formatter(sunk.sink(), false);
    formatter.Format(c.package, c.level, std::source_location::current(), c.values);
    // Flushed after the entry, in one write since it fits the buffer.
    ASSERT_EQ(sunk.writes.size(), 1u);
    EXPECT_TRUE(std::regex_match(sunk.writes[0], std::regex(kStamp + c.want))) << sunk.writes[0];
  }
}

TEST(PrettyFormatter, DebugFlagShowsTheWritersFileAndLine) {
  Sunk sunk;
  PrettyFormatter formatter(sunk.sink(), true);
  const Value text[] = {"x"};
  const auto here = std::source_location::current();
  formatter.Format("", LogLevel::Info, here, text);
  EXPECT_TRUE(std::regex_match(
      sunk.Text(), std::regex(kStamp + " \\[prettyformatter_test\\.cpp:" + std::to_string(here.line()) + "\\] I \\| x\n")))
      << sunk.Text();
}

// An entry longer than the buffer leaves in more than one write; the bytes
// are all there, in order, with one line end.
TEST(PrettyFormatter, EntriesLongerThanTheBufferArriveWhole) {
  for (std::size_t size : {PrettyFormatter::kBufferSize - 40, PrettyFormatter::kBufferSize,
                           3 * PrettyFormatter::kBufferSize + 7, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    Sunk sunk;
    PrettyFormatter formatter(sunk.sink(), false);
    std::string line(size, 'x');
    for (std::size_t i = 0; i < size; i += 997) line[i] = static_cast<char>('a' + i % 26);
    const Value text[] = {line};
    formatter.Format("", LogLevel::Info, std::source_location::current(), text);
    const std::string all = sunk.Text();
    ASSERT_EQ(all.size(), 26 + 5 + size + 1);
    EXPECT_TRUE(std::regex_match(all.substr(0, 31), std::regex(kStamp + " I \\| ")));
    EXPECT_EQ(all.substr(31), line + "\n");
    for (const auto& write : sunk.writes) EXPECT_FALSE(write.empty());
  }
}

TEST(BufferedWriter, CollectsUntilFullOrFlushed) {
  Sunk sunk;
  BufferedWriter out(8, sunk.sink());
  out.Write("abc");
  out.Write("de");
  EXPECT_TRUE(sunk.writes.empty());
  out.Flush();
  out.Flush();  // nothing left: no empty write
  out.Write("0123456789");  // fills the empty buffer's worth at once
  out.Write("ab");
  out.Write("cdefghij");  // completes the buffer, then keeps the rest
  out.Flush();
  EXPECT_EQ(sunk.writes, (std::vector<std::string>{"abcde", "0123456789", "abcdefgh", "ij"}));
}

}  // namespace
}  // namespace sealpost::capture
