// The key registry client, reader and manager in one: both sides are one
// object that shares the registry's address, the cached transport, the
// resource naming and the stop, so the file holds them together (~600 lines).

#include "jwt/keyserver/keyregistry/client.h"

#include <condition_variable>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "config/options.h"
#include "jose/jwk.h"
#include "jwt/keyserver/keyregistry/httpcache/transport.h"
#include "jwt/keyserver/keyregistry/keycache/keycache.h"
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
  client(url::Url registry, config::SignerParams params, keycache::CachePtr cache, ClientOptions options)
      : registry_(std::move(registry)), params_(std::move(params)), cache_(std::move(cache)),
        options_(std::move(options)), io_(std::make_unique<asio::io_context>()),
        work_(asio::make_work_guard(*io_)), plain_(ostrel::transport::NewDefaultTransport()) {
    metrics::Registry* counting = countingRegistry(options_);
    if (cache_) {
      caching_ = std::make_unique<httpcache::CachingTransport>(
          *cache_, plain_,
          httpcache::Options{.stale_if_error = options_.stale_if_error, .max_body = kMaxAnswer, .clock = options_.clock});
      if (counting) lookups_ = LookupCounts(*counting);
    } else if (counting) {
      publications_ = PublicationCounts(*counting);
    }
    lookup_header_.Set("User-Agent", std::string(kUserAgent));
    io_thread_ = std::thread([io = io_.get()] { io->run(); });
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
    work_.reset();
    io_->stop();
    io_thread_.join();
    io_.reset();
  }

  // Reader.

  Result<key::PublicKeyPtr> GetPublicKey(std::string_view issuer, std::string_view key_id) override {
    auto promise = std::make_shared<std::promise<Result<key::PublicKeyPtr>>>();
    auto future = promise->get_future();
    GetPublicKeyAsync(issuer, key_id, [promise](Result<key::PublicKeyPtr> key) { promise->set_value(std::move(key)); });
    return future.get();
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
        auto found = publicKeyFrom(key, hit->status_code, hit->body);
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
    asio::co_spawn(*io_, lookup(key, absURL(registry_, {"services", issuer, "keys", key_id})),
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
    auto key = GetPublicKey(params_.issuer, key_id);
    if (!key) return Fail(key.error());
    return {};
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
  // Sends the request and reads the answer whole: through the cache for a
  // reader, straight to the registry for a manager.
  asio::awaitable<Result<httpcache::Reply>> send(ostrel::RequestPtr request, std::string key = {}) {
    if (caching_) co_return co_await caching_->RoundTrip(std::move(request), std::move(key));
    auto response = co_await plain_->RoundTrip(std::move(request));
    if (!response) co_return Fail(response.error());
    co_return co_await httpcache::ReadWhole(std::move(*response), kMaxAnswer);
  }

  // Blocking form of send, for the manager's callers and publication tasks.
  Result<httpcache::Reply> sendAndWait(ostrel::RequestPtr request) {
    try {
      return asio::co_spawn(*io_, send(std::move(request)), asio::use_future).get();
    } catch (const std::exception& e) {
      return Failf("key registry request failed: {}", e.what());
    }
  }

  Result<httpcache::Reply> signAndDo(std::string_view method, const url::Url& url, std::optional<std::string> body,
                                     const key::PrivateKey& signing_key) {
    auto request = prepareRequest(method, url, std::move(body));
    if (!request) return Fail(request.error());
    if (auto signed_ = signer::Sign(**request, signing_key, params_); !signed_) return Fail(signed_.error());
    return sendAndWait(std::move(*request));
  }

  // A lookup's key, and where the answer it came from was found (none when
  // no answer came).
  struct Looked {
    Result<key::PublicKeyPtr> key;
    std::optional<httpcache::Source> source;
  };

  asio::awaitable<Looked> lookup(std::string key, url::Url url) {
    auto request = prepareRequest("GET", url, std::nullopt);
    if (!request) co_return Looked{Fail(request.error()), std::nullopt};
    // Only the reader's lookups have a limit: a manager's failure ends the
    // process anyway, and its checks keep no limit.
    if (!caching_) {
      auto reply = co_await send(std::move(*request));
      if (!reply) co_return Looked{Fail(reply.error()), std::nullopt};
      co_return Looked{publicKeyFrom(key, reply->response->status_code, reply->body), reply->source};
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.lookup_timeout);
    auto outcome = co_await (send(std::move(*request), key) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      co_return Looked{
          Failf("key registry did not answer within {}", config::FormatDuration(options_.lookup_timeout)),
          std::nullopt};
    }
    auto& reply = std::get<0>(outcome);
    if (!reply) co_return Looked{Fail(reply.error()), std::nullopt};
    co_return Looked{publicKeyFrom(key, reply->response->status_code, reply->body), reply->source};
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

  // The key in a registry answer. The key made from one body is kept, so a
  // stored answer served again gives the same key without decoding it again.
  Result<key::PublicKeyPtr> publicKeyFrom(const std::string& url, int code, const std::string& body) {
    if (code == 404) return Fail(ErrPublicKeyNotFound());
    if (code != 200) {
      return Failf("Unexpected response code when looking for public key: got status code {}, expected 200", code);
    }
    {
      std::shared_lock lock(keys_mutex_);
      if (auto found = keys_.find(url); found != keys_.end() && found->second.first == body) {
        return found->second.second;
      }
    }
    jose::JWK jwk;
    if (auto decoded = jwk.UnmarshalJSON(firstJSONValue(body)); !decoded) return Fail(decoded.error());
    // Tokens are verified RS256 only: a key of another type must not pass
    // for an RSA key because its members happen to read as one.
    if (jwk.type != "RSA") return Failf("key registry answered a key of type {}, not RSA", text::Quote(jwk.type));
    auto key = std::make_shared<const key::PublicKey>(std::move(jwk));
    std::unique_lock lock(keys_mutex_);
    keys_.insert_or_assign(url, std::make_pair(body, key));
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

    auto reply = signAndDo("PUT", put_url, std::move(*json), signing_key);
    if (!reply) return Fail(reply.error());
    int code = reply->response->status_code;
    if (code == 200) return {};
    if (code != 202) return Failf("Unexpected response code when publishing key: {} ", code);

    return awaitApproval(
        url, log::Fields{{"keyID", prefix10(public_key.ID())}, {"signingKeyID", prefix10(signing_key.ID())}}, result);
  }

  // Polls once a tick until the registry approves, the owner cancels or the
  // client stops. A poll slower than a tick delays the next one; missed
  // ticks are not made up.
  Status awaitApproval(const url::Url& url, const log::Fields& fields, const PublishResult& result) {
    log::Log(log::Level::Debug, "Monitoring publish status", fields);
    stop::Done wake;
    stop::Done cancel = result.WaitForCancel();
    cancel.OnClose([wake] { wake.Close(); });
    stopping_.OnClose([wake] { wake.Close(); });
    const nanoseconds interval = options_.poll_interval;
    auto tick = std::chrono::steady_clock::now() + interval;
    for (;;) {
      wake.WaitFor(tick - std::chrono::steady_clock::now());
      if (cancel.IsClosed()) {
        log::Log(log::Level::Debug, "Cancelling key publication monitor task", fields);
        return Fail(ErrPublicationCancelled());
      }
      if (stopping_.IsClosed()) {
        log::Log(log::Level::Debug, "Candeling key publication due to shutdown", fields);
        return Fail(ErrShuttingDown());
      }
      if (std::chrono::steady_clock::now() < tick) continue;

      auto request = prepareRequest("GET", url, std::nullopt);
      if (!request) return Fail(request.error());
      auto reply = sendAndWait(std::move(*request));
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
  const ClientOptions options_;
  ostrel::Header lookup_header_;

  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread io_thread_;
  const ostrel::transport::TransportPtr plain_;
  std::unique_ptr<httpcache::CachingTransport> caching_;

  stop::Done stopping_;
  WaitGroup in_flight_;
  std::once_flag stop_once_;
  stop::Done stopped_;
  std::thread stopper_;

  std::mutex waiting_mutex_;
  std::map<std::string, std::vector<PublicKeyCallback>, std::less<>> waiting_;
  std::shared_mutex keys_mutex_;
  std::map<std::string, std::pair<std::string, key::PublicKeyPtr>, std::less<>> keys_;

  LookupCounts lookups_;
  PublicationCounts publications_;
};

config::Fields configFields(Config& cfg) { return config::Fields().Bind("registry", cfg.registry); }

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
  config::RegistrableComponentConfig cache_config = cfg.cache.value_or(config::RegistrableComponentConfig{"memory", {}});
  auto cache = keycache::NewCache(cache_config);
  if (!cache) return Failf("Unable to construct cache: {}", cache.error().message());
  return std::make_unique<client>(*cfg.registry, config::SignerParams{"", {}, {}, 0}, std::move(*cache),
                                  std::move(options));
}

Result<ManagerPtr> NewManager(const Config& cfg, const config::SignerParams& params, ClientOptions options) {
  if (auto required = requireRegistry(cfg); !required) return Fail(required.error());
  return std::make_unique<client>(*cfg.registry, params, nullptr, std::move(options));
}

Result<ReaderPtr> constructReader(const config::RegistrableComponentConfig& component) {
  ReaderConfig cfg;
  auto decoded = config::DecodeOptions(component.options, configFields(cfg).Bind("cache", cfg.cache));
  if (!decoded) return Fail(decoded.error());
  return NewReader(cfg);
}

Result<ManagerPtr> constructManager(const config::RegistrableComponentConfig& component,
                                    const config::SignerParams& params) {
  Config cfg;
  auto decoded = config::DecodeOptions(component.options, configFields(cfg));
  if (!decoded) return Fail(decoded.error());
  return NewManager(cfg, params);
}

void Register() {
  RegisterReader("keyregistry", constructReader);
  RegisterManager("keyregistry", constructManager);
}

}  // namespace sealpost::jwt::keyserver::keyregistry
