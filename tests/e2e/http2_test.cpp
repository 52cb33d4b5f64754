// HTTP/2 through the real binary with real clients: curl over TLS (ALPN
// "h2") and in clear text with prior knowledge on TCP and Unix listeners.
// Each stream is one request through the verifier's checks, answered with
// the same texts as over HTTP/1.1; the upstream speaks HTTP/1.1.

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "fixtures.h"

namespace sealpost::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kRefused = "sealpost: unable to verify request: ";

struct Answered {
  std::string version;  // curl's %{http_version}: "2", "1.1"
  Http http;
};

// curl with the version it spoke on the line before the status.
Answered CurlVersion(std::vector<std::string> args) {
  args.insert(args.begin(), {"-w", "\n%{http_version}\n%{http_code}"});
  Answered out{.version = "", .http = Curl(std::move(args))};
  if (auto cut = out.http.body.rfind('\n'); cut != std::string::npos) {
    out.version = out.http.body.substr(cut + 1);
    out.http.body.resize(cut);
  }
  return out;
}

// One verifier process per listener kind, all in front of one upstream.
struct Listener {
  std::string name;
  std::string listen;
  std::string extra;               // lines at the proxy's level
  std::vector<std::string> curl;   // how curl reaches it, before the URL
  std::string base;                // the URL the path goes after
  int port = 0;                    // waited for when not 0
};

std::vector<Listener> Listeners(const TempDir& dir) {
  const Keys& keys = Keys::Get();
  const int clear = FreePort();
  const int tls = FreePort();
  const fs::path socket = dir / "verifier.sock";
  return {
      {"clear, prior knowledge", fmt::format("127.0.0.1:{}", clear), "", {"--http2-prior-knowledge"},
       fmt::format("http://127.0.0.1:{}", clear), clear},
      {"tls, alpn",
       fmt::format("127.0.0.1:{}", tls),
       fmt::format("    crt_file: {}\n    key_file: {}\n", (keys / "verifier.crt").string(),
                   (keys / "verifier.key").string()),
       {"--http2", "--cacert", (keys / "service-ca.crt").string()},
       fmt::format("https://127.0.0.1:{}", tls),
       tls},
      {"unix, prior knowledge", "unix:" + socket.string(), "",
       {"--http2-prior-knowledge", "--unix-socket", socket.string()}, "http://svc.internal", 0},
  };
}

TEST(Http2Test, EachStreamIsOneCheckedRequest) {
  TempDir dir;
  Upstream upstream(dir);
  for (const auto& listener : Listeners(dir)) {
    SCOPED_TRACE(listener.name);
    const std::string audience = "http://svc.internal";
    const std::string name = listener.port != 0 ? std::to_string(listener.port) : "unix";
    std::vector<int> ports;
    if (listener.port != 0) ports.push_back(listener.port);
    Sealpost sealpost(dir, name,
                      Config(kNoSigner, VerifierSection(listener.listen, upstream.url(), audience, listener.extra)),
                      ports);
    if (listener.port == 0) {
      ASSERT_TRUE(WaitUntil([&] { return fs::exists(listener.listen.substr(5)); })) << sealpost.Stderr();
    }
    auto curl = [&](const std::string& authorization, std::vector<std::string> more) {
      std::vector<std::string> args = listener.curl;
      if (!authorization.empty()) args.insert(args.end(), {"-H", "Authorization: " + authorization});
      args.insert(args.end(), more.begin(), more.end());
      return CurlVersion(std::move(args));
    };
    const std::string token = "Bearer " + PythonToken(ClaimsFor(audience));

    // The request body streams on to the HTTP/1.1 upstream.
    auto accepted = curl(token, {"--data-binary", "hello", listener.base + "/items/1?x=2"});
    EXPECT_EQ(accepted.version, "2") << accepted.http.body;
    json seen = Seen(accepted.http);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["path"], "/items/1?x=2");
    EXPECT_EQ(seen["claims"]["aud"], audience);
    EXPECT_EQ(seen["body"], "hello");

    const struct Case {
      std::string name;
      std::string authorization;
      std::string body;
    } refusals[] = {
        {"replayed", token, kRefused + "Missing or invalid 'jti' claim"},
        {"no token", "", kRefused + "No JWT found"},
        {"tampered", "Bearer " + PythonToken(ClaimsFor(audience), {"--tamper"}), kRefused + "Invalid JWT signature"},
    };
    for (const auto& c : refusals) {
      SCOPED_TRACE(c.name);
      auto refused = curl(c.authorization, {listener.base + "/items/2"});
      EXPECT_EQ(refused.version, "2");
      EXPECT_EQ(refused.http.status, 403) << sealpost.Stderr();
      EXPECT_EQ(refused.http.body, c.body);
    }
  }
}

// gRPC by python3-grpcio on both ends, every kind of call: straight to the
// verifier (each call with its own token, a replay refused as
// PERMISSION_DENIED and never seen upstream), and through the signer as
// insecure gRPC behind http_proxy (a CONNECT tunnel carrying HTTP/2 in
// clear text, each call signed on its own) and on through the verifier to
// an HTTP/2 upstream. Trailers reach the client either way.
TEST(Http2Test, GrpcCallsPassOneTokenEach) {
  TempDir dir;
  const int service = FreePort();
  const int signer = FreePort();
  const int verifier = FreePort();
  const fs::path calls = dir / "calls.log";
  Process server({kPython, SourcePath("tests/e2e/grpc_peer.py").string(), "server", std::to_string(service),
                  calls.string()},
                 dir / "grpc.out", dir / "grpc.err");
  ASSERT_TRUE(WaitForPort(service)) << server.Stderr();
  const std::string audience = fmt::format("http://127.0.0.1:{}", verifier);
  Sealpost sealpost(dir, "grpc-verifier",
                    Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", verifier),
                                                      fmt::format("http://127.0.0.1:{}", service), audience) +
                                          "      upstream_protocol: http2\n"),
                    {verifier});
  // A process of its own: the signer opens no tunnel to its own listeners.
  Sealpost signing(dir, "grpc-signer", Config(SignerSection(signer), kNoVerifier), {signer});

  const struct Way {
    std::string name;
    bool tokens;                   // the client brings its own
    std::vector<std::string> env;  // words before the client
  } ways[] = {
      {"straight to the verifier", true, {}},
      {"through the signer's CONNECT", false,
       {"env", "-u", "no_proxy", "-u", "NO_PROXY", fmt::format("http_proxy=http://127.0.0.1:{}", signer)}},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    WriteFile(calls, "");
    std::set<std::string> jtis;
    std::string tokens_arg = "-";
    if (way.tokens) {
      std::string tokens;
      for (int i = 0; i < 4; ++i) {
        auto claims = ClaimsFor(audience);
        jtis.insert(claims["jti"].get<std::string>());
        tokens += PythonToken(claims) + "\n";
      }
      WriteFile(dir / "tokens", tokens);
      tokens_arg = (dir / "tokens").string();
    }
    std::vector<std::string> argv = way.env;
    argv.insert(argv.end(), {kPython, SourcePath("tests/e2e/grpc_peer.py").string(), "client",
                             fmt::format("127.0.0.1:{}", verifier), tokens_arg});
    const auto run = e2e::Run(argv, 60s);
    ASSERT_EQ(run.status, 0) << run.err << sealpost.Stderr() << signing.Stderr();
    struct Want {
      std::string call;
      std::string code;
      std::vector<std::string> messages;
    };
    std::vector<Want> wants = {
        {"Unary", "OK", {"one"}},
        {"ServerStream", "OK", {"many", "many", "many"}},
        {"ClientStream", "OK", {"a+b+c"}},
        {"Bidi", "OK", {"x", "y"}},
    };
    if (way.tokens) wants.push_back({"Replay", "PERMISSION_DENIED", {}});
    std::istringstream lines(run.out);
    for (const auto& want : wants) {
      SCOPED_TRACE(want.call);
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << run.out;
      const json got = json::parse(line);
      EXPECT_EQ(got["call"], want.call);
      EXPECT_EQ(got["code"], want.code) << line << sealpost.Stderr() << signing.Stderr();
      EXPECT_EQ(got["messages"].get<std::vector<std::string>>(), want.messages) << line;
      if (want.code == "OK") {
        EXPECT_EQ(got["trailers"].value("x-served", ""), "yes") << line;
      }
    }
    // The service saw each admitted call once, each under a token of its
    // own, and the replay not at all.
    std::istringstream served(ReadFile(calls));
    std::set<std::string> seen;
    std::vector<std::string> methods;
    for (std::string method, jti; served >> method >> jti;) {
      methods.push_back(method);
      seen.insert(jti);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"Unary", "ServerStream", "ClientStream", "Bidi"}));
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_FALSE(seen.contains("-"));
    if (way.tokens) {
      EXPECT_EQ(seen, jtis);
    }
  }
}

// Hostile clients written with python3-h2's framing against the real
// verifier: each abuse ends as it should, and a connection that is not
// abusive goes on.
TEST(Http2Test, HostileClientsAreHeldOff) {
  TempDir dir;
  Upstream upstream(dir);
  const int verifier = FreePort();
  Sealpost sealpost(dir, "hostile",
                    Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", verifier), upstream.url(),
                                                      "http://svc.internal")),
                    {verifier});
  const struct Case {
    std::string name;
    std::optional<std::vector<int>> goaways;  // the codes allowed (empty: none sent); none: not looked at
    bool closed;
    std::optional<std::vector<int>> statuses;  // none: not looked at
  } cases[] = {
      // Our early-reset rule (ENHANCE_YOUR_CALM), or nghttp2's rate limit.
      {"rapid-reset", std::vector<int>{0x2, 0xb}, true, std::nullopt},
      {"continuation-flood", std::nullopt, true, std::nullopt},
      // 431 for the head over the limit; the next request is served (403: no token).
      {"oversized-head", std::vector<int>{}, false, std::vector<int>{403, 431}},
      // The answer waits for the window (checked below), then completes.
      {"zero-window", std::vector<int>{}, false, std::vector<int>{403}},
      // A closed stream's id again: the connection ends (STREAM_CLOSED, or
      // PROTOCOL_ERROR / COMPRESSION_ERROR where nghttp2 discards the block).
      {"stream-reuse", std::vector<int>{0x1, 0x5, 0x9}, true, std::vector<int>{403}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run =
        e2e::Run({kPython, SourcePath("tests/e2e/h2_hostile.py").string(), std::to_string(verifier), c.name}, 60s);
    ASSERT_EQ(run.status, 0) << run.err;
    const json got = json::parse(run.out);
    if (c.goaways && c.goaways->empty()) {
      EXPECT_TRUE(got["goaway"].is_null()) << run.out;
    } else if (c.goaways) {
      ASSERT_FALSE(got["goaway"].is_null()) << run.out;
      EXPECT_THAT(*c.goaways, ::testing::Contains(got["goaway"].get<int>())) << run.out;
    }
    EXPECT_EQ(got["closed"], c.closed) << run.out;
    if (c.statuses) {
      EXPECT_EQ(got["statuses"].get<std::vector<int>>(), *c.statuses) << run.out;
    }
    if (got.contains("before")) {
      EXPECT_EQ(got["before"], 0) << run.out;
      EXPECT_GT(got["after"].get<int>(), 0) << run.out;
      EXPECT_EQ(got["ended"], true) << run.out;
    }
  }
  // The process is still serving.
  auto after = CurlVersion({"--http2-prior-knowledge", fmt::format("http://127.0.0.1:{}/", verifier)});
  EXPECT_EQ(after.http.status, 403) << sealpost.Stderr();
}

// A graceful stop tells HTTP/2 clients with GOAWAY and lets the stream
// under way finish: the answer's last event, sent only after the GOAWAY,
// still reaches the client, and the process ends cleanly.
TEST(Http2Test, GracefulStopLetsOpenStreamsFinish) {
  TempDir dir;
  Origin origin(dir, false);
  const int verifier = FreePort();
  const std::string audience = fmt::format("http://127.0.0.1:{}", verifier);
  Sealpost sealpost(dir, "stop",
                    Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", verifier),
                                                      fmt::format("http://127.0.0.1:{}", origin.port()), audience)),
                    {verifier});
  // nghttp (prior knowledge for http://) shows the frames it gets with -v.
  const auto out = dir / "nghttp.out";
  Process client({"nghttp", "-v", "-t", "30", "-H", "authorization: Bearer " + PythonToken(ClaimsFor(audience)),
                  audience + "/events/2/stop"},
                 out, dir / "nghttp.err");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find("event 1\n") != std::string::npos; })) << ReadFile(out);
  sealpost.process().Signal(SIGTERM);
  // The stop is announced before the stream under way ends.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find("recv GOAWAY") != std::string::npos; })) << ReadFile(out);
  origin.Open("stop", 2);
  EXPECT_EQ(client.Wait(20s), 0) << ReadFile(dir / "nghttp.err");
  const std::string shown = ReadFile(out);
  EXPECT_LT(shown.find("recv GOAWAY"), shown.find("event 2\n")) << shown;
  EXPECT_NE(shown.find("event 2\n"), std::string::npos) << shown;
  EXPECT_EQ(sealpost.process().Wait(20s), 0) << sealpost.Stderr();
}

}  // namespace
}  // namespace sealpost::e2e
