#include "capture/journal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/journalformatter.h"
#include "log/logger.h"
#include "support/journalsocket.h"
#include "support/tempdir.h"

namespace sealpost::capture {
namespace {

using namespace std::chrono_literals;
using support::LittleEndian64;
using ::testing::StartsWith;

const Journal::Variables kVariables = {{"PACKAGE", ""}, {"SYSLOG_IDENTIFIER", "sealpost"}};

// The paths of this process's open descriptors that lead to a journal
// fallback file, so that a test can tell none was left open.
std::vector<std::string> OpenFallbackFiles() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    if (target.starts_with("/dev/shm/journal.")) found.push_back(target);
  }
  return found;
}

// The default send buffer of a Unix datagram socket: a datagram larger than
// this cannot go through the socket.
std::size_t DefaultSendBuffer() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  int size = 0;
  socklen_t length = sizeof size;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length);
  ::close(fd);
  return static_cast<std::size_t>(size);
}

class JournalTest : public ::testing::Test {
 protected:
  support::TempDir dir_;
  support::JournalSocket socket_{dir_.File("journal.sock")};
  JournalPtr journal_ = Journal::Open(socket_.path());
};

TEST_F(JournalTest, EachEntryIsOneDatagramInTheNativeFormat) {
  ASSERT_TRUE(journal_->IsOpen());
  struct {
    const char* name;
    std::string message;
    int priority;
    Journal::Variables variables;
    std::string want;
  } cases[] = {
      {"plain text", "http: TLS handshake error from 127.0.0.1:53122: EOF", 6, kVariables,
       "PRIORITY=6\nMESSAGE=http: TLS handshake error from 127.0.0.1:53122: EOF\nPACKAGE=\nSYSLOG_IDENTIFIER=sealpost\n"},
      {"trailing line end takes the length form", "line\n", 6, kVariables,
       "PRIORITY=6\nMESSAGE\n" + LittleEndian64(5) + "line\n\nPACKAGE=\nSYSLOG_IDENTIFIER=sealpost\n"},
      {"inner line end", "a\nb", 3, {}, "PRIORITY=3\nMESSAGE\n" + LittleEndian64(3) + "a\nb\n"},
      {"further variable with a line end", "m", 2, {{"EXTRA", "x\ny"}, {"LAST", "z"}},
       "PRIORITY=2\nMESSAGE=m\nEXTRA\n" + LittleEndian64(3) + "x\ny\nLAST=z\n"},
      {"empty message", "", 7, {}, "PRIORITY=7\nMESSAGE=\n"},
      {"NUL bytes and invalid UTF-8 pass unchanged", std::string("a\0b\xff\xfe\xc3", 6), 6, {},
       "PRIORITY=6\nMESSAGE=" + std::string("a\0b\xff\xfe\xc3", 6) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(journal_->Send(c.message, c.priority, c.variables));
    auto got = socket_.Receive(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, c.want);
    EXPECT_TRUE(got->fds.empty());
  }
}

// Too large for the socket: the datagram goes into a file that is removed
// at once, and the file's descriptor is passed with an empty datagram.
TEST_F(JournalTest, DatagramLargerThanTheSendBufferArrivesAsARemovedFile) {
  const std::string message(2 * DefaultSendBuffer(), 'm');
  ASSERT_TRUE(journal_->Send(message + "\n", 6, kVariables));
  auto got = socket_.Receive(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "");
  ASSERT_EQ(got->fds.size(), 1u);
  const int file = got->fds[0];
  struct stat status{};
  ASSERT_EQ(::fstat(file, &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_nlink, 0u);
  const auto name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file)).string();
  EXPECT_THAT(name, StartsWith("/dev/shm/journal.XXXXX"));
  EXPECT_EQ(support::ReadDescriptor(file), "PRIORITY=6\nMESSAGE\n" + LittleEndian64(message.size() + 1) + message +
                                               "\n\nPACKAGE=\nSYSLOG_IDENTIFIER=sealpost\n");
  // Only the received copy is open: the sender closed its own.
  EXPECT_EQ(OpenFallbackFiles(), std::vector<std::string>{name});
}

// A connected UDP socket on loopback: a journal connection that is not a
// Unix-domain one, and which also refuses datagrams over 64 KiB.
int ConnectedUdpSocket() {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(receiver);
  return sender;
}

TEST_F(JournalTest, FailuresReadJournalErrorAndAreWrittenToStandardError) {
  support::JournalSocket gone(dir_.File("gone.sock"));
  auto gone_journal = Journal::Open(gone.path());
  gone.Close();
  struct {
    const char* name;
    JournalPtr journal;
    std::size_t size;
    std::string want;
  } cases[] = {
      {"no socket at start", Journal::Open(dir_.File("missing.sock")), 10,
       "journal error: could not connect to journald socket"},
      {"socket gone later", gone_journal, 10, "journal error: write " + gone.path() + ": connection refused"},
      {"large entry over a connection that cannot pass files",
       std::make_shared<Journal>(ConnectedUdpSocket(), "udp"), 100000,
       "journal error: can't send file through non-Unix connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture stderr_lines;
    auto sent = c.journal->Send(std::string(c.size, 'x'), 6, kVariables);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.want);
    EXPECT_EQ(stderr_lines.Text(), c.want + "\n");
    EXPECT_TRUE(OpenFallbackFiles().empty());
  }
}

TEST_F(JournalTest, FormatterSendsPriorityMessagePackageAndIdentifier) {
  JournalFormatter formatter(journal_, "sealpost");
  const Value values[] = {"served ", 3, 4, "\n"};
  formatter.Format("key", LogLevel::Warning, std::source_location::current(), values);
  auto got = socket_.Receive(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "PRIORITY=4\nMESSAGE\n" + LittleEndian64(11) + "served 3 4\n\nPACKAGE=key\nSYSLOG_IDENTIFIER=sealpost\n");
}

// The send reports its error when it is made, and the formatter writes it
// once more: two lines for one failed entry.
TEST_F(JournalTest, FormatterWritesAFailedSendToStandardError) {
  JournalFormatter formatter(Journal::Open(dir_.File("missing.sock")), "sealpost");
  log::Capture stderr_lines;
  const Value values[] = {"lost"};
  formatter.Format("", LogLevel::Info, std::source_location::current(), values);
  EXPECT_EQ(stderr_lines.Text(),
            "journal error: could not connect to journald socket\n"
            "journal error: could not connect to journald socket\n");
}

}  // namespace
}  // namespace sealpost::capture
