#pragma once
// The caching HTTP transport of the key registry reader: a private HTTP
// cache over a key cache as its byte store, keyed by request URL, applying
// the rules of entry.h to GET exchanges. Answers are read whole (bounded)
// so that they can be stored; those served from the store carry "Age" and
// "X-From-Cache: 1".
//
//   httpcache::CachingTransport tr(*cache, transport::NewDefaultTransport(), {});
//   if (auto hit = tr.Fresh(key, header)) ...            // no network, any thread
//   auto reply = co_await tr.RoundTrip(request);         // Result<Reply>, on an I/O context
//
// A stale answer stands in for a failed exchange (no connection, a 5xx)
// within its stale-if-error window; each time that happens a warning is
// logged, at most once a minute for one URL.
//
// At most max_concurrent exchanges with the origin run at once; up to
// max_waiting more wait their turn, and further ones fail at once. Answers
// other than 200 are stored only for their freshness lifetime. What the
// transport keeps beside the store (decoded entries, warning times) has a
// byte budget of its own.

#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "jwt/keyserver/keyregistry/httpcache/entry.h"
#include "jwt/keyserver/keyregistry/httpcache/limiter.h"
#include "jwt/keyserver/keyregistry/keycache/keycache.h"
#include "jwt/keyserver/keyregistry/keycache/lru.h"
#include "ostrel/http/message.h"
#include "ostrel/transport/transport.h"

namespace sealpost::jwt::keyserver::keyregistry::httpcache {

using Clock = std::function<TimePoint()>;

// Where an answer came from.
enum class Source {
  origin,       // the origin's own answer
  store,        // a fresh stored answer; the origin was not asked
  revalidated,  // a stored answer the origin confirmed with a 304
  stale,        // a stored answer standing in for a failed exchange
};

// One whole answer.
struct Reply {
  ostrel::ResponsePtr response;  // status and header; no body stream
  std::string body;
  Source source = Source::origin;
};

struct Options {
  // How long past its lifetime a stored answer may stand in for a failed
  // exchange when the answer does not say (stale-if-error).
  Seconds stale_if_error = std::chrono::hours(1);
  // Longest answer body read; a longer one fails the exchange.
  std::size_t max_body = 1 << 20;
  // The lifetime of an answer that states none (DefaultLifetime); zero:
  // such an answer is revalidated before every reuse.
  Seconds default_lifetime{0};
  // The warning logged when a stale answer stands in for a failed exchange.
  std::string stale_warning = "Key registry failed, serving a stale answer";
  Clock clock;  // the system clock when empty
  std::size_t max_concurrent = 64;
  std::size_t max_waiting = 1024;
  // What the decoded entries beside the store may hold.
  std::size_t max_decoded_bytes = 4 << 20;
};

// Why an exchange was not even started: too many were waiting already.
const Error& ErrTooManyWaiting();

// Reads the answer's body whole, at most max_body bytes, and releases it.
boost::asio::awaitable<Result<Reply>> ReadWhole(ostrel::ResponsePtr response, std::size_t max_body);

class CachingTransport {
 public:
  // Borrows store, which must outlive the transport.
  CachingTransport(keycache::Cache& store, ostrel::transport::TransportPtr inner, Options options);

  // The stored answer for a GET of key (the request URL's text) with this
  // request header, when it may be used without asking the origin; null
  // otherwise. The request path's lookup: an entry already decoded once is
  // not decoded again while the store holds the same bytes.
  std::shared_ptr<const Entry> Fresh(const std::string& key, const ostrel::Header& request_header);

  // The whole exchange. GET: a fresh stored answer (unless the request says
  // "Cache-Control: no-cache"), else the origin is asked
  // (conditionally when the stored answer has validators; a 304 refreshes
  // it), and what may be stored is. Other methods go to the origin, and a
  // successful one drops what is stored for the URL. key is where the
  // request's answer is stored: its URL's text, as the caller already has
  // it (the URL's own text when empty). Runs on the caller's executor,
  // which is the same single-threaded one for every call on one transport
  // (the limiter's rule); cancellable.
  boost::asio::awaitable<Result<Reply>> RoundTrip(ostrel::RequestPtr request, std::string key = {});

 private:
  TimePoint now() const;
  std::optional<Entry> stored(const std::string& key);
  Reply fromEntry(const Entry& entry, const ostrel::RequestPtr& request, TimePoint now, Source source) const;
  // Stores the entry for as long as it may be used, or drops what is stored.
  void keep(const std::string& key, const Entry& entry, TimePoint now);
  void warnStale(const std::string& key, const Error& error);

  keycache::Cache& store_;
  const ostrel::transport::TransportPtr inner_;
  const Options options_;
  // The entries decoded by Fresh, each with the bytes it came from and
  // when it stops being fresh.
  struct Decoded {
    std::string bytes;
    std::shared_ptr<const Entry> entry;
    TimePoint fresh_until;
  };
  // Every lookup reorders the table, so it takes the one lock.
  std::mutex decoded_mutex_;
  keycache::Lru<Decoded> decoded_;
  std::mutex warned_mutex_;
  keycache::Lru<TimePoint> warned_;
  Limiter limiter_;
};

}  // namespace sealpost::jwt::keyserver::keyregistry::httpcache
