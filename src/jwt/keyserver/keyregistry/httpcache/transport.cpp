#include "jwt/keyserver/keyregistry/httpcache/transport.h"

#include <fmt/format.h>

#include "log/logger.h"
#include "ostrel/http/body.h"
#include "ostrel/transport/sync.h"

namespace sealpost::jwt::keyserver::keyregistry::httpcache {
namespace {

namespace asio = boost::asio;

bool isServerError(const Reply& reply) { return reply.response->status_code >= 500; }

// Room for the last warning time of this many URLs.
constexpr std::size_t kWarnedBytes = 64 << 10;

}  // namespace

const Error& ErrTooManyWaiting() {
  static const Error error("too many key registry requests waiting");
  return error;
}

asio::awaitable<Result<Reply>> ReadWhole(ostrel::ResponsePtr response, std::size_t max_body) {
  ostrel::BodyPtr body = std::move(response->body);
  auto text = co_await ostrel::transport::ReadBody(std::move(body), max_body,
                                                   fmt::format("key registry answer longer than {} bytes", max_body));
  if (!text) co_return Fail(text.error());
  co_return Reply{std::move(response), std::move(*text), Source::origin};
}

CachingTransport::CachingTransport(keycache::Cache& store, ostrel::transport::TransportPtr inner, Options options)
    : store_(store), inner_(std::move(inner)), options_(std::move(options)), decoded_(options_.max_decoded_bytes),
      warned_(kWarnedBytes), limiter_(options_.max_concurrent, options_.max_waiting) {}

TimePoint CachingTransport::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

std::optional<Entry> CachingTransport::stored(const std::string& key) {
  auto bytes = store_.Get(key);
  if (!bytes) return std::nullopt;
  auto entry = Deserialize(*bytes);
  if (!entry) {
    // Not of our making: forgotten, and the origin is asked instead.
    store_.Delete(key);
    return std::nullopt;
  }
  return std::move(*entry);
}

Reply CachingTransport::fromEntry(const Entry& entry, const ostrel::RequestPtr& request, TimePoint now,
                                  Source source) const {
  auto response = std::make_shared<ostrel::Response>();
  response->status_code = entry.status_code;
  response->status = entry.status.empty() ? std::to_string(entry.status_code)
                                          : std::to_string(entry.status_code) + " " + entry.status;
  response->header = entry.header;
  auto age = std::chrono::duration_cast<Seconds>(CurrentAge(entry, now));
  response->header.Set("Age", std::to_string(age.count()));
  response->header.Set("X-From-Cache", "1");
  response->content_length = static_cast<std::int64_t>(entry.body.size());
  response->request = request;
  return Reply{std::move(response), entry.body, source};
}

std::shared_ptr<const Entry> CachingTransport::Fresh(const std::string& key, const ostrel::Header& request_header) {
  auto bytes = store_.Get(key);
  if (!bytes) return nullptr;
  std::shared_ptr<const Entry> entry;
  TimePoint fresh_until;
  {
    std::lock_guard lock(decoded_mutex_);
    if (const Decoded* found = decoded_.Find(key); found && found->bytes == *bytes) {
      entry = found->entry;
      fresh_until = found->fresh_until;
    }
  }
  if (!entry) {
    auto decoded = Deserialize(*bytes);
    if (!decoded) {
      store_.Delete(key);
      return nullptr;
    }
    entry = std::make_shared<const Entry>(std::move(*decoded));
    fresh_until = FreshUntil(*entry);
    // Charged twice its bytes: the copy kept here and the entry decoded from it.
    const std::size_t cost = 2 * bytes->size();
    std::lock_guard lock(decoded_mutex_);
    decoded_.Put(key, Decoded{std::move(*bytes), entry, fresh_until}, cost);
  }
  if (now() >= fresh_until || !Matches(*entry, request_header)) return nullptr;
  return entry;
}

void CachingTransport::keep(const std::string& key, const Entry& entry, TimePoint now) {
  auto lifetime = KeepFor(entry, now);
  if (!Storable(entry) || (lifetime && *lifetime <= std::chrono::nanoseconds::zero())) return store_.Delete(key);
  store_.Set(key, Serialize(entry), lifetime);
}

void CachingTransport::warnStale(const std::string& key, const Error& error) {
  TimePoint at = now();
  {
    std::lock_guard lock(warned_mutex_);
    if (const TimePoint* last = warned_.Find(key); last && at - *last < std::chrono::minutes(1)) return;
    warned_.Put(key, at, 0);
  }
  log::Log(log::Level::Warning, options_.stale_warning, {{"url", key}, log::ErrorField(error)});
}

asio::awaitable<Result<Reply>> CachingTransport::RoundTrip(ostrel::RequestPtr request, std::string key) {
  if (key.empty()) key = request->url.String();
  if (request->method != "GET") {
    auto response = co_await inner_->RoundTrip(request);
    if (!response) co_return Fail(response.error());
    auto reply = co_await ReadWhole(std::move(*response), options_.max_body);
    if (reply && reply->response->status_code < 400) store_.Delete(key);
    co_return reply;
  }

  std::optional<Entry> entry = stored(key);
  if (entry && !Matches(*entry, request->header)) entry.reset();
  if (entry && IsFresh(*entry, now()) && !RequestsNoCache(request->header)) {
    co_return fromEntry(*entry, request, now(), Source::store);
  }

  // The stored answer's validators let the origin answer 304 instead of
  // sending the key again.
  ostrel::RequestPtr sent = request;
  bool conditional = false;
  if (entry) {
    auto copy = std::make_shared<ostrel::Request>(*request);
    if (AddValidators(*entry, *copy)) {
      sent = std::move(copy);
      conditional = true;
    }
  }

  for (;;) {
    // The slot is held until the answer has been read whole.
    auto slot = co_await limiter_.Acquire();
    if (!slot) co_return Fail(ErrTooManyWaiting());
    TimePoint request_time = now();
    auto response = co_await inner_->RoundTrip(sent);
    Result<Reply> reply = Fail(Error("no answer"));
    if (response) {
      reply = co_await ReadWhole(std::move(*response), options_.max_body);
    } else {
      reply = Fail(response.error());
    }
    slot.reset();
    TimePoint response_time = now();

    if (!reply || isServerError(*reply)) {
      if (entry && MayServeStaleOnError(*entry, response_time, options_.stale_if_error)) {
        warnStale(key, reply ? Errorf("status code {}", reply->response->status_code) : reply.error());
        co_return fromEntry(*entry, request, response_time, Source::stale);
      }
      co_return reply;
    }

    if (conditional && reply->response->status_code == 304) {
      if (!ValidatesEntry(*entry, *reply->response)) {
        // The 304 speaks of another representation: ask again, unconditionally.
        store_.Delete(key);
        entry.reset();
        sent = request;
        conditional = false;
        continue;
      }
      Refresh(*entry, *reply->response, request_time, response_time);
      DefaultLifetime(*entry, options_.default_lifetime);
      keep(key, *entry, response_time);
      co_return fromEntry(*entry, request, response_time, Source::revalidated);
    }

    Entry fresh = NewEntry(*request, *reply->response, reply->body, request_time, response_time);
    DefaultLifetime(fresh, options_.default_lifetime);
    keep(key, fresh, response_time);
    reply->response->request = request;
    co_return reply;
  }
}

}  // namespace sealpost::jwt::keyserver::keyregistry::httpcache
