// The HTTP server's own connection-level lines from the real binary: pretty
// lines on standard error, or journal entries when the process runs under
// process 1 with the journal's socket present.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "support/journalsocket.h"
#include "support/rsakeys.h"
#include "support/testca.h"

namespace sealpost::e2e {
namespace {

// A verifier that terminates TLS on a port of its own, with everything it
// needs made in dir.
class TlsVerifier {
 public:
  explicit TlsVerifier(const TempDir& dir) : port_(FreePort()) {
    auto ca = testsupport::TestCA::Make("Capture CA");
    auto server = ca.Issue({"127.0.0.1"});
    WriteFile(dir / "ca.crt", ca.cert_pem());
    WriteFile(dir / "verifier.crt", server.cert_pem);
    WriteFile(dir / "verifier.key", server.key_pem);
    auto keys = support::MakeRSAKeyFiles(dir, "issuer");
    if (!keys) throw std::runtime_error("openssl could not make the key files");
    WriteFile(dir / "verifier.yaml", fmt::format(R"(sealpost:
  signer_proxy:
    enabled: false
  verifier_proxy:
    listen_addr: 127.0.0.1:{}
    crt_file: {}
    key_file: {}
    verifier:
      upstream: http://127.0.0.1:9
      audience: https://127.0.0.1:{}
      key_server:
        type: preshared
        options: {{issuer: me, key_id: k1, public_key_path: '{}'}}
)",
                                                 port_, (dir / "verifier.crt").string(),
                                                 (dir / "verifier.key").string(), port_, keys->public_pem));
  }
  int port() const { return port_; }

 private:
  int port_;
};

// True once something listens on 127.0.0.1:port. Read from the kernel's
// table rather than by connecting: a probe connection would itself be a
// failed handshake.
bool Listening(int port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;
  }
  return false;
}

// Sends a plain-text request to a TLS port and reads until the server closes.
void PlainTextTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string_view request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buffer[512];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

// A real TLS request the verifier refuses (no token): it still serves.
void ExpectStillServing(const TempDir& dir, int port) {
  auto got = Run({"curl", "-sS", "--max-time", "20", "--cacert", (dir / "ca.crt").string(), "-w", "\n%{http_code}",
                  fmt::format("https://127.0.0.1:{}/after", port)});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out.ends_with("\n403")) << got.out;
}

const std::regex kCapturedLine(
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} I \| http: TLS handshake error from 127\.0\.0\.1:\d+: .+)");

TEST(CaptureE2E, FailedHandshakeIsOnePrettyLineOnStandardError) {
  TempDir dir;
  TlsVerifier verifier(dir);
  Process sealpost({SEALPOST_BINARY, "-config", (dir / "verifier.yaml").string()}, dir / "out", dir / "err");
  ASSERT_TRUE(WaitUntil([&] { return !sealpost.Running() || Listening(verifier.port()); }) && sealpost.Running())
      << sealpost.Stderr();

  PlainTextTo(verifier.port());
  ASSERT_TRUE(WaitUntil([&] { return sealpost.Stderr().find("TLS handshake error") != std::string::npos; }))
      << sealpost.Stderr();
  ExpectStillServing(dir, verifier.port());
  sealpost.Signal(SIGTERM);
  EXPECT_EQ(sealpost.Wait(30s), 0);

  // Every other line is the levelled logger's; the captured one stands
  // alone with exactly one line end.
  const std::string err = sealpost.Stderr();
  ASSERT_TRUE(err.ends_with("\n"));
  int captured = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("time=")) continue;
    EXPECT_TRUE(std::regex_match(line, kCapturedLine)) << line;
    ++captured;
  }
  EXPECT_EQ(captured, 1) << err;
}

// Whether this machine lets the test make PID and mount namespaces and
// mount in them (root, and no container rule against it).
std::optional<std::string> NamespacesRefused() {
  auto probe = Run({"unshare", "--pid", "--fork", "--kill-child", "--mount", "sh", "-c", "mount -t tmpfs tmpfs /run"},
                   20s);
  if (probe.status == 0) return std::nullopt;
  return probe.err.empty() ? fmt::format("status {}", probe.status) : probe.err;
}

// The binary runs as the child of a shell that is process 1 of a PID
// namespace, and a mount namespace puts the test's socket at the journal's
// path for it alone.
TEST(CaptureE2E, FailedHandshakeIsAJournalEntryUnderInit) {
  if (auto refused = NamespacesRefused()) {
    GTEST_SKIP() << "unshare --pid --fork --mount is refused on this machine (" << *refused
                 << "); the journal end-to-end test needs its own PID and mount namespace";
  }
  TempDir dir;
  TlsVerifier verifier(dir);
  support::JournalSocket journal((dir / "journal.sock").string());
  // No exec of the binary in place of the shell: the shell stays process 1
  // and the binary's parent.
  const std::string script =
      "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal && touch /run/systemd/journal/socket && "
      "mount --bind \"$0\" /run/systemd/journal/socket && \"$@\"; exit $?";
  Process sealpost({"unshare", "--pid", "--fork", "--kill-child", "--mount", "sh", "-c", script, journal.path(),
                    SEALPOST_BINARY, "-config", (dir / "verifier.yaml").string()},
                   dir / "out", dir / "err");
  ASSERT_TRUE(WaitUntil([&] { return !sealpost.Running() || Listening(verifier.port()); }) && sealpost.Running())
      << sealpost.Stderr();

  PlainTextTo(verifier.port());
  auto got = journal.Receive(20s);
  ASSERT_TRUE(got) << sealpost.Stderr();
  EXPECT_TRUE(got->fds.empty());
  // PRIORITY, then MESSAGE in the length form (the line end the plain
  // logger added), then PACKAGE and SYSLOG_IDENTIFIER.
  const std::string head = "PRIORITY=6\nMESSAGE\n";
  ASSERT_TRUE(got->data.starts_with(head)) << got->data;
  const std::string tail = "\nPACKAGE=\nSYSLOG_IDENTIFIER=sealpost\n";
  ASSERT_TRUE(got->data.ends_with(tail)) << got->data;
  const std::string length = got->data.substr(head.size(), 8);
  const std::string message = got->data.substr(head.size() + 8, got->data.size() - head.size() - 8 - tail.size());
  EXPECT_EQ(length, support::LittleEndian64(message.size()));
  EXPECT_TRUE(std::regex_match(message, std::regex(R"(http: TLS handshake error from 127\.0\.0\.1:\d+: .+\n)")))
      << message;

  ExpectStillServing(dir, verifier.port());
  EXPECT_EQ(sealpost.Stderr().find("TLS handshake error"), std::string::npos) << sealpost.Stderr();
}

}  // namespace
}  // namespace sealpost::e2e
