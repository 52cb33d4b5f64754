#include "text/cleanpath.h"

#include <gtest/gtest.h>

namespace sealpost::text {
namespace {

TEST(CleanPathTest, LexicalRules) {
  const struct {
    std::string_view path, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b", "a/b"},
      {"//a///b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"../a/..", ".."},
      {"a/../../b", "../b"},
      {"../../a/b/../c", "../../a/c"},
      {"./", "."},
      {"a/..", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(CleanPath(c.path), c.want);
  }
}

TEST(CleanPathTest, JoinSkipsEmptyParts) {
  EXPECT_EQ(JoinPath({"/x/", "sealpost", "svc.jwk"}), "/x/sealpost/svc.jwk");
  EXPECT_EQ(JoinPath({"", ".config", "sealpost"}), ".config/sealpost");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace sealpost::text
