// Tokens of every accepted algorithm between sealpost and python3-jwt, an
// implementation independent of ours, both ways: tokens it signs are
// verified by sealpost's verifier, tokens sealpost's signer signs with EC and
// Ed25519 keys are verified by it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.h"
#include "jose/jwk.h"
#include "key/pem.h"
#include "support/registry_standin.h"

namespace sealpost::e2e {
namespace {

using nlohmann::json;

// Keys made by the openssl tool, one of each kind, with their public halves.
class AlgorithmsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::pair<std::string, std::string> kinds[] = {
        {"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"},
        {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"},
        {"p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"},
        {"ed", "-algorithm ed25519"},
    };
    for (const auto& [name, options] : kinds) {
      auto made = e2e::Run({"/bin/sh", "-c",
                       fmt::format("openssl genpkey {} -out '{}' && openssl pkey -in '{}' -pubout -out '{}'", options,
                                   Key(name), Key(name), Pub(name))});
      ASSERT_EQ(made.status, 0) << made.err;
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Key(const std::string& name) { return (dir_->path() / (name + ".key")).string(); }
  static std::string Pub(const std::string& name) { return (dir_->path() / (name + ".pub")).string(); }

  // A verifier trusting all four keys (issuer "client", the key's name as
  // its id) and accepting every algorithm.
  static std::string KeyServer() {
    std::string keys;
    for (const char* name : {"rsa", "p256", "p384", "ed"}) {
      keys += fmt::format("            - {{issuer: client, key_id: {}, public_key_path: '{}'}}\n", name, Pub(name));
    }
    return "        type: preshared\n        options:\n          keys:\n" + keys +
           "      algorithms: [RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, EdDSA]\n";
  }

  static inline TempDir* dir_ = nullptr;
};

TEST_F(AlgorithmsTest, PythonTokensOfEveryAlgorithmVerify) {
  TempDir dir;
  Upstream upstream(dir);
  const int port = FreePort();
  const std::string audience = fmt::format("http://127.0.0.1:{}", port);
  Sealpost sealpost(dir, "verifier",
                    Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", port), upstream.url(), audience, "",
                                                      KeyServer())),
                    {port});
  const struct {
    std::string alg, key;
    std::vector<std::string> flags;
    int status;
    std::string body;  // for a refusal
  } cases[] = {
      {"RS256", "rsa", {}, 200, ""},
      {"RS384", "rsa", {}, 200, ""},
      {"RS512", "rsa", {}, 200, ""},
      {"PS256", "rsa", {}, 200, ""},
      {"PS384", "rsa", {}, 200, ""},
      {"PS512", "rsa", {}, 200, ""},
      {"ES256", "p256", {}, 200, ""},
      {"ES384", "p384", {}, 200, ""},
      {"EdDSA", "ed", {}, 200, ""},
      {"ES256 signature in DER", "p256", {"--der"}, 403, "sealpost: unable to verify request: Invalid JWT signature"},
      {"ES384 signature in DER", "p384", {"--der"}, 403, "sealpost: unable to verify request: Invalid JWT signature"},
      {"ES256 naming the RSA key", "p256", {"--kid", "rsa"}, 403,
       "sealpost: unable to verify request: Invalid JWT signature"},
      {"RS256 naming the Ed25519 key", "rsa", {"--kid", "ed"}, 403,
       "sealpost: unable to verify request: Invalid JWT signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    std::vector<std::string> flags = {"--alg", c.alg.substr(0, 5), "--kid", c.key};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    const std::string token = PythonToken(ClaimsFor(audience), flags, Key(c.key));
    Http http = Curl({"-H", "Authorization: Bearer " + token, audience + "/item"});
    EXPECT_EQ(http.status, c.status) << http.body;
    if (c.status != 200) EXPECT_EQ(http.body, c.body);
  }
}

// The signer's preshared EC and Ed25519 keys sign with ES256, ES384 and
// EdDSA; python3-jwt and sealpost's own verifier both accept the tokens.
TEST_F(AlgorithmsTest, SealpostTokensVerifyWithPython) {
  const struct {
    std::string key, alg;
  } cases[] = {{"p256", "ES256"}, {"p384", "ES384"}, {"ed", "EdDSA"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    TempDir dir;
    Upstream upstream(dir);
    const int signerPort = FreePort();
    const int verifierPort = FreePort();
    const std::string audience = fmt::format("http://127.0.0.1:{}", verifierPort);
    std::string signer = SignerSection(signerPort);
    const std::string defaultKey = (Keys::Get() / "signer.key").string();
    signer.replace(signer.find(defaultKey), defaultKey.size(), Key(c.key));
    signer.replace(signer.find("key_id: k1"), 10, "key_id: " + c.key);
    Sealpost sealpost(dir, "chain",
                      Config(signer, VerifierSection(fmt::format("127.0.0.1:{}", verifierPort), upstream.url(),
                                                     audience, "", KeyServer())),
                      {signerPort, verifierPort});
    Http http = Curl({"--proxy", fmt::format("http://127.0.0.1:{}", signerPort), audience + "/signed"});
    json seen = Seen(http);
    std::string token;
    for (const auto& header : seen["headers"]) {
      if (header[0] == "Authorization") token = header[1].get<std::string>().substr(7);
    }
    ASSERT_FALSE(token.empty()) << seen.dump();
    auto checked = e2e::Run({kPython, SourcePath("tests/e2e/jwt_tool.py").string(), "check", Pub(c.key), token, audience,
                        "client", "--alg", c.alg});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("\"iss\": \"client\""), std::string::npos) << checked.out;
  }
}

// A public key file as JWK JSON under the key id.
json JWKOf(const std::string& pub, const std::string& kid) {
  auto block = key::DecodeFirstPEMBlock(ReadFile(pub));
  EXPECT_TRUE(block);
  auto parsed = key::ParsePKIXPublicKey(block->bytes);
  EXPECT_TRUE(parsed);
  auto jwk = jose::PublicJWKOf(parsed->get(), kid);
  EXPECT_TRUE(jwk);
  return json::parse(*jwk->MarshalJSON());
}

// The verifier with a jwks key server finds a python3-jwt token's key in
// the key set of the issuer's discovery document, served by a stand-in on
// loopback.
TEST_F(AlgorithmsTest, JwksKeyServerThroughDiscovery) {
  support::RegistryStandin provider;
  const std::string issuer = provider.Url();
  const json set = {{"keys", json::array({JWKOf(Pub("p256"), "p256"), JWKOf(Pub("ed"), "ed")})}};
  provider.SetScript(
      {{"routes", json::array({support::RegistryStandin::Route(
                                   "GET", "/.well-known/openid-configuration",
                                   {support::RegistryStandin::JWKAnswer(
                                       json{{"issuer", issuer}, {"jwks_uri", issuer + "/jwks"}}.dump())}),
                               support::RegistryStandin::Route(
                                   "GET", "/jwks", {support::RegistryStandin::JWKAnswer(set.dump())})})}});
  TempDir dir;
  Upstream upstream(dir);
  const int port = FreePort();
  const std::string audience = fmt::format("http://127.0.0.1:{}", port);
  const std::string keyServer = fmt::format(
      "        type: jwks\n        options:\n          issuers: [{{issuer: '{}', discovery: true}}]\n"
      "      algorithms: [ES256, EdDSA]\n",
      issuer);
  Sealpost sealpost(dir, "verifier",
                    Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", port), upstream.url(), audience, "",
                                                      keyServer)),
                    {port});
  auto claims = [&](std::string iss) {
    json c = ClaimsFor(audience);
    c["iss"] = std::move(iss);
    return c;
  };
  const struct {
    std::string name, iss, key, kid, alg;
    int status;
    std::string body;
  } cases[] = {
      {"ES256 key of the set", issuer, "p256", "p256", "ES256", 200, ""},
      {"EdDSA key of the set", issuer, "ed", "ed", "EdDSA", 200, ""},
      {"kid not in the set", issuer, "p256", "other", "ES256", 403,
       "sealpost: unable to verify request: Could not find any matching public key"},
      {"issuer not listed", "https://elsewhere.test", "p256", "p256", "ES256", 403,
       "sealpost: unable to verify request: Could not find any matching public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = PythonToken(claims(c.iss), {"--alg", c.alg, "--kid", c.kid}, Key(c.key));
    Http http = Curl({"-H", "Authorization: Bearer " + token, audience + "/item"});
    EXPECT_EQ(http.status, c.status) << http.body;
    if (c.status != 200) EXPECT_EQ(http.body, c.body);
  }
  for (const auto& request : provider.Requests()) {
    EXPECT_EQ(request.header("User-Agent"), "sealpost/0.1.0");
  }
}

}  // namespace
}  // namespace sealpost::e2e
