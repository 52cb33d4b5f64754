// The connection limit through the real binary: past max_connections new
// clients are closed at once (and told of in one warning, not one per
// client), and when the process runs out of descriptors a new client is
// still closed promptly rather than left waiting in the backlog.

#include <dirent.h>

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "fixtures.h"

namespace sealpost::e2e {
namespace {

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A request the proxy answers itself: the verifier refuses it without a token.
const std::string kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

bool Answered(RawClient& client) {
  client.Send(kRequest);
  return client.ReadUntil("HTTP/1.1 403", 10s);
}

TEST(ConnectionLimitTest, ClientsPastTheLimitAreClosedAtOnce) {
  TempDir dir;
  const int port = FreePort();
  Sealpost sealpost(dir, "sealpost",
                    Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", port), "http://127.0.0.1:1",
                                                      fmt::format("http://127.0.0.1:{}", port),
                                                      "    max_connections: 3\n")),
                    {port});
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(Answered(*held.back())) << held.back()->received();
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    RawClient refused(port);
    ASSERT_TRUE(refused.connected());
    refused.Send(kRequest);
    EXPECT_TRUE(refused.ReadUntilClosed(10s));
    EXPECT_EQ(refused.received(), "");
  }
  EXPECT_EQ(Occurrences(sealpost.Stderr(), "the most allowed"), 1u) << sealpost.Stderr();

  // A place freed is a place for the next client, once the proxy saw it go.
  held.pop_back();
  EXPECT_TRUE(WaitUntil(
      [&] {
        RawClient next(port);
        return Answered(next);
      },
      10s));
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t count = 0;
  if (DIR* fds = opendir(fmt::format("/proc/{}/fd", pid).c_str())) {
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
  }
  return count - 2;  // "." and ".."
}

TEST(ConnectionLimitTest, OutOfDescriptorsANewClientIsClosedNotLeftWaiting) {
  TempDir dir;
  const int port = FreePort();
  const std::string yaml =
      Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", port), "http://127.0.0.1:1",
                                        fmt::format("http://127.0.0.1:{}", port)));
  // What the process needs to serve at all, measured on a run without limit.
  std::size_t needed = 0;
  {
    Sealpost probe(dir, "probe", yaml, {port});
    needed = OpenDescriptors(probe.process().pid());
  }
  ASSERT_TRUE(WaitUntil([&] { return !WaitForPort(port, 0ms); }, 10s));
  const std::size_t limit = needed + 4;
  Sealpost sealpost(dir, "sealpost", yaml, {port}, {"prlimit", fmt::format("--nofile={0}:{0}", limit), "--"});

  // Clients that stay connected use the descriptors up.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    held.back()->Send("GET / HTTP/1.1\r\n");
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    RawClient late(port);
    ASSERT_TRUE(late.connected());
    EXPECT_TRUE(late.ReadUntilClosed(10s));
  }
  EXPECT_TRUE(sealpost.process().Running());
  // Told once, not once per failed accept.
  EXPECT_EQ(Occurrences(sealpost.Stderr(), "Accept error"), 1u) << sealpost.Stderr();

  // Descriptors given back make room for clients again.
  held.clear();
  EXPECT_TRUE(WaitUntil(
      [&] {
        RawClient next(port);
        return Answered(next);
      },
      10s));
}

}  // namespace
}  // namespace sealpost::e2e
