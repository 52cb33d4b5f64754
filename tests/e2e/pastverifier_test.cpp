// Ways a client could get a request to the upstream without a token the
// verifier checked, or have the signer sign for it from elsewhere: each one
// tried against the real binary.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "fixtures.h"
#include "harness.h"
#include "support/tunnelclient.h"

namespace sealpost::e2e {
namespace {

using testsupport::TunnelClient;

class PastTheVerifier : public ChainFixture {
 protected:
  void SetUp() override { StartChain("past"); }
};

// A tunnel from the verifier would reach the upstream, or the signer (which
// then signs for the client), with no token at all.
TEST_F(PastTheVerifier, ConnectIsRefusedWithoutADial) {
  const struct {
    std::string name;
    int port;
  } targets[] = {
      {"the upstream", upstream_->port()},
      {"the local signer", signerPort_},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    const std::string target = fmt::format("127.0.0.1:{}", t.port);
    TunnelClient client(verifierPort_, target);
    ASSERT_TRUE(client.connected()) << client.error();
    Answer refused = ReadAnswer(client);
    EXPECT_EQ(refused.status, 500) << refused.head;
    EXPECT_EQ(refused.body, "This is a reverse proxy server. Does not respond to proxy requests.\n");
    // What a client would send through the tunnel is one more request to the
    // verifier, and it has no token.
    ASSERT_TRUE(client.Send(fmt::format("GET http://{}/through HTTP/1.1\r\nHost: {}\r\n\r\n", target, target)));
    Answer next = ReadAnswer(client);
    EXPECT_NE(next.status, 200) << next.head << next.body;
    EXPECT_EQ(next.body.find("\"path\""), std::string::npos) << next.body;
  }
  EXPECT_EQ(sealpost_->Stderr().find("Accepting CONNECT"), std::string::npos) << sealpost_->Stderr();
}

// Only one value can be the one checked; with two, an upstream might read
// the other.
TEST_F(PastTheVerifier, MoreThanOneAuthorizationFieldIsRefused) {
  const std::string forged = "Bearer " + PythonToken(ClaimsFor(audience_), {}, "other.key");
  const struct {
    std::string name;
    std::string fields;
  } cases[] = {
      {"valid first, forged last",
       "Authorization: Bearer " + PythonToken(ClaimsFor(audience_)) + "\r\nAuthorization: " + forged + "\r\n"},
      {"forged first, valid last",
       "Authorization: " + forged + "\r\nAuthorization: Bearer " + PythonToken(ClaimsFor(audience_)) + "\r\n"},
      {"names in other letter cases, fields apart",
       "authorization: Bearer " + PythonToken(ClaimsFor(audience_)) + "\r\nX-Between: 1\r\nAUTHORIZATION: " +
           forged + "\r\n"},
      {"the second one empty", "Authorization: Bearer " + PythonToken(ClaimsFor(audience_)) + "\r\nAuthorization:\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClient client(verifierPort_, "", 10000, false);
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.Send(fmt::format("GET /twice HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", verifierPort_,
                                        c.fields)));
    Answer answer = ReadAnswer(client);
    EXPECT_EQ(answer.status, 403) << answer.head;
    EXPECT_EQ(answer.body, "sealpost: unable to verify request: Multiple Authorization headers");
  }
}

// Whoever reaches the signer has requests signed as its issuer: an address
// beyond this host is said so at start. The non-loopback address here is one
// no interface holds, so nothing listens beyond loopback.
TEST(SignerAddress, AnAddressBeyondThisHostIsWarnedOf) {
  TempDir dir;
  const std::string warning = "anyone who can reach it can have requests signed as 'client'";
  const struct {
    std::string name;
    std::string listen;
    bool warned;
  } cases[] = {
      {"loopback IPv4", fmt::format("127.0.0.1:{}", FreePort()), false},
      {"localhost", fmt::format("localhost:{}", FreePort()), false},
      {"Unix socket", "unix:" + (dir / "signer.sock").string(), false},
      {"every interface", ":0", true},
      {"an address of another host", "192.0.2.1:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string signer = SignerSection(1);
    signer.replace(signer.find("127.0.0.1:1"), 11, c.listen);
    // Every interface is only named, never bound: the signer's key is
    // missing, so it stops before it listens.
    if (c.listen == ":0") signer.replace(signer.find("private_key_path: "), 18, "private_key_path: /nonexistent");
    Sealpost sealpost(dir, "address", Config(signer, kNoVerifier));
    const bool stopped = c.listen == ":0" || c.listen.starts_with("192.");
    if (stopped) {
      EXPECT_EQ(sealpost.process().Wait(20s), 1) << sealpost.Stderr();
    } else {
      ASSERT_TRUE(WaitUntil([&] { return sealpost.Stderr().find("Starting forward proxy") != std::string::npos; }))
          << sealpost.Stderr();
    }
    EXPECT_EQ(sealpost.Stderr().find(warning) != std::string::npos, c.warned) << sealpost.Stderr();
  }
}

// The admin listener tells of the process and holds connections of its
// own: an address beyond this host is said so at start.
TEST(AdminAddress, AnAddressBeyondThisHostIsWarnedOf) {
  TempDir dir;
  const std::string warning = "The admin listener is to listen on";
  const struct {
    std::string name;
    std::string listen;
    bool warned;
  } cases[] = {
      {"loopback IPv4", fmt::format("127.0.0.1:{}", FreePort()), false},
      {"Unix socket", "unix:" + (dir / "admin.sock").string(), false},
      {"an address of another host", "192.0.2.1:1", true},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    const std::string verifier = VerifierSection(fmt::format("127.0.0.1:{}", port), "http://127.0.0.1:1",
                                                 fmt::format("http://127.0.0.1:{}", port));
    // Output files of their own: one left by the last case must not answer for this one.
    Sealpost sealpost(dir, fmt::format("admin-address-{}", ++run),
                      Config(kNoSigner, verifier) + fmt::format("  admin:\n    listen_addr: {}\n", c.listen));
    ASSERT_TRUE(WaitUntil([&] { return sealpost.Stderr().find("Starting admin listener") != std::string::npos; }))
        << sealpost.Stderr();
    EXPECT_EQ(sealpost.Stderr().find(warning) != std::string::npos, c.warned) << sealpost.Stderr();
  }
}

}  // namespace
}  // namespace sealpost::e2e
