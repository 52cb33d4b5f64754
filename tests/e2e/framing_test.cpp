// Message framing as the real binary reads it: heads and bodies that two
// peers could read as different messages are refused and the connection
// closed, on the signer, on the verifier and inside an intercepted tunnel.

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

// The signer (plain HTTP straight to the upstream, and TLS tunnels it
// intercepts) and a TLS verifier in front of the same upstream.
class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    const Keys& keys = Keys::Get();
    upstream_ = std::make_unique<Upstream>(dir_);
    signerPort_ = FreePort();
    verifierPort_ = FreePort();
    verifier_ = fmt::format("127.0.0.1:{}", verifierPort_);
    const std::string tls = fmt::format("    crt_file: {}\n    key_file: {}\n", (keys / "verifier.crt").string(),
                                        (keys / "verifier.key").string());
    sealpost_ = std::make_unique<Sealpost>(
        dir_, "framing",
        Config(SignerSection(signerPort_),
               VerifierSection(verifier_, upstream_->url(), "https://" + verifier_, tls)),
        std::vector<int>{signerPort_, verifierPort_});
    interceptCa_ = ReadFile(keys / "intercept-ca.crt");
    serviceCa_ = ReadFile(keys / "service-ca.crt");
  }

  enum class Path { Signer, Verifier, Tunnel };

  // A connection ready for a request on the path, and the request-target
  // that reaches the upstream's /framed from there.
  std::unique_ptr<TunnelClient> Open(Path path, std::string& target) {
    std::unique_ptr<TunnelClient> client;
    switch (path) {
      case Path::Signer:
        client = std::make_unique<TunnelClient>(signerPort_, "", 10000, false);
        target = upstream_->url() + "/framed";
        break;
      case Path::Verifier:
        client = std::make_unique<TunnelClient>(verifierPort_, "", 10000, false);
        if (!client->StartTls(serviceCa_, "127.0.0.1")) ADD_FAILURE() << client->error();
        target = "/framed";
        break;
      case Path::Tunnel:
        client = std::make_unique<TunnelClient>(signerPort_, verifier_);
        if (client->ReadUntil("\r\n\r\n").find(" 200 ") == std::string::npos) ADD_FAILURE() << "no tunnel";
        if (!client->StartTls(interceptCa_, "127.0.0.1")) ADD_FAILURE() << client->error();
        target = "/framed";
        break;
    }
    return client;
  }

  TempDir dir_;
  std::unique_ptr<Upstream> upstream_;
  std::unique_ptr<Sealpost> sealpost_;
  int signerPort_ = 0, verifierPort_ = 0;
  std::string verifier_;
  std::string interceptCa_, serviceCa_;
};

std::string Name(int path) {
  static const char* const kNames[] = {"signer", "verifier", "intercepted tunnel"};
  return kNames[path];
}

TEST_F(Framing, BadFramingIsRefusedAndTheConnectionClosed) {
  // What follows the head: the bytes after "Host: ...\r\n". A body a
  // proxy misread would leave the smuggled request to be answered next.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    std::string name;
    std::string version;
    std::string rest;
    int want;
    bool head;  // refused for the head alone, before any token check
  } cases[] = {
      {"unknown coding", "1.1", "Transfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled, 501, true},
      {"chunked after another coding", "1.1",
       "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled, 501, true},
      {"coding on HTTP/1.0", "1.0", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled, 400,
       true},
      {"folded field", "1.1", "X-Folded: a\r\n b\r\nContent-Length: 0\r\n\r\n" + smuggled, 400, true},
      {"folded coding", "1.1", "Transfer-Encoding:\r\n\tchunked\r\n\r\n0\r\n\r\n" + smuggled, 400, true},
      {"chunk size not hex", "1.1", "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" + smuggled, 400,
       false},
      {"chunk size too large", "1.1",
       "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nhello\r\n0\r\n\r\n" + smuggled, 400, false},
  };
  for (int path = 0; path < 3; ++path) {
    for (const auto& c : cases) {
      if (!c.head && static_cast<Path>(path) == Path::Verifier) continue;  // a body past the verifier needs a token
      SCOPED_TRACE(Name(path) + ": " + c.name);
      std::string target;
      auto client = Open(static_cast<Path>(path), target);
      ASSERT_TRUE(client->Send(fmt::format("POST {} HTTP/{}\r\nHost: {}\r\n{}", target, c.version, verifier_, c.rest)));
      Answer answer = ReadAnswer(*client);
      EXPECT_EQ(answer.status, c.want) << answer.head << answer.body;
      EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << answer.head;
      EXPECT_TRUE(client->PeerClosed());
    }
  }
  // The signer went on serving, and nothing smuggled reached the upstream.
  Http after = Curl({"--proxy", fmt::format("http://127.0.0.1:{}", signerPort_), upstream_->url() + "/after"});
  EXPECT_EQ(Seen(after)["path"], "/after");
}

// The same shape well framed passes on every path that leads to the upstream.
TEST_F(Framing, ChunkedBodiesPass) {
  for (Path path : {Path::Signer, Path::Tunnel}) {
    for (const std::string coding : {"chunked", "Chunked"}) {
      SCOPED_TRACE(Name(static_cast<int>(path)) + ": " + coding);
      std::string target;
      auto client = Open(path, target);
      ASSERT_TRUE(client->Send(fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nTransfer-Encoding: {}\r\n\r\n"
                                           "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
                                           target, verifier_, coding)));
      Answer answer = ReadAnswer(*client);
      ASSERT_EQ(answer.status, 200) << answer.head << answer.body;
      // The tunnel frames its answers in chunks: the document is the chunk's data.
      EXPECT_NE(answer.body.find(R"("body": "hello world")"), std::string::npos) << answer.body;
    }
  }
}

// "OPTIONS *" asks about the server as a whole; the asterisk is no path to
// join to the upstream's.
TEST_F(Framing, AsteriskFormReachesTheUpstreamAsItIs) {
  for (Path path : {Path::Verifier, Path::Tunnel}) {
    SCOPED_TRACE(Name(static_cast<int>(path)));
    std::string target;
    auto client = Open(path, target);
    std::string token;
    if (path == Path::Verifier) token = "Authorization: Bearer " + PythonToken(ClaimsFor("https://" + verifier_)) + "\r\n";
    ASSERT_TRUE(client->Send(fmt::format("OPTIONS * HTTP/1.1\r\nHost: {}\r\n{}\r\n", verifier_, token)));
    Answer answer = ReadAnswer(*client);
    ASSERT_EQ(answer.status, 200) << answer.head << answer.body;
    EXPECT_NE(answer.body.find(R"("path": "*")"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(R"("method": "OPTIONS")"), std::string::npos) << answer.body;
  }
}

// A tunnel goes to one host and one TCP port: a port the client did not
// name, or could not mean, is refused before any dial.
TEST_F(Framing, ConnectTargetsWithoutAUsablePortAreRefused) {
  const std::string targets[] = {"127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:-1",
                                 "127.0.0.1:abc", "127.0.0.1:+80", "[::1]", ":443", "127.0.0.1:99999999999"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    TunnelClient client(signerPort_, target);
    ASSERT_TRUE(client.connected()) << client.error();
    Answer answer = ReadAnswer(client);
    EXPECT_EQ(answer.status, 400) << answer.head << answer.body;
    EXPECT_TRUE(client.PeerClosed());
  }
  EXPECT_EQ(sealpost_->Stderr().find("Assuming CONNECT is TLS"), std::string::npos) << sealpost_->Stderr();
  // The highest port is a port.
  TunnelClient highest(signerPort_, "127.0.0.1:65535");
  EXPECT_NE(highest.ReadUntil("\r\n\r\n").find(" 200 "), std::string::npos);
}

}  // namespace
}  // namespace sealpost::e2e
