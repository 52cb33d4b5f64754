#include "jwt/keyserver/jwks/jwks.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/options.h"
#include "jose/json.h"
#include "jwt/keyserver/iothread.h"
#include "jwt/keyserver/jwks/keyset.h"
#include "jwt/keyserver/keyregistry/httpcache/transport.h"
#include "jwt/keyserver/keyregistry/keycache/keycache.h"
#include "log/logger.h"
#include "ostrel/transport/transport.h"
#include "text/quote.h"

namespace sealpost::jwt::keyserver::jwks {
namespace {

namespace asio = boost::asio;
namespace httpcache = keyregistry::httpcache;
namespace keycache = keyregistry::keycache;
using namespace boost::asio::experimental::awaitable_operators;
using TimePoint = std::chrono::system_clock::time_point;
using KeySetPtr = std::shared_ptr<const KeySet>;

// A key set is a few kilobytes; anything far larger is no key set.
constexpr std::size_t kMaxAnswer = 1 << 20;

// One trusted issuer and where its documents live.
struct Issuer {
  IssuerConfig cfg;
  std::string discovery_url;  // the discovery document's address, with discovery
  std::string set_url;        // the key set's address, when configured
  // When a missing "kid" last made the set be fetched again.
  std::mutex refetch_mutex;
  std::optional<TimePoint> last_refetch;
};

// A document decoded once per body, so a stored answer served again costs
// no parse.
template <typename T>
class Decoded {
 public:
  // The value for body at url: the one made before when the body is the
  // same, else make(body)'s, kept.
  template <typename Make>
  Result<std::shared_ptr<const T>> Get(const std::string& url, const std::string& body, Make make) {
    {
      std::shared_lock lock(mutex_);
      if (auto found = values_.find(url); found != values_.end() && found->second.first == body) {
        return found->second.second;
      }
    }
    Result<T> made = make(body);
    if (!made) return Fail(made.error());
    auto value = std::make_shared<const T>(std::move(*made));
    std::unique_lock lock(mutex_);
    values_.insert_or_assign(url, std::make_pair(body, value));
    return value;
  }

 private:
  std::shared_mutex mutex_;
  std::map<std::string, std::pair<std::string, std::shared_ptr<const T>>, std::less<>> values_;
};

// The discovery document's key set address, checked to be the issuer's own.
Result<std::string> JwksURIOf(const std::string& issuer, const std::string& body) {
  auto parsed = jose::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return Failf("discovery document of {} is no JSON object", text::Quote(issuer));
  auto named = parsed->find("issuer");
  // A document naming another issuer would let that issuer's keys pass
  // for this one's.
  if (named == parsed->end() || !named->is_string() || named->get<std::string>() != issuer) {
    return Failf("discovery document of {} names another issuer", text::Quote(issuer));
  }
  auto uri = parsed->find("jwks_uri");
  if (uri == parsed->end() || !uri->is_string()) {
    return Failf("discovery document of {} has no \"jwks_uri\"", text::Quote(issuer));
  }
  auto url = url::Url::Parse(uri->get<std::string>());
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return Failf("discovery document of {} has an unusable \"jwks_uri\" {}", text::Quote(issuer),
                 text::Quote(uri->get<std::string>()));
  }
  return uri->get<std::string>();
}

class Jwks final : public Reader {
 public:
  Jwks(std::vector<std::unique_ptr<Issuer>> issuers, std::chrono::nanoseconds min_refresh, keycache::CachePtr cache,
       Options options)
      : issuers_(std::move(issuers)), min_refresh_(min_refresh), cache_(std::move(cache)),
        options_(std::move(options)),
        caching_(*cache_, ostrel::transport::NewDefaultTransport(),
                 httpcache::Options{.stale_if_error = options_.stale_if_error,
                                    .max_body = kMaxAnswer,
                                    .default_lifetime = options_.default_lifetime,
                                    .stale_warning = "Key set fetch failed, serving a stale answer",
                                    .clock = options_.clock}) {
    header_.Set("User-Agent", UserAgent());
    header_.Set("Accept", "application/json");
  }

  ~Jwks() override {
    // Fetches still waiting are dropped with the context, before the
    // members their frames refer to go.
    io_.Stop();
  }

  Result<key::PublicKeyPtr> GetPublicKey(std::string_view issuer, std::string_view key_id) override {
    return AwaitPublicKey(*this, issuer, key_id);
  }

  // Answers at once from a fresh stored set; otherwise the set is fetched
  // on the reader's I/O thread and done is called there.
  void GetPublicKeyAsync(std::string_view issuer_name, std::string_view key_id, PublicKeyCallback done) override {
    Issuer* issuer = find(issuer_name);
    if (issuer == nullptr) return done(Fail(ErrPublicKeyNotFound()));
    bool refetch = false;
    if (auto set = freshSet(*issuer)) {
      if (auto key = (*set)->Find(key_id)) return done(std::move(key));
      // A key the set does not have yet (the issuer rotated): the set is
      // fetched again, but not for every token of an unknown kid.
      if (!mayRefetch(*issuer)) return done(Fail(ErrPublicKeyNotFound()));
      refetch = true;
    }
    {
      std::lock_guard lock(waiting_mutex_);
      auto& waiters = waiting_[issuer];
      waiters.push_back({std::string(key_id), std::move(done)});
      if (waiters.size() > 1) return;
    }
    asio::co_spawn(io_.context(), fetchWithin(*issuer, refetch), [this, issuer](std::exception_ptr failure, Result<KeySetPtr> set) {
      if (failure) set = Fail(Error("key set fetch failed unexpectedly"));
      finish(issuer, std::move(set));
    });
  }

  stop::Done Stop() override { return cache_->Stop(); }

 private:
  struct Waiter {
    std::string key_id;
    PublicKeyCallback done;
  };

  Issuer* find(std::string_view name) const {
    for (const auto& issuer : issuers_) {
      if (issuer->cfg.issuer == name) return issuer.get();
    }
    return nullptr;
  }

  TimePoint now() const { return options_.clock ? options_.clock() : std::chrono::system_clock::now(); }

  bool mayRefetch(Issuer& issuer) {
    std::lock_guard lock(issuer.refetch_mutex);
    const TimePoint at = now();
    if (issuer.last_refetch && at - *issuer.last_refetch < min_refresh_) return false;
    issuer.last_refetch = at;
    return true;
  }

  // The issuer's set when both it and (with discovery) the discovery
  // document are stored fresh; no network.
  std::optional<KeySetPtr> freshSet(const Issuer& issuer) {
    std::string url = issuer.set_url;
    if (issuer.cfg.discovery) {
      auto document = caching_.Fresh(issuer.discovery_url, header_);
      if (!document || document->status_code != 200) return std::nullopt;
      auto found = discovered(issuer, document->body);
      if (!found) return std::nullopt;
      url = **found;
    }
    auto stored = caching_.Fresh(url, header_);
    if (!stored || stored->status_code != 200) return std::nullopt;
    auto set = sets_.Get(url, stored->body, &KeySet::Parse);
    if (!set) return std::nullopt;
    return *set;
  }

  Result<std::shared_ptr<const std::string>> discovered(const Issuer& issuer, const std::string& body) {
    return uris_.Get(issuer.discovery_url, body, [&issuer](const std::string& text) {
      return JwksURIOf(issuer.cfg.issuer, text);
    });
  }

  // One GET through the cache; again from the origin when refetch is set.
  asio::awaitable<Result<std::string>> get(const std::string& url_text, bool refetch) {
    auto url = url::Url::Parse(url_text);
    if (!url) co_return Fail(url.error());
    auto request = std::make_shared<ostrel::Request>();
    request->method = "GET";
    request->url = std::move(*url);
    request->host = request->url.host;
    request->header = header_;
    if (refetch) request->header.Set("Cache-Control", "no-cache");
    auto reply = co_await caching_.RoundTrip(std::move(request), url_text);
    if (!reply) co_return Fail(reply.error().Wrap(fmt::format("GET {}", url_text)));
    if (reply->response->status_code != 200) {
      co_return Failf("GET {}: status code {}, expected 200", url_text, reply->response->status_code);
    }
    co_return std::move(reply->body);
  }

  asio::awaitable<Result<KeySetPtr>> fetch(const Issuer& issuer, bool refetch) {
    std::string url = issuer.set_url;
    if (issuer.cfg.discovery) {
      auto document = co_await get(issuer.discovery_url, false);
      if (!document) co_return Fail(document.error());
      auto found = discovered(issuer, *document);
      if (!found) co_return Fail(found.error());
      url = **found;
    }
    auto body = co_await get(url, refetch);
    if (!body) co_return Fail(body.error());
    auto set = sets_.Get(url, *body, &KeySet::Parse);
    if (!set) co_return Fail(set.error().Wrap(fmt::format("key set of {}", text::Quote(issuer.cfg.issuer))));
    co_return *set;
  }

  asio::awaitable<Result<KeySetPtr>> fetchWithin(const Issuer& issuer, bool refetch) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.fetch_timeout);
    auto outcome = co_await (fetch(issuer, refetch) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      co_return Failf("key set of {} did not arrive within {}", text::Quote(issuer.cfg.issuer),
                      config::FormatDuration(options_.fetch_timeout));
    }
    co_return std::move(std::get<0>(outcome));
  }

  // Answers every lookup that waited on this fetch, each by its own kid.
  void finish(Issuer* issuer, Result<KeySetPtr> set) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(waiting_mutex_);
      auto found = waiting_.find(issuer);
      if (found == waiting_.end()) return;
      waiters = std::move(found->second);
      waiting_.erase(found);
    }
    if (!set) log::Log(log::Level::Warning, "Could not fetch key set", {{"issuer", issuer->cfg.issuer}, log::ErrorField(set.error())});
    for (auto& waiter : waiters) {
      if (!set) {
        waiter.done(Fail(set.error()));
      } else if (auto key = (*set)->Find(waiter.key_id)) {
        waiter.done(std::move(key));
      } else {
        waiter.done(Fail(ErrPublicKeyNotFound()));
      }
    }
  }

  const std::vector<std::unique_ptr<Issuer>> issuers_;
  const std::chrono::nanoseconds min_refresh_;
  const keycache::CachePtr cache_;
  const Options options_;
  ostrel::Header header_;
  IoThread io_;
  httpcache::CachingTransport caching_;
  Decoded<KeySet> sets_;
  Decoded<std::string> uris_;
  std::mutex waiting_mutex_;
  std::map<const Issuer*, std::vector<Waiter>> waiting_;
};

Status CheckAddress(const std::string& issuer, const url::Url& url, std::string_view what) {
  if ((url.scheme != "https" && url.scheme != "http") || url.host.empty()) {
    return Failf("jwks: the {} of issuer {} must be an http(s) URL with a host, got {}", what, text::Quote(issuer),
                 text::Quote(url.String()));
  }
  return {};
}

}  // namespace

std::string UserAgent() { return fmt::format("sealpost/{}", SEALPOST_VERSION); }

Result<ReaderPtr> NewReader(const Config& cfg, Options options) {
  if (cfg.issuers.empty()) return Failf("jwks: the \"issuers\" option lists no issuer");
  if (cfg.min_refresh_interval < config::Duration::zero()) return Failf("jwks: min_refresh_interval is negative");
  std::vector<std::unique_ptr<Issuer>> issuers;
  for (const auto& listed : cfg.issuers) {
    if (listed.issuer.empty()) return Failf("jwks: an issuer without a name");
    for (const auto& earlier : issuers) {
      if (earlier->cfg.issuer == listed.issuer) return Failf("jwks: issuer {} listed twice", text::Quote(listed.issuer));
    }
    if (listed.discovery == listed.jwks_uri.has_value()) {
      return Failf("jwks: issuer {} needs exactly one of jwks_uri and discovery: true", text::Quote(listed.issuer));
    }
    auto issuer = std::make_unique<Issuer>();
    issuer->cfg = listed;
    if (listed.jwks_uri) {
      if (auto usable = CheckAddress(listed.issuer, *listed.jwks_uri, "jwks_uri"); !usable) return Fail(usable.error());
      issuer->set_url = listed.jwks_uri->String();
    } else {
      std::string base = listed.issuer;
      while (base.ends_with('/')) base.pop_back();
      issuer->discovery_url = base + "/.well-known/openid-configuration";
      auto url = url::Url::Parse(issuer->discovery_url);
      if (!url) return Failf("jwks: issuer {} is no URL: {}", text::Quote(listed.issuer), url.error().message());
      if (auto usable = CheckAddress(listed.issuer, *url, "discovery address"); !usable) return Fail(usable.error());
    }
    issuers.push_back(std::move(issuer));
  }
  auto cache = keycache::NewCache(cfg.cache.value_or(config::RegistrableComponentConfig{"memory", {}}));
  if (!cache) return Failf("Unable to construct cache: {}", cache.error().message());
  return std::make_unique<Jwks>(std::move(issuers), cfg.min_refresh_interval, std::move(*cache), std::move(options));
}

Result<ReaderPtr> New(const config::RegistrableComponentConfig& component) {
  Config cfg;
  auto fields = config::Fields()
                    .BindRecords("issuers", cfg.issuers,
                                 [](IssuerConfig& issuer) {
                                   return config::Fields()
                                       .Bind("issuer", issuer.issuer)
                                       .Bind("jwks_uri", issuer.jwks_uri)
                                       .Bind("discovery", issuer.discovery);
                                 })
                    .Bind("min_refresh_interval", cfg.min_refresh_interval)
                    .Bind("cache", cfg.cache);
  if (auto decoded = config::DecodeOptions(component.options, fields); !decoded) return Fail(decoded.error());
  return NewReader(cfg);
}

void Register() { RegisterReader("jwks", New); }

}  // namespace sealpost::jwt::keyserver::jwks
