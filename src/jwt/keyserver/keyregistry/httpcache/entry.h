#pragma once
// The caching rules of a private HTTP cache (RFC 9111, with the
// stale-if-error extension of RFC 5861) for answers to GET, as pure
// functions over one stored answer, its Entry. The caching transport
// (transport.h) applies them; they do no I/O and read no clock, so every
// rule is tested on its own.
//
//   auto entry = httpcache::NewEntry(request, *response, body, sent, received);
//   if (httpcache::Storable(entry)) store.Set(key, httpcache::Serialize(entry));
//   ...
//   if (httpcache::IsFresh(*stored, now)) ... answer from it ...
//   else httpcache::AddValidators(*stored, *conditional_request);

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "ostrel/http/message.h"

namespace sealpost::jwt::keyserver::keyregistry::httpcache {

using TimePoint = std::chrono::system_clock::time_point;
using Seconds = std::chrono::seconds;

// One stored answer and what its freshness and selection depend on.
struct Entry {
  int status_code = 200;
  std::string status;  // the status text, "OK"
  ostrel::Header header;
  std::string body;
  TimePoint request_time;   // when the request that brought the answer was sent
  TimePoint response_time;  // when the answer arrived
  // The request's values of the fields the answer's Vary names, in order.
  std::vector<ostrel::Header::Field> vary;
};

// The response directives this cache acts on (private cache: s-maxage and
// proxy-revalidate concern shared caches only).
struct Directives {
  bool no_store = false;
  bool no_cache = false;          // qualified or not: always revalidate
  bool must_revalidate = false;
  // A directive given twice or with a value that is no delta-seconds makes
  // the answer stale at once rather than guessing which value was meant.
  bool conflicting_max_age = false;
  std::optional<Seconds> max_age;
  std::optional<Seconds> stale_if_error;
};
Directives ParseCacheControl(const ostrel::Header& header);

// HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime).

// The entry for an answer to request: hop-by-hop fields dropped, a Date added
// when the answer had none (its arrival time), Vary's request values kept.
Entry NewEntry(const ostrel::Request& request, const ostrel::Response& response, std::string body,
               TimePoint request_time, TimePoint response_time);

// Whether the entry may be stored at all: a final status this cache
// understands (not 206), no no-store, no "Vary: *".
bool Storable(const Entry& entry);

// The longest lifetime and stale-if-error window an answer may give itself:
// a key the registry withdraws is dropped within a day whatever an earlier
// answer claimed.
inline constexpr Seconds kLongestLifetime = std::chrono::hours(24);

// max-age, else Expires − Date (an invalid Expires counts as past), else
// zero: no heuristic lifetimes, so an answer without explicit freshness is
// always revalidated before reuse. At most kLongestLifetime.
std::chrono::nanoseconds FreshnessLifetime(const Entry& entry);
// Gives an entry that states no lifetime of its own (no max-age, no
// Expires, no no-cache or no-store) the lifetime, as a max-age added to its
// Cache-Control; a zero lifetime changes nothing. For origins whose answers
// carry no caching fields but may be reused for a while (key sets).
void DefaultLifetime(Entry& entry, Seconds lifetime);
// Whether the request's own Cache-Control asks for no-cache: a stored
// answer may then serve only once the origin has confirmed it.
bool RequestsNoCache(const ostrel::Header& request_header);
// The age of the entry at now: the Age it arrived with, the time the
// exchange took and the time it has been stored (RFC 9111 §4.2.3).
std::chrono::nanoseconds CurrentAge(const Entry& entry, TimePoint now);
// The instant the entry stops being usable without asking the origin: the
// end of its lifetime by its age at arrival; the past for no-cache.
TimePoint FreshUntil(const Entry& entry);
// Usable without asking the origin: now is before FreshUntil.
bool IsFresh(const Entry& entry, TimePoint now);
// Usable for a request with these header fields: every field the stored
// Vary names has the same value (whitespace around values ignored).
bool Matches(const Entry& entry, const ostrel::Header& request_header);

// A stale entry may stand in for an answer the origin failed to give (no
// connection, a 5xx) within the stale-if-error window past its lifetime: the
// answer's own stale-if-error value (at most kLongestLifetime), else
// default_window. Never with
// no-cache or must-revalidate, and only for a 200 (an error answer is not
// kept alive in place of another error).
bool MayServeStaleOnError(const Entry& entry, TimePoint now, Seconds default_window);

// How long the store may keep the entry: a 200 as long as there is room
// (it may stand in for failures and be revalidated); any other answer only
// while it is fresh, since nothing but a fresh one is ever used. Zero or
// less: not at all.
std::optional<std::chrono::nanoseconds> KeepFor(const Entry& entry, TimePoint now);

// Makes request conditional on the entry: If-None-Match with its ETag,
// If-Modified-Since with its Last-Modified. False when the entry has no
// validator (then only a full request can refresh it).
bool AddValidators(const Entry& entry, ostrel::Request& request);

// Whether a 304 may refresh the entry: it names no other strong validator.
bool ValidatesEntry(const Entry& entry, const ostrel::Response& not_modified);
// Refreshes the entry from a 304 (RFC 9111 §4.3.4): its fields replace the
// stored ones (framing fields excepted), and the exchange's times become
// the entry's.
void Refresh(Entry& entry, const ostrel::Response& not_modified, TimePoint request_time,
             TimePoint response_time);

// The bytes kept in the key cache, and back. Deserialize fails on anything
// Serialize did not write.
std::string Serialize(const Entry& entry);
Result<Entry> Deserialize(std::string_view bytes);

}  // namespace sealpost::jwt::keyserver::keyregistry::httpcache
