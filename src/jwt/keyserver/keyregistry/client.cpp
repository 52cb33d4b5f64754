// The key registry client, reader and manager in one: both sides are one
// object that shares the registry's address, the cached transport, the
// resource naming and the stop, so the file holds them together (~780 lines).

#include "jwt/keyserver/keyregistry/client.h"

#include <condition_variable>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "config/options.h"
#include "jose/jwk.h"
#include "jwt/keyserver/iothread.h"
#include "jwt/keyserver/keyregistry/httpcache/transport.h"
#include "jwt/keyserver/keyregistry/keycache/keycache.h"
#include "jwt/keyserver/keyregistry/keycache/lru.h"
#include "jwt/signer/signer.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "ostrel/http/token.h"
#include "ostrel/transport/transport.h"
#include "text/cleanpath.h"
#include "text/quote.h"

namespace sealpost::jwt::keyserver::keyregistry {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::nanoseconds;

constexpr std::string_view kUserAgent = "KeyRegistryClient/0.1.0";
// A JWK is about a kilobyte; anything far larger is no key.
constexpr std::size_t kMaxAnswer = 1 << 20;
// Room for the keys decoded from answers, each charged its answer twice and
// what the key itself holds.
constexpr std::size_t kDecodedKeysBytes = 4 << 20;
constexpr std::size_t kKeyBytes = 2048;

// Counts running publication tasks.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;
};

// The text of the registry's resource for the segments; absURL parses it.
std::string resourceText(const url::Url& registry, std::initializer_list<std::string_view> segments) {
  std::string joined = registry.EscapedPath();
  for (std::string_view segment : segments) {
    joined += '/';
    joined += url::QueryEscape(segment);
  }
  std::string text = registry.scheme + "://";
  if (registry.has_user) text += registry.user + "@";
  text += registry.host + text::CleanPath(joined);
  return text;
}

// The first JSON value of the text: whatever follows it is not looked at.
std::string_view firstJSONValue(std::string_view text) {
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return text;
  std::size_t begin = i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return text.substr(begin, i + 1 - begin);
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return text.substr(begin, i + 1 - begin);
    } else if (depth == 0 && (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',')) {
      return text.substr(begin, i - begin);
    }
  }
  return text.substr(begin);
}

// Go's default text form of a time: "2026-12-20 13:25:00 +0000 UTC", in local time.
std::string timeText(std::chrono::system_clock::time_point t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<nanoseconds>(t - seconds).count();
  std::time_t raw = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  ::localtime_r(&raw, &tm);
  char date[64];
  std::size_t n = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(date, n);
  if (ns != 0) {
    std::string digits = fmt::format("{:09d}", ns);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  char zone[64];
  n = std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + std::string(zone, n);
}

std::string prefix10(std::string_view id) { return std::string(id.substr(0, 10)); }

// The ends of a publication that are not the registry's doing: the owner
// cancelled it, or the client is stopping. One instance each, so the
// publication's counter tells them from failures.
const Error& ErrPublicationCancelled() {
  static const Error error("Key publication monitor canceled");
  return error;
}
const Error& ErrShuttingDown() {
  static const Error error("Shutting down");
  return error;
}

// A failure of the registry that may pass: no answer at all (refused,
// reset, timed out) or a 5xx. Any other answer is the registry's word.
bool passing(const Result<httpcache::Reply>& reply) { return !reply || reply->response->status_code >= 500; }

std::string failureText(const Result<httpcache::Reply>& reply) {
  return reply ? fmt::format("status code {}", reply->response->status_code) : reply.error().message();
}

// The waits between attempts while the registry fails in passing: the first
// backoff, doubling up to max_backoff, each drawn between half and all of
// it so that signers restarted together do not ask in step; none once
// retry_for has passed since the first failure.
class Backoff {
 public:
  explicit Backoff(const RetryConfig& retry)
      : retry_(retry), next_(retry.backoff), until_(std::chrono::steady_clock::now() + retry.retry_for),
        random_(std::random_device{}()) {}

  std::optional<nanoseconds> Next() {
    if (std::chrono::steady_clock::now() >= until_) return std::nullopt;
    const nanoseconds full = std::min(next_, nanoseconds(retry_.max_backoff));
    next_ = std::min(2 * full, nanoseconds(retry_.max_backoff));
    std::uniform_int_distribution<std::int64_t> half(0, full.count() / 2);
    return full - nanoseconds(half(random_));
  }

 private:
  const RetryConfig retry_;
  nanoseconds next_;
  const std::chrono::steady_clock::time_point until_;
  std::mt19937_64 random_;
};

// One publication's (or confirmation's) context: its log fields, what ends
// its waits early (its owner's cancel or the client's stop) and when it last
// warned of a retry.
class Publication {
 public:
  Publication(const stop::Done& cancel, const stop::Done& stopping, log::Fields fields)
      : cancel_(cancel), stopping_(stopping), fields_(std::move(fields)) {
    cancel_.OnClose([wake = wake_] { wake.Close(); });
    stopping_.OnClose([wake = wake_] { wake.Close(); });
  }

  // Waits until deadline; the error of what ended the wait early, if anything did.
  std::optional<Error> WaitUntil(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      wake_.WaitFor(deadline - std::chrono::steady_clock::now());
      if (cancel_.IsClosed()) {
        log::Log(log::Level::Debug, "Cancelling key publication monitor task", fields_);
        return ErrPublicationCancelled();
      }
      if (stopping_.IsClosed()) {
        log::Log(log::Level::Debug, "Candeling key publication due to shutdown", fields_);
        return ErrShuttingDown();
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
  }

  const log::Fields& fields() const { return fields_; }

  // A retry's warning, at most once a minute for the publication.
  void WarnRetry(const Result<httpcache::Reply>& failure, nanoseconds wait) {
    const auto now = std::chrono::steady_clock::now();
    if (last_warning_ && now - *last_warning_ < std::chrono::minutes(1)) return;
    last_warning_ = now;
    log::Fields fields = fields_;
    fields.push_back({"error", failureText(failure)});
    fields.push_back({"retryIn", config::FormatDuration(wait)});
    log::Log(log::Level::Warning, "Key registry failed, retrying", fields);
  }

 private:
  const stop::Done cancel_;
  const stop::Done stopping_;
  const log::Fields fields_;
  const stop::Done wake_;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

// The registry the client counts into: the given one, else the process's
// while the metrics are exposed, else none.
metrics::Registry* countingRegistry(const ClientOptions& options) {
  if (options.metrics) return options.metrics;
  return metrics::Enabled() ? &metrics::Default() : nullptr;
}

// A reader's lookups by how they were answered. Every series is made up
// front, so each shows from the start; without a registry nothing counts.
class LookupCounts {
 public:
  LookupCounts() = default;
  explicit LookupCounts(metrics::Registry& registry)
      : hit_(counter(registry, "hit")), miss_(counter(registry, "miss")),
        revalidated_(counter(registry, "revalidated")), stale_(counter(registry, "stale")),
        error_(counter(registry, "error")) {}

  // n lookups that got key from an answer of this source. A "not found" is
  // an answer like a key; every other failure is an error.
  void Count(httpcache::Source source, const Result<key::PublicKeyPtr>& key, std::size_t n = 1) const {
    if (!key && !key.error().Is(ErrPublicKeyNotFound())) return error_.Inc(n);
    switch (source) {
      case httpcache::Source::origin: return miss_.Inc(n);
      case httpcache::Source::store: return hit_.Inc(n);
      case httpcache::Source::revalidated: return revalidated_.Inc(n);
      case httpcache::Source::stale: return stale_.Inc(n);
    }
  }
  // n lookups that got no answer at all.
  void Failed(std::size_t n = 1) const { error_.Inc(n); }

 private:
  static metrics::Counter counter(metrics::Registry& registry, std::string label) {
    return registry.NewCounter("sealpost_keyregistry_lookups_total", "Key registry lookups, by result.",
                               {{"result", std::move(label)}});
  }
  metrics::Counter hit_, miss_, revalidated_, stale_, error_;
};

// A manager's publications by how they ended.
class PublicationCounts {
 public:
  PublicationCounts() = default;
  explicit PublicationCounts(metrics::Registry& registry)
      : approved_(counter(registry, "approved")), cancelled_(counter(registry, "cancelled")),
        error_(counter(registry, "error")) {}

  void Count(const Status& outcome) const {
    if (outcome) return approved_.Inc();
    const Error& error = outcome.error();
    (error.Is(ErrPublicationCancelled()) || error.Is(ErrShuttingDown()) ? cancelled_ : error_).Inc();
  }

 private:
  static metrics::Counter counter(metrics::Registry& registry, std::string label) {
    return registry.NewCounter("sealpost_key_publications_total", "Key publications, by how they ended.",
                               {{"result", std::move(label)}});
  }
  metrics::Counter approved_, cancelled_, error_;
};

Status requireRegistry(const Config& cfg) {
  if (!cfg.registry) return Failf("keyregistry: the \"registry\" option is required (the key registry's URL)");
  if (cfg.registry->scheme.empty() || cfg.registry->host.empty()) {
    return Failf("keyregistry: the \"registry\" option needs a scheme and host, got {}", cfg.registry->String());
  }
  return {};
}

class client final : public Reader, public Manager {
 public:
  // A reader has a cache and a share of max_concurrent lookups; a manager
  // has neither, and retries as told.
  client(url::Url registry, config::SignerParams params, keycache::CachePtr cache, std::size_t max_concurrent,
         RetryConfig retry, ClientOptions options)
      : registry_(std::move(registry)), params_(std::move(params)), cache_(std::move(cache)), retry_(retry),
        options_(std::move(options)), uncached_(ostrel::transport::NewDefaultTransport()),
        keys_(kDecodedKeysBytes) {
    metrics::Registry* counting = countingRegistry(options_);
    if (cache_) {
      caching_ = std::make_unique<httpcache::CachingTransport>(
          *cache_, uncached_,
          httpcache::Options{.stale_if_error = options_.stale_if_error,
                             .max_body = kMaxAnswer,
                             .clock = options_.clock,
                             .max_concurrent = max_concurrent,
                             .max_waiting = options_.max_waiting_lookups});
      if (counting) lookups_ = LookupCounts(*counting);
    } else if (counting) {
      publications_ = PublicationCounts(*counting);
    }
    lookup_header_.Set("User-Agent", std::string(kUserAgent));
  }

  ~client() override {
    if (stopper_.joinable()) {
      stopper_.join();
    } else {
      stopping_.Close();
      in_flight_.Wait();
    }
    // Lookups still waiting are dropped with the context, before the
    // members their frames refer to go.
    io_.Stop();
  }

  // Reader.

  Result<key::PublicKeyPtr> GetPublicKey(std::string_view issuer, std::string_view key_id) override {
    return AwaitPublicKey(*this, issuer, key_id);
  }

  // Answers at once from a fresh stored key; otherwise the lookup runs on
  // the client's I/O thread and done is called there. Lookups of one key
  // that overlap share one request.
  void GetPublicKeyAsync(std::string_view issuer, std::string_view key_id, PublicKeyCallback done) override {
    // The resource's text is the cache's key; it is parsed only when the
    // registry must be asked.
    std::string key = resourceText(registry_, {"services", issuer, "keys", key_id});
    if (caching_) {
      if (auto hit = caching_->Fresh(key, lookup_header_)) {
        auto found = publicKeyFrom(key, key_id, hit->status_code, hit->body);
        lookups_.Count(httpcache::Source::store, found);
        done(std::move(found));
        return;
      }
    }
    {
      std::lock_guard lock(waiting_mutex_);
      auto& waiters = waiting_[key];
      waiters.push_back(std::move(done));
      if (waiters.size() > 1) return;
    }
    asio::co_spawn(io_.context(), lookup(key, std::string(key_id), absURL(registry_, {"services", issuer, "keys", key_id})),
                   [this, key](std::exception_ptr failure, Looked looked) {
                     if (failure) looked = {Fail(Error("key lookup failed unexpectedly")), std::nullopt};
                     finish(key, std::move(looked));
                   });
  }

  // Manager.

  Status DeletePublicKey(std::string_view key_id, const key::PrivateKey& signing_key) override {
    auto reply = signAndDo("DELETE", absURL(registry_, {"services", params_.issuer, "keys", key_id}), std::nullopt,
                           signing_key);
    if (!reply) return Fail(reply.error());
    if (reply->response->status_code != 204) {
      return Failf("Unexpected response code when deleting public key: {}", reply->response->status_code);
    }
    return {};
  }

  PublishResult PublishPublicKey(key::PublicKeyPtr public_key, KeyPolicy policy,
                                 key::PrivateKeyPtr signing_key) override {
    PublishResult result;
    in_flight_.Add();
    std::thread([this, public_key = std::move(public_key), policy, signing_key = std::move(signing_key), result] {
      Status outcome = publish(*public_key, policy, *signing_key, result);
      publications_.Count(outcome);
      outcome ? result.Success() : result.SetError(std::move(outcome));
      // Last: the client may be gone once the count reaches zero.
      in_flight_.Done();
    }).detach();
    return result;
  }

  Status VerifyPublicKey(std::string_view key_id) override {
    return checkKey(key_id, sendAndWait(lookupRequest(key_id)));
  }

  PublishResult ConfirmPublicKey(std::string key_id) override {
    PublishResult result;
    auto first = sendAndWait(lookupRequest(key_id));
    if (!passing(first)) {
      result.SetError(checkKey(key_id, first));
      return result;
    }
    in_flight_.Add();
    std::thread([this, key_id = std::move(key_id), result, first = std::move(first)]() mutable {
      Publication confirmation(result.WaitForCancel(), stopping_, {{"keyID", prefix10(key_id)}});
      auto reply = sendRetrying([&] { return Result<ostrel::RequestPtr>(lookupRequest(key_id)); }, confirmation,
                                std::move(first));
      result.SetError(checkKey(key_id, reply));
      // Last: the client may be gone once the count reaches zero.
      in_flight_.Done();
    }).detach();
    return result;
  }

  stop::Done Stop() override {
    // Called once by its owner; a second call gets the first one's signal.
    std::call_once(stop_once_, [this] {
      stopping_.Close();
      stopper_ = std::thread([this] {
        in_flight_.Wait();
        if (cache_) cache_->Stop().Wait();
        stopped_.Close();
      });
    });
    return stopped_;
  }

 private:
  // Sends the request and reads the answer whole, within the request time
  // limit (a wait for a turn at the registry included).
  asio::awaitable<Result<httpcache::Reply>> send(ostrel::RequestPtr request, std::string key = {}) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.request_timeout);
    auto outcome = co_await (exchange(std::move(request), std::move(key)) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      co_return Failf("key registry did not answer within {}", config::FormatDuration(options_.request_timeout));
    }
    co_return std::move(std::get<0>(outcome));
  }

  // Through the cache for a reader, straight to the registry for a manager.
  asio::awaitable<Result<httpcache::Reply>> exchange(ostrel::RequestPtr request, std::string key) {
    if (caching_) co_return co_await caching_->RoundTrip(std::move(request), std::move(key));
    auto response = co_await uncached_->RoundTrip(std::move(request));
    if (!response) co_return Fail(response.error());
    co_return co_await httpcache::ReadWhole(std::move(*response), kMaxAnswer);
  }

  // Sends what make builds (afresh for each attempt, so that each carries a
  // token of its own) until an answer that is not a passing failure comes,
  // the retry window has passed (the last failure is returned) or the
  // publication's waits are ended. first is the first attempt's answer when
  // it was sent already.
  Result<httpcache::Reply> sendRetrying(const std::function<Result<ostrel::RequestPtr>()>& make,
                                        Publication& publication,
                                        std::optional<Result<httpcache::Reply>> first = std::nullopt) {
    std::optional<Backoff> backoff;
    for (;;) {
      if (!first) {
        auto request = make();
        if (!request) return Fail(request.error());
        first = sendAndWait(std::move(*request));
      }
      Result<httpcache::Reply> reply = std::move(*first);
      first.reset();
      if (!passing(reply)) return reply;
      if (!backoff) backoff.emplace(retry_);
      auto wait = backoff->Next();
      if (!wait) return reply;
      publication.WarnRetry(reply, *wait);
      if (auto ended = publication.WaitUntil(std::chrono::steady_clock::now() + *wait)) return Fail(*ended);
    }
  }

  ostrel::RequestPtr lookupRequest(std::string_view key_id) {
    // GET is a token and the URL is well formed: this cannot fail.
    return std::move(*prepareRequest("GET", absURL(registry_, {"services", params_.issuer, "keys", key_id}), std::nullopt));
  }

  // VerifyPublicKey's verdict on the registry's answer.
  Status checkKey(std::string_view key_id, const Result<httpcache::Reply>& reply) {
    if (!reply) return Fail(reply.error());
    std::string url = resourceText(registry_, {"services", params_.issuer, "keys", key_id});
    auto key = publicKeyFrom(url, key_id, reply->response->status_code, reply->body);
    if (!key) return Fail(key.error());
    return {};
  }

  // Blocking form of send, for the manager's callers and publication tasks.
  Result<httpcache::Reply> sendAndWait(ostrel::RequestPtr request) {
    try {
      return asio::co_spawn(io_.context(), send(std::move(request)), asio::use_future).get();
    } catch (const std::exception& e) {
      return Failf("key registry request failed: {}", e.what());
    }
  }

  Result<httpcache::Reply> signAndDo(std::string_view method, const url::Url& url, std::optional<std::string> body,
                                     const key::PrivateKey& signing_key) {
    auto request = signedRequest(method, url, std::move(body), signing_key);
    if (!request) return Fail(request.error());
    return sendAndWait(std::move(*request));
  }

  Result<ostrel::RequestPtr> signedRequest(std::string_view method, const url::Url& url,
                                           std::optional<std::string> body, const key::PrivateKey& signing_key) {
    auto request = prepareRequest(method, url, std::move(body));
    if (!request) return Fail(request.error());
    if (auto signed_ = signer::Sign(**request, signing_key, params_); !signed_) return Fail(signed_.error());
    return request;
  }

  // A lookup's key, and where the answer it came from was found (none when
  // no answer came).
  struct Looked {
    Result<key::PublicKeyPtr> key;
    std::optional<httpcache::Source> source;
  };

  asio::awaitable<Looked> lookup(std::string key, std::string key_id, url::Url url) {
    auto request = prepareRequest("GET", url, std::nullopt);
    if (!request) co_return Looked{Fail(request.error()), std::nullopt};
    auto reply = co_await send(std::move(*request), key);
    if (!reply) co_return Looked{Fail(reply.error()), std::nullopt};
    co_return Looked{publicKeyFrom(key, key_id, reply->response->status_code, reply->body), reply->source};
  }

  // Answers every lookup that waited on this one; each counts with the
  // answer they shared.
  void finish(const std::string& key, Looked looked) {
    std::vector<PublicKeyCallback> waiters;
    {
      std::lock_guard lock(waiting_mutex_);
      auto found = waiting_.find(key);
      if (found == waiting_.end()) return;
      waiters = std::move(found->second);
      waiting_.erase(found);
    }
    if (looked.source) {
      lookups_.Count(*looked.source, looked.key, waiters.size());
    } else {
      lookups_.Failed(waiters.size());
    }
    for (auto& waiter : waiters) waiter(looked.key);
  }

  // The key in a registry answer for key_id. The key made from one body is
  // kept while there is room, so a stored answer served again gives the same
  // key without decoding it again.
  Result<key::PublicKeyPtr> publicKeyFrom(const std::string& url, std::string_view key_id, int code,
                                          const std::string& body) {
    if (code == 404) return Fail(ErrPublicKeyNotFound());
    if (code != 200) {
      return Failf("Unexpected response code when looking for public key: got status code {}, expected 200", code);
    }
    {
      std::lock_guard lock(keys_mutex_);
      if (const auto* found = keys_.Find(url); found && found->first == body) return found->second;
    }
    jose::JWK jwk;
    if (auto decoded = jwk.UnmarshalJSON(firstJSONValue(body)); !decoded) return Fail(decoded.error());
    // The registry holds the signers' generated keys, which are RSA: a key
    // of another type must not pass for one because its members happen to
    // read as one.
    if (jwk.type != "RSA") return Failf("key registry answered a key of type {}, not RSA", text::Quote(jwk.type));
    // A key that names itself otherwise is not the key asked for, whatever
    // the registry filed it under.
    if (!jwk.id.empty() && jwk.id != key_id) {
      log::Log(log::Level::Warning, "Key registry answered a key that names another key id",
               {{"keyID", std::string(key_id)}, {"answeredKeyID", jwk.id}});
      return Failf("key registry answered key {} for key id {}", text::Quote(jwk.id), text::Quote(key_id));
    }
    auto key = std::make_shared<const key::PublicKey>(std::move(jwk));
    std::lock_guard lock(keys_mutex_);
    keys_.Put(url, std::make_pair(body, key), 2 * body.size() + kKeyBytes);
    return key;
  }

  // The publication's outcome; result only gives the owner's cancel.
  Status publish(const key::PublicKey& public_key, const KeyPolicy& policy, const key::PrivateKey& signing_key,
                 const PublishResult& result) {
    auto json = public_key.MarshalJSON();
    if (!json) return Fail(json.error());

    url::Url url = absURL(registry_, {"services", params_.issuer, "keys", public_key.ID()});
    // Names in alphabetical order: "expiration" before "rotation".
    std::vector<std::string> query;
    if (policy.expiration) {
      log::Debugf("Adding expiration time: {}", timeText(*policy.expiration));
      auto seconds = std::chrono::floor<std::chrono::seconds>(policy.expiration->time_since_epoch()).count();
      query.push_back("expiration=" + url::QueryEscape(std::to_string(seconds)));
    }
    if (policy.rotation_policy) {
      log::Debugf("Adding rotation time: {}", config::FormatDuration(*policy.rotation_policy));
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*policy.rotation_policy).count();
      query.push_back("rotation=" + url::QueryEscape(std::to_string(seconds)));
    }
    url::Url put_url = url;
    put_url.raw_query = fmt::format("{}", fmt::join(query, "&"));

    Publication publication(
        result.WaitForCancel(), stopping_,
        log::Fields{{"keyID", prefix10(public_key.ID())}, {"signingKeyID", prefix10(signing_key.ID())}});
    auto reply = sendRetrying([&] { return signedRequest("PUT", put_url, *json, signing_key); }, publication);
    if (!reply) return Fail(reply.error());
    int code = reply->response->status_code;
    if (code == 200) return {};
    if (code != 202) return Failf("Unexpected response code when publishing key: {} ", code);

    return awaitApproval(url, publication);
  }

  // Polls once a tick until the registry approves, the owner cancels or the
  // client stops. A poll slower than a tick delays the next one; missed
  // ticks are not made up.
  Status awaitApproval(const url::Url& url, Publication& publication) {
    const log::Fields& fields = publication.fields();
    log::Log(log::Level::Debug, "Monitoring publish status", fields);
    const nanoseconds interval = options_.poll_interval;
    auto tick = std::chrono::steady_clock::now() + interval;
    for (;;) {
      if (auto ended = publication.WaitUntil(tick)) return Fail(*ended);

      auto reply = sendRetrying([&] { return prepareRequest("GET", url, std::nullopt); }, publication);
      if (!reply) return Fail(reply.error());
      int code = reply->response->status_code;
      if (code == 200) return {};
      if (code != 409) return Failf("Unexpected response code when checking approval status {}", code);
      log::Log(log::Level::Debug, "Key not yet approved, waiting", fields);

      // One tick that fell during the poll is taken at once, like a ticker
      // that holds one; the others are dropped.
      auto now = std::chrono::steady_clock::now();
      tick += interval;
      if (tick <= now) tick += (now - tick) / interval * interval;
    }
  }

  const url::Url registry_;
  const config::SignerParams params_;
  const keycache::CachePtr cache_;
  const RetryConfig retry_;
  const ClientOptions options_;
  ostrel::Header lookup_header_;

  IoThread io_;
  const ostrel::transport::TransportPtr uncached_;
  std::unique_ptr<httpcache::CachingTransport> caching_;

  stop::Done stopping_;
  WaitGroup in_flight_;
  std::once_flag stop_once_;
  stop::Done stopped_;
  std::thread stopper_;

  std::mutex waiting_mutex_;
  std::map<std::string, std::vector<PublicKeyCallback>, std::less<>> waiting_;
  std::mutex keys_mutex_;
  keycache::Lru<std::pair<std::string, key::PublicKeyPtr>> keys_;

  LookupCounts lookups_;
  PublicationCounts publications_;
};

config::Fields configFields(Config& cfg) { return config::Fields().Bind("registry", cfg.registry); }

Status requirePositive(std::string_view name, std::int64_t value) {
  if (value < 1) return Failf("keyregistry: \"{}\" must be at least 1, got {}", name, value);
  return {};
}

Status requireRetries(const RetryConfig& retry) {
  if (retry.backoff <= nanoseconds::zero() || retry.max_backoff < retry.backoff) {
    return Failf("keyregistry: \"retry_backoff\" must be positive and at most \"retry_max_backoff\", got {} and {}",
                 config::FormatDuration(retry.backoff), config::FormatDuration(retry.max_backoff));
  }
  return {};
}

}  // namespace

url::Url absURL(const url::Url& registry, std::initializer_list<std::string_view> segments) {
  std::string text = resourceText(registry, segments);
  auto parsed = url::Url::Parse(text);
  // Escaped segments always make a path that parses.
  if (!parsed) log::Panicf("keyregistry: cannot parse {}: {}", text, parsed.error().message());
  return std::move(*parsed);
}

Result<ostrel::RequestPtr> prepareRequest(std::string_view method, const url::Url& url, std::optional<std::string> body) {
  if (!ostrel::IsToken(method)) return Failf("net/http: invalid method {}", text::Quote(method));
  auto request = std::make_shared<ostrel::Request>();
  request->method = std::string(method);
  request->url = url;
  request->host = url.host;
  if (body) {
    request->content_length = static_cast<std::int64_t>(body->size());
    request->body = ostrel::NewStringBody(std::move(*body));
  }
  if (method == "PUT" || method == "POST") request->header.Set("Content-Type", "application/json");
  request->header.Set("User-Agent", std::string(kUserAgent));
  return request;
}

Result<ReaderPtr> NewReader(const ReaderConfig& cfg, ClientOptions options) {
  if (auto required = requireRegistry(cfg); !required) return Fail(required.error());
  if (auto positive = requirePositive("max_concurrent_lookups", cfg.max_concurrent_lookups); !positive) {
    return Fail(positive.error());
  }
  config::RegistrableComponentConfig cache_config = cfg.cache.value_or(config::RegistrableComponentConfig{"memory", {}});
  auto cache = keycache::NewCache(cache_config);
  if (!cache) return Failf("Unable to construct cache: {}", cache.error().message());
  return std::make_unique<client>(*cfg.registry, config::SignerParams{"", {}, {}, 0}, std::move(*cache),
                                  static_cast<std::size_t>(cfg.max_concurrent_lookups), RetryConfig{},
                                  std::move(options));
}

Result<ManagerPtr> NewManager(const ManagerConfig& cfg, const config::SignerParams& params, ClientOptions options) {
  if (auto required = requireRegistry(cfg); !required) return Fail(required.error());
  if (auto retries = requireRetries(cfg.retry); !retries) return Fail(retries.error());
  return std::make_unique<client>(*cfg.registry, params, nullptr, 0, cfg.retry, std::move(options));
}

Result<ReaderPtr> constructReader(const config::RegistrableComponentConfig& component) {
  ReaderConfig cfg;
  auto decoded = config::DecodeOptions(
      component.options,
      configFields(cfg).Bind("cache", cfg.cache).Bind("max_concurrent_lookups", cfg.max_concurrent_lookups));
  if (!decoded) return Fail(decoded.error());
  return NewReader(cfg);
}

Result<ManagerPtr> constructManager(const config::RegistrableComponentConfig& component,
                                    const config::SignerParams& params) {
  ManagerConfig cfg;
  auto decoded = config::DecodeOptions(component.options, configFields(cfg)
                                                              .Bind("retry_backoff", cfg.retry.backoff)
                                                              .Bind("retry_max_backoff", cfg.retry.max_backoff)
                                                              .Bind("retry_for", cfg.retry.retry_for));
  if (!decoded) return Fail(decoded.error());
  return NewManager(cfg, params);
}

void Register() {
  RegisterReader("keyregistry", constructReader);
  RegisterManager("keyregistry", constructManager);
}

}  // namespace sealpost::jwt::keyserver::keyregistry
