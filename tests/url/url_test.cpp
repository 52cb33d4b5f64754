#include "url/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sealpost::url {
namespace {

using ::testing::HasSubstr;

TEST(UrlTest, PartsAndCanonicalText) {
  struct {
    const char* in;
    const char* scheme;
    const char* opaque;
    const char* host;
    const char* path;
    const char* query;
    const char* text;  // String()
  } cases[] = {
      {"http://backend:9000/api?x=1&y=%20", "http", "", "backend:9000", "/api", "x=1&y=%20",
       "http://backend:9000/api?x=1&y=%20"},
      {"HTTPS://Example.COM", "https", "", "Example.COM", "", "", "https://Example.COM"},
      {"unix:/run/app.sock", "unix", "", "", "/run/app.sock", "", "unix:///run/app.sock"},
      {"unix:///run/app.sock", "unix", "", "", "/run/app.sock", "", "unix:///run/app.sock"},
      {"unix:app.sock", "unix", "app.sock", "", "", "", "unix:app.sock"},
      {"mailto:someone@example.com", "mailto", "someone@example.com", "", "", "", "mailto:someone@example.com"},
      {"http://a/b%20c", "http", "", "a", "/b c", "", "http://a/b%20c"},
      {"http://a/b c", "http", "", "a", "/b c", "", "http://a/b%20c"},
      {"http://a/b%2Fc", "http", "", "a", "/b/c", "", "http://a/b%2Fc"},
      {"http://[::1]:8080/x", "http", "", "[::1]:8080", "/x", "", "http://[::1]:8080/x"},
      {"http://a/?", "http", "", "a", "/", "", "http://a/?"},
      {"/relative/path?q", "", "", "", "/relative/path", "q", "/relative/path?q"},
      {"relative", "", "", "", "relative", "", "relative"},
      {"./a:b", "", "", "", "./a:b", "", "./a:b"},
      {"//host/path", "", "", "host", "/path", "", "//host/path"},
      {"8080", "", "", "", "8080", "", "8080"},
      {"", "", "", "", "", "", ""},
      {"*", "", "", "", "*", "", "*"},
      {"http:", "http", "", "", "", "", "http:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = Url::Parse(c.in);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->opaque, c.opaque);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->raw_query, c.query);
    EXPECT_EQ(url->String(), c.text);
  }
}

// Request targets as servers receive them, plain and with everything that
// needs the general parse (escapes, fragments, authority, controls).
TEST(UrlTest, OriginFormTargets) {
  auto origin = [](std::string path, std::string raw_path = "", std::string query = "", bool force_query = false,
                   std::string fragment = "") {
    Url url;
    url.path = std::move(path);
    url.raw_path = std::move(raw_path);
    url.raw_query = std::move(query);
    url.force_query = force_query;
    url.fragment = std::move(fragment);
    return url;
  };
  struct {
    const char* in;
    Url want;
  } cases[] = {
      {"/", origin("/")},
      {"/a/b.c-d_e~f", origin("/a/b.c-d_e~f")},
      {"/p;q=1,2:@$&+=", origin("/p;q=1,2:@$&+=")},
      {"/a?x=1&y=%20", origin("/a", "", "x=1&y=%20")},
      {"/a?", origin("/a", "", "", true)},
      {"/a?b?c", origin("/a", "", "b?c")},
      {"/a%20b", origin("/a b")},
      {"/a%2Fb", origin("/a/b", "/a%2Fb")},
      {"/a b", origin("/a b", "/a b")},
      {"/a!b", origin("/a!b", "/a!b")},
      {"/a#frag", origin("/a", "", "", false, "frag")},
      {"/a?q#f", origin("/a", "", "q", false, "f")},
      {"///x", origin("///x")},
  };
  // ParseInto writes over every part of a URL that had them all.
  const auto previous = Url::Parse("http://u@old:1/o%2Fld?q#f");
  ASSERT_TRUE(previous);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = Url::Parse(c.in);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.want);
    Url into = *previous;
    ASSERT_TRUE(Url::ParseInto(c.in, into));
    EXPECT_EQ(into, c.want);
  }
  for (const char* bad : {"/a\x01b", "/a?\x7f", "/a%zz", "/a?q\nx"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Url::Parse(bad));
    Url into = *previous;
    EXPECT_FALSE(Url::ParseInto(bad, into));
    EXPECT_EQ(into, *previous);
  }
}

// A request-target without a scheme is a path, "//" at its start included,
// where a reference would name an authority; with a scheme both agree.
TEST(UrlTest, ATargetBeginningWithTwoSlashesIsAPath) {
  struct {
    const char* in;
    const char* host;            // ParseInto's
    const char* path;            // ParseInto's
    const char* request_uri;     // ParseInto's, as the target goes on
    const char* reference_host;  // Parse's
  } cases[] = {
      {"//double//slash", "", "//double//slash", "//double//slash", "double"},
      {"//index.html", "", "//index.html", "//index.html", "index.html"},
      {"//a//b%20c?q=1", "", "//a//b c", "//a//b%20c?q=1", "a"},
      {"//h:1/x#f", "", "//h:1/x", "//h:1/x", "h:1"},
      {"///x", "", "///x", "///x", ""},
      {"http://h//x", "h", "//x", "//x", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Url target;
    ASSERT_TRUE(Url::ParseInto(c.in, target));
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.path, c.path);
    EXPECT_EQ(target.RequestUri(), c.request_uri);
    auto reference = Url::Parse(c.in);
    ASSERT_TRUE(reference) << reference.error().message();
    EXPECT_EQ(reference->host, c.reference_host);
  }
}

// What a client sent raw goes on as it came wherever it still decodes to the
// path; only what would end the path or the request line is escaped.
TEST(UrlTest, RawBytesOfAPathGoOnAsTheyCame) {
  struct {
    const char* in;
    const char* path;
    const char* request_uri;
  } cases[] = {
      {"/caf\xC3\xA9/\xE2\x82\xAC", "/caf\xC3\xA9/\xE2\x82\xAC", "/caf\xC3\xA9/\xE2\x82\xAC"},
      {"/caf%C3%A9", "/caf\xC3\xA9", "/caf%C3%A9"},
      {"/caf%c3%a9", "/caf\xC3\xA9", "/caf%c3%a9"},
      {"/%C3%A9/\xC3\xA9?q=\xC3\xA9", "/\xC3\xA9/\xC3\xA9", "/%C3%A9/\xC3\xA9?q=\xC3\xA9"},
      {"/a|b\\c{d}^`\"<>", "/a|b\\c{d}^`\"<>", "/a|b\\c{d}^`\"<>"},
      {"/a%2Fb/\xC3\xA9", "/a/b/\xC3\xA9", "/a%2Fb/\xC3\xA9"},
      {"/a b/\xC3\xA9", "/a b/\xC3\xA9", "/a%20b/%C3%A9"},
      {"/a%3Fb", "/a?b", "/a%3Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Url target;
    ASSERT_TRUE(Url::ParseInto(c.in, target));
    EXPECT_EQ(target.path, c.path);
    EXPECT_EQ(target.RequestUri(), c.request_uri);
  }
  // A path set in code, with no raw form, is escaped as ever.
  Url made;
  made.path = "/caf\xC3\xA9";
  EXPECT_EQ(made.EscapedPath(), "/caf%C3%A9");
}

TEST(UrlTest, UserFragmentHostnameAndPort) {
  auto url = Url::Parse("http://user:p%40ss@[fe80::1]:443/x#frag%20ment");
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_TRUE(url->has_user);
  EXPECT_EQ(url->user, "user:p%40ss");
  EXPECT_EQ(url->fragment, "frag ment");
  EXPECT_EQ(url->Hostname(), "fe80::1");
  EXPECT_EQ(url->Port(), "443");
  EXPECT_EQ(url->String(), "http://user:p%40ss@[fe80::1]:443/x#frag%20ment");
  auto plain = Url::Parse("http://host.example/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Hostname(), "host.example");
  EXPECT_EQ(plain->Port(), "");
}

TEST(UrlTest, RequestUri) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://a", "/"},
      {"http://a/b%2Fc?x=1", "/b%2Fc?x=1"},
      {"http://a/p?", "/p?"},
      {"unix:app.sock", "app.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = Url::Parse(c.in);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->RequestUri(), c.want);
  }
}

TEST(UrlTest, MalformedReferencesAreRefused) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://[::1/", "missing ']' in host"},
      {"http://a:port/", "invalid port \":port\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://a/%zz", "invalid URL escape \"%zz\""},
      {"http://a/%", "invalid URL escape \"%\""},
      {"http://a%41/", "invalid URL escape \"%41\""},
      {"http://us er@a/", "invalid userinfo"},
      {"http://a/\x7f", "parse \"http://a/\\x7f\": net/url: invalid control character in URL"},
      {"http://a/#%zz", "parse \"http://a/#%zz\": invalid URL escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = Url::Parse(c.in);
    ASSERT_FALSE(url) << url->String();
    EXPECT_THAT(url.error().message(), HasSubstr(c.want));
  }
}

// The one host:port split: an authority may leave its port out, a network
// address may not.
TEST(HostPortTest, AuthoritiesAndAddresses) {
  struct Case {
    const char* name;
    const char* text;
    const char* host;
    const char* port;
    const char* address_error;  // nullptr: SplitHostPort takes it
  } cases[] = {
      {"name and port", "example.org:8443", "example.org", "8443", nullptr},
      {"no port", "example.org", "example.org", "", "address example.org: missing port in address"},
      {"empty port", "example.org:", "example.org", "", nullptr},
      {"IPv6 in brackets", "[::1]:443", "::1", "443", nullptr},
      {"IPv6 without port", "[::1]", "::1", "", "address [::1]: missing port in address"},
      {"IPv6 without brackets", "::1:80", "::1", "80", "address ::1:80: too many colons in address"},
      {"unclosed bracket", "[::1:80", "::1:80", "80", "address [::1:80: missing ']' in address"},
      {"empty", "", "", "", "address : missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HostPort authority = SplitAuthority(c.text);
    EXPECT_EQ(authority.host, c.host);
    EXPECT_EQ(authority.port, c.port);
    const auto address = SplitHostPort(c.text);
    if (c.address_error == nullptr) {
      ASSERT_TRUE(address.has_value()) << address.error().message();
      EXPECT_EQ(address->host, c.host);
      EXPECT_EQ(address->port, c.port);
    } else {
      ASSERT_FALSE(address.has_value());
      EXPECT_EQ(address.error().message(), c.address_error);
    }
  }
}

TEST(EscapeTest, PathSegmentsAndQueries) {
  EXPECT_EQ(PathEscape("a b/c;d?e"), "a%20b%2Fc%3Bd%3Fe");
  EXPECT_EQ(PathEscape("key-1.2_~"), "key-1.2_~");
  EXPECT_EQ(QueryEscape("a b&c=d/e"), "a+b%26c%3Dd%2Fe");
}

}  // namespace
}  // namespace sealpost::url
