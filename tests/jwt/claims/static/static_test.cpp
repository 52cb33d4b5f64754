#include "jwt/claims/static/static.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.h"

namespace sealpost::jwt::claims::static_ {
namespace {

jose::Claims TokenClaims(std::string_view payload) {
  jose::JWT token;
  token.payload = payload;
  auto claims = token.Claims();
  EXPECT_TRUE(claims);
  return *claims;
}

Status Check(const std::string& options, std::string_view payload) {
  auto verifier = New({"static", YAML::Load(options)});
  EXPECT_TRUE(verifier);
  return (*verifier)->Handle(ostrel::Request(), TokenClaims(payload));
}

TEST(Static, DeepEqualityBetweenYAMLAndTokenValues) {
  const struct {
    std::string name, required, token;
    bool pass;
  } cases[] = {
      {"same text", "iss: svc-a", R"({"iss":"svc-a"})", true},
      {"text case matters", "iss: svc-a", R"({"iss":"Svc-A"})", false},
      {"plain integer never matches", "exp: 42", R"({"exp":42})", false},
      {"hex integer never matches", "exp: 0x2A", R"({"exp":42})", false},
      {"YAML double matches the token's number", "exp: 42.0", R"({"exp":42})", true},
      {"exponent form is a double", "exp: 1e3", R"({"exp":1000})", true},
      {"leading-zero non-octal is a double", "n: 08", R"({"n":8})", true},
      {"integer beyond 64 bits is a double", "n: 100000000000000000000", R"({"n":1e20})", true},
      {"negative beyond 64 bits is a double", "n: -18446744073709551615", R"({"n":-18446744073709551615})", true},
      {"unsigned 64-bit is an integer", "n: 18446744073709551615", R"({"n":18446744073709551615})", false},
      {"different double", "exp: 42.5", R"({"exp":42})", false},
      {"quoted number is text", "exp: '42'", R"({"exp":"42"})", true},
      {"quoted number is not a number", "exp: '42.0'", R"({"exp":42})", false},
      {"yes is a boolean", "admin: yes", R"({"admin":true})", true},
      {"Off is a boolean", "admin: Off", R"({"admin":false})", true},
      {"boolean against text", "admin: true", R"({"admin":"true"})", false},
      {"tilde is null", "x: ~", R"({"x":null})", true},
      {"empty value is null", "x:", R"({"x":null})", true},
      {"null against absent-like text", "x: null", R"({"x":"null"})", false},
      {"list in order", "aud: [a, b]", R"({"aud":["a","b"]})", true},
      {"list out of order", "aud: [a, b]", R"({"aud":["b","a"]})", false},
      {"list of another length", "aud: [a]", R"({"aud":["a","b"]})", false},
      {"nested list with doubles", "m: [[1.5, x]]", R"({"m":[[1.5,"x"]]})", true},
      {"empty lists", "m: []", R"({"m":[]})", true},
      {"mapping never matches an object", "o: {a: b}", R"({"o":{"a":"b"}})", false},
      {"text tag keeps text", "v: !!str 1.5", R"({"v":"1.5"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = Check("{" + c.required + "}", c.token);
    EXPECT_EQ(status.has_value(), c.pass) << (status ? "" : status.error().message());
  }
}

TEST(Static, Messages) {
  EXPECT_EQ(Check("{iss: svc-a}", R"({"iss":"svc-b"})").error().message(),
            "Claim did not have the required value: iss");
  EXPECT_EQ(Check("{role: admin}", R"({"iss":"svc-a"})").error().message(), "Required claim not found: role");
  EXPECT_TRUE(Check("{}", R"({"iss":"svc-a"})"));
  EXPECT_TRUE(Check("", "{}"));  // absent options: nothing required
}

TEST(Static, DebugLines) {
  const log::Level before = log::GetLevel();
  log::SetLevel(log::Level::Debug);
  {
    log::Capture capture;
    EXPECT_TRUE(Check("{}", "{}"));
    EXPECT_TRUE(Check("{iss: a}", R"({"iss":"a"})"));
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::HasSubstr("msg=\"Verifying 0 claims\""));
    EXPECT_THAT(lines[1], testing::HasSubstr("msg=\"Verifying 1 claims\""));
    EXPECT_THAT(lines[2], testing::HasSubstr("msg=\"Verifying claim named: iss\""));
  }
  log::SetLevel(before);
}

TEST(Static, RegisteredAsStatic) {
  Register();
  auto verifier = claims::New({"static", YAML::Load("{iss: a}")});
  ASSERT_TRUE(verifier);
  EXPECT_EQ((*verifier)->Stop(), stop::AlreadyDone());
}

}  // namespace
}  // namespace sealpost::jwt::claims::static_
