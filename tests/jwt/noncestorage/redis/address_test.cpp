#include "jwt/noncestorage/redis/address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sealpost::jwt::noncestorage::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Address, Parses) {
  const struct {
    std::string text;
    Address want;
    std::string name;
  } cases[] = {
      {"redis://127.0.0.1:7000", {.host = "127.0.0.1", .port = 7000}, "127.0.0.1:7000"},
      {"redis://cache.internal", {.host = "cache.internal"}, "cache.internal:6379"},
      {"rediss://cache.internal:6380/4", {.tls = true, .host = "cache.internal", .port = 6380, .db = 4},
       "cache.internal:6380"},
      {"redis://:p%40ss%3Aword@h:1/0", {.host = "h", .port = 1, .password = "p@ss:word"}, "h:1"},
      {"redis://alice:pw@h:1", {.host = "h", .port = 1, .user = "alice", .password = "pw"}, "h:1"},
      {"redis://a@b:c@h:1", {.host = "h", .port = 1, .user = "a@b", .password = "c"}, "h:1"},
      {"redis://[::1]:7001/2", {.host = "::1", .port = 7001, .db = 2}, "[::1]:7001"},
      {"unix:/run/redis.sock", {.unix_path = "/run/redis.sock"}, "unix:/run/redis.sock"},
      {"unix:///run/redis.sock", {.unix_path = "/run/redis.sock"}, "unix:/run/redis.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = Address::Parse(c.text);
    ASSERT_TRUE(address) << address.error().message();
    EXPECT_EQ(address->tls, c.want.tls);
    EXPECT_EQ(address->host, c.want.host);
    EXPECT_EQ(address->port, c.want.port);
    EXPECT_EQ(address->unix_path, c.want.unix_path);
    EXPECT_EQ(address->user, c.want.user);
    EXPECT_EQ(address->password, c.want.password);
    EXPECT_EQ(address->db, c.want.db);
    EXPECT_EQ(address->Name(), c.name);
  }
}

// A url may hold a password, so no error text repeats any of it.
TEST(Address, RefusesWithoutRepeatingTheText) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"http://:Secret9@h:1", "scheme"},
      {"redis:h:1", "scheme"},
      {"redis://:Secret9@h:0", "bad port"},
      {"redis://:Secret9@h:99999", "bad port"},
      {"redis://:Secret9@h:12ab", "bad port"},
      {"redis://:Secret9@:6379", "missing host"},
      {"redis://:Secret9@h:1/first", "database number"},
      {"redis://:Secret9@h:1/-1", "database number"},
      {"redis://:Secret9%zz@h:1", "bad escape in the password"},
      {"redis://:Secret9@[::1:1", "bad host"},
      {"unix:redis.sock", "absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = Address::Parse(c.text);
    ASSERT_FALSE(address);
    EXPECT_THAT(address.error().message(), HasSubstr(c.want));
    EXPECT_THAT(address.error().message(), Not(HasSubstr("Secret9")));
  }
}

TEST(Address, SplitsNodeAddresses) {
  const struct {
    std::string text, host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:7000", "127.0.0.1", 7000},
      {"::1:7000", "::1", 7000},
      {"[::1]:7000", "::1", 7000},
      {":7000", "", 7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = SplitHostPort(c.text);
    ASSERT_TRUE(split) << split.error().message();
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
  }
  EXPECT_FALSE(SplitHostPort("127.0.0.1"));
  EXPECT_FALSE(SplitHostPort("127.0.0.1:0"));
}

}  // namespace
}  // namespace sealpost::jwt::noncestorage::redis
