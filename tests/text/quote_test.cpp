#include "text/quote.h"

#include <gtest/gtest.h>

namespace sealpost::text {
namespace {

TEST(QuoteTest, EscapesLikeGoQuotedText) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"local", "\"local\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a UTF-16 surrogate is no character
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // an overlong form is no character
      {"a\xc2\xa0" "b\xe2\x80\x8b" "c\xe2\x80\xae" "d", "\"a\\u00a0b\\u200bc\\u202ed\""},  // invisible or reordering
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},     // private use
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace sealpost::text
