#include "ostrel/certs/cache.h"

#include <gtest/gtest.h>

namespace sealpost::ostrel::certs {
namespace {

TEST(MintCache, DropsTheLeastRecentlyUsedHost) {
  MintCache cache(2);
  auto a = std::make_shared<const HostTLS>();
  auto b = std::make_shared<const HostTLS>();
  auto c = std::make_shared<const HostTLS>();
  cache.Put("a", a);
  cache.Put("b", b);
  EXPECT_EQ(cache.Get("a"), a);  // a is now the most recent
  cache.Put("c", c);             // so b goes
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_EQ(cache.Get("a"), a);
  EXPECT_EQ(cache.Get("c"), c);
  EXPECT_EQ(cache.Size(), 2u);
  cache.Put("a", b);  // replacing keeps the size
  EXPECT_EQ(cache.Get("a"), b);
  EXPECT_EQ(cache.Size(), 2u);
}

}  // namespace
}  // namespace sealpost::ostrel::certs
