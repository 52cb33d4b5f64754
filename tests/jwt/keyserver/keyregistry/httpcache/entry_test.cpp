#include "jwt/keyserver/keyregistry/httpcache/entry.h"

#include <gtest/gtest.h>

#include "ostrel/http/date.h"

namespace sealpost::jwt::keyserver::keyregistry::httpcache {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<ostrel::Header::Field>;

// A fixed "now" of the tests: 2026-12-20 12:00:00 UTC.
const TimePoint T0 = std::chrono::system_clock::from_time_t(1797768000);

std::string Date(std::chrono::seconds offset) { return ostrel::FormatHttpDate(T0 + offset); }

struct Exchange {
  int status = 200;
  Fields response{};               // answer fields; Date is T0 unless given
  Fields request{};                // request fields (for Vary)
  std::chrono::seconds delay{0};   // request sent this long before the answer arrived at T0
};

Entry Make(const Exchange& x) {
  ostrel::Request request;
  for (const auto& f : x.request) request.header.Add(f.name, f.value);
  ostrel::Response response;
  response.status_code = x.status;
  response.status = std::to_string(x.status) + " Whatever";
  bool dated = false;
  for (const auto& f : x.response) {
    response.header.Add(f.name, f.value);
    dated = dated || f.name == "Date";
  }
  if (!dated) response.header.Add("Date", Date(0s));
  return NewEntry(request, response, "body", T0 - x.delay, T0);
}

TEST(HttpCacheFreshness, RfcCases) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::chrono::seconds at;  // now = T0 + at
    bool fresh;
  } cases[] = {
      {"max-age within", {200, {{"Cache-Control", "max-age=60"}}}, 59s, true},
      {"max-age past", {200, {{"Cache-Control", "max-age=60"}}}, 61s, false},
      {"max-age=0 is stale at once", {200, {{"Cache-Control", "max-age=0"}}}, 0s, false},
      {"max-age wins over Expires", {200, {{"Cache-Control", "max-age=10"}, {"Expires", Date(3600s)}}}, 20s, false},
      {"Expires minus Date, within", {200, {{"Expires", Date(100s)}}}, 50s, true},
      {"Expires minus Date, past", {200, {{"Expires", Date(100s)}}}, 101s, false},
      {"Expires before Date", {200, {{"Expires", Date(-10s)}}}, 0s, false},
      {"invalid Expires counts as past", {200, {{"Expires", "0"}}}, 0s, false},
      {"two Expires fields: stale", {200, {{"Expires", Date(100s)}, {"Expires", Date(200s)}}}, 1s, false},
      {"Expires in the year 9999: a day at most", {200, {{"Expires", "Fri, 31 Dec 9999 23:59:59 GMT"}}}, 86399s, true},
      {"Expires in the year 9999: not a day on", {200, {{"Expires", "Fri, 31 Dec 9999 23:59:59 GMT"}}}, 86401s, false},
      {"Expires in RFC 850 form", {200, {{"Expires", "Sunday, 20-Dec-26 12:01:40 GMT"}}}, 50s, true},
      {"Expires in asctime form", {200, {{"Expires", "Sun Dec 20 12:01:40 2026"}}}, 50s, true},
      {"no explicit freshness: no heuristics", {200, {{"Last-Modified", Date(-86400s * 365)}}}, 0s, false},
      {"Age counts", {200, {{"Cache-Control", "max-age=60"}, {"Age", "50"}}}, 9s, true},
      {"Age counts, past", {200, {{"Cache-Control", "max-age=60"}, {"Age", "50"}}}, 11s, false},
      {"first member of a listed Age", {200, {{"Cache-Control", "max-age=60"}, {"Age", "50, 1"}}}, 11s, false},
      {"invalid Age ignored", {200, {{"Cache-Control", "max-age=60"}, {"Age", "soon"}}}, 59s, true},
      {"apparent age from an old Date", {200, {{"Cache-Control", "max-age=60"}, {"Date", Date(-30s)}}}, 31s, false},
      {"Date in the future adds no age", {200, {{"Cache-Control", "max-age=60"}, {"Date", Date(30s)}}}, 59s, true},
      {"response delay counts", {200, {{"Cache-Control", "max-age=60"}}, {}, 5s}, 56s, false},
      {"no-cache is never fresh", {200, {{"Cache-Control", "max-age=60, no-cache"}}}, 0s, false},
      {"qualified no-cache as well", {200, {{"Cache-Control", "no-cache=\"Set-Cookie\", max-age=60"}}}, 0s, false},
      {"no-cache on a second field line", {200, {{"Cache-Control", "max-age=60"}, {"Cache-Control", "no-cache"}}}, 0s, false},
      {"directive names ignore case", {200, {{"Cache-Control", "Max-Age=60"}}}, 30s, true},
      {"quoted max-age accepted", {200, {{"Cache-Control", "max-age=\"60\""}}}, 30s, true},
      {"max-age twice: stale", {200, {{"Cache-Control", "max-age=60, max-age=120"}}}, 1s, false},
      {"max-age not a number: stale", {200, {{"Cache-Control", "max-age=6O"}}}, 0s, false},
      {"max-age without value: stale", {200, {{"Cache-Control", "max-age"}}}, 0s, false},
      {"negative max-age: stale", {200, {{"Cache-Control", "max-age=-1"}}}, 0s, false},
      {"huge max-age capped at a day, within", {200, {{"Cache-Control", "max-age=99999999999999999999"}}}, 86399s, true},
      {"huge max-age capped at a day, past", {200, {{"Cache-Control", "max-age=99999999999999999999"}}}, 86401s, false},
      {"max-age of 2^31 - 1 s is a day too", {200, {{"Cache-Control", "max-age=2147483647"}}}, 86401s, false},
      {"comma in a quoted value does not split", {200, {{"Cache-Control", "ext=\"a, no-cache\", max-age=60"}}}, 30s, true},
      {"s-maxage is for shared caches", {200, {{"Cache-Control", "s-maxage=600, max-age=10"}}}, 20s, false},
      {"a stored 404 with max-age", {404, {{"Cache-Control", "max-age=60"}}}, 30s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry entry = Make(c.exchange);
    EXPECT_EQ(IsFresh(entry, T0 + c.at), c.fresh) << "lifetime " << FreshnessLifetime(entry).count()
                                                 << " age " << CurrentAge(entry, T0 + c.at).count();
  }
}

// A default lifetime serves only answers that state none of their own.
TEST(HttpCacheFreshness, DefaultLifetimeOnlyWhereTheAnswerStatesNone) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::chrono::seconds at;
    bool fresh;
  } cases[] = {
      {"no caching fields: fresh for the default", {200, {}}, 599s, true},
      {"no caching fields: stale after it", {200, {}}, 601s, false},
      {"other directives kept, default added", {200, {{"Cache-Control", "public"}}}, 300s, true},
      {"its own max-age wins, shorter", {200, {{"Cache-Control", "max-age=10"}}}, 20s, false},
      {"its own max-age wins, longer", {200, {{"Cache-Control", "max-age=3600"}}}, 1800s, true},
      {"its own Expires wins", {200, {{"Expires", Date(5s)}}}, 10s, false},
      {"an invalid Expires is still its own", {200, {{"Expires", "0"}}}, 1s, false},
      {"no-cache stays no-cache", {200, {{"Cache-Control", "no-cache"}}}, 0s, false},
      {"conflicting max-age stays stale", {200, {{"Cache-Control", "max-age=1, max-age=2"}}}, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry entry = Make(c.exchange);
    DefaultLifetime(entry, 600s);
    EXPECT_EQ(IsFresh(entry, T0 + c.at), c.fresh) << entry.header.Get("Cache-Control");
  }
  Entry untouched = Make({200, {}});
  DefaultLifetime(untouched, 0s);
  EXPECT_FALSE(untouched.header.Has("Cache-Control"));
  Entry stored = Make({200, {}});
  DefaultLifetime(stored, 600s);
  EXPECT_FALSE(Storable(stored) && !IsFresh(stored, T0 + 1s));
}

TEST(HttpCacheFreshness, RequestNoCache) {
  const struct {
    Fields request;
    bool no_cache;
  } cases[] = {
      {{}, false},
      {{{"Cache-Control", "no-cache"}}, true},
      {{{"Cache-Control", "max-age=0, No-Cache"}}, true},
      {{{"Cache-Control", "no-store"}}, false},
      {{{"Pragma", "no-cache"}}, false},
  };
  for (const auto& c : cases) {
    ostrel::Header header;
    for (const auto& f : c.request) header.Add(f.name, f.value);
    EXPECT_EQ(RequestsNoCache(header), c.no_cache) << (c.request.empty() ? "" : c.request.front().value);
  }
}

TEST(HttpCacheStorable, RfcCases) {
  struct Case {
    const char* name;
    Exchange exchange;
    bool storable;
  } cases[] = {
      {"200 plain", {200, {}}, true},
      {"404 plain", {404, {}}, true},
      {"no-store", {200, {{"Cache-Control", "max-age=60, no-store"}}}, false},
      {"No-Store in capitals", {200, {{"Cache-Control", "No-Store"}}}, false},
      {"private: we are a private cache", {200, {{"Cache-Control", "private, max-age=60"}}}, true},
      {"partial content", {206, {{"Cache-Control", "max-age=60"}}}, false},
      {"304 itself", {304, {{"Cache-Control", "max-age=60"}}}, false},
      {"Vary: *", {200, {{"Vary", "*"}}}, false},
      {"Vary: * among names", {200, {{"Vary", "Accept, *"}}}, false},
      {"500 without freshness", {500, {}}, false},
      {"500 with max-age", {500, {{"Cache-Control", "max-age=60"}}}, true},
      {"302 without freshness", {302, {}}, false},
      {"302 with Expires", {302, {{"Expires", Date(60s)}}}, true},
      {"410 plain", {410, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Storable(Make(c.exchange)), c.storable);
  }
}

TEST(HttpCacheStaleIfError, RfcCases) {
  const std::chrono::seconds hour = 3600s;
  struct Case {
    const char* name;
    Exchange exchange;
    std::chrono::seconds at;
    bool may;
  } cases[] = {
      {"within the default hour", {200, {{"Cache-Control", "max-age=60"}}}, 60s + hour - 1s, true},
      {"past the default hour", {200, {{"Cache-Control", "max-age=60"}}}, 60s + hour + 1s, false},
      {"registry's shorter window", {200, {{"Cache-Control", "max-age=60, stale-if-error=10"}}}, 71s, false},
      {"registry's shorter window, within", {200, {{"Cache-Control", "max-age=60, stale-if-error=10"}}}, 69s, true},
      {"registry's longer window", {200, {{"Cache-Control", "max-age=60, stale-if-error=7200"}}}, 60s + 2 * hour - 1s, true},
      {"registry's window capped at a day, within", {200, {{"Cache-Control", "max-age=60, stale-if-error=9999999999"}}}, 60s + 24 * hour - 1s, true},
      {"registry's window capped at a day, past", {200, {{"Cache-Control", "max-age=60, stale-if-error=9999999999"}}}, 60s + 24 * hour + 1s, false},
      {"no freshness at all: an hour from arrival", {200, {}}, hour - 1s, true},
      {"must-revalidate forbids", {200, {{"Cache-Control", "max-age=60, must-revalidate"}}}, 61s, false},
      {"no-cache forbids", {200, {{"Cache-Control", "no-cache"}}}, 1s, false},
      {"a stored 404 never stands in", {404, {{"Cache-Control", "max-age=60"}}}, 61s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MayServeStaleOnError(Make(c.exchange), T0 + c.at, hour), c.may);
  }
}

// A 200 stays while the store has room (it may stand in and be
// revalidated); other answers only while they are fresh.
TEST(HttpCacheKeepFor, OnlyA200OutlivesItsFreshness) {
  const struct {
    const char* name;
    Exchange exchange;
    std::optional<std::chrono::seconds> keep;
  } cases[] = {
      {"200 with max-age", {200, {{"Cache-Control", "max-age=60"}}}, std::nullopt},
      {"200 without freshness", {200, {}}, std::nullopt},
      {"404 with max-age", {404, {{"Cache-Control", "max-age=60"}}}, 60s},
      {"404 with a huge max-age: a day", {404, {{"Cache-Control", "max-age=99999999999"}}}, 86400s},
      {"404 already aged", {404, {{"Cache-Control", "max-age=60"}, {"Age", "50"}}}, 10s},
      {"404 without freshness", {404, {}}, 0s},
      {"414 with no-cache", {414, {{"Cache-Control", "no-cache, max-age=60"}}}, 0s},
      {"500 with max-age", {500, {{"Cache-Control", "max-age=5"}}}, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keep = KeepFor(Make(c.exchange), T0);
    ASSERT_EQ(keep.has_value(), c.keep.has_value());
    if (keep) {
      EXPECT_EQ(*keep, *c.keep);
    }
  }
}

TEST(HttpCacheVary, StoredRequestValuesMustMatch) {
  struct Case {
    const char* name;
    Fields vary;        // answer's Vary fields
    Fields first;       // the request that was stored
    Fields later;       // the request asking now
    bool matches;
  } cases[] = {
      {"no Vary", {}, {{"Accept", "a"}}, {{"Accept", "b"}}, true},
      {"same value", {{"Vary", "Accept-Language"}}, {{"Accept-Language", "en"}}, {{"accept-language", "en"}}, true},
      {"other value", {{"Vary", "Accept-Language"}}, {{"Accept-Language", "en"}}, {{"Accept-Language", "fr"}}, false},
      {"now absent", {{"Vary", "Accept-Language"}}, {{"Accept-Language", "en"}}, {}, false},
      {"absent both times", {{"Vary", "Accept-Language"}}, {}, {}, true},
      {"whitespace around values", {{"Vary", "A"}}, {{"A", "x"}}, {{"A", "  x "}}, true},
      {"two names, one differs", {{"Vary", "A, B"}}, {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "3"}}, false},
      {"names over two fields", {{"Vary", "A"}, {"Vary", "B"}}, {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x{200, c.vary, c.first};
    ostrel::Header later;
    for (const auto& f : c.later) later.Add(f.name, f.value);
    EXPECT_EQ(Matches(Make(x), later), c.matches);
  }
}

TEST(HttpCacheRevalidation, ValidatorsMakeTheRequestConditional) {
  struct Case {
    const char* name;
    Fields response;
    bool any;
    std::string if_none_match, if_modified_since;
  } cases[] = {
      {"ETag", {{"ETag", "\"v1\""}}, true, "\"v1\"", ""},
      {"Last-Modified", {{"Last-Modified", Date(-60s)}}, true, "", Date(-60s)},
      {"both", {{"ETag", "W/\"v2\""}, {"Last-Modified", Date(-60s)}}, true, "W/\"v2\"", Date(-60s)},
      {"none", {{"Cache-Control", "max-age=0"}}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ostrel::Request request;
    EXPECT_EQ(AddValidators(Make({200, c.response}), request), c.any);
    EXPECT_EQ(request.header.Get("If-None-Match"), c.if_none_match);
    EXPECT_EQ(request.header.Get("If-Modified-Since"), c.if_modified_since);
  }
}

TEST(HttpCacheRevalidation, A304NamingAnotherRepresentationRefreshesNothing) {
  struct Case {
    const char* name;
    const char* stored;  // nullptr: no ETag stored
    const char* answer;  // nullptr: 304 without ETag
    bool validates;
  } cases[] = {
      {"same tag", "\"v1\"", "\"v1\"", true},
      {"other tag", "\"v1\"", "\"v2\"", false},
      {"weak and strong of one tag", "W/\"v1\"", "\"v1\"", true},
      {"304 without ETag", "\"v1\"", nullptr, true},
      {"nothing stored to compare", nullptr, "\"v1\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields stored;
    if (c.stored) stored.push_back({"ETag", c.stored});
    ostrel::Response not_modified;
    not_modified.status_code = 304;
    if (c.answer) not_modified.header.Add("ETag", c.answer);
    EXPECT_EQ(ValidatesEntry(Make({200, stored}), not_modified), c.validates);
  }
}

TEST(HttpCacheRevalidation, RefreshTakesTheNewFieldsAndTimes) {
  Entry entry = Make({200, {{"Cache-Control", "max-age=10"}, {"ETag", "\"v1\""}, {"X-Kept", "yes"}}});
  ASSERT_FALSE(IsFresh(entry, T0 + 100s));
  ostrel::Response not_modified;
  not_modified.status_code = 304;
  not_modified.header.Add("Cache-Control", "max-age=60");
  not_modified.header.Add("Content-Length", "999");
  not_modified.header.Add("Connection", "close");
  // No Date: the refreshed entry is as old as the 304, not as the first answer.
  Refresh(entry, not_modified, T0 + 99s, T0 + 100s);
  // Aged by the one second the exchange took.
  EXPECT_TRUE(IsFresh(entry, T0 + 158s));
  EXPECT_FALSE(IsFresh(entry, T0 + 161s));
  EXPECT_EQ(entry.header.Values("Cache-Control"), std::vector<std::string>{"max-age=60"});
  EXPECT_EQ(entry.header.Get("X-Kept"), "yes");
  EXPECT_EQ(entry.header.Get("ETag"), "\"v1\"");
  EXPECT_FALSE(entry.header.Has("Content-Length"));
  EXPECT_FALSE(entry.header.Has("Connection"));
  EXPECT_EQ(entry.body, "body");
}

TEST(HttpCacheEntry, HopByHopAndFramingFieldsAreNotStored) {
  Entry entry = Make({200,
                      {{"Connection", "close, X-Hop"},
                       {"X-Hop", "1"},
                       {"Keep-Alive", "timeout=5"},
                       {"Transfer-Encoding", "chunked"},
                       {"Content-Length", "4"},
                       {"Content-Type", "application/json"}}});
  std::vector<std::string> names;
  for (const auto& f : entry.header.Fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Date"}));
  EXPECT_EQ(entry.status, "Whatever");
  EXPECT_EQ(entry.status_code, 200);
}

TEST(HttpCacheEntry, SerialisedFormRoundTrips) {
  Entry entry = Make({200,
                      {{"Cache-Control", "max-age=60"}, {"ETag", "\"a: b\""}, {"X-Empty", ""}, {"Vary", "Accept"}},
                      {{"Accept", "application/json"}},
                      3s});
  entry.body = std::string("line\nline2\r\n\0binary", 19);
  auto back = Deserialize(Serialize(entry));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Serialize(*back), Serialize(entry));
  EXPECT_EQ(back->body, entry.body);
  EXPECT_EQ(back->request_time, entry.request_time);
  EXPECT_EQ(back->response_time, entry.response_time);
  ASSERT_EQ(back->vary.size(), 1u);
  EXPECT_EQ(back->vary[0].value, "application/json");
  EXPECT_EQ(back->header.Get("ETag"), "\"a: b\"");
  EXPECT_TRUE(back->header.Has("X-Empty"));
}

TEST(HttpCacheEntry, DamagedBytesAreRefused) {
  std::string good = Serialize(Make({200, {{"Cache-Control", "max-age=60"}}}));
  for (std::string bad : std::vector<std::string>{
           "", "HTTP/1.1 200 OK\r\n\r\n", good.substr(0, good.find('\n')), good.substr(0, good.rfind("Cache-Control")),
           "sealpost-httpcache/1 1 2 200 0 x\nOK\n", "sealpost-httpcache/1 1 2 200 0 -1\nOK\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Deserialize(bad));
  }
}

TEST(HttpCacheEntry, HttpDateForms) {
  EXPECT_EQ(ostrel::ParseHttpDate("Sun, 20 Dec 2026 12:00:00 GMT"), T0);
  EXPECT_EQ(ostrel::ParseHttpDate("Sunday, 20-Dec-26 12:00:00 GMT"), T0);
  EXPECT_EQ(ostrel::ParseHttpDate("Sun Dec 20 12:00:00 2026"), T0);
  EXPECT_EQ(ostrel::FormatHttpDate(T0 + 500ms), "Sun, 20 Dec 2026 12:00:00 GMT");
  for (const char* bad : {"", "0", "-1", "yesterday", "Sun, 20 Dec 2026 12:00:00 GMT trailing"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ostrel::ParseHttpDate(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace sealpost::jwt::keyserver::keyregistry::httpcache
