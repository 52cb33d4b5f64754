#include "capture/capture.h"

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/logger.h"
#include "capture/writer.h"
#include "log/logger.h"
#include "plainlog/plainlog.h"
#include "support/journalsocket.h"
#include "support/tempdir.h"

namespace sealpost::capture {
namespace {

using namespace std::chrono_literals;

const std::string kPretty = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} I \| )";

// Each test runs in a process of its own (CTest runs them one by one), so
// the set-up, which changes process-wide state, is made once per test.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUpCapture(bool parent_is_init, const std::string& socket) {
    capture::Setup(Environment{.journal_socket = socket, .parent_is_init = [parent_is_init] { return parent_is_init; }});
  }

  support::TempDir dir_;
  support::JournalSocket journal_{dir_.File("journal.sock")};
  log::Capture stderr_lines_;  // standard error's stand-in
};

TEST_F(CaptureTest, PrettyLinesOnStandardErrorWhenTheParentIsNotInit) {
  SetUpCapture(false, journal_.path());
  plainlog::Print("http: TLS handshake error from 127.0.0.1:53122: EOF");
  plainlog::Print("already ends\n");
  EXPECT_TRUE(std::regex_match(stderr_lines_.Text(),
                               std::regex(kPretty + "http: TLS handshake error from 127\\.0\\.0\\.1:53122: EOF\n" +
                                          kPretty + "already ends\n")))
      << stderr_lines_.Text();
  EXPECT_FALSE(journal_.Receive(0ms));
}

TEST_F(CaptureTest, PrettyLinesWhenTheJournalCannotBeReached) {
  SetUpCapture(true, dir_.File("missing.sock"));
  plainlog::Print("x");
  EXPECT_TRUE(std::regex_match(stderr_lines_.Text(), std::regex(kPretty + "x\n"))) << stderr_lines_.Text();
}

// Under process 1 with the journal there, a captured line is a journal
// entry; the line end the plain logger added makes MESSAGE take the length
// form.
TEST_F(CaptureTest, JournalEntriesUnderInit) {
  SetUpCapture(true, journal_.path());
  plainlog::Print("http: Accept error: too many open files; retrying in 10ms");
  auto got = journal_.Receive(10s);
  ASSERT_TRUE(got);
  const std::string message = "http: Accept error: too many open files; retrying in 10ms\n";
  EXPECT_EQ(got->data, "PRIORITY=6\nMESSAGE\n" + support::LittleEndian64(message.size()) + message +
                           "\nPACKAGE=\nSYSLOG_IDENTIFIER=capture_test\n");
  EXPECT_EQ(stderr_lines_.Text(), "");
}

TEST_F(CaptureTest, WriterBelowInfoTakesNothing) {
  SetUpCapture(false, journal_.path());
  PackageLogger& quiet = NewPackageLogger("capture-test", "quiet");
  CaptureWriter writer(quiet);
  quiet.SetLevel(LogLevel::Warning);
  auto taken = writer.Write("dropped\n");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 0u);
  quiet.SetLevel(LogLevel::Info);
  taken = writer.Write("kept\n");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 5u);
  EXPECT_TRUE(std::regex_match(stderr_lines_.Text(), std::regex(kPretty + "quiet: kept\n"))) << stderr_lines_.Text();
}

TEST_F(CaptureTest, BytesPassUnchangedWhateverTheyAre) {
  SetUpCapture(false, journal_.path());
  std::string big(1 << 20, 'b');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  const std::string lines[] = {big, std::string("nul\0inside", 10), "bad \xff\xfe utf-8 \xc3\x28 and \xed\xa0\x80"};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.size());
    log::Capture out;
    plainlog::Print(line);
    const std::string text = out.Text();
    ASSERT_EQ(text.size(), 31 + line.size() + 1);
    EXPECT_TRUE(std::regex_match(text.substr(0, 31), std::regex(kPretty)));
    EXPECT_EQ(text.substr(31), line + "\n");
  }
}

// In the journal the same lines arrive byte for byte, the 1 MB one through
// a passed file since no datagram of that size fits the socket.
TEST_F(CaptureTest, JournalEntriesCarryAnyBytes) {
  SetUpCapture(true, journal_.path());
  const std::string lines[] = {std::string(1 << 20, 'j'), std::string("nul\0inside", 10),
                               "bad \xff\xfe utf-8 \xc3\x28 and \xed\xa0\x80"};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.size());
    plainlog::Print(line);
    auto got = journal_.Receive(10s);
    ASSERT_TRUE(got);
    const std::string datagram = got->fds.empty() ? got->data : support::ReadDescriptor(got->fds[0]);
    EXPECT_EQ(got->fds.empty(), line.size() < 4096);
    EXPECT_EQ(datagram, "PRIORITY=6\nMESSAGE\n" + support::LittleEndian64(line.size() + 1) + line +
                            "\n\nPACKAGE=\nSYSLOG_IDENTIFIER=capture_test\n");
  }
  EXPECT_EQ(stderr_lines_.Text(), "");
}

// Lines from many threads come out whole and all of them, also those longer
// than the pretty formatter's buffer (which leave it in several writes).
// Every other line skips the plain logger (which orders its own writers)
// and goes to a capture writer directly, as other code may.
TEST_F(CaptureTest, ManyThreadsWritingAtOnce) {
  SetUpCapture(false, journal_.path());
  CaptureWriter direct(NewPackageLogger("log", ""));
  constexpr int kThreads = 64;
  constexpr int kLines = 50;
  auto payload = [](int thread, int line) {
    std::string text = fmt::format("thread {} line {} ", thread, line);
    text.append(line % 10 == 0 ? 5000 : line, static_cast<char>('a' + thread % 26));
    return text;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload, &direct] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          plainlog::Print(payload(t, i));
        } else {
          (void)direct.Write(payload(t, i) + "\n");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::multiset<std::string> seen;
  const std::regex stamp(kPretty);
  for (const auto& line : stderr_lines_.Lines()) {
    ASSERT_GE(line.size(), 31u);
    ASSERT_TRUE(std::regex_match(line.substr(0, 31), stamp)) << line.substr(0, 200);
    seen.insert(line.substr(31));
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen.count(payload(t, i)), 1u) << t << " " << i;
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

}  // namespace
}  // namespace sealpost::capture
