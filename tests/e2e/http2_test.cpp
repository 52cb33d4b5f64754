// HTTP/2 through the real binary with real clients: curl over TLS (ALPN
// "h2") and in clear text with prior knowledge on TCP and Unix listeners.
// Each stream is one request through the verifier's checks, answered with
// the same texts as over HTTP/1.1; the upstream speaks HTTP/1.1.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sealpost::e2e
