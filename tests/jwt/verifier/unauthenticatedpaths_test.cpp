#include "jwt/verifier/unauthenticatedpaths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sealpost::jwt::verifier {
namespace {

using ::testing::HasSubstr;

TEST(UnauthenticatedPathsTest, EntriesThatCannotWorkStopStartUp) {
  struct Case {
    std::string name;
    std::string entry;
    std::string want;  // empty: accepted
  } cases[] = {
      {"exact path", "/healthz", ""},
      {"prefix", "/static/*", ""},
      {"everything", "/*", ""},
      {"method and prefix", "OPTIONS /api/*", ""},
      {"escaped unreserved character", "/%68ealthz", ""},
      {"escaped space", "/my%20file", ""},
      {"no leading slash", "healthz", "unauthenticated_paths: \"healthz\" is no path starting with \"/\""},
      {"empty", "", "is no path starting with \"/\""},
      {"a method alone", "GET", "is no path starting with \"/\""},
      {"three words", "GET /a /b", "holds a character a path cannot hold"},
      {"a method that is no token", "GE(T /healthz", "has no valid method before its path"},
      {"star inside", "/static/*.js", "has a \"*\" other than as its last segment"},
      {"star without a slash", "/static*", "has a \"*\" other than as its last segment"},
      {"query", "/healthz?full=1", "holds a character a path cannot hold"},
      {"fragment", "/healthz#x", "holds a character a path cannot hold"},
      {"space", "/my file", "holds a character a path cannot hold"},
      {"dot segment", "/static/../admin", "could never match"},
      {"escaped dot segment", "/static/%2E%2e/*", "could never match"},
      {"escaped slash", "/a%2Fb", "could never match"},
      {"bad escape", "/a%zz", "could never match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = UnauthenticatedPaths::New({c.entry});
    if (c.want.empty()) {
      EXPECT_TRUE(made) << made.error().message();
    } else {
      ASSERT_FALSE(made);
      EXPECT_THAT(made.error().message(), HasSubstr(c.want));
    }
  }
}

ostrel::Request Target(std::string method, std::string_view target) {
  ostrel::Request request;
  request.method = std::move(method);
  auto parsed = url::Url::Parse(target);
  EXPECT_TRUE(parsed) << target;
  if (parsed) request.url = std::move(*parsed);
  return request;
}

// Each target either matches as the very path the upstream receives, or
// needs a token.
TEST(UnauthenticatedPathsTest, TheForwardedPathDecidesAndNothingThatCouldMeanAnotherPathMatches) {
  auto open = UnauthenticatedPaths::New({"/healthz", "/static/*", "OPTIONS /api/*", "/%7Euser"});
  ASSERT_TRUE(open);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    bool matches;
  } cases[] = {
      {"exact", "GET", "/healthz", true},
      {"any method for an entry without one", "POST", "/healthz", true},
      {"query is no part of the path", "GET", "/healthz?x", true},
      {"fragment is no part of the path", "GET", "/healthz#x", true},
      {"escaped unreserved letter", "GET", "/%68ealthz", true},
      {"escaped tilde in the entry, plain in the target", "GET", "/~user", true},
      {"absolute form", "GET", "http://svc:8081/healthz", true},
      {"absolute form of another host", "GET", "http://elsewhere/healthz", true},
      {"under the prefix", "GET", "/static/app.js", true},
      {"deeper under the prefix", "GET", "/static/css/site.css", true},
      {"directory of the prefix", "GET", "/static/", true},
      {"escaped space under the prefix", "GET", "/static/my%20file", true},
      {"method entry", "OPTIONS", "/api/orders", true},
      {"dot-dot after the path", "GET", "/healthz/../admin", false},
      {"escaped dot-dot", "GET", "/%2e%2e/admin", false},
      {"escaped dot-dot under the prefix", "GET", "/static/%2e%2e/admin", false},
      {"half-escaped dot-dot under the prefix", "GET", "/static/.%2E/admin", false},
      {"dot-dot under the prefix", "GET", "/static/../admin", false},
      {"dot under the prefix", "GET", "/static/./app.js", false},
      {"dot-dot with a parameter", "GET", "/static/..;/admin", false},
      {"escaped slash", "GET", "/healthz%2F..%2Fadmin", false},
      {"escaped slash under the prefix", "GET", "/static/..%2fadmin", false},
      {"escaped backslash under the prefix", "GET", "/static/..%5Cadmin", false},
      {"double slash", "GET", "//healthz", false},
      {"other letter case", "GET", "/HEALTHZ", false},
      {"parameter", "GET", "/healthz;x", false},
      {"trailing slash", "GET", "/healthz/", false},
      {"longer name", "GET", "/healthzz", false},
      {"the prefix's own name", "GET", "/static", false},
      {"a sibling of the prefix", "GET", "/staticfiles/x", false},
      {"escaped slash after the prefix's name", "GET", "/static%2Fapp.js", false},
      {"other method", "GET", "/api/orders", false},
      {"method in other case", "options", "/api/orders", false},
      {"asterisk form", "OPTIONS", "*", false},
      {"another path", "GET", "/admin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open->Matches(Target(c.method, c.target)), c.matches) << c.target;
  }
}

TEST(UnauthenticatedPathsTest, NoEntriesMatchNothing) {
  auto none = UnauthenticatedPaths::New({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Matches(Target("GET", "/")));
  auto all = UnauthenticatedPaths::New({"/*"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Matches(Target("GET", "/")));
  EXPECT_TRUE(all->Matches(Target("GET", "http://svc")));
  EXPECT_FALSE(all->Matches(Target("GET", "/a/../b")));
}

}  // namespace
}  // namespace sealpost::jwt::verifier
