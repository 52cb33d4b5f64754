#include "ostrel/certs/certs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "support/tempdir.h"
#include "support/testca.h"

namespace sealpost::ostrel::certs {
namespace {

using ::testing::HasSubstr;

const testsupport::TestCA& rsaCA() {
  static const auto ca = testsupport::TestCA::Make("Minting CA");
  return ca;
}

std::shared_ptr<const CA> loadCA(const testsupport::TestCA& test_ca) {
  auto ca = CAFromPEM(test_ca.cert_pem(), test_ca.key_pem());
  EXPECT_TRUE(ca) << ca.error().message();
  return ca ? *ca : nullptr;
}

std::string keyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string sha1Of(const std::string& text) {
  std::array<std::uint8_t, 20> d{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return std::string(d.begin(), d.end());
}

std::string str(const std::array<std::uint8_t, 20>& d) { return std::string(d.begin(), d.end()); }

TEST(HashSorted, SortsInByteOrderAndEndsEveryTextWithAComma) {
  EXPECT_EQ(str(hashSorted({"b", "a"})), sha1Of("a,b,"));
  EXPECT_EQ(str(hashSorted({})), sha1Of(""));
  // ":" sorts after digits and before letters.
  EXPECT_EQ(str(hashSorted({"a.example", ":ostrel1", "9"})), sha1Of("9,:ostrel1,a.example,"));
}

TEST(StripPort, RemovesThePort) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"example.org:443", "example.org"},
      {"example.org", "example.org"},
      {"10.1.2.3:8443", "10.1.2.3"},
      {"[::1]:443", "::1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(stripPort(c.input), c.want);
  }
}

TEST(SignHost, MintsTheSameKeyAndCertificateEveryTime) {
  auto ca = loadCA(rsaCA());
  ASSERT_TRUE(ca);
  auto a = signHost(*ca, {"example.org"});
  auto b = signHost(*ca, {stripPort("example.org:8443")});
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  EXPECT_EQ(a->chain, b->chain);
  EXPECT_EQ(keyDer(a->key.get()), keyDer(b->key.get()));
  auto other = signHost(*ca, {"example.com"});
  ASSERT_TRUE(other);
  EXPECT_NE(other->chain[0], a->chain[0]);
  EXPECT_NE(keyDer(other->key.get()), keyDer(a->key.get()));
}

TEST(SignHost, CertificateCarriesTheTemplateFields) {
  auto ca = loadCA(rsaCA());
  ASSERT_TRUE(ca);
  auto minted = signHost(*ca, {"a.example"});
  ASSERT_TRUE(minted) << minted.error().message();
  ASSERT_EQ(minted->chain.size(), 2u);
  EXPECT_EQ(minted->chain[1], ca->chain[0]);
  X509* cert = minted->certificates[0].get();

  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  // Serial: the digest of the sorted names and tags, unsigned big-endian.
  std::vector<std::string> texts{"a.example", std::string(kSignerVersion),
                                 ":" + std::string(RuntimeVersion())};
  auto digest = hashSorted(texts);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  BIGNUM* want = BN_bin2bn(digest.data(), 20, nullptr);
  EXPECT_EQ(BN_cmp(serial, want), 0);
  BN_free(serial);
  BN_free(want);

  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(rsaCA().cert())), 0);
  X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_organizationName);
  const ASN1_STRING* org = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(org)),
                        static_cast<std::size_t>(ASN1_STRING_length(org))),
            "Ostrel untrusted MITM proxy Inc");

  struct tm not_before {}, not_after {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert), &not_before), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &not_after), 1);
  EXPECT_EQ(timegm(&not_before), 0);
  EXPECT_EQ(timegm(&not_after), 2524521600);  // 2049-12-31 00:00:00 UTC

  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  int crit = -1;
  auto* constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_FALSE(constraints->ca);
  EXPECT_EQ(constraints->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(constraints);
  EXPECT_EQ(X509_get0_subject_key_id(cert), nullptr);
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert);
  ASSERT_NE(aki, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, X509_get0_subject_key_id(rsaCA().cert())), 0);

  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EXPECT_EQ(EVP_PKEY_eq(pub, minted->key.get()), 1);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(minted->key.get(), nullptr);
  EXPECT_EQ(EVP_PKEY_check(check), 1);  // primes, CRT values and pairwise consistency
  EVP_PKEY_CTX_free(check);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(rsaCA().cert())), 1);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
}

TEST(SignHost, AlternativeNamesFollowTheKindOfEachName) {
  auto ca = loadCA(rsaCA());
  ASSERT_TRUE(ca);
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<std::pair<int, std::string>> want;  // kind, DNS text or raw address
  } cases[] = {
      {"IPv4 literal", {"10.1.2.3"}, {{GEN_IPADD, std::string("\x0a\x01\x02\x03", 4)}}},
      {"IPv6 literal", {"::1"}, {{GEN_IPADD, std::string(15, '\0') + "\x01"}}},
      {"DNS name and IP, in order",
       {"b.example", "127.0.0.1"},
       {{GEN_DNS, "b.example"}, {GEN_IPADD, std::string("\x7f\x00\x00\x01", 4)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto minted = signHost(*ca, c.hosts);
    ASSERT_TRUE(minted) << minted.error().message();
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(minted->certificates[0].get(), NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    std::vector<std::pair<int, std::string>> got;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      int kind = 0;
      auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &kind));
      got.emplace_back(kind, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                         static_cast<std::size_t>(ASN1_STRING_length(value))));
    }
    GENERAL_NAMES_free(names);
    EXPECT_EQ(got, c.want);
  }
}

TEST(SignHost, RefusesACaWithANonRsaKey) {
  auto ec = testsupport::TestCA::Make("EC CA", testsupport::KeyKind::ECP256);
  auto ca = loadCA(ec);
  ASSERT_TRUE(ca);
  auto minted = signHost(*ca, {"example.org"});
  ASSERT_FALSE(minted);
  EXPECT_EQ(minted.error().message(), "only RSA keys supported");
}

TEST(CAFromPEM, RejectsBrokenPairs) {
  auto other = testsupport::TestCA::Make("Other CA");
  struct Case {
    const char* name;
    std::string cert, key;
    const char* want;
  } cases[] = {
      {"no certificate", "garbage", rsaCA().key_pem(), "failed to find any PEM data in certificate"},
      {"no key", rsaCA().cert_pem(), "garbage", "failed to find any PEM data in key"},
      {"key of another CA", rsaCA().cert_pem(), other.key_pem(), "private key does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ca = CAFromPEM(c.cert, c.key);
    ASSERT_FALSE(ca);
    EXPECT_THAT(ca.error().message(), HasSubstr(c.want));
  }
}

// Minting in another process of the same build gives the same bytes: the
// child writes what it minted for the CA files named in the environment.
constexpr const char* kChildDirEnv = "SEALPOST_MINT_CHILD_DIR";

// The child's whole work, done before main when the variable is set, so
// that it is no test of its own: it writes what it minted and ends.
[[maybe_unused]] const bool kIsMintChild = [] {
  const char* dir = std::getenv(kChildDirEnv);
  if (dir == nullptr) return false;
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  auto ca = CAFromPEM(read(std::string(dir) + "/ca.crt"), read(std::string(dir) + "/ca.key"));
  if (!ca) std::_Exit(1);
  auto minted = signHost(**ca, {"example.org"});
  if (!minted) std::_Exit(1);
  {
    std::ofstream out(std::string(dir) + "/minted." + std::to_string(getpid()), std::ios::binary);
    out << minted->chain[0] << keyDer(minted->key.get());
    if (!out.flush()) std::_Exit(1);
  }
  std::_Exit(0);
}();

TEST(SignHost, SameBytesInAnotherProcess) {
  support::TempDir dir;
  dir.Write("ca.crt", rsaCA().cert_pem());
  dir.Write("ca.key", rsaCA().key_pem());
  std::vector<std::string> outputs;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv(kChildDirEnv, dir.path().c_str(), 1);
      execl("/proc/self/exe", "certs_test", nullptr);
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(dir.path().string() + "/minted." + std::to_string(pid), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    outputs.push_back(ss.str());
  }
  auto ca = loadCA(rsaCA());
  ASSERT_TRUE(ca);
  auto minted = signHost(*ca, {"example.org"});
  ASSERT_TRUE(minted);
  const std::string here = minted->chain[0] + keyDer(minted->key.get());
  EXPECT_FALSE(here.empty());
  EXPECT_EQ(outputs[0], here);
  EXPECT_EQ(outputs[1], here);
}

}  // namespace
}  // namespace sealpost::ostrel::certs
