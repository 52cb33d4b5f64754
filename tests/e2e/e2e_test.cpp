// The real binary between real clients (curl, python3-jwt) and a real
// upstream, all on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "harness.h"
#include "support/client.h"

namespace sealpost::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json Change(json claims, const std::string& name, json value) {
  claims[name] = std::move(value);
  return claims;
}

class ChainTest : public ChainFixture {
 protected:
  // Tokens must carry the audience text exactly; the case-only variant
  // passes the audience check and is then refused here.
  void SetUp() override { StartChain("chain", ExactAudienceClaims(audience_)); }

  Http Direct(const std::string& authorization, const std::string& path = "/direct") {
    std::vector<std::string> args;
    if (!authorization.empty()) args = {"-H", "Authorization: " + authorization};
    args.push_back(audience_ + path);
    return Curl(args);
  }
};

TEST_F(ChainTest, PlainHttpThroughSignerAndVerifier) {
  auto http = Curl({"--proxy", fmt::format("http://127.0.0.1:{}", signerPort_),
                    audience_ + "/hello/world?x=1&y=2"});
  json seen = Seen(http);
  EXPECT_EQ(seen["path"], "/hello/world?x=1&y=2");
  EXPECT_EQ(seen["host"], fmt::format("127.0.0.1:{}", verifierPort_));
  std::string authorization = seen["authorization"];
  ASSERT_TRUE(authorization.starts_with("Bearer "));
  EXPECT_EQ(seen["claims"]["iss"], "client");
  EXPECT_EQ(seen["claims"]["aud"], audience_);
  EXPECT_EQ(seen["claims"]["jti"].get<std::string>().size(), 32u);
  EXPECT_EQ(seen["claims"]["exp"].get<std::int64_t>() - seen["claims"]["iat"].get<std::int64_t>(), 300);

  // python3-jwt accepts our token: signature, aud, iss, exp and nbf.
  auto checked = e2e::Run({kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "check",
                      (Keys::Get() / "signer.pub").string(), authorization.substr(7), audience_, "client"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  auto wrongAudience = e2e::Run({kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "check",
                            (Keys::Get() / "signer.pub").string(), authorization.substr(7),
                            "http://elsewhere", "client"});
  EXPECT_NE(wrongAudience.status, 0);

  // The token the upstream saw cannot be used again.
  EXPECT_EQ(Direct(authorization).body, "sealpost: unable to verify request: Missing or invalid 'jti' claim");
}

TEST_F(ChainTest, CraftedTokensGetTheirExactAnswers) {
  const std::string prefix = "sealpost: unable to verify request: ";
  std::int64_t now = Now();
  std::string good = "Bearer " + PythonToken(ClaimsFor(audience_));
  // Forgeries of one token: refused without using up its jti.
  const auto claims = ClaimsFor(audience_);
  std::string genuine = "Bearer " + PythonToken(claims);
  struct Case {
    std::string name;
    std::string authorization;
    int status;
    std::string body;  // empty: accepted
  } cases[] = {
      {"python3-jwt token", good, 200, ""},
      {"replayed", good, 403, prefix + "Missing or invalid 'jti' claim"},
      {"no token", "", 403, prefix + "No JWT found"},
      {"garbage", "Bearer " + std::string(4000, '~'), 403, prefix + "Could not parse JWT"},
      {"60 KB token", "Bearer " + std::string(60 * 1024, 'a'), 403, prefix + "Could not parse JWT"},
      {"100 KB token", "Bearer " + std::string(100 * 1024, 'a'), 403, prefix + "Could not parse JWT"},
      {"wrong audience", "Bearer " + PythonToken(ClaimsFor("http://127.0.0.1:1")), 403,
       prefix + "Missing or invalid 'aud' claim"},
      {"expired", "Bearer " + PythonToken(Change(ClaimsFor(audience_), "exp", now - 10)), 403,
       prefix + "Missing or invalid 'exp' claim"},
      {"not yet valid", "Bearer " + PythonToken(Change(ClaimsFor(audience_), "nbf", now + 100)), 403,
       prefix + "Missing or invalid 'nbf' claim"},
      {"too long-lived", "Bearer " + PythonToken(Change(ClaimsFor(audience_), "exp", now + 3600)),
       403, prefix + "Invalid 'exp' claim (too long)"},
      {"tampered signature", "Bearer " + PythonToken(claims, {"--tamper"}), 403, prefix + "Invalid JWT signature"},
      {"forged with an unknown key id", "Bearer " + PythonToken(claims, {"--kid", "k2"}), 403,
       prefix + "Unexpected key server error"},
      {"the genuine token after its forgeries", genuine, 200, ""},
      {"the genuine token replayed", genuine, 403, prefix + "Missing or invalid 'jti' claim"},
      {"signed by another key", "Bearer " + PythonToken(ClaimsFor(audience_), {}, "other.key"), 403,
       prefix + "Invalid JWT signature"},
      {"unknown key id", "Bearer " + PythonToken(ClaimsFor(audience_), {"--kid", "k2"}), 403,
       prefix + "Unexpected key server error"},
      {"missing kid", "Bearer " + PythonToken(ClaimsFor(audience_), {"--no-kid"}), 403,
       prefix + "Missing 'kid' claim"},
      {"refused by the claims verifier",
       "Bearer " + PythonToken(ClaimsFor(fmt::format("HTTP://127.0.0.1:{}", verifierPort_))), 403,
       "Error verifying claims: Claim did not have the required value: aud"},
      {"huge exp", "Bearer " + PythonToken(Change(ClaimsFor(audience_), "exp", 9e18)), 403,
       prefix + "Invalid 'exp' claim (too long)"},
      {"exp beyond range", "Bearer " + PythonToken(Change(ClaimsFor(audience_), "exp", 1e300)), 403,
       prefix + "Missing or invalid 'exp' claim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http http = Direct(c.authorization);
    EXPECT_EQ(http.status, c.status) << http.body;
    if (c.body.empty()) {
      EXPECT_EQ(Seen(http)["path"], "/direct");
    } else {
      EXPECT_EQ(http.body, c.body);
    }
  }
  // Nothing above disturbed the proxy: the chain still works.
  EXPECT_EQ(Curl({"--proxy", fmt::format("http://127.0.0.1:{}", signerPort_), audience_ + "/after"}).status,
            200);
}

// A flood of tokens whose key the key server does not know: the verifier's
// error line is written once, and the count of the identical lines held
// back comes with the first one written after 10 s.
TEST_F(ChainTest, IdenticalErrorLinesAreWrittenOncePerTenSeconds) {
  constexpr int kFlood = 30;
  auto made = e2e::Run({kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "make",
                        (Keys::Get() / "signer.key").string(), ClaimsFor(audience_).dump(), "--kid", "k2", "--count",
                        std::to_string(kFlood + 1)});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> tokens;
  std::stringstream lines(made.out);
  for (std::string token; std::getline(lines, token);) tokens.push_back(token);
  ASSERT_EQ(tokens.size(), static_cast<std::size_t>(kFlood + 1));

  support::RawConn conn(verifierPort_);
  auto ask = [&](const std::string& token) {
    ASSERT_TRUE(conn.Send(fmt::format("GET /flood HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                                      token)));
    auto answer = conn.Read();
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, "sealpost: unable to verify request: Unexpected key server error");
  };
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) ask(tokens[i]);
  const std::string line = "msg=\"Could not get public key from key server: unknown public key";
  auto count = [&] {
    std::string text = sealpost_->Stderr();
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(), 1) << sealpost_->Stderr();
  EXPECT_NE(sealpost_->Stderr().find(line + "\""), std::string::npos) << sealpost_->Stderr();

  std::this_thread::sleep_until(first + 10500ms);
  ask(tokens[kFlood]);
  EXPECT_TRUE(WaitUntil([&] { return count() == 2; }, 10s)) << sealpost_->Stderr();
  EXPECT_NE(sealpost_->Stderr().find(line + fmt::format(" (repeated {} times)\"", kFlood - 1)), std::string::npos)
      << sealpost_->Stderr();
}

TEST(E2ETest, InterceptedHttpsToATlsVerifier) {
  TempDir dir;
  Upstream upstream(dir);
  const Keys& keys = Keys::Get();
  int signerPort = FreePort(), tlsPort = FreePort();
  std::string audience = fmt::format("https://127.0.0.1:{}", tlsPort);
  std::string tls = fmt::format("    crt_file: {}\n    key_file: {}\n", (keys / "verifier.crt").string(),
                                (keys / "verifier.key").string());
  Sealpost sealpost(dir, "tls",
                    Config(SignerSection(signerPort),
                           VerifierSection(fmt::format("127.0.0.1:{}", tlsPort), upstream.url(), audience, tls)),
                    {signerPort, tlsPort});
  auto http = Curl({"--proxy", fmt::format("http://127.0.0.1:{}", signerPort), "--cacert",
                    (keys / "intercept-ca.crt").string(), audience + "/secure?q=1"});
  json seen = Seen(http);
  EXPECT_EQ(seen["path"], "/secure?q=1");
  EXPECT_EQ(seen["claims"]["aud"], audience);
  EXPECT_EQ(seen["claims"]["iss"], "client");
}

TEST(E2ETest, UnixSocketUpstreamAndListener) {
  TempDir dir;
  fs::path appSocket = dir / "app.sock";
  fs::path verifierSocket = dir / "verifier.sock";
  Upstream upstream(dir, appSocket);
  Sealpost sealpost(dir, "unix",
                    Config(kNoSigner,
                           VerifierSection("unix:" + verifierSocket.string(), "unix:" + appSocket.string(),
                                           "http://svc.internal")));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(verifierSocket); })) << sealpost.Stderr();

  for (int i = 0; i < 3; ++i) {  // several requests over the pooled socket connections
    SCOPED_TRACE(i);
    std::string token = PythonToken(ClaimsFor("http://svc.internal"));
    auto http = Curl({"--unix-socket", verifierSocket.string(), "-H", "Authorization: Bearer " + token,
                      fmt::format("http://svc.internal/items/{}?y=2", i)});
    json seen = Seen(http);
    EXPECT_EQ(seen["path"], fmt::format("/items/{}?y=2", i));
    EXPECT_EQ(seen["host"], "svc.internal");
  }
}

TEST(E2ETest, SigtermLetsRequestsInFlightFinish) {
  TempDir dir;
  Upstream upstream(dir);
  fs::path verifierSocket = dir / "verifier.sock";
  Sealpost sealpost(dir, "term",
                    Config(kNoSigner,
                           VerifierSection("unix:" + verifierSocket.string(), upstream.url(), "http://svc")));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(verifierSocket); })) << sealpost.Stderr();

  std::string token = PythonToken(ClaimsFor("http://svc"));
  Process slow({"curl", "-sS", "--max-time", "20", "--unix-socket", verifierSocket.string(), "-H",
                "Authorization: Bearer " + token, "-w", "\n%{http_code}", "http://svc/slow"},
               dir / "slow.out", dir / "slow.err");
  ASSERT_TRUE(WaitUntil([&] { return upstream.Stdout().find("/slow") != std::string::npos; }))
      << slow.Stdout() << slow.Stderr() << sealpost.Stderr();

  sealpost.process().Signal(SIGTERM);
  EXPECT_EQ(slow.Wait(20s), 0) << slow.Stderr();
  EXPECT_TRUE(slow.Stdout().ends_with("\n200")) << slow.Stdout();
  EXPECT_EQ(sealpost.process().Wait(20s), 0) << sealpost.Stderr();
  EXPECT_NE(sealpost.Stderr().find("Received stop signal. Stopping gracefully..."), std::string::npos);
  EXPECT_FALSE(fs::exists(verifierSocket));
}

// Holds a loopback port open, listening, for the lifetime of the value.
class BusyPort {
 public:
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 1);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~BusyPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(E2ETest, ListenAddressInUseStopsEverything) {
  TempDir dir;
  Upstream upstream(dir);
  BusyPort busy;
  Sealpost sealpost(dir, "busy",
                    Config(SignerSection(FreePort()),
                           VerifierSection(fmt::format("127.0.0.1:{}", busy.port()), upstream.url(),
                                           "http://svc")));
  // A supervisor must see the failure: status 1, once the signer has stopped.
  EXPECT_EQ(sealpost.process().Wait(20s), 1) << sealpost.Stderr();
  std::string log = sealpost.Stderr();
  EXPECT_NE(log.find(fmt::format("Starting reverse proxy (Listening on '127.0.0.1:{}')", busy.port())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to start reverse proxy: "), std::string::npos) << log;
}

TEST(E2ETest, ExampleConfigurationsLoad) {
  // Run away from the repository, so the examples' key files are not found:
  // every proxy fails creation before it listens, and the process ends.
  TempDir dir;
  for (const auto& entry : fs::directory_iterator(SourcePath("examples"))) {
    if (entry.path().extension() != ".yaml") continue;
    SCOPED_TRACE(entry.path().filename().string());
    Process sealpost({SEALPOST_BINARY, "-config", entry.path().string()}, dir / "out", dir / "err");
    EXPECT_GE(sealpost.Wait(20s), 0) << sealpost.Stderr();  // ended, whatever the status
    EXPECT_EQ(sealpost.Stderr().find("Failed to load configuration"), std::string::npos) << sealpost.Stderr();
  }
}

// A file that sets nothing leaves the built-in defaults, which name no key
// provider and no upstream.
TEST(E2ETest, TheDefaultsAloneFailAtTheFirstProxy) {
  TempDir dir;
  WriteFile(dir / "empty.yaml", "# nothing set\n");
  Process sealpost({SEALPOST_BINARY, "-config", (dir / "empty.yaml").string()}, dir / "out", dir / "err");
  EXPECT_EQ(sealpost.Wait(20s), 1) << sealpost.Stderr();
  std::string log = sealpost.Stderr();
  bool signerFirst = log.find("Failed to create JWT signer: no private key provider specified") != std::string::npos;
  bool verifierFirst = log.find("Failed to create JWT verifier: no upstream specified") != std::string::npos;
  EXPECT_TRUE(signerFirst != verifierFirst) << log;  // only the first failure is logged
}

}  // namespace
}  // namespace sealpost::e2e
