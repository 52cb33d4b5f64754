// What real clients send arrives as they sent it, through the signer and the
// verifier to an origin: the fields of one connection stay on it, and the
// codings the client asks for reach the origin and come back as they were.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures.h"
#include "harness.h"
#include "support/tunnelclient.h"

namespace sealpost::e2e {
namespace {

using testsupport::TunnelClient;

// The tokens of the Authorization fields the origin echoed in text.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  const std::string marker = "Authorization: Bearer ";
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const auto start = at + marker.size();
    tokens.push_back(text.substr(start, text.find("\r\n", start) - start));
  }
  return tokens;
}

bool HasField(const std::string& text, const std::string& field) {
  std::string lower = text, want = "\n" + field;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(want) != std::string::npos;
}

// Signer -> verifier -> origin.py, all plain HTTP.
class Wire : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<Origin>(dir_, false);
    verifier_ = fmt::format("127.0.0.1:{}", verifierPort_);
    sealpost_ = std::make_unique<Sealpost>(
        dir_, "wire",
        Config(SignerSection(signerPort_),
               VerifierSection(verifier_, fmt::format("http://127.0.0.1:{}", origin_->port()), "http://" + verifier_)),
        std::vector<int>{signerPort_, verifierPort_});
  }

  std::string Url(const std::string& path) const { return "http://" + verifier_ + path; }
  std::string Proxy() const { return fmt::format("http://127.0.0.1:{}", signerPort_); }

  TempDir dir_;
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<Sealpost> sealpost_;
  const int signerPort_ = FreePort();
  const int verifierPort_ = FreePort();
  std::string verifier_;
};

// The origin's body is the field lines it received; -i puts the answer's
// head before it.
TEST_F(Wire, TheClientsConnectionFieldsStopAtTheFirstHop) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::vector<std::string> arrive;
    std::vector<std::string> stay;
  } cases[] = {
      {"fields named by Connection", {"Connection: X-Hop, X-Other", "X-Hop: 1", "X-Other: 2", "X-Kept: 3"},
       {"X-Kept: 3"}, {"X-Hop:", "X-Other:", "Connection:"}},
      {"Keep-Alive", {"Keep-Alive: timeout=300"}, {}, {"Keep-Alive:"}},
      {"TE keeps trailers alone", {"Connection: TE", "TE: trailers, deflate"}, {"TE: trailers\r\n"}, {"deflate"}},
      {"TE: trailers as it came", {"TE: trailers"}, {"TE: trailers\r\n"}, {}},
      {"TE without trailers", {"TE: gzip"}, {}, {"TE:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-i", "--proxy", Proxy()};
    for (const auto& field : c.fields) args.insert(args.end(), {"-H", field});
    args.push_back(Url("/echo"));
    const Http http = Curl(args);
    ASSERT_EQ(http.status, 200) << http.body;
    const auto cut = http.body.find("\r\n\r\n");
    ASSERT_NE(cut, std::string::npos) << http.body;
    const std::string head = http.body.substr(0, cut + 2), seen = "\n" + http.body.substr(cut + 4);
    EXPECT_TRUE(HasField(seen, "Authorization: Bearer ")) << seen;
    for (const auto& field : c.arrive) EXPECT_TRUE(HasField(seen, field)) << seen;
    for (const auto& field : c.stay) EXPECT_FALSE(HasField(seen, field)) << seen;
    // The origin's own connection fields do not come back either.
    EXPECT_FALSE(HasField(head, "X-Upstream-Hop:")) << head;
    EXPECT_FALSE(HasField(head, "Keep-Alive:")) << head;
    EXPECT_FALSE(HasField(head, "Connection:")) << head;
  }
}

// The origin closes after each answer; the client's connection to the
// signer is the signer's to keep, and so is the signer's to the verifier.
TEST_F(Wire, AnUpstreamThatClosesDoesNotCloseTheClient) {
  TunnelClient client(signerPort_, "", 10000, false);
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.Send(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", Url("/echo"), verifier_)));
    const Answer answer = ReadAnswer(client);
    ASSERT_EQ(answer.status, 200) << answer.head << client.error();
    EXPECT_FALSE(HasField(answer.head, "Connection:")) << answer.head;
  }
}

// The origin codes its text only when asked; what it sent is what the
// client gets, Content-Encoding and length included.
TEST_F(Wire, TheClientsCodingsReachTheOriginAndComeBackCoded) {
  const Http plain = Curl({"-i", "--proxy", Proxy(), Url("/text")});
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_FALSE(HasField(plain.body, "Content-Encoding:")) << plain.body.substr(0, 300);
  const std::string text = plain.body.substr(plain.body.find("\r\n\r\n") + 4);
  ASSERT_GT(text.size(), 10000u);

  const Http raw = Curl({"-i", "--proxy", Proxy(), "-H", "Accept-Encoding: gzip", Url("/text")});
  ASSERT_EQ(raw.status, 200) << raw.body;
  const std::string head = raw.body.substr(0, raw.body.find("\r\n\r\n") + 2);
  EXPECT_TRUE(HasField(head, "Content-Encoding: gzip")) << head;
  const std::string coded = raw.body.substr(raw.body.find("\r\n\r\n") + 4);
  EXPECT_LT(coded.size() * 5, text.size()) << head;
  EXPECT_TRUE(HasField(head, fmt::format("Content-Length: {}", coded.size()))) << head;

  const Http decoded = Curl({"--compressed", "--proxy", Proxy(), Url("/text")});
  ASSERT_EQ(decoded.status, 200) << decoded.body.substr(0, 300);
  EXPECT_EQ(decoded.body, text);
}

// Clients that reach http:// services through CONNECT: every request in
// the tunnel is signed with a token of its own, for the tunnel's target.
TEST_F(Wire, PlainHttpInConnectTunnelsIsSignedRequestByRequest) {
  constexpr int kRequests = 20;
  // A CONNECT to this process's own listener is refused, so the signer here
  // is a process of its own.
  const int signerPort = FreePort();
  Sealpost signer(dir_, "tunnel-signer", Config(SignerSection(signerPort), kNoVerifier), {signerPort});
  const std::string proxy = fmt::format("http://127.0.0.1:{}", signerPort);
  {
    SCOPED_TRACE("curl -p");
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-p", "--proxy", proxy,
                                     "-w", "\n%{http_code} %{num_connects}\n"};
    for (int i = 0; i < kRequests; ++i) argv.push_back(Url("/echo"));
    const auto run = e2e::Run(argv, std::chrono::seconds(90));
    ASSERT_EQ(run.status, 0) << run.err;
    // The first transfer opens the tunnel, the others use it.
    std::istringstream lines(run.out);
    int admitted = 0, connects = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("200 ")) {
        ++admitted;
        connects += std::stoi(line.substr(4));
      }
    }
    EXPECT_EQ(admitted, kRequests) << run.out;
    EXPECT_EQ(connects, 1) << run.out;
    const auto tokens = Tokens(run.out);
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kRequests));
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), static_cast<std::size_t>(kRequests));
  }
  {
    SCOPED_TRACE("undici ProxyAgent");
    const auto run = e2e::Run({"node", SourcePath("tests/e2e/node/proxyagent.mjs").string(), proxy, Url("/echo"),
                          std::to_string(kRequests)},
                         std::chrono::seconds(90));
    ASSERT_EQ(run.status, 0) << run.err << "\n(the Node clients come from scripts/setup's npm ci)";
    std::istringstream lines(run.out);
    std::set<std::string> tokens;
    int answers = 0;
    for (std::string line; std::getline(lines, line);) {
      const auto answer = nlohmann::json::parse(line);
      EXPECT_EQ(answer["status"], 200) << line;
      const auto seen = Tokens(answer["body"].get<std::string>());
      ASSERT_EQ(seen.size(), 1u) << line;
      tokens.insert(seen[0]);
      ++answers;
    }
    EXPECT_EQ(answers, kRequests) << run.out;
    EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kRequests));
  }
}

// Inside an intercepted HTTPS tunnel an answer keeps the length its origin
// stated; one of unknown length is chunked to HTTP/1.1 and ends with the
// close to HTTP/1.0.
TEST_F(Wire, InterceptedAnswersKeepTheirFraming) {
  Origin tls(dir_, true);
  const std::string base = fmt::format("https://127.0.0.1:{}", tls.port());
  const std::string ca = (Keys::Get() / "intercept-ca.crt").string();
  const Http plain = Curl({"--proxy", Proxy(), "--cacert", ca, base + "/text"});
  ASSERT_EQ(plain.status, 200) << plain.body.substr(0, 300);
  const std::string length = fmt::format("Content-Length: {}\r\n", plain.body.size());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> has, lacks;
    std::string body;
  } cases[] = {
      {"HEAD", {"-I", base + "/text"}, {length}, {"Transfer-Encoding"}, ""},
      {"GET", {"-i", base + "/text"}, {length}, {"Transfer-Encoding"}, plain.body},
      {"GET from an HTTP/1.0 client", {"-i", "--http1.0", base + "/text"}, {length}, {"Transfer-Encoding"}, plain.body},
      {"unknown length to HTTP/1.1", {"-i", "--raw", base + "/events/1/a"}, {"Transfer-Encoding: chunked"},
       {"Content-Length"}, "8\r\nevent 1\n\r\n0\r\n\r\n"},
      {"unknown length to HTTP/1.0", {"-i", "--http1.0", base + "/events/1/b"}, {}, {"Transfer-Encoding", "Content-Length"},
       "event 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--proxy", Proxy(), "--cacert", ca, "--suppress-connect-headers"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Http http = Curl(args);
    ASSERT_EQ(http.status, 200) << http.body.substr(0, 300);
    EXPECT_EQ(http.exit, 0) << http.body.substr(0, 300);
    const auto cut = http.body.find("\r\n\r\n");
    ASSERT_NE(cut, std::string::npos) << http.body.substr(0, 300);
    const std::string head = http.body.substr(0, cut + 2);
    for (const auto& field : c.has) EXPECT_TRUE(HasField(head, field)) << head;
    for (const auto& field : c.lacks) EXPECT_FALSE(HasField(head, field)) << head;
    EXPECT_EQ(http.body.substr(cut + 4), c.body);
  }
}

// "Expect: 100-continue" is the far end's to answer: a verifier that
// refuses says so before the body, so curl sends none of it; one that
// admits lets the body through.
TEST_F(Wire, ExpectContinueIsAnsweredByTheUpstream) {
  const std::string body = std::string(10 * 1024 * 1024, 'x');
  const auto file = dir_ / "upload.bin";
  WriteFile(file, body);
  // A verifier of another audience refuses every token the signer makes for this one.
  const int refusingPort = FreePort();
  const std::string refusing = fmt::format("127.0.0.1:{}", refusingPort);
  Sealpost other(dir_, "refusing",
                 Config(kNoSigner, VerifierSection(refusing, fmt::format("http://127.0.0.1:{}", origin_->port()),
                                                   "http://elsewhere.test")),
                 {refusingPort});
  const Http refused = Curl({"--proxy", Proxy(), "-H", "Expect: 100-continue", "--data-binary", "@" + file.string(),
                             "-o", "/dev/null", "-w", "%{size_upload}\n%{http_code}", "http://" + refusing + "/echo"});
  ASSERT_EQ(refused.status, 403) << refused.body;
  // What curl uploaded before the answer: nothing of the body.
  EXPECT_EQ(refused.body, "0") << refused.body;

  const Http admitted = Curl({"--proxy", Proxy(), "-H", "Expect: 100-continue", "--data-binary", "@" + file.string(),
                              "-o", "/dev/null", "-w", "%{size_upload}\n%{http_code}", Url("/echo")});
  EXPECT_EQ(admitted.status, 200) << admitted.body;
}

}  // namespace
}  // namespace sealpost::e2e
