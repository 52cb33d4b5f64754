// sealpost-token against a real configuration, real keys and tokens made
// by python3-jwt, an implementation independent of ours.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace sealpost::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

const std::string kPython = "/usr/bin/python3";
const std::string kAudience = "http://127.0.0.1:18081";

class TokenTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const char* name : {"signer", "other"}) {
      auto made = e2e::Run({"openssl", "genrsa", "-traditional", "-out", (*dir_ / fmt::format("{}.key", name)).string(), "2048"});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    auto pub = e2e::Run({"openssl", "rsa", "-in", (*dir_ / "signer.key").string(), "-pubout", "-out",
                    (*dir_ / "signer.pub").string()});
    ASSERT_EQ(pub.status, 0) << pub.err;
    WriteFile(*dir_ / "sealpost.yaml", fmt::format(R"(sealpost:
  signer_proxy:
    signer:
      issuer: client
      private_key:
        type: preshared
        options:
          key_id: k1
          private_key_path: {0}/signer.key
  verifier_proxy:
    verifier:
      upstream: http://127.0.0.1:9
      audience: {1}
      key_server:
        type: preshared
        options:
          issuer: client
          key_id: k1
          public_key_path: {0}/signer.pub
      claims_verifiers:
        - type: static
          options:
            aud: {1}
      forward_claims: {{iss: X-Sealpost-Issuer, roles: X-Roles, email: X-Email, note: X-Note}}
)",
                                                   dir_->path().string(), kAudience));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string ConfigPath() { return (*dir_ / "sealpost.yaml").string(); }

  static CommandResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), SEALPOST_TOKEN_BINARY);
    return e2e::Run(args);
  }

  static json Claims(std::int64_t now) {
    static int next = 0;
    return {{"iss", "client"}, {"aud", kAudience}, {"iat", now}, {"nbf", now - 5},
            {"exp", now + 60}, {"jti", fmt::format("tool-{}-{}", getpid(), ++next)}};
  }

  static std::string PythonToken(const json& claims, std::vector<std::string> flags = {},
                                 const std::string& key = "signer.key") {
    std::vector<std::string> argv = {kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "make",
                                     (*dir_ / key).string(), claims.dump(), "--kid", "k1"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto made = e2e::Run(argv);
    EXPECT_EQ(made.status, 0) << made.err;
    std::string token = made.out;
    while (!token.empty() && token.back() == '\n') token.pop_back();
    return token;
  }

 private:
  static inline TempDir* dir_ = nullptr;
};

TEST_F(TokenTool, VerifyNamesTheCheckThatFails) {
  const std::int64_t now = std::time(nullptr);
  auto with = [&](const char* name, json value) {
    json claims = Claims(now);
    claims[name] = std::move(value);
    return claims;
  };
  struct Case {
    std::string name;
    std::string token;
    int status;
    std::string line;  // the last check's line, as printed
  } cases[] = {
      {"good", PythonToken(Claims(now)), 0, "pass  claims"},
      {"expired", PythonToken(with("exp", now - 10)), 1,
       fmt::format("FAIL  exp       Missing or invalid 'exp' claim (exp {}, now ", now - 10)},
      {"not yet valid", PythonToken(with("nbf", now + 3600)), 1,
       fmt::format("FAIL  nbf       Missing or invalid 'nbf' claim (nbf {}, now ", now + 3600)},
      {"issued in the future", PythonToken(with("iat", now + 3600)), 1,
       fmt::format("FAIL  iat       Missing or invalid 'iat' claim (iat {}, now ", now + 3600)},
      {"wrong audience", PythonToken(with("aud", "http://elsewhere")), 1,
       "FAIL  aud       Missing or invalid 'aud' claim (token has \"http://elsewhere\", verifier expects "
       "http://127.0.0.1:18081)"},
      {"unknown key", PythonToken(Claims(now), {"--kid", "k2"}), 1, "FAIL  key       Unexpected key server error ("},
      {"bad signature", PythonToken(Claims(now), {"--tamper"}), 1, "FAIL  signature Invalid JWT signature"},
      {"another key", PythonToken(Claims(now), {}, "other.key"), 1, "FAIL  signature Invalid JWT signature"},
      {"refused by the claims verifier", PythonToken(with("aud", "HTTP://127.0.0.1:18081")), 1,
       "FAIL  claims    Error verifying claims: Claim did not have the required value: aud"},
      {"not a token", "abc", 1, "FAIL  token     Could not parse JWT ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = Tool({"verify", "-config", ConfigPath(), c.token});
    EXPECT_EQ(verified.status, c.status) << verified.out << verified.err;
    EXPECT_THAT("\n" + verified.out, HasSubstr("\n" + c.line)) << verified.out;
    EXPECT_THAT(verified.out, HasSubstr(c.status == 0 ? "\nadmitted\n" : "\nrefused: 403 ")) << verified.out;
  }

  // The same token twice: nothing is recorded, so it passes both times.
  const std::string token = PythonToken(Claims(now));
  EXPECT_EQ(Tool({"verify", "-config", ConfigPath(), token}).status, 0);
  EXPECT_EQ(Tool({"verify", "-config", ConfigPath(), token}).status, 0);
  // Checked at another time.
  auto later = Tool({"verify", "-config", ConfigPath(), "-at", std::to_string(now + 3600), token});
  EXPECT_EQ(later.status, 1);
  EXPECT_THAT(later.out, HasSubstr("FAIL  exp"));
  auto earlier = Tool({"verify", "-config", ConfigPath(), "-at", "2001-01-01T00:00:00Z", token});
  EXPECT_EQ(earlier.status, 1);
  EXPECT_THAT(earlier.out, HasSubstr("FAIL  nbf"));
}

// What the upstream would be given: each claim forward_claims names and the
// token has, or why it is left out.
TEST_F(TokenTool, VerifyPrintsTheFieldsTheUpstreamWouldGet) {
  json claims = Claims(std::time(nullptr));
  claims["roles"] = json::array({"admin", 2});
  claims["note"] = "two\nlines";
  auto verified = Tool({"verify", "-config", ConfigPath(), PythonToken(claims)});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("\npass  claims    \n"
                                      "field X-Sealpost-Issuer: client\n"
                                      "field X-Roles: [\"admin\",2]\n"
                                      "left out X-Note (claim 'note': its value holds a control character)\n"
                                      "admitted\n"))
      << verified.out;
  EXPECT_THAT(verified.out, ::testing::Not(HasSubstr("X-Email"))) << "the token has no email";

  // A refused token gets no fields.
  auto refused = Tool({"verify", "-config", ConfigPath(), PythonToken(claims, {"--tamper"})});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, ::testing::Not(HasSubstr("field "))) << refused.out;
}

// The skew a time check allowed is part of what it shows.
TEST_F(TokenTool, VerifyShowsTheSkewOfTheIatCheck) {
  const std::int64_t now = std::time(nullptr);
  json claims = Claims(now);
  claims["iat"] = now + 3600;
  auto verified = Tool({"verify", "-config", ConfigPath(), PythonToken(claims)});
  EXPECT_EQ(verified.status, 1);
  EXPECT_THAT(verified.out, HasSubstr(", skew 300s: iat must not be after now + skew)\n")) << verified.out;
}

TEST_F(TokenTool, HelpIsAnAnswerOnStandardOutput) {
  for (const char* flag : {"help", "-h", "--help"}) {
    SCOPED_TRACE(flag);
    auto result = Tool({flag});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("sealpost-token check -config FILE"));
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(TokenTool, CheckListsUnknownKeysInTheFileAndInComponentOptions) {
  TempDir dir;
  const std::string typos = (dir / "typos.yaml").string();
  WriteFile(typos, R"(sealpost:
  verifier_proxy:
    listen_adr: :9
    verifier:
      key_server:
        type: preshared
        options: {issuer: a, key_id: k, public_key_pth: /k.pem}
      nonce_storage:
        type: local
        options: {purge_intervall: 1m}
)");
  auto checked = Tool({"check", "-config", typos});
  EXPECT_EQ(checked.status, 1) << checked.err;
  EXPECT_EQ(checked.out,
            "unknown key sealpost.verifier_proxy.listen_adr (did you mean listen_addr?)\n"
            "unknown key sealpost.verifier_proxy.verifier.key_server.options.public_key_pth "
            "(did you mean public_key_path?)\n"
            "unknown key sealpost.verifier_proxy.verifier.nonce_storage.options.purge_intervall "
            "(did you mean purge_interval?)\n");

  const std::string unknown_type = (dir / "type.yaml").string();
  WriteFile(unknown_type, "sealpost:\n  verifier_proxy:\n    verifier:\n      key_server: {type: preshard}\n");
  auto typed = Tool({"check", "-config", unknown_type});
  EXPECT_EQ(typed.status, 1);
  EXPECT_THAT(typed.out, HasSubstr("sealpost.verifier_proxy.verifier.key_server: server: unknown ReaderConstructor "
                                   "\"preshard\" (forgotten import?); known: "));

  // The suite's own configuration is clean; checking it builds nothing.
  auto clean = Tool({"check", "-config", ConfigPath()});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(clean.out, "");
}

TEST_F(TokenTool, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"unknown"},
      {"verify"},
      {"verify", "-config", ConfigPath()},
      {"verify", "-config", ConfigPath(), "-at", "tomorrow", "abc"},
      {"verify", "-config", "/nonexistent.yaml", "abc"},
      {"decode"},
      {"sign"},
      {"sign", "-config", ConfigPath(), "-aud", "not a url"},
      {"check"},
      {"check", "-config"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto result = Tool(args);
    EXPECT_EQ(result.status, 2) << result.out << result.err;
  }
}

// The clock holds nanoseconds in 64 bits: -at reaches about 9.2e9 seconds
// either way, and a time beyond is refused as a usage error, never wrapped.
TEST_F(TokenTool, VerifyAtTheEdgesOfTheClock) {
  const std::string token = PythonToken(Claims(std::time(nullptr)));
  const std::string outOfRange = "is out of range: the clock reaches from -9223372036 to 9223372036 seconds";
  struct Case {
    const char* name;
    std::string at;
    int status;
    std::string said;  // on standard output for status 1, else on standard error
  } cases[] = {
      {"latest second", "9223372036", 1, "FAIL  exp"},
      {"earliest second", "-9223372036", 1, "FAIL  nbf"},
      {"one second later", "9223372037", 2, "-at 9223372037 " + outOfRange},
      {"one second earlier", "-9223372037", 2, "-at -9223372037 " + outOfRange},
      {"beyond 64 bits", "99999999999999999999", 2, outOfRange},
      {"beyond 64 bits below", "-99999999999999999999", 2, outOfRange},
      {"date beyond", "2263-01-01T00:00:00Z", 2, outOfRange},
      {"date before", "1677-01-01T00:00:00Z", 2, outOfRange},
      {"digits then text", "12x", 2, "-at 12x is not a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = Tool({"verify", "-config", ConfigPath(), "-at", c.at, token});
    EXPECT_EQ(verified.status, c.status) << verified.out << verified.err;
    EXPECT_THAT(c.status == 1 ? verified.out : verified.err, HasSubstr(c.said)) << verified.out << verified.err;
    EXPECT_THAT(verified.err, ::testing::Not(HasSubstr("runtime error")));
  }
}

TEST_F(TokenTool, SignedTokensPassVerify) {
  auto signedToken = Tool({"sign", "-config", ConfigPath()});
  ASSERT_EQ(signedToken.status, 0) << signedToken.err;
  std::string token = signedToken.out.substr(0, signedToken.out.find('\n'));
  auto verified = Tool({"verify", "-config", ConfigPath(), token});
  EXPECT_EQ(verified.status, 0) << verified.out;

  auto elsewhere = Tool({"sign", "-config", ConfigPath(), "-aud", "https://orders.example:8443/x"});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.err;
  auto decoded = Tool({"decode", elsewhere.out.substr(0, elsewhere.out.find('\n'))});
  EXPECT_THAT(decoded.out, HasSubstr(R"("aud": "https://orders.example:8443")"));
  EXPECT_THAT(decoded.out, HasSubstr(R"("kid": "k1")"));
}

TEST_F(TokenTool, DecodeShowsClaimsAndTimes) {
  const std::int64_t now = std::time(nullptr);
  json claims = Claims(now);
  claims["exp"] = now + 252;
  claims["nbf"] = now - 90;
  auto decoded = Tool({"decode", PythonToken(claims)});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_THAT(decoded.out, HasSubstr(R"("alg": "RS256")"));
  EXPECT_THAT(decoded.out, HasSubstr(R"("iss": "client")"));
  EXPECT_THAT(decoded.out, HasSubstr(fmt::format(R"("exp": {})", now + 252)));
  // Seconds pass between making the token and decoding it on a busy machine.
  EXPECT_TRUE(std::regex_search(decoded.out, std::regex(R"(\nexp: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \(in 4m\d\d?s\)\n)")))
      << decoded.out;
  EXPECT_TRUE(std::regex_search(decoded.out, std::regex(R"(\nnbf: \S+Z \(1m\d\ds ago\)\n)"))) << decoded.out;

  EXPECT_EQ(Tool({"decode", "not.a.token"}).status, 1);
}

}  // namespace
}  // namespace sealpost::e2e
