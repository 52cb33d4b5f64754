#include "jose/jwt.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "jose/rsa.h"

namespace sealpost::jose {
namespace {

std::string Segment(std::string_view json) { return EncodeSegment(json); }

std::string Token(std::string_view header, std::string_view payload, std::string_view signature = "") {
  return Segment(header) + "." + Segment(payload) + "." + EncodeSegment(signature);
}

TEST(ParseJWS, ReportsTheFirstFailure) {
  const std::string good_header = Segment(R"({"alg":"RS256"})");
  const struct {
    std::string name;
    std::string raw;
    std::string want;  // error message, or its prefix when it ends in "..."
  } cases[] = {
      {"empty text", "", "malformed JWS, only 1 segments"},
      {"one dot", "a.b", "malformed JWS, only 2 segments"},
      {"three dots", "a.b.c.d", "malformed JWS, only 4 segments"},
      {"header not base64", "*." + Segment("{}") + ".", "malformed JWS, unable to decode header, illegal base64..."},
      {"header not JSON", Segment("{") + "..", "malformed JWS, unable to decode header, ..."},
      {"header value a number", Segment(R"({"alg":"RS256","kid":7})") + "..",
       "malformed JWS, unable to decode header, ..."},
      {"header an array", Segment(R"(["alg"])") + "..", "malformed JWS, unable to decode header, ..."},
      {"header without alg", Segment(R"({"typ":"JWT"})") + "..", R"(malformed JWS, header missing "alg" parameter)"},
      {"payload of length 1 mod 4", good_header + ".abcde.", "malformed JWS, unable to decode payload: ..."},
      {"signature not base64", good_header + "..$$", "malformed JWS, unable to decode signature: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJWT(c.raw);
    ASSERT_FALSE(parsed);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(parsed.error().message().starts_with(c.want.substr(0, c.want.size() - 3))) << parsed.error().message();
    } else {
      EXPECT_EQ(parsed.error().message(), c.want);
    }
  }
}

TEST(ParseJWS, KeepsRawSegmentsAndDecodesTheRest) {
  const std::string header = Segment(R"({"alg":"","kid":"k1"})");
  const std::string payload = Segment(R"({"iss":"svc"})");
  const std::string raw = header + "." + payload + "." + EncodeSegment("sig");
  auto token = ParseJWT(raw);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->RawHeader(), header);
  EXPECT_EQ(token->RawPayload(), payload);
  EXPECT_EQ(token->header.at("alg"), "");  // an empty alg passes
  EXPECT_EQ(token->KeyID(), "k1");
  EXPECT_EQ(token->payload, R"({"iss":"svc"})");
  EXPECT_EQ(token->signature, "sig");
  EXPECT_EQ(token->Data(), header + "." + payload);
  EXPECT_EQ(token->Encode(), raw);
}

TEST(ParseJWS, EmptySignatureAndPaddingOptional) {
  auto bare = ParseJWT(Token(R"({"alg":"x"})", "{}"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->signature, "");
  EXPECT_FALSE(bare->KeyID());

  // "{}" encodes to "e30" (padded "e30="): both spellings decode alike.
  auto padded = ParseJWT(Segment(R"({"alg":"x"})") + ".e30=.");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->payload, "{}");
  EXPECT_EQ(padded->RawPayload(), "e30=");
}

TEST(DecodeSegment, PaddingRules) {
  const struct {
    std::string name, text;
    bool ok;
    std::string want;
  } cases[] = {
      {"unpadded", "QQ", true, "A"},        {"padded", "QQ==", true, "A"},   {"one pad", "QUI", true, "AB"},
      {"full group", "QUJD", true, "ABC"},  {"url alphabet", "-_8", true, "\xfb\xff"},
      {"length 1 mod 4", "QUJDR", false, ""}, {"standard alphabet", "+/8=", false, ""},
      {"pad inside", "Q=QQ", false, ""},    {"too much padding", "Q===", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeSegment(c.text);
    ASSERT_EQ(decoded.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*decoded, c.want);
    }
  }
  EXPECT_EQ(EncodeSegment("A"), "QQ");
  EXPECT_EQ(EncodeSegment("AB"), "QUI");
}

TEST(NewJWT, SortedHeaderWithoutPaddingAndIntegersKept) {
  JOSEHeader header{{"kid", "k"}, {"alg", "RS256"}};
  Claims claims;
  claims.Add("iss", "svc");
  claims.Add("exp", std::int64_t{1700000000});
  claims.Add("aud", "http://x");
  auto token = NewJWT(header, claims);
  ASSERT_TRUE(token);
  EXPECT_EQ(header.at("typ"), "JWT");  // the caller's header is changed
  EXPECT_EQ(*DecodeSegment(token->RawHeader()), R"({"alg":"RS256","kid":"k","typ":"JWT"})");
  EXPECT_EQ(token->payload, R"({"aud":"http://x","exp":1700000000,"iss":"svc"})");
  EXPECT_EQ(token->RawPayload(), EncodeSegment(token->payload));
  EXPECT_EQ(token->RawHeader().find('='), std::string::npos);
  EXPECT_EQ(token->RawPayload().find('='), std::string::npos);
  EXPECT_TRUE(token->Encode().ends_with("."));
}

TEST(Claims, DecodeForms) {
  auto decode = [](std::string_view payload) {
    JWT token;
    token.payload = payload;
    return token.Claims();
  };
  auto null_claims = decode("null");
  ASSERT_TRUE(null_claims);
  EXPECT_TRUE(null_claims->Values().empty());
  for (std::string_view bad : {"[]", "5", "\"x\"", "{", "{} x"}) {
    SCOPED_TRACE(bad);
    auto claims = decode(bad);
    ASSERT_FALSE(claims);
    EXPECT_TRUE(claims.error().message().starts_with("malformed JWT claims, unable to decode: "));
  }
  auto numbers = decode(R"({"n":7,"big":18446744073709551615,"neg":-3})");
  ASSERT_TRUE(numbers);
  for (const char* name : {"n", "big", "neg"}) EXPECT_TRUE(numbers->Find(name)->is_number_float()) << name;
}

TEST(Claims, AccessorOutcomes) {
  JWT token;
  token.payload = R"({"s":"text","null":null,"n":7,"f":-1.9,"list":["a","b"],"empty":[],"mixed":["a",1],
                      "huge":1e300,"obj":{}})";
  auto parsed = token.Claims();
  ASSERT_TRUE(parsed);
  Claims claims = *parsed;
  claims.Add("i64", std::int64_t{-42});

  EXPECT_EQ(*claims.StringClaim("s"), "text");
  EXPECT_EQ(*claims.StringClaim("absent"), std::nullopt);
  EXPECT_EQ(claims.StringClaim("null").error().message(), "unable to parse claim as string: null");
  EXPECT_EQ(claims.StringClaim("n").error().message(), "unable to parse claim as string: n");

  EXPECT_EQ(*claims.StringsClaim("list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*claims.StringsClaim("empty"), std::vector<std::string>{});
  EXPECT_EQ(claims.StringsClaim("mixed").error().message(), "unable to parse claim as string array: mixed");
  EXPECT_EQ(claims.StringsClaim("s").error().message(), "unable to parse claim as string array: s");
  EXPECT_EQ(*claims.StringsClaim("absent"), std::nullopt);

  EXPECT_EQ(*claims.Int64Claim("n"), 7);
  EXPECT_EQ(*claims.Int64Claim("f"), -1);
  EXPECT_EQ(*claims.Int64Claim("i64"), -42);
  EXPECT_EQ(*claims.Int64Claim("huge"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(claims.Int64Claim("s").error().message(), "unable to parse claim as int64: s");

  EXPECT_EQ(*claims.Float64Claim("f"), -1.9);
  EXPECT_EQ(*claims.Float64Claim("i64"), -42.0);
  EXPECT_EQ(claims.Float64Claim("obj").error().message(), "unable to parse claim as float64: obj");
}

TEST(Claims, TimeClaimArithmetic) {
  const struct {
    std::string name;
    nlohmann::json value;
    Time want;
  } cases[] = {
      {"whole seconds", 1700000000.0, {1700000000, 0}},
      {"integer from the signer", std::int64_t{1700000000}, {1700000000, 0}},
      {"one and a half", 1.5, {1, 500000000}},
      {"minus one and a half", -1.5, {-2, 500000000}},
      {"huge positive is far in the past", 1e300, {std::numeric_limits<std::int64_t>::min(), 0}},
      {"huge negative", -1e300, {std::numeric_limits<std::int64_t>::min(), 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Claims claims;
    claims.Add("t", c.value);
    auto time = claims.TimeClaim("t");
    ASSERT_TRUE(time && time->has_value());
    EXPECT_EQ(**time, c.want);
  }
  Claims claims;
  claims.Add("text", "soon");
  EXPECT_EQ(claims.TimeClaim("text").error().message(), "unable to parse claim as float64: text");
  EXPECT_EQ(*claims.TimeClaim("absent"), std::nullopt);
}

TEST(Time, SaturatingArithmetic) {
  const Time min{std::numeric_limits<std::int64_t>::min(), 0};
  const Time max{std::numeric_limits<std::int64_t>::max(), 0};
  EXPECT_EQ(max.Sub(min), std::chrono::nanoseconds::max());
  EXPECT_EQ(min.Sub(max), std::chrono::nanoseconds::min());
  EXPECT_EQ((Time{301, 0}).Sub(Time{1, 0}), std::chrono::seconds(300));
  EXPECT_EQ((Time{0, 0}).Add(-std::chrono::nanoseconds(1)), (Time{-1, 999999999}));
  EXPECT_EQ(min.Add(-std::chrono::hours(1)), min);
  EXPECT_EQ(min.ToTimePoint(), Time::TimePoint::min());
  const auto now = Time::TimePoint(std::chrono::nanoseconds(-1'500'000'000));
  EXPECT_EQ(Time::FromTimePoint(now), (Time{-2, 500000000}));
  EXPECT_EQ(Time::FromTimePoint(now).ToTimePoint(), now);
  EXPECT_LT((Time{1, 0}), (Time{1, 1}));
}

class FixedSigner : public Signer {
 public:
  std::string Alg() const override { return "RS256"; }
  std::string ID() const override { return "key-1"; }
  Result<std::string> Sign(std::string_view data) const override { return "sig:" + std::string(data); }
  Status Verify(std::string_view, std::string_view) const override { return {}; }
};

TEST(NewSignedJWT, SignsTheSigningInput) {
  Claims claims;
  claims.Add("jti", "n");
  auto token = NewSignedJWT(claims, FixedSigner());
  ASSERT_TRUE(token);
  EXPECT_EQ(*DecodeSegment((*token)->RawHeader()), R"({"alg":"RS256","kid":"key-1","typ":"JWT"})");
  EXPECT_EQ((*token)->signature, "sig:" + (*token)->Data());
  auto reparsed = ParseJWT((*token)->Encode());
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(reparsed->signature, (*token)->signature);
}

}  // namespace
}  // namespace sealpost::jose
