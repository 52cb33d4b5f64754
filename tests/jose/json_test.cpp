#include "jose/json.h"

#include <gtest/gtest.h>

namespace sealpost::jose {
namespace {

using nlohmann::json;

TEST(ParseJSON, AcceptsStrictJSONWithDoubles) {
  const struct {
    std::string name, text;
    json want;
  } cases[] = {
      {"numbers are doubles", R"({"a":7,"b":-0.5,"c":1E2,"d":18446744073709551616})",
       json{{"a", 7.0}, {"b", -0.5}, {"c", 100.0}, {"d", 18446744073709551616.0}}},
      {"tiny rounds to zero", "1e-400", json(0.0)},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", json("\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80")},
      {"raw UTF-8 kept", "\"caf\xc3\xa9\"", json("caf\xc3\xa9")},
      {"last duplicate wins", R"({"k":1,"k":"two"})", json{{"k", "two"}}},
      {"whitespace", " \t\r\n[ true , false , null ] \n", json{true, false, nullptr}},
      {"empty containers", R"({"o":{},"a":[]})", json{{"o", json::object()}, {"a", json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJSON(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.want);
    if (parsed->is_number()) {
      EXPECT_TRUE(parsed->is_number_float());
    }
  }
}

TEST(ParseJSON, RefusesWhatJSONDoesNotAllow) {
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  for (const std::string& bad : std::vector<std::string>{"", " ", "{", "[1,]", "{\"a\":1,}", "{a:1}", "01", "-", "1.", ".5", "1e", "+1", "1e400",
                          "tru", "nul", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00x\"", "\"a\nb\"",
                          "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"open", "1 2", "[1] x", deep}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(ParseJSON(bad));
  }
  EXPECT_TRUE(ParseJSON(std::string(1000, '[') + std::string(1000, ']')));
}

}  // namespace
}  // namespace sealpost::jose
