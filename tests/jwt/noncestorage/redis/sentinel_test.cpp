#include "jwt/noncestorage/redis/sentinel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sealpost::jwt::noncestorage::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SentinelUrl, NamesTheSentinelsTheirLoginAndThePrimary) {
  auto url = SentinelUrl::Parse("redis+sentinel://:s%40cret@h1:26380,[::1],10.0.0.3/mymaster");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(url->master, "mymaster");
  ASSERT_EQ(url->sentinels.size(), 3u);
  EXPECT_EQ(url->sentinels[0].Name(), "h1:26380");
  EXPECT_EQ(url->sentinels[1].Name(), "[::1]:26379");
  EXPECT_EQ(url->sentinels[2].Name(), "10.0.0.3:26379");
  for (const Address& sentinel : url->sentinels) EXPECT_EQ(sentinel.password, "s@cret");
}

TEST(SentinelUrl, ErrorsNameTheFaultButNoSecret) {
  const struct {
    std::string name, url, want;
  } cases[] = {
      {"no primary name", "redis+sentinel://:Hunter2x@h1:26379", "missing the primary's name"},
      {"empty primary name", "redis+sentinel://:Hunter2x@h1:26379/", "missing the primary's name"},
      {"a path below the name", "redis+sentinel://:Hunter2x@h1/mymaster/2", "bad primary name"},
      {"an empty host", "redis+sentinel://:Hunter2x@h1,/mymaster", "missing host"},
      {"a bad port", "redis+sentinel://:Hunter2x@h1:0/mymaster", "bad port"},
      {"a bad escape", "redis+sentinel://:Hunter2x%zz@h1/mymaster", "bad escape in the password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = SentinelUrl::Parse(c.url);
    ASSERT_FALSE(url);
    EXPECT_THAT(url.error().message(), HasSubstr(c.want));
    EXPECT_THAT(url.error().message(), Not(HasSubstr("Hunter2x")));
  }
}

TEST(SwitchedPrimary, ReadsTheNewPrimaryOfTheNamedOne) {
  using Primary = std::optional<std::pair<std::string, std::uint16_t>>;
  const struct {
    std::string name, message;
    Primary want;
  } cases[] = {
      {"ours", "mymaster 127.0.0.1 6379 127.0.0.1 6380", Primary({"127.0.0.1", 6380})},
      {"another primary's", "other 127.0.0.1 6379 127.0.0.1 6380", std::nullopt},
      {"a name that only starts alike", "mymaster2 127.0.0.1 6379 127.0.0.1 6380", std::nullopt},
      {"cut short", "mymaster 127.0.0.1 6379 127.0.0.1", std::nullopt},
      {"a bad port", "mymaster 127.0.0.1 6379 127.0.0.1 70000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SwitchedPrimary(c.message, "mymaster"), c.want);
  }
}

}  // namespace
}  // namespace sealpost::jwt::noncestorage::redis
