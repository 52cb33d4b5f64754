// Streaming through the real binary: each piece of an upstream's body
// reaches the client while the upstream still holds back the next one, on
// every way a response goes through (the signer's plain requests and
// intercepted TLS tunnels, the verifier). The origin sends each event only
// when the test lets it, so nothing here depends on timing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures.h"

namespace sealpost::e2e {
namespace {

TEST(StreamingTest, EachEventArrivesBeforeTheNextIsSent) {
  TempDir dir;
  Origin origin(dir, false);
  Origin tls_origin(dir, true);
  const int signer = FreePort();
  const int verifier = FreePort();
  const std::string proxy = fmt::format("http://127.0.0.1:{}", signer);
  const std::string audience = fmt::format("http://127.0.0.1:{}", verifier);
  Sealpost sealpost(dir, "sealpost",
                    Config(SignerSection(signer), VerifierSection(fmt::format("127.0.0.1:{}", verifier),
                                                                  fmt::format("http://127.0.0.1:{}", origin.port()),
                                                                  audience)),
                    {signer, verifier});

  struct Way {
    std::string name;
    const Origin& origin;
    std::vector<std::string> args;  // curl's, before the path
    std::string base;               // the URL the path is added to
  };
  const std::vector<Way> ways = {
      {"signer-plain", origin, {"--proxy", proxy}, fmt::format("http://127.0.0.1:{}", origin.port())},
      {"signer-tls",
       tls_origin,
       {"--proxy", proxy, "--cacert", (Keys::Get() / "intercept-ca.crt").string()},
       fmt::format("https://localhost:{}", tls_origin.port())},
      {"verifier", origin, {"-H", "Authorization: Bearer " + PythonToken(ClaimsFor(audience))}, audience},
  };
  constexpr int kEvents = 3;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    std::vector<std::string> argv = {"curl", "-sS", "-N", "--max-time", "30"};
    argv.insert(argv.end(), way.args.begin(), way.args.end());
    argv.push_back(fmt::format("{}/events/{}/{}", way.base, kEvents, way.name));
    const auto out = dir / (way.name + ".out");
    Process curl(argv, out, dir / (way.name + ".err"));
    std::string expected;
    for (int event = 1; event <= kEvents; ++event) {
      if (event > 1) way.origin.Open(way.name, event);
      expected += fmt::format("event {}\n", event);
      EXPECT_TRUE(WaitUntil([&] { return ReadFile(out) == expected; }, 20s))
          << "after event " << event << ": " << ReadFile(out) << ReadFile(dir / (way.name + ".err"));
    }
    EXPECT_EQ(curl.Wait(20s), 0) << ReadFile(dir / (way.name + ".err"));
  }
}

}  // namespace
}  // namespace sealpost::e2e
