#include "jwt/verifier/claimfields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jose/json.h"
#include "log/logger.h"

namespace sealpost::jwt::verifier {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Claims as the verifier has them: decoded from token JSON by the token's
// own reader, so every number is a double.
jose::Claims Decoded(std::string_view text) {
  auto parsed = jose::ParseJSON(text);
  EXPECT_TRUE(parsed) << text;
  return jose::Claims(parsed->get<json::object_t>());
}

TEST(ClaimFieldsTest, MappingsThatCannotWorkStopStartUp) {
  struct Case {
    std::string name;
    config::TextMap mapping;
    std::string want;  // empty: accepted
  } cases[] = {
      {"plain fields", {{"sub", "X-Sealpost-Subject"}, {"iss", "X-Sealpost-Issuer"}}, ""},
      {"a space in the name", {{"sub", "X Subject"}},
       "forward_claims: the field \"X Subject\" of claim \"sub\" is not a valid header field name"},
      {"a colon in the name", {{"sub", "X-Subject:"}}, "is not a valid header field name"},
      {"an empty name", {{"sub", ""}}, "is not a valid header field name"},
      {"a pseudo-header field", {{"aud", ":authority"}},
       "forward_claims: the field \":authority\" of claim \"aud\" is a pseudo-header field"},
      {"hop-by-hop, in another case", {{"sub", "connection"}}, "is a hop-by-hop or framing field"},
      {"hop-by-hop", {{"sub", "Transfer-Encoding"}}, "is a hop-by-hop or framing field"},
      {"framing", {{"sub", "content-length"}}, "is a hop-by-hop or framing field"},
      {"the token's own field", {{"sub", "AUTHORIZATION"}},
       "forward_claims: the field \"AUTHORIZATION\" of claim \"sub\" is the field the token arrives in"},
      {"two claims, one field", {{"sub", "X-Who"}, {"email", "x-who"}},
       "forward_claims: the field \"x-who\" of claim \"email\" is also the field of claim \"sub\""},
      {"two claims, one field for a service that reads _ as -", {{"sub", "X-Who"}, {"email", "X_WHO"}},
       "is also the field of claim \"sub\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = ClaimFields::New(c.mapping, "Authorization");
    if (c.want.empty()) {
      EXPECT_TRUE(made) << made.error().message();
    } else {
      ASSERT_FALSE(made);
      EXPECT_THAT(made.error().message(), HasSubstr(c.want));
    }
  }
}

TEST(ClaimFieldsTest, ValuesAsTheUpstreamReadsThem) {
  const std::string longest(ClaimFields::kMaxValueSize, 'a');
  struct Case {
    std::string name;
    std::string claim;  // the claim's JSON text in the token
    std::string want;   // the field's value
    std::string leftOut;  // part of why it is left out; empty when forwarded
  } cases[] = {
      {"string as it is", R"("alice@example.com")", "alice@example.com", ""},
      {"string with quotes and non-ASCII", R"("a \"b\" é")", "a \"b\" é", ""},
      {"empty string", R"("")", "", ""},
      {"whole number", "42", "42", ""},
      {"negative whole number", "-7", "-7", ""},
      {"number with a fraction", "1.5", "1.5", ""},
      {"large whole number", "1700000000", "1700000000", ""},
      {"boolean", "true", "true", ""},
      {"null", "null", "null", ""},
      {"array", R"([ "admin", 2, 1.25 ])", R"(["admin",2,1.25])", ""},
      {"object, nested, keys in order", R"({"tenant": "t1", "level": 3, "tags": ["x"]})",
       R"({"level":3,"tags":["x"],"tenant":"t1"})", ""},
      {"control character escaped in JSON", R"(["a\nb"])", R"(["a\nb"])", ""},
      {"line feed in a string", R"("a\nb")", "", "control character"},
      {"tab in a string", R"("a\tb")", "", "control character"},
      {"DEL in a string", "\"a\x7f\"", "", "control character"},
      {"8 KiB exactly", "\"" + longest + "\"", longest, ""},
      {"a byte over 8 KiB", "\"" + longest + "b\"", "", "longer than 8192 bytes (8193 bytes)"},
      {"compact JSON over 8 KiB", "[\"" + longest + "\"]", "", "longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = jose::ParseJSON(c.claim);
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto value = ClaimFieldValue(*parsed);
    if (c.leftOut.empty()) {
      ASSERT_TRUE(value) << value.error().message();
      EXPECT_EQ(*value, c.want);
    } else {
      ASSERT_FALSE(value) << *value;
      EXPECT_THAT(value.error().message(), HasSubstr(c.leftOut));
    }
  }
}

TEST(ClaimFieldsTest, ClientCopiesGoInAnyCaseAndSpellingAndClaimsComeInConfigurationOrder) {
  auto fields = ClaimFields::New({{"sub", "X-Sealpost-Subject"}, {"roles", "X-Roles"}, {"email", "X-Email"}},
                                 "Authorization");
  ASSERT_TRUE(fields);
  ostrel::Header header;
  header.Add("x-sealpost-subject", "mallory");
  header.Add("Accept", "*/*");
  header.Add("X-SEALPOST-SUBJECT", "mallory again");
  header.Add("X-Email", "m@evil");
  header.Add("X-Roles-Extra", "kept");
  header.Add("X_Sealpost_Subject", "mallory as CGI reads it");
  header.Add("X-Sealpost_Subject", "mallory half-way");
  header.Add("X-Sealpost-Subjec", "kept");
  fields->RemoveFrom(header);
  ASSERT_EQ(header.Fields().size(), 3u);
  EXPECT_EQ(header.Fields()[0].name, "Accept");
  EXPECT_EQ(header.Fields()[1].name, "X-Roles-Extra");
  EXPECT_EQ(header.Fields()[2].name, "X-Sealpost-Subjec");

  // The token has no email: its field stays away.
  fields->AddTo(header, Decoded(R"({"email_verified": true, "roles": ["a"], "sub": "alice"})"));
  EXPECT_EQ(header.Values("X-Sealpost-Subject"), std::vector<std::string>{"alice"});
  EXPECT_EQ(header.Values("X-Roles"), std::vector<std::string>{R"(["a"])"});
  EXPECT_FALSE(header.Has("X-Email"));
  EXPECT_EQ(header.Fields()[3].name, "X-Sealpost-Subject");
  EXPECT_EQ(header.Fields()[4].name, "X-Roles");
}

TEST(ClaimFieldsTest, ALeftOutClaimGetsADebugLineWithoutItsValue) {
  auto fields = ClaimFields::New({{"note", "X-Note"}, {"sub", "X-Subject"}}, "Authorization");
  ASSERT_TRUE(fields);
  log::Capture capture;
  log::SetLevel(log::Level::Debug);
  ostrel::Header header;
  fields->AddTo(header, Decoded(R"({"note": "secret\r\nX-Injected: 1", "sub": "alice"})"));
  log::SetLevel(log::Level::Info);
  EXPECT_FALSE(header.Has("X-Note"));
  EXPECT_FALSE(header.Has("X-Injected"));
  EXPECT_EQ(header.Get("X-Subject"), "alice");
  EXPECT_THAT(capture.Text(), HasSubstr("Claim 'note' is not forwarded in X-Note: its value holds a control character"));
  EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace sealpost::jwt::verifier
