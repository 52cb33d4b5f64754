// Configurations the real binary must not start with, or must start with
// only after saying what is wrong: each one a sealpost process of its own.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "fixtures.h"
#include "harness.h"

namespace sealpost::e2e {
namespace {



// The signer section with its nonce length set.
std::string WithNonceLength(std::string signer, const std::string& length) {
  const std::string issuer = "      issuer: client\n";
  signer.insert(signer.find(issuer) + issuer.size(), "      nonce_length: " + length + "\n");
  return signer;
}

// The section with the value of one key replaced.
std::string Replaced(std::string section, const std::string& key, const std::string& value) {
  const auto at = section.find(key + ": ");
  section.replace(at, section.find('\n', at) - at, key + ": " + value);
  return section;
}

// An RSA key pair of the given size, as PEM files "<name>.key" and "<name>.pub".
void MakeKeyPair(const TempDir& dir, const std::string& name, int bits) {
  const std::string key = (dir / (name + ".key")).string();
  ASSERT_EQ(Run({"openssl", "genrsa", "-traditional", "-out", key, std::to_string(bits)}).status, 0);
  ASSERT_EQ(Run({"openssl", "rsa", "-in", key, "-pubout", "-out", (dir / (name + ".pub")).string()}).status, 0);
}

// A start-up that fails ends the process with status 1, after the other
// proxy has stopped, so a supervisor sees the failure.
TEST(BadConfiguration, CreationFailuresAreLoggedAndEndWithStatusOne) {
  TempDir dir;
  MakeKeyPair(dir, "short", 1024);
  MakeKeyPair(dir, "almost", 2047);
  const std::string verifier = VerifierSection(fmt::format("127.0.0.1:{}", FreePort()), "http://127.0.0.1:1",
                                               "http://svc");
  const std::string nonceRange = "Failed to create JWT signer: nonce_length must be between 8 and 1024";
  struct Case {
    std::string name, yaml, want;
  } cases[] = {
      {"unreadable CA certificate",
       Config(Replaced(SignerSection(FreePort()), "ca_crt_file", (dir / "missing-ca.crt").string()), kNoVerifier),
       "Failed to create forward proxy: "},
      {"unknown nonce storage",
       Config(kNoSigner, verifier + "      nonce_storage:\n        type: Local\n"),
       "Failed to create JWT verifier: server: unknown NonceStorage \\\"Local\\\" (forgotten import?)"},
      {"nonce length 0", Config(WithNonceLength(SignerSection(FreePort()), "0"), kNoVerifier), nonceRange},
      {"nonce length -1", Config(WithNonceLength(SignerSection(FreePort()), "-1"), kNoVerifier), nonceRange},
      {"nonce length 7", Config(WithNonceLength(SignerSection(FreePort()), "7"), kNoVerifier), nonceRange},
      {"nonce length 1025", Config(WithNonceLength(SignerSection(FreePort()), "1025"), kNoVerifier), nonceRange},
      {"nonce length 2^63-1",
       Config(WithNonceLength(SignerSection(FreePort()), "9223372036854775807"), kNoVerifier), nonceRange},
      {"private key of 2047 bits",
       Config(Replaced(SignerSection(FreePort()), "private_key_path", (dir / "almost.key").string()), kNoVerifier),
       "Failed to create JWT signer: RSA key too small: 2047 bits, at least 2048 required"},
      {"claim field that is no field name",
       Config(kNoSigner, verifier + "      forward_claims: {sub: X Subject}\n"),
       "Failed to create JWT verifier: forward_claims: the field \\\"X Subject\\\" of claim \\\"sub\\\" is not a "
       "valid header field name"},
      {"claim in a pseudo-header field", Config(kNoSigner, verifier + "      forward_claims: {aud: ':path'}\n"),
       "Failed to create JWT verifier: forward_claims: the field \\\":path\\\" of claim \\\"aud\\\" is a "
       "pseudo-header field"},
      {"claim in a hop-by-hop field", Config(kNoSigner, verifier + "      forward_claims: {sub: upgrade}\n"),
       "is a hop-by-hop or framing field"},
      {"unauthenticated path without its slash",
       Config(kNoSigner, verifier + "      unauthenticated_paths: [healthz]\n"),
       "Failed to create JWT verifier: unauthenticated_paths: \\\"healthz\\\" is no path starting with"},
      {"public key of 1024 bits",
       Config(kNoSigner, Replaced(verifier, "public_key_path", (dir / "short.pub").string())),
       "Failed to create JWT verifier: RSA key too small: 1024 bits, at least 2048 required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sealpost sealpost(dir, "fail", c.yaml);
    EXPECT_EQ(sealpost.process().Wait(20s), 1) << sealpost.Stderr();
    EXPECT_NE(sealpost.Stderr().find(c.want), std::string::npos) << sealpost.Stderr();
  }
}

// The ends of the nonce range are lengths like any other.
TEST(BadConfiguration, NonceLengthsAtTheEndsOfTheRangeSign) {
  TempDir dir;
  Upstream upstream(dir);
  for (int length : {8, 1024}) {
    SCOPED_TRACE(length);
    const int port = FreePort();
    Sealpost sealpost(dir, "nonce", Config(WithNonceLength(SignerSection(port), std::to_string(length)), kNoVerifier),
                      {port});
    Http http = Curl({"--proxy", fmt::format("http://127.0.0.1:{}", port), upstream.url() + "/n"});
    EXPECT_EQ(Seen(http)["claims"]["jti"].get<std::string>().size(), static_cast<std::size_t>(length));
  }
}

// TLS needs both files: with one, the verifier serves plain HTTP, and says
// which file is missing.
TEST(BadConfiguration, HalfATlsConfigurationIsWarnedOf) {
  TempDir dir;
  const Keys& keys = Keys::Get();
  const struct {
    std::string name, extra, want;
  } cases[] = {
      {"certificate alone", fmt::format("    crt_file: {}\n", (keys / "verifier.crt").string()),
       "The reverse proxy serves without TLS: crt_file is set but key_file is missing"},
      {"key alone", fmt::format("    key_file: {}\n", (keys / "verifier.key").string()),
       "The reverse proxy serves without TLS: key_file is set but crt_file is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    Sealpost sealpost(dir, "halftls",
                      Config(kNoSigner,
                             VerifierSection(fmt::format("127.0.0.1:{}", port), "http://127.0.0.1:1", "http://svc",
                                             c.extra)),
                      {port});
    Http http = Curl({fmt::format("http://127.0.0.1:{}/", port)});
    EXPECT_EQ(http.status, 403) << http.body;
    EXPECT_NE(sealpost.Stderr().find(c.want), std::string::npos) << sealpost.Stderr();
  }
}

}  // namespace
}  // namespace sealpost::e2e
