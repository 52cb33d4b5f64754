#include "jwt/keyserver/keyregistry/httpcache/entry.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "ostrel/http/date.h"
#include "ostrel/http/responsehead.h"
#include "ostrel/http/token.h"

namespace sealpost::jwt::keyserver::keyregistry::httpcache {
namespace {

using std::chrono::nanoseconds;
using ostrel::Header;

constexpr std::string_view kMagic = "sealpost-httpcache/1";

bool sameName(std::string_view a, std::string_view b) { return Header::SameName(a, b); }

// Calls fn(element) for each element of the comma-separated lists in every
// value of the field; commas inside quoted strings do not split.
template <typename Fn>
void forEachElement(const Header& header, std::string_view name, Fn&& fn) {
  header.ForEachValue(name, [&](std::string_view value) {
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size()) {
        char c = value[i];
        if (quoted && c == '\\') {
          ++i;
          continue;
        }
        if (c == '"') quoted = !quoted;
        if (c != ',' || quoted) continue;
      }
      std::string_view element = ostrel::TrimOws(value.substr(start, i - start));
      if (!element.empty()) fn(element);
      start = i + 1;
    }
  });
}

// delta-seconds: digits only; values past 2^31 count as 2^31, as a cache
// that cannot represent them must take them (the callers cap them lower).
std::optional<Seconds> deltaSeconds(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t{1} << 31);
  }
  return Seconds(value);
}

// Hop-by-hop fields, and those the Connection field names, are not stored.
bool hopByHop(const Header& header, std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection", "Keep-Alive", "Proxy-Connection", "TE",
                                                "Transfer-Encoding", "Trailer", "Upgrade", "Proxy-Authenticate"};
  for (std::string_view known : kNames) {
    if (sameName(known, name)) return true;
  }
  bool listed = false;
  forEachElement(header, "Connection", [&](std::string_view element) { listed = listed || sameName(element, name); });
  return listed;
}

// The request's values of a field as one normalised text.
std::string combinedValue(const Header& header, std::string_view name) {
  std::string out;
  header.ForEachValue(name, [&](std::string_view value) {
    if (!out.empty()) out += ", ";
    out += ostrel::TrimOws(value);
  });
  return out;
}

TimePoint dateOf(const Entry& entry) {
  if (const std::string* date = entry.header.Find("Date")) {
    if (auto parsed = ostrel::ParseHttpDate(*date)) return *parsed;
  }
  return entry.response_time;
}

std::optional<std::int64_t> parseInt(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether the ETag is weak ("W/" prefix), and its opaque tag.
std::pair<bool, std::string_view> splitETag(std::string_view etag) {
  etag = ostrel::TrimOws(etag);
  if (etag.starts_with("W/")) return {true, etag.substr(2)};
  return {false, etag};
}

}  // namespace

Directives ParseCacheControl(const Header& header) {
  Directives d;
  forEachElement(header, "Cache-Control", [&](std::string_view element) {
    std::string_view name = element;
    std::string_view value;
    bool has_value = false;
    if (auto eq = element.find('='); eq != std::string_view::npos) {
      name = ostrel::TrimOws(element.substr(0, eq));
      value = ostrel::TrimOws(element.substr(eq + 1));
      has_value = true;
    }
    if (sameName(name, "no-store")) {
      d.no_store = true;
    } else if (sameName(name, "no-cache")) {
      d.no_cache = true;
    } else if (sameName(name, "must-revalidate")) {
      d.must_revalidate = true;
    } else if (sameName(name, "max-age")) {
      auto seconds = has_value ? deltaSeconds(value) : std::nullopt;
      if (!seconds || d.max_age) d.conflicting_max_age = true;
      if (seconds && !d.max_age) d.max_age = seconds;
    } else if (sameName(name, "stale-if-error")) {
      auto seconds = has_value ? deltaSeconds(value) : std::nullopt;
      if (seconds && !d.stale_if_error) d.stale_if_error = seconds;
    }
  });
  return d;
}

Entry NewEntry(const ostrel::Request& request, const ostrel::Response& response, std::string body,
               TimePoint request_time, TimePoint response_time) {
  Entry entry;
  entry.status_code = response.status_code;
  // The transport's status keeps the code in front ("200 OK").
  entry.status = std::string(ostrel::StatusText(response));
  for (const auto& field : response.header.Fields()) {
    if (hopByHop(response.header, field.name) || sameName(field.name, "Content-Length")) continue;
    entry.header.Add(field.name, field.value);
  }
  if (!entry.header.Has("Date")) entry.header.Add("Date", ostrel::FormatHttpDate(response_time));
  entry.body = std::move(body);
  entry.request_time = request_time;
  entry.response_time = response_time;
  forEachElement(response.header, "Vary", [&](std::string_view name) {
    entry.vary.push_back({std::string(name), name == "*" ? "" : combinedValue(request.header, name)});
  });
  return entry;
}

bool Storable(const Entry& entry) {
  int code = entry.status_code;
  if (code < 200 || code == 206 || code == 304 || code > 599) return false;
  Directives d = ParseCacheControl(entry.header);
  if (d.no_store) return false;
  for (const auto& field : entry.vary) {
    if (field.name == "*") return false;
  }
  // A status that may be reused without explicit freshness, or any status
  // whose answer states its own lifetime or addresses private caches.
  static constexpr int kReusableByDefault[] = {200, 203, 204, 300, 301, 308, 404, 405, 410, 414, 501};
  if (std::ranges::find(kReusableByDefault, code) != std::end(kReusableByDefault)) return true;
  bool is_private = false;
  forEachElement(entry.header, "Cache-Control", [&](std::string_view element) {
    std::string_view name = ostrel::TrimOws(element.substr(0, element.find('=')));
    is_private = is_private || sameName(name, "private") || sameName(name, "public");
  });
  return d.max_age || d.conflicting_max_age || entry.header.Has("Expires") || is_private;
}

nanoseconds FreshnessLifetime(const Entry& entry) {
  Directives d = ParseCacheControl(entry.header);
  if (d.conflicting_max_age) return nanoseconds::zero();
  if (d.max_age) return std::min<nanoseconds>(*d.max_age, kLongestLifetime);
  std::vector<std::string> expires = entry.header.Values("Expires");
  if (expires.empty()) return nanoseconds::zero();
  // Two Expires fields leave the lifetime unclear: stale. An invalid date
  // ("0") counts as the past.
  if (expires.size() > 1) return nanoseconds::zero();
  auto when = ostrel::ParseHttpDate(expires.front());
  if (!when) return nanoseconds::zero();
  return std::clamp(std::chrono::duration_cast<nanoseconds>(*when - dateOf(entry)), nanoseconds::zero(),
                    nanoseconds(kLongestLifetime));
}

void DefaultLifetime(Entry& entry, Seconds lifetime) {
  if (lifetime <= Seconds::zero()) return;
  Directives d = ParseCacheControl(entry.header);
  if (d.max_age || d.conflicting_max_age || d.no_cache || d.no_store || entry.header.Has("Expires")) return;
  std::string value = entry.header.Get("Cache-Control");
  value += fmt::format("{}max-age={}", value.empty() ? "" : ", ", lifetime.count());
  entry.header.Set("Cache-Control", std::move(value));
}

bool RequestsNoCache(const Header& request_header) { return ParseCacheControl(request_header).no_cache; }

nanoseconds CurrentAge(const Entry& entry, TimePoint now) {
  using std::chrono::duration_cast;
  nanoseconds apparent = std::max(nanoseconds::zero(), duration_cast<nanoseconds>(entry.response_time - dateOf(entry)));
  nanoseconds age_value{};
  bool first = true;
  forEachElement(entry.header, "Age", [&](std::string_view element) {
    if (!first) return;
    first = false;
    if (auto seconds = deltaSeconds(element); seconds && element.front() != '"') age_value = *seconds;
  });
  nanoseconds delay = std::max(nanoseconds::zero(), duration_cast<nanoseconds>(entry.response_time - entry.request_time));
  nanoseconds initial = std::max(apparent, age_value + delay);
  nanoseconds resident = std::max(nanoseconds::zero(), duration_cast<nanoseconds>(now - entry.response_time));
  return initial + resident;
}

TimePoint FreshUntil(const Entry& entry) {
  if (ParseCacheControl(entry.header).no_cache) return TimePoint::min();
  nanoseconds left = FreshnessLifetime(entry) - CurrentAge(entry, entry.response_time);
  return entry.response_time + std::chrono::duration_cast<TimePoint::duration>(left);
}

bool IsFresh(const Entry& entry, TimePoint now) { return now < FreshUntil(entry); }

bool Matches(const Entry& entry, const Header& request_header) {
  for (const auto& field : entry.vary) {
    if (field.name == "*" || combinedValue(request_header, field.name) != field.value) return false;
  }
  return true;
}

bool MayServeStaleOnError(const Entry& entry, TimePoint now, Seconds default_window) {
  if (entry.status_code != 200) return false;
  Directives d = ParseCacheControl(entry.header);
  if (d.no_cache || d.must_revalidate) return false;
  nanoseconds window = d.stale_if_error ? std::min(*d.stale_if_error, kLongestLifetime) : default_window;
  return FreshnessLifetime(entry) + window > CurrentAge(entry, now);
}

std::optional<nanoseconds> KeepFor(const Entry& entry, TimePoint now) {
  if (entry.status_code == 200) return std::nullopt;
  // FreshUntil may be the clock's very beginning (no-cache): compared, never subtracted.
  const TimePoint until = FreshUntil(entry);
  if (until <= now) return nanoseconds::zero();
  return std::chrono::duration_cast<nanoseconds>(until - now);
}

bool AddValidators(const Entry& entry, ostrel::Request& request) {
  bool any = false;
  if (const std::string* etag = entry.header.Find("ETag")) {
    request.header.Set("If-None-Match", *etag);
    any = true;
  }
  if (const std::string* modified = entry.header.Find("Last-Modified")) {
    request.header.Set("If-Modified-Since", *modified);
    any = true;
  }
  return any;
}

bool ValidatesEntry(const Entry& entry, const ostrel::Response& not_modified) {
  const std::string* fresh = not_modified.header.Find("ETag");
  if (fresh == nullptr) return true;
  const std::string* stored = entry.header.Find("ETag");
  if (stored == nullptr) return false;
  return splitETag(*fresh).second == splitETag(*stored).second;
}

void Refresh(Entry& entry, const ostrel::Response& not_modified, TimePoint request_time,
             TimePoint response_time) {
  Header updated;
  for (const auto& field : not_modified.header.Fields()) {
    if (hopByHop(not_modified.header, field.name) || sameName(field.name, "Content-Length")) continue;
    updated.Add(field.name, field.value);
  }
  // An answer without Date was made when it arrived; the stored Date would
  // otherwise make the refreshed entry look as old as the first answer.
  if (!updated.Has("Date")) updated.Add("Date", ostrel::FormatHttpDate(response_time));
  Header merged;
  for (const auto& field : entry.header.Fields()) {
    if (!updated.Has(field.name)) merged.Add(field.name, field.value);
  }
  for (const auto& field : updated.Fields()) merged.Add(field.name, field.value);
  entry.header = std::move(merged);
  entry.request_time = request_time;
  entry.response_time = response_time;
}

std::string Serialize(const Entry& entry) {
  auto ns = [](TimePoint t) {
    return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  };
  std::string out = fmt::format("{} {} {} {} {} {}\n{}\n", kMagic, ns(entry.request_time), ns(entry.response_time),
                                entry.status_code, entry.vary.size(), entry.header.Fields().size(), entry.status);
  for (const auto& field : entry.vary) out += fmt::format("{}: {}\n", field.name, field.value);
  for (const auto& field : entry.header.Fields()) out += fmt::format("{}: {}\n", field.name, field.value);
  out += entry.body;
  return out;
}

Result<Entry> Deserialize(std::string_view bytes) {
  auto line = [&bytes]() -> std::optional<std::string_view> {
    auto end = bytes.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view text = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    return text;
  };
  auto bad = [] { return Failf("stored answer is damaged"); };
  auto first = line();
  if (!first || !first->starts_with(kMagic) || first->size() <= kMagic.size() || (*first)[kMagic.size()] != ' ') {
    return bad();
  }
  std::int64_t numbers[5];
  std::string_view rest = first->substr(kMagic.size() + 1);
  for (std::int64_t& number : numbers) {
    std::string_view word = rest.substr(0, rest.find(' '));
    auto value = parseInt(word);
    if (!value) return bad();
    number = *value;
    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
  }
  if (!rest.empty() || numbers[3] < 0 || numbers[4] < 0) return bad();
  Entry entry;
  entry.request_time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(numbers[0])));
  entry.response_time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(numbers[1])));
  entry.status_code = static_cast<int>(numbers[2]);
  auto status = line();
  if (!status) return bad();
  entry.status = std::string(*status);
  auto field = [&]() -> std::optional<Header::Field> {
    auto text = line();
    if (!text) return std::nullopt;
    auto colon = text->find(": ");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return Header::Field{std::string(text->substr(0, colon)), std::string(text->substr(colon + 2))};
  };
  for (std::int64_t i = 0; i < numbers[3]; ++i) {
    auto vary = field();
    if (!vary) return bad();
    entry.vary.push_back(std::move(*vary));
  }
  for (std::int64_t i = 0; i < numbers[4]; ++i) {
    auto header = field();
    if (!header) return bad();
    entry.header.Add(std::move(header->name), std::move(header->value));
  }
  entry.body = std::string(bytes);
  return entry;
}

}  // namespace sealpost::jwt::keyserver::keyregistry::httpcache
