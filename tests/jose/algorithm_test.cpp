#include "jose/algorithm.h"

#include <gtest/gtest.h>

namespace sealpost::jose {
namespace {

TEST(Algorithms, NamesRoundTripExactly) {
  for (std::size_t i = 0; i < kAlgorithmCount; ++i) {
    const auto alg = static_cast<Algorithm>(i);
    SCOPED_TRACE(std::string(AlgorithmName(alg)));
    EXPECT_EQ(FindAlgorithm(AlgorithmName(alg)), alg);
  }
  for (std::string_view other : {"none", "None", "HS256", "rs256", "ES512", "Ed25519", "", "RS256 "}) {
    SCOPED_TRACE(std::string(other));
    EXPECT_FALSE(FindAlgorithm(other));
  }
  EXPECT_EQ(Algorithms::Default().Names(), "RS256");
}

TEST(Algorithms, ParseAlgorithms) {
  const struct {
    std::string name;
    std::vector<std::string> list;
    std::string want;  // the names accepted, or the error
    bool ok;
  } cases[] = {
      {"default", {"RS256"}, "RS256", true},
      {"several, in any order and repeated", {"EdDSA", "ES256", "RS256", "ES256"}, "RS256, ES256, EdDSA", true},
      {"every one", {"PS512", "PS384", "PS256", "RS512", "RS384", "RS256", "ES384", "ES256", "EdDSA"},
       "RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, EdDSA", true},
      {"empty list", {}, "no algorithm accepted: the list of algorithms is empty", false},
      {"none", {"RS256", "none"},
       "algorithm \"none\" is never accepted: tokens signed with it prove nothing to a public key", false},
      {"none in capitals", {"NONE"},
       "algorithm \"NONE\" is never accepted: tokens signed with it prove nothing to a public key", false},
      {"HMAC", {"HS256"},
       "algorithm \"HS256\" is never accepted: tokens signed with it prove nothing to a public key", false},
      {"HMAC in lower case", {"hs512"},
       "algorithm \"hs512\" is never accepted: tokens signed with it prove nothing to a public key", false},
      {"unknown", {"ES512"}, "unsupported algorithm \"ES512\"", false},
      {"letter case matters", {"rs256"}, "unsupported algorithm \"rs256\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseAlgorithms(c.list);
    ASSERT_EQ(parsed.has_value(), c.ok);
    EXPECT_EQ(c.ok ? parsed->Names() : parsed.error().message(), c.want);
  }
}

}  // namespace
}  // namespace sealpost::jose
