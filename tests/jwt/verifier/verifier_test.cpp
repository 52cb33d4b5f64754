#include "jwt/verifier/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <future>
#include <mutex>
#include <map>

#include "jose/rsa.h"
#include "jose/signature.h"
#include "jwt/claims/claims.h"
#include "key/privatekey.h"
#include "key/publickey.h"
#include "log/logger.h"
#include "ostrel/pipeline/ctx.h"
#include "support/body_text.h"
#include "support/testkey.h"

namespace sealpost::jwt::verifier {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;
using handler::Clock;

constexpr std::int64_t kNow = 1'700'000'000;

using support::TestKey;

key::PublicKeyPtr TestPublicKey() {
  static const key::PublicKeyPtr key = std::make_shared<const key::PublicKey>(TestKey().JWK());
  return key;
}

// Signs header and claims as given, so tests can build tokens the signer
// would never make.
std::string MakeToken(jose::JOSEHeader header, const json& claims) {
  jose::Claims values;
  for (const auto& [name, value] : claims.items()) values.Add(name, value);
  auto token = jose::NewJWT(header, values);
  EXPECT_TRUE(token);
  auto signature = TestKey().Signer()->Sign(token->Data());
  EXPECT_TRUE(signature);
  token->signature = *signature;
  return token->Encode();
}

jose::JOSEHeader KidHeader(std::string kid = "k1") { return {{"alg", "RS256"}, {"kid", kid}}; }

int nextJti = 0;
json GoodClaims() {
  return {{"iss", "svc-a"},        {"aud", "http://svc:8081"}, {"iat", kNow},
          {"nbf", kNow - 60},      {"exp", kNow + 300},        {"jti", fmt::format("n{}", ++nextJti)}};
}
json With(json claims, const std::string& name, json value) {
  if (value.is_discarded()) {
    claims.erase(name);
  } else {
    claims[name] = std::move(value);
  }
  return claims;
}
const json kDrop = json::value_t::discarded;

class FakeReader : public keyserver::Reader {
 public:
  Result<key::PublicKeyPtr> GetPublicKey(std::string_view issuer, std::string_view keyID) override {
    std::lock_guard lock(mutex);
    lookups.emplace_back(std::string(issuer), std::string(keyID));
    if (answer) return Fail(*answer);
    return key;
  }
  stop::Done Stop() override { return stop::AlreadyDone(); }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> lookups;
  std::optional<Error> answer;
  key::PublicKeyPtr key = TestPublicKey();
};

class FakeStorage : public noncestorage::NonceStorage {
 public:
  noncestorage::Ticket Verify(std::string_view nonce, TimePoint) override {
    std::lock_guard lock(mutex);
    auto [entry, inserted] = seen.try_emplace(std::string(nonce), ++last);
    return inserted ? noncestorage::Ticket(entry->second) : noncestorage::Ticket();
  }
  void Remove(std::string_view nonce, noncestorage::Ticket ticket) override {
    std::lock_guard lock(mutex);
    if (auto entry = seen.find(std::string(nonce)); entry != seen.end() && entry->second == ticket.id()) {
      seen.erase(entry);
    }
  }
  stop::Done Stop() override { return stop::AlreadyDone(); }
  bool MayHaveLost(TimePoint earliest_use) const override {
    asked = earliest_use;
    return lost_since && earliest_use < *lost_since;
  }
  std::mutex mutex;
  std::map<std::string, std::uint64_t> seen;  // nonce -> the ticket of its record
  std::uint64_t last = 0;
  std::optional<TimePoint> lost_since;  // records of tokens usable before may be lost
  mutable std::optional<TimePoint> asked;
};

Clock At(std::chrono::nanoseconds sinceEpoch) {
  return [sinceEpoch] { return TimePoint(sinceEpoch); };
}

ostrel::Request WithAuthorization(std::optional<std::string> value) {
  ostrel::Request request;
  request.url = *url::Url::Parse("/items?y=2");
  if (value) request.header.Add("Authorization", *value);
  return request;
}

class VerifyTest : public ::testing::Test {
 protected:
  Verified Check(const std::optional<std::string>& authorization, Clock clock = At(std::chrono::seconds(kNow))) {
    return Verify(WithAuthorization(authorization), reader, storage, audience, 5min, 5min, clock);
  }
  std::string ErrorOf(const std::optional<std::string>& authorization,
                      Clock clock = At(std::chrono::seconds(kNow))) {
    auto result = Check(authorization, std::move(clock));
    return result ? "accepted" : std::string(Text(result.error()));
  }
  std::string Bearer(const json& claims, jose::JOSEHeader header = KidHeader()) {
    return "Bearer " + MakeToken(std::move(header), claims);
  }

  FakeReader reader;
  FakeStorage storage;
  Audience audience{*url::Url::Parse("http://svc:8081")};
};

TEST_F(VerifyTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    std::string want;
  } cases[] = {
      {"good", Bearer(GoodClaims()), "accepted"},
      {"lower-case scheme", "bearer " + MakeToken(KidHeader(), GoodClaims()), "accepted"},
      {"upper-case scheme", "BEARER " + MakeToken(KidHeader(), GoodClaims()), "accepted"},
      {"no Authorization", std::nullopt, "No JWT found"},
      {"basic credentials", "Basic dXNlcjpwYXNz", "No JWT found"},
      {"Bearer alone", "Bearer", "No JWT found"},
      {"Bearer and a space", "Bearer ", "No JWT found"},
      {"not a token", "Bearer abc", "Could not parse JWT"},
      {"kid a number", "Bearer " + jose::EncodeSegment(R"({"alg":"RS256","kid":7})") + "." +
                           jose::EncodeSegment("{}") + ".",
       "Could not parse JWT"},
      {"claims not an object", "Bearer " + jose::EncodeSegment(R"({"alg":"RS256","kid":"k1"})") +
                                   "." + jose::EncodeSegment("[1,2]") + ".",
       "Could not parse JWT claims"},
      {"no kid", Bearer(GoodClaims(), {{"alg", "RS256"}}), "Missing 'kid' claim"},
      {"no iss", Bearer(With(GoodClaims(), "iss", kDrop)), "Missing or invalid 'iss' claim"},
      {"iss a number", Bearer(With(GoodClaims(), "iss", 3)), "Missing or invalid 'iss' claim"},
      {"aud a list", Bearer(With(GoodClaims(), "aud", {"http://svc:8081"})),
       "Missing or invalid 'aud' claim"},
      {"aud other host", Bearer(With(GoodClaims(), "aud", "http://other:8081")),
       "Missing or invalid 'aud' claim"},
      {"aud other port", Bearer(With(GoodClaims(), "aud", "http://svc:8082")),
       "Missing or invalid 'aud' claim"},
      {"aud other case and a path", Bearer(With(GoodClaims(), "aud", "HTTP://SVC:8081/x?q")),
       "accepted"},
      {"no exp", Bearer(With(GoodClaims(), "exp", kDrop)), "Missing or invalid 'exp' claim"},
      {"expired", Bearer(With(GoodClaims(), "exp", kNow - 1)), "Missing or invalid 'exp' claim"},
      {"exp text", Bearer(With(GoodClaims(), "exp", "soon")), "Missing or invalid 'exp' claim"},
      {"not yet valid", Bearer(With(GoodClaims(), "nbf", kNow + 1)), "Missing or invalid 'nbf' claim"},
      {"iat beyond skew", Bearer(With(With(GoodClaims(), "iat", kNow + 301), "exp", kNow + 400)),
       "Missing or invalid 'iat' claim"},
      {"too long-lived", Bearer(With(GoodClaims(), "exp", kNow + 301)), "Invalid 'exp' claim (too long)"},
      // Beyond the 64-bit range of seconds a time reads as far in the past.
      {"exp beyond range", Bearer(With(GoodClaims(), "exp", 1e300)), "Missing or invalid 'exp' claim"},
      {"exp far ahead", Bearer(With(GoodClaims(), "exp", 9e18)), "Invalid 'exp' claim (too long)"},
      {"no jti", Bearer(With(GoodClaims(), "jti", kDrop)), "Missing or invalid 'jti' claim"},
      {"jti a number", Bearer(With(GoodClaims(), "jti", 5)), "Missing or invalid 'jti' claim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.authorization), c.want);
  }
}

// A kid or iss longer than 256 bytes names no key: refused with the
// not-found text, with neither a lookup nor a recorded nonce.
TEST_F(VerifyTest, OverlongKeyIdsAndIssuersAreRefusedUnlookedUp) {
  const std::string at_limit(keyserver::kMaxNameLength, 'k'), beyond(keyserver::kMaxNameLength + 1, 'k');
  struct Case {
    std::string name;
    std::string authorization;
    std::string want;
    std::size_t lookups;
  } cases[] = {
      {"kid at the limit", Bearer(GoodClaims(), KidHeader(at_limit)), "accepted", 1},
      {"kid beyond it", Bearer(GoodClaims(), KidHeader(beyond)), "Could not find any matching public key", 0},
      {"iss at the limit", Bearer(With(GoodClaims(), "iss", at_limit)), "accepted", 1},
      {"iss beyond it", Bearer(With(GoodClaims(), "iss", beyond)), "Could not find any matching public key", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader.lookups.clear();
    const std::size_t nonces = storage.seen.size();
    EXPECT_EQ(ErrorOf(c.authorization), c.want);
    EXPECT_EQ(reader.lookups.size(), c.lookups);
    EXPECT_EQ(storage.seen.size(), nonces + c.lookups) << "only an accepted token keeps its nonce";
  }
}

TEST_F(VerifyTest, TimeEdges) {
  const auto second = [](std::int64_t s) { return std::chrono::nanoseconds(std::chrono::seconds(s)); };
  struct Case {
    std::string name;
    json claims;
    std::chrono::nanoseconds now;
    std::string want;
  } cases[] = {
      {"exp equal to now", With(GoodClaims(), "exp", kNow), second(kNow), "accepted"},
      {"exp a nanosecond before now", With(GoodClaims(), "exp", kNow), second(kNow) + 1ns,
       "Missing or invalid 'exp' claim"},
      {"nbf equal to now", With(GoodClaims(), "nbf", kNow), second(kNow), "accepted"},
      {"nbf a second ahead, no skew", With(GoodClaims(), "nbf", kNow + 1), second(kNow),
       "Missing or invalid 'nbf' claim"},
      {"iat at the skew limit",
       With(With(With(GoodClaims(), "iat", kNow + 300), "nbf", kNow), "exp", kNow + 500),
       second(kNow), "accepted"},
      {"fractional exp", With(GoodClaims(), "exp", kNow + 0.5), second(kNow) + 500ms, "accepted"},
      {"fractional exp passed", With(GoodClaims(), "exp", kNow + 0.5), second(kNow) + 500ms + 1ns,
       "Missing or invalid 'exp' claim"},
      {"lifetime 300 s", With(GoodClaims(), "exp", kNow + 300), second(kNow), "accepted"},
      {"lifetime 301 s", With(GoodClaims(), "exp", kNow + 301), second(kNow),
       "Invalid 'exp' claim (too long)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(Bearer(c.claims), At(c.now)), c.want);
  }
}

// A storage that may have lost records (a failover) refuses, as a replay,
// every token that could have been used before: iat minus max_skew.
TEST_F(VerifyTest, ATokenUsableBeforeALossIsRefused) {
  storage.lost_since = TimePoint(std::chrono::seconds(kNow - 10));
  const struct {
    std::string name;
    std::int64_t iat;
    std::string want;
  } cases[] = {
      {"usable before", kNow - 60, "Missing or invalid 'jti' claim"},
      {"issued after, but usable before within the skew", kNow, "Missing or invalid 'jti' claim"},
      {"usable only after", kNow + 290, "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(Bearer(With(With(GoodClaims(), "iat", c.iat), "exp", kNow + 100))), c.want);
    EXPECT_EQ(storage.asked, TimePoint(std::chrono::seconds(c.iat) - 5min));
  }
}

TEST_F(VerifyTest, AnUnsignedTokenLeavesItsNonceBehindForNobody) {
  std::string token = MakeToken(KidHeader(), GoodClaims());
  std::string tampered = token;
  char& middle = tampered[token.rfind('.') + 100];
  middle = middle == 'A' ? 'B' : 'A';
  EXPECT_EQ(ErrorOf("Bearer " + tampered), "Invalid JWT signature");
  EXPECT_TRUE(storage.seen.empty());
  reader.answer = keyserver::ErrPublicKeyNotFound();
  EXPECT_EQ(ErrorOf("Bearer " + token), "Could not find any matching public key");
  reader.answer = Errorf("registry down");
  EXPECT_EQ(ErrorOf("Bearer " + token), "Unexpected key server error");
  EXPECT_TRUE(storage.seen.empty());
  reader.answer.reset();

  // The genuine token still passes once: the forgeries did not use its jti.
  EXPECT_EQ(ErrorOf("Bearer " + token), "accepted");
  EXPECT_EQ(ErrorOf("Bearer " + token), "Missing or invalid 'jti' claim");
  EXPECT_EQ(ErrorOf("Bearer " + tampered), "Missing or invalid 'jti' claim");

  std::string fresh = "Bearer " + MakeToken(KidHeader(), GoodClaims());
  EXPECT_EQ(ErrorOf(fresh), "accepted");
  EXPECT_EQ(ErrorOf(fresh), "Missing or invalid 'jti' claim");
}

TEST_F(VerifyTest, KeyLookup) {
  auto good = Check(Bearer(GoodClaims(), KidHeader("")));
  ASSERT_TRUE(good);
  ASSERT_EQ(reader.lookups.size(), 1u);
  EXPECT_EQ(reader.lookups[0], (std::pair<std::string, std::string>("svc-a", "")));
  EXPECT_EQ(**good->StringClaim("jti"), **jose::Claims(*good).StringClaim("jti"));

  reader.answer = keyserver::ErrPublicKeyNotFound();
  auto notFound = Check(Bearer(GoodClaims()));
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error(), Reason::kKeyNotFound);
  EXPECT_EQ(Text(notFound.error()), "Could not find any matching public key");

  // The same text in another instance is a key server failure, not "not found".
  reader.answer = Errorf("Could not find any matching public key");
  EXPECT_EQ(ErrorOf(Bearer(GoodClaims())), "Unexpected key server error");
  reader.answer = Errorf("unknown public key");
  EXPECT_EQ(ErrorOf(Bearer(GoodClaims())), "Unexpected key server error");

  // A key that cannot make a verifier at all is the key server's fault; a
  // key that names another algorithm than the token's is merely no proof.
  reader.answer.reset();
  jose::JWK short_key = TestKey().JWK();
  short_key.modulus.resize(128);
  reader.key = std::make_shared<const key::PublicKey>(short_key);
  EXPECT_EQ(ErrorOf(Bearer(GoodClaims())), "Unexpected verifier initialization failure");
  jose::JWK hmac = TestKey().JWK();
  hmac.alg = "HS256";
  reader.key = std::make_shared<const key::PublicKey>(hmac);
  EXPECT_EQ(ErrorOf(Bearer(GoodClaims())), "Invalid JWT signature");
}

// The signature check's own words reach the trace; a check that could not be
// made at all (here: a key object OpenSSL cannot work with) is the
// verifier's failure, written as an error line, and gives its nonce back so
// the same token passes once the verifier works.
TEST_F(VerifyTest, ASignatureCheckThatBreaksDownIsNoForgery) {
  struct Seen {
    std::string refusal, detail;
  };
  auto verify = [this](const std::string& token) {
    std::promise<Seen> answer;
    auto seen = std::make_shared<Seen>();
    VerifyAsync(
        WithAuthorization("Bearer " + token), reader, storage, audience, 5min, 5min, At(std::chrono::seconds(kNow)),
        [&answer, seen](Verified verified) {
          if (!verified) seen->refusal = std::string(Text(verified.error()));
          answer.set_value(*seen);
        },
        [seen](std::string_view check, std::optional<Reason>, std::string_view detail) {
          if (check == "signature") seen->detail = std::string(detail);
        });
    return answer.get_future().get();
  };
  const std::string token = MakeToken(KidHeader(), GoodClaims());
  std::string tampered = token;
  char& flipped = tampered[tampered.size() - 10];
  flipped = flipped == 'A' ? 'B' : 'A';

  log::Capture capture;
  const Seen forged = verify(tampered);
  EXPECT_EQ(forged.refusal, "Invalid JWT signature");
  EXPECT_THAT(forged.detail, testing::StartsWith("crypto/rsa: verification error: error:"));
  EXPECT_THAT(capture.Text(), testing::Not(testing::HasSubstr("level=error")));

  jose::JWK jwk = TestKey().JWK();
  jwk.id = "k1";
  reader.key = std::make_shared<const key::PublicKey>(
      jwk, std::make_shared<const jose::VerifierRSA>("k1", jose::PKeyPtr(EVP_PKEY_new())));
  const Seen broken = verify(token);
  EXPECT_EQ(broken.refusal, "Unexpected verifier initialization failure");
  EXPECT_THAT(broken.detail, testing::HasSubstr("RSA context"));
  EXPECT_THAT(capture.Text(),
              testing::HasSubstr("Could not verify JWT signature with public key 'k1': cannot make RSA context"));
  EXPECT_TRUE(storage.seen.empty());

  reader.key = TestPublicKey();
  EXPECT_EQ(verify(token).refusal, "");
  EXPECT_EQ(verify(token).refusal, "Missing or invalid 'jti' claim");
}

TEST_F(VerifyTest, HostileInputGetsTheFixedTexts) {
  std::string nested(100000, '[');
  nested += std::string(100000, ']');
  json many = GoodClaims();
  for (int i = 0; i < 10000; ++i) many[fmt::format("c{}", i)] = i;
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) % 256);
  const std::string header = jose::EncodeSegment(R"({"alg":"RS256","kid":"k1"})");

  struct Case {
    std::string name;
    std::string authorization;
    std::string want;
  } cases[] = {
      {"100 KB token", "Bearer " + std::string(100 * 1024, 'a'), "Could not parse JWT"},
      {"100 KB of dots", "Bearer " + std::string(100 * 1024, '.'), "Could not parse JWT"},
      {"binary garbage", "Bearer " + garbage, "Could not parse JWT"},
      {"deeply nested claims", "Bearer " + header + "." + jose::EncodeSegment(nested) + ".",
       "Could not parse JWT claims"},
      {"deeply nested header", "Bearer " + jose::EncodeSegment(nested) + "." + jose::EncodeSegment("{}") + ".",
       "Could not parse JWT"},
      {"10000 claims", Bearer(many), "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.authorization), c.want);
  }
}

// With token_header the token comes from that field only: the client's own
// Authorization is no token, and more than one of the field (a spelling
// with "_" for "-" counting, as a CGI-style service would read it the same)
// is refused with a text naming it.
TEST_F(VerifyTest, TheTokenIsReadFromItsFieldOnly) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::string good = Bearer(GoodClaims());
  struct Case {
    std::string name, field;
    Fields fields;
    std::string want;
  } cases[] = {
      {"beside the service's Basic credentials", "X-Service-Token",
       {{"Authorization", "Basic dXNlcjpwYXNz"}, {"x-service-token", Bearer(GoodClaims())}}, "accepted"},
      {"a token in Authorization is none", "X-Service-Token", {{"Authorization", Bearer(GoodClaims())}},
       "No JWT found"},
      {"two of the field", "X-Service-Token", {{"X-Service-Token", good}, {"X-SERVICE-TOKEN", good}},
       "Multiple X-Service-Token headers"},
      {"the field and its spelling with underscores", "X-Service-Token",
       {{"X-Service-Token", Bearer(GoodClaims())}, {"X_Service_Token", "Bearer forged"}},
       "Multiple X-Service-Token headers"},
      {"only the spelling with underscores", "X-Service-Token", {{"X_Service_Token", Bearer(GoodClaims())}},
       "No JWT found"},
      {"two Authorization fields by default", "Authorization", {{"Authorization", good}, {"Authorization", good}},
       "Multiple Authorization headers"},
      {"the default field in other letters", "authorization", {{"AUTHORIZATION", Bearer(GoodClaims())}},
       "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::Request request = WithAuthorization(std::nullopt);
    for (const auto& [name, value] : c.fields) request.header.Add(name, value);
    auto verified = Verify(request, reader, storage, audience, 5min, 5min, At(std::chrono::seconds(kNow)),
                           jose::Algorithms::Default(), c.field);
    EXPECT_EQ(verified ? "accepted" : Text(verified.error(), c.field), c.want);
  }
  // The default field's refusal is the same reason as any other field's.
  auto twice = WithAuthorization(good);
  twice.header.Add("Authorization", good);
  auto refused = Verify(twice, reader, storage, audience, 5min, 5min, At(std::chrono::seconds(kNow)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Reason::kMultipleAuthorization);
}

TEST(VerifyAudienceTest, SchemeAndHostOnly) {
  // Each case is asked of the parser and of the prepared Audience, whose
  // quick comparison must never answer otherwise than the parser.
  struct Case {
    std::string expected;
    std::string audience;
    bool want;
  } cases[] = {
      {"https://svc.example", "https://svc.example", true},
      {"https://svc.example", "HTTPS://Svc.Example/path?q=1", true},
      {"https://svc.example", "HTTPS://SVC.EXAMPLE", true},
      {"https://svc.example", "https://user@svc.example", true},
      {"https://svc.example", "https://svc.example:443", false},
      {"https://svc.example", "http://svc.example", false},
      {"https://svc.example", "svc.example", false},
      {"https://svc.example", "https://svc.example.evil", false},
      {"https://svc.example", "https://svc.exampl", false},
      {"https://svc.example", "%zz", false},
      {"https://svc.example", "", false},
      {"http://svc:8081/base?x", "http://svc:8081", true},
      {"http://svc:8081", "http://SVC:8081/", true},
      {"http://svc:8081", "http://svc:80810", false},
      {"http://[::1]:8081", "http://[::1]:8081", true},
      {"http://[::1]:8081", "http://[0::1]:8081", false},
      // Escapes in the expected host leave the decision to the parser alone.
      {"http://caf%C3%A9", "http://caf%C3%A9", true},
      {"http://caf%C3%A9", "http://caf%c3%a9", true},
      {"http://caf%C3%A9", "http://caf\xC3\xA9", true},
      {"http://caf%C3%A9", "http://CAF\xC3\xA9", true},
      {"http://caf%C3%A9", "http://caf\xC3\x89", false},
      {"http://user@svc", "http://svc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected + " vs " + c.audience);
    auto expected = url::Url::Parse(c.expected);
    ASSERT_TRUE(expected);
    EXPECT_EQ(verifyAudience(c.audience, *expected), c.want);
    EXPECT_EQ(Audience(*expected).Matches(c.audience), c.want);
  }
}

// Components made through the registries by the handler tests.
class RefusingClaims : public claims::Verifier {
 public:
  Status Handle(const ostrel::Request&, const jose::Claims&) override {
    return Failf("Required claim not found: role");
  }
  stop::Done Stop() override {
    order().push_back("claims");
    return stop::AlreadyDone();
  }
  static std::vector<std::string>& order() {
    static std::vector<std::string> stops;
    return stops;
  }
};

class RegisteredReader : public FakeReader {
 public:
  stop::Done Stop() override {
    RefusingClaims::order().push_back("reader");
    return stop::AlreadyDone();
  }
};
class RegisteredStorage : public FakeStorage {
 public:
  stop::Done Stop() override {
    RefusingClaims::order().push_back("storage");
    return stop::AlreadyDone();
  }
};

void RegisterFakes() {
  static bool done = [] {
    keyserver::RegisterReader("verifier-test", [](const config::RegistrableComponentConfig&)
                                                   -> Result<keyserver::ReaderPtr> {
      return std::make_unique<RegisteredReader>();
    });
    noncestorage::Register("verifier-test", [](const config::RegistrableComponentConfig&)
                                                -> Result<noncestorage::NonceStoragePtr> {
      return std::make_unique<RegisteredStorage>();
    });
    claims::Register("verifier-test-refusing", [](const config::RegistrableComponentConfig&)
                                                   -> Result<claims::VerifierPtr> {
      return std::make_unique<RefusingClaims>();
    });
    return true;
  }();
  (void)done;
}

config::VerifierConfig HandlerConfig() {
  RegisterFakes();
  config::VerifierConfig cfg;
  cfg.upstream = *url::Url::Parse("http://backend:9000/api?x=1");
  cfg.audience = *url::Url::Parse("http://svc:8081");
  cfg.key_server.type = "verifier-test";
  cfg.nonce_storage.type = "verifier-test";
  cfg.claims_verifiers.emplace();
  return cfg;
}

// Algorithm confusion: a token whose "alg" is not accepted, or does not fit
// the key its kid names, is refused as any bad signature is, whatever its
// signature holds; the debug line says why.
TEST_F(VerifyTest, AlgorithmConfusion) {
  jose::PKeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ec);
  const jose::KeySigner ecSigner(jose::Algorithm::ES256, "k1", jose::ShareKey(ec.get()));
  auto ecJWK = jose::PublicJWKOf(ec.get(), "k1");
  ASSERT_TRUE(ecJWK);
  const auto ecKey = std::make_shared<const key::PublicKey>(*ecJWK);

  // Signs the token's signing input with a given function.
  auto token = [](jose::JOSEHeader header, const std::function<std::string(const std::string&)>& sign) {
    jose::Claims values;
    const json claims = GoodClaims();
    for (const auto& [name, value] : claims.items()) values.Add(name, value);
    auto made = jose::NewJWT(header, values);
    made->signature = sign(made->Data());
    return "Bearer " + made->Encode();
  };
  // The classic forgery: HMAC keyed with the verifier's public key, which
  // anyone may hold.
  auto hmacWithPublicKey = [](const std::string& data) {
    const std::string secret = TestKey().JWK().modulus;
    unsigned char mac[64];
    std::size_t size = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac, &size);
    return std::string(reinterpret_cast<const char*>(mac), size);
  };
  auto rsa = [](const std::string& data) { return *TestKey().Signer()->Sign(data); };
  auto es256 = [&ecSigner](const std::string& data) { return *ecSigner.Sign(data); };
  auto header = [](std::string alg) { return jose::JOSEHeader{{"alg", std::move(alg)}, {"kid", "k1"}}; };
  jose::JWK rs384 = TestKey().JWK();
  rs384.alg = "RS384";
  const auto rs384Key = std::make_shared<const key::PublicKey>(rs384);
  jose::Algorithms rsaAndEc = jose::Algorithms::Default();
  rsaAndEc.Add(jose::Algorithm::ES256);
  jose::Algorithms ecOnly;
  ecOnly.Add(jose::Algorithm::ES256);

  const struct {
    std::string name;
    std::string authorization;
    key::PublicKeyPtr key;
    jose::Algorithms accepted;
    std::string want, debug;
  } cases[] = {
      {"RS256 by an RSA key", token(header("RS256"), rsa), TestPublicKey(), {}, "accepted", ""},
      {"HS256 keyed with the public key", token(header("HS256"), hmacWithPublicKey), TestPublicKey(), {},
       "Invalid JWT signature", "algorithm \"HS256\" is not accepted (accepted: RS256)"},
      {"HS256 even when every algorithm is accepted", token(header("HS256"), hmacWithPublicKey), TestPublicKey(),
       rsaAndEc, "Invalid JWT signature", "algorithm \"HS256\" is not accepted"},
      {"none without a signature", token(header("none"), [](const std::string&) { return std::string(); }),
       TestPublicKey(), {}, "Invalid JWT signature", "algorithm \"none\" is not accepted"},
      {"ES256 naming an RSA kid", token(header("ES256"), es256), TestPublicKey(), rsaAndEc,
       "Invalid JWT signature", "key of type RSA cannot verify ES256 signatures"},
      {"RS256 naming an EC kid", token(header("RS256"), rsa), ecKey, rsaAndEc, "Invalid JWT signature",
       "key of type P-256 cannot verify RS256 signatures"},
      {"ES256 by the EC key", token(header("ES256"), es256), ecKey, rsaAndEc, "accepted", ""},
      {"ES256 not accepted by default", token(header("ES256"), es256), ecKey, {}, "Invalid JWT signature",
       "algorithm \"ES256\" is not accepted (accepted: RS256)"},
      {"RS256 when only ES256 is accepted", token(header("RS256"), rsa), TestPublicKey(), ecOnly,
       "Invalid JWT signature", "algorithm \"RS256\" is not accepted (accepted: ES256)"},
      {"a JWK whose alg disagrees", token(header("RS256"), rsa), rs384Key, {}, "Invalid JWT signature",
       "key is for \"RS384\", not RS256"},
      {"alg in other letter case", token(header("rs256"), rsa), TestPublicKey(), {}, "Invalid JWT signature",
       "algorithm \"rs256\" is not accepted"},
  };
  const log::Level level = log::GetLevel();
  log::SetLevel(log::Level::Debug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    reader.key = c.key;
    const jose::Algorithms accepted = c.accepted.Empty() ? jose::Algorithms::Default() : c.accepted;
    auto verified = Verify(WithAuthorization(c.authorization), reader, storage, audience, 5min, 5min,
                           At(std::chrono::seconds(kNow)), accepted);
    EXPECT_EQ(verified ? "accepted" : std::string(Text(verified.error())), c.want);
    // Compared without quotes: the log line quotes the message and escapes
    // the quotes inside it.
    auto unquoted = [](std::string text) {
      std::erase_if(text, [](char ch) { return ch == '"' || ch == '\\'; });
      return text;
    };
    if (!c.debug.empty()) {
      EXPECT_THAT(unquoted(capture.Text()), testing::HasSubstr(unquoted(c.debug)));
    }
  }
  log::SetLevel(level);
}

// The accepted list is checked once, at start: "none" and HMAC are refused
// even there.
TEST(NewJWTVerifierHandlerTest, AlgorithmsAreCheckedAtStart) {
  const struct {
    std::vector<std::string> list;
    std::string want;
  } cases[] = {
      {{"RS256", "none"},
       "invalid algorithms: algorithm \"none\" is never accepted: tokens signed with it prove nothing to a public key"},
      {{"HS384"},
       "invalid algorithms: algorithm \"HS384\" is never accepted: tokens signed with it prove nothing to a public key"},
      {{}, "invalid algorithms: no algorithm accepted: the list of algorithms is empty"},
      {{"ES521"}, "invalid algorithms: unsupported algorithm \"ES521\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    config::VerifierConfig cfg;
    cfg.upstream = *url::Url::Parse("http://127.0.0.1:1");
    cfg.audience = *url::Url::Parse("http://svc:8081");
    cfg.key_server.type = "nosuch";
    cfg.algorithms = c.list;
    auto handler = NewJWTVerifierHandler(cfg);
    ASSERT_FALSE(handler);
    EXPECT_EQ(handler.error().message(), c.want);
  }
}

TEST(NewJWTVerifierHandlerTest, CreationChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(config::VerifierConfig&)> change;
    std::string want;
  } cases[] = {
      {"nothing at all", [](auto& c) { c = config::VerifierConfig(); }, "no upstream specified"},
      {"no audience", [](auto& c) { c.audience.reset(); c.key_server.type.clear(); },
       "no audience specified"},
      {"no key server", [](auto& c) { c.key_server.type.clear(); }, "no key server specified"},
      {"unknown key server", [](auto& c) { c.key_server.type = "nosuch"; },
       "server: unknown ReaderConstructor \"nosuch\" (forgotten import?); known: verifier-test"},
      {"unknown nonce storage", [](auto& c) { c.nonce_storage.type = ""; },
       "server: unknown NonceStorage \"\" (forgotten import?); known: verifier-test"},
      {"unknown claims verifier", [](auto& c) { c.claims_verifiers->push_back({"nosuch", {}}); },
       "could not instantiate claim verifier: server: unknown Verifier Constructor type \"nosuch\" "
       "(forgotten import?); known: verifier-test-refusing"},
      {"claim field that is no field name", [](auto& c) { c.forward_claims = {{"sub", "X Subject"}}; },
       "forward_claims: the field \"X Subject\" of claim \"sub\" is not a valid header field name"},
      {"claim in the token's own field", [](auto& c) { c.forward_claims = {{"sub", "authorization"}}; },
       "forward_claims: the field \"authorization\" of claim \"sub\" is the field the token arrives in"},
      {"claim in token_header's field spelt with underscores",
       [](auto& c) {
         c.token_header = "X-Service-Token";
         c.forward_claims = {{"sub", "x_service_token"}};
       },
       "forward_claims: the field \"x_service_token\" of claim \"sub\" is the field the token arrives in"},
      {"token_header that is no field name", [](auto& c) { c.token_header = "X Token"; },
       "token_header: \"X Token\" is not a valid header field name"},
      {"token_header of one hop", [](auto& c) { c.token_header = "Proxy-Authorization"; },
       "token_header: \"Proxy-Authorization\" is a hop-by-hop or framing field"},
      {"unauthenticated path that is no path", [](auto& c) { c.unauthenticated_paths = {"healthz"}; },
       "unauthenticated_paths: \"healthz\" is no path starting with \"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = HandlerConfig();
    c.change(cfg);
    auto handler = NewJWTVerifierHandler(cfg);
    ASSERT_FALSE(handler);
    EXPECT_EQ(handler.error().message(), c.want);
  }
}

ostrel::RequestPtr Incoming(std::string authorization) {
  auto request = std::make_shared<ostrel::Request>(WithAuthorization(std::move(authorization)));
  request->host = "svc:8081";
  request->header.Add("Host", "svc:8081");
  return request;
}

TEST(NewJWTVerifierHandlerTest, AnswersAndRoutes) {
  auto cfg = HandlerConfig();
  auto clock = At(std::chrono::seconds(kNow));
  auto handler = NewJWTVerifierHandler(cfg, clock);
  ASSERT_TRUE(handler);

  auto refused = Incoming("Basic x");
  ostrel::ProxyCtx refusedCtx(nullptr, refused, 1);
  auto answer = (**handler)(refused, refusedCtx);
  ASSERT_NE(answer.response, nullptr);
  EXPECT_EQ(answer.response->status_code, 403);
  EXPECT_EQ(answer.response->header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(support::BodyText(answer.response->body), "sealpost: unable to verify request: No JWT found");

  std::string authorization = "Bearer " + MakeToken(KidHeader(), GoodClaims());
  auto accepted = Incoming(authorization);
  ostrel::ProxyCtx ctx(nullptr, accepted, 2);
  auto forwarded = (**handler)(accepted, ctx);
  EXPECT_EQ(forwarded.response, nullptr);
  EXPECT_EQ(accepted->url.String(), "http://backend:9000/api/items?x=1&y=2");
  EXPECT_EQ(accepted->header.Get("Host"), "svc:8081");
  EXPECT_EQ(accepted->header.Get("Authorization"), authorization);
  EXPECT_EQ(ctx.RoundTripper, nullptr);
}

TEST(NewJWTVerifierHandlerTest, RefusingClaimsVerifierAndStopOrder) {
  auto cfg = HandlerConfig();
  cfg.claims_verifiers->push_back({"verifier-test-refusing", {}});
  auto handler = NewJWTVerifierHandler(cfg, At(std::chrono::seconds(kNow)));
  ASSERT_TRUE(handler);
  auto request = Incoming("Bearer " + MakeToken(KidHeader(), GoodClaims()));
  ostrel::ProxyCtx ctx(nullptr, request, 1);
  auto answer = (**handler)(request, ctx);
  ASSERT_NE(answer.response, nullptr);
  EXPECT_EQ(answer.response->status_code, 403);
  EXPECT_EQ(support::BodyText(answer.response->body), "Error verifying claims: Required claim not found: role");

  RefusingClaims::order().clear();
  EXPECT_TRUE((*handler)->Stop().WaitFor(5s));
  EXPECT_EQ(RefusingClaims::order(), (std::vector<std::string>{"reader", "storage", "claims"}));
}

// The client's claim fields go from every request, refused and
// unauthenticated ones too; an accepted one gets the token's instead, and
// with forward_token off no request keeps its Authorization field.
TEST(NewJWTVerifierHandlerTest, ClaimFieldsTokenFieldAndUnauthenticatedPaths) {
  auto cfg = HandlerConfig();
  cfg.forward_claims = {{"sub", "X-Sealpost-Subject"}, {"iss", "X-Sealpost-Issuer"}};
  cfg.forward_token = false;
  cfg.unauthenticated_paths = {"/healthz"};
  auto handler = NewJWTVerifierHandler(cfg, At(std::chrono::seconds(kNow)));
  ASSERT_TRUE(handler);
  const std::string token = "Bearer " + MakeToken(KidHeader(), With(GoodClaims(), "sub", "alice"));
  struct Case {
    std::string name;
    std::string target;
    std::string authorization;
    int status;  // 0: forwarded
    std::vector<std::string> subject;
    std::string url;  // where a forwarded request goes
  } cases[] = {
      {"refused", "/items", "Basic x", 403, {}, ""},
      {"unauthenticated path with a token", "/healthz", token, 0, {}, "http://backend:9000/api/healthz?x=1"},
      {"the same token again: nothing was recorded", "/healthz", token, 0, {}, "http://backend:9000/api/healthz?x=1"},
      {"accepted", "/items?y=2", token, 0, {"alice"}, "http://backend:9000/api/items?x=1&y=2"},
      {"replayed", "/items", token, 403, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Incoming(c.authorization);
    request->url = *url::Url::Parse(c.target);
    request->header.Add("X-Sealpost-Subject", "mallory");
    request->header.Add("x-sealpost-issuer", "mallory");
    request->header.Add("X-SEALPOST-SUBJECT", "mallory again");
    ostrel::ProxyCtx ctx(nullptr, request, 1);
    auto answer = (**handler)(request, ctx);
    EXPECT_EQ(answer.response ? answer.response->status_code : 0, c.status);
    EXPECT_EQ(request->header.Values("X-Sealpost-Subject"), c.subject);
    if (c.status != 0) continue;
    EXPECT_EQ(request->url.String(), c.url);
    EXPECT_FALSE(request->header.Has("Authorization"));
    EXPECT_EQ(request->header.Values("X-Sealpost-Issuer"),
              c.subject.empty() ? std::vector<std::string>{} : std::vector<std::string>{"svc-a"});
  }
}

// With token_header, the client's own Authorization reaches the upstream
// untouched, forward_token applies to the token's field, and a claim may go
// in Authorization, whose client values then go as any claim field's do.
TEST(NewJWTVerifierHandlerTest, TokenHeaderLeavesAuthorizationToTheService) {
  auto cfg = HandlerConfig();
  cfg.token_header = "X-Service-Token";
  cfg.forward_token = false;
  auto handler = NewJWTVerifierHandler(cfg, At(std::chrono::seconds(kNow)));
  ASSERT_TRUE(handler);
  auto request = Incoming("Basic dXNlcjpwYXNz");
  request->header.Add("X-Service-Token", "Bearer " + MakeToken(KidHeader(), GoodClaims()));
  ostrel::ProxyCtx ctx(nullptr, request, 1);
  auto answer = (**handler)(request, ctx);
  ASSERT_EQ(answer.response, nullptr) << support::BodyText(answer.response->body);
  EXPECT_EQ(request->header.Values("Authorization"), std::vector<std::string>{"Basic dXNlcjpwYXNz"});
  EXPECT_FALSE(request->header.Has("X-Service-Token"));

  auto twice = Incoming("Basic dXNlcjpwYXNz");
  twice->header.Add("X-Service-Token", "Bearer a");
  twice->header.Add("X-Service-Token", "Bearer b");
  ostrel::ProxyCtx twiceCtx(nullptr, twice, 2);
  auto refused = (**handler)(twice, twiceCtx);
  ASSERT_NE(refused.response, nullptr);
  EXPECT_EQ(support::BodyText(refused.response->body),
            "sealpost: unable to verify request: Multiple X-Service-Token headers");
}

// Every refusal VerifyAsync makes has an outcome of its own in the metrics,
// none falls through to "other".
TEST_F(VerifyTest, EveryRefusalHasItsOutcome) {
  jose::JWK short_key = TestKey().JWK();
  short_key.modulus.resize(128);
  std::string tampered = Bearer(GoodClaims());
  // A character well inside the signature: the last one also holds padding bits.
  char& flipped = tampered[tampered.size() - 10];
  flipped = flipped == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    std::function<void(FakeReader&)> setUp;
    std::string_view outcome;
  } cases[] = {
      {"no token", std::nullopt, {}, "no_token"},
      {"not a token", "Bearer abc", {}, "unparsable"},
      {"claims not an object",
       "Bearer " + jose::EncodeSegment(R"({"alg":"RS256","kid":"k1"})") + "." + jose::EncodeSegment("[1]") + ".", {},
       "unparsable"},
      {"no kid", Bearer(GoodClaims(), {{"alg", "RS256"}}), {}, "no_kid"},
      {"no iss", Bearer(With(GoodClaims(), "iss", kDrop)), {}, "iss"},
      {"other audience", Bearer(With(GoodClaims(), "aud", "http://other:8081")), {}, "aud"},
      {"expired", Bearer(With(GoodClaims(), "exp", kNow - 1)), {}, "exp"},
      {"too long-lived", Bearer(With(GoodClaims(), "exp", kNow + 301)), {}, "exp_too_long"},
      {"not yet valid", Bearer(With(GoodClaims(), "nbf", kNow + 1)), {}, "nbf"},
      {"iat beyond skew", Bearer(With(With(GoodClaims(), "iat", kNow + 301), "exp", kNow + 400)), {}, "iat"},
      {"no jti", Bearer(With(GoodClaims(), "jti", kDrop)), {}, "jti_replay"},
      {"key not found", Bearer(GoodClaims()), [](FakeReader& r) { r.answer = keyserver::ErrPublicKeyNotFound(); },
       "key_not_found"},
      {"key server failure", Bearer(GoodClaims()), [](FakeReader& r) { r.answer = Errorf("registry down"); },
       "key_server_error"},
      {"key that makes no verifier", Bearer(GoodClaims()),
       [&short_key](FakeReader& r) { r.key = std::make_shared<const key::PublicKey>(short_key); }, "verifier_init"},
      {"altered signature", tampered, {}, "signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader fresh;
    reader.answer = fresh.answer;
    reader.key = fresh.key;
    if (c.setUp) c.setUp(reader);
    auto refused = Check(c.authorization);
    ASSERT_FALSE(refused);
    EXPECT_EQ(Label(refused.error()), c.outcome) << Text(refused.error());
  }
  // Several Authorization fields give no one token either.
  ostrel::Request twice = WithAuthorization(Bearer(GoodClaims()));
  twice.header.Add("Authorization", Bearer(GoodClaims()));
  auto refused = Verify(twice, reader, storage, audience, 5min, 5min, At(std::chrono::seconds(kNow)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Reason::kMultipleAuthorization);
  EXPECT_EQ(Label(refused.error()), "no_token");
}

}  // namespace
}  // namespace sealpost::jwt::verifier
