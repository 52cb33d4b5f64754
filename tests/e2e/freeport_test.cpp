// The ports tests choose for the servers they start: no other program can
// take one while the test runs (test programs run side by side, and one
// handed the same number would answer in the other's place), yet the real
// binary listens on it, and again after a restart.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "fixtures.h"
#include "harness.h"
#include "support/reservedport.h"

namespace sealpost::e2e {
namespace {

// Binds 127.0.0.1:port as a program that knows nothing of the reservation
// would (no SO_REUSEADDR); the errno of the failure, or 0.
int BindAsAStranger(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int result = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

TEST(FreePort, IsKeptFromOtherProgramsWhileTheVerifierListensOnIt) {
  TempDir dir;
  const int port = FreePort();
  EXPECT_NE(FreePort(), port);
  EXPECT_EQ(BindAsAStranger(port), EADDRINUSE) << "nothing listens yet, but the port is taken";
  // Another test program's reservation of the same number fails the same way.
  EXPECT_FALSE(support::ReserveLoopbackPort(port));

  const std::string yaml = Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", port), "http://127.0.0.1:1",
                                                             fmt::format("http://127.0.0.1:{}", port)));
  for (const char* start : {"first", "restarted"}) {
    SCOPED_TRACE(start);
    Sealpost verifier(dir, start, yaml, {port});
    Http http = Curl({fmt::format("http://127.0.0.1:{}/", port)});
    EXPECT_EQ(http.status, 403);
    EXPECT_EQ(http.body, "sealpost: unable to verify request: No JWT found");
    verifier.process().Signal(SIGTERM);
    EXPECT_EQ(verifier.process().Wait(20s), 0) << verifier.Stderr();
    // Between a stop and a restart no one else gets the port either.
    EXPECT_EQ(BindAsAStranger(port), EADDRINUSE);
  }
}

}  // namespace
}  // namespace sealpost::e2e
