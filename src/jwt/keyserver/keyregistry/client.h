#pragma once
// The key registry client ("keyregistry"), both a key server Reader and a
// Manager. The registry stores public keys by issuer and key id, one
// resource each: <registry path>/services/<issuer>/keys/<key id>.
//
// As a Reader (verifier) it looks keys up with unsigned GETs through a
// private HTTP cache over a key cache (option "cache", "memory" by default):
//   key_server: {type: keyregistry, options: {registry: "https://keys.internal/api/"}}
// Lookups of keys the cache holds fresh answer at once; others wait on the
// client's own I/O thread, never on the caller's, and concurrent lookups of
// one key share one request. At most max_concurrent_lookups (default 64)
// go to the registry at once; 1,024 more may wait their turn, and further
// ones fail at once. A key whose own "kid" names another key is refused.
//
// As a Manager (signer) it publishes keys with a signed PUT, then polls once
// a second until the registry approves them; checks keys with a GET and
// withdraws them with a signed DELETE. A publication, and the confirmation
// of a saved key, outlast a registry failing in passing (no answer, a 5xx):
// the exchange is tried again after retry_backoff (default 1s), doubling up
// to retry_max_backoff (30s), each wait drawn between half and all of it,
// until retry_for (10m) has passed since the first failure in a row. An
// answer 4xx is not retried. A warning says so, at most once a minute.
//
// Every request gives up after 10 s.
//
// A reader counts each lookup once, by how it was answered: "hit" (a fresh
// stored key), "miss" (the registry's own answer, a 404 included),
// "revalidated" (a stored key the registry confirmed), "stale" (a stored key
// standing in for a failed exchange) or "error" (no key and no "not found":
// the registry failed, timed out or answered something unusable). A
// manager counts each publication once it ends: "approved", "cancelled"
// (by its owner or the client's stop) or "error".

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "error/error.h"
#include "jwt/keyserver/keyserver.h"
#include "metrics/registry.h"
#include "ostrel/http/message.h"
#include "url/url.h"

namespace sealpost::jwt::keyserver::keyregistry {

// The options both sides share.
struct Config {
  config::URL registry;  // required: scheme and host, optionally a path prefix
};

// How a manager tries an exchange again while the registry fails in passing.
struct RetryConfig {
  config::Duration backoff = std::chrono::seconds(1);       // retry_backoff: the first wait
  config::Duration max_backoff = std::chrono::seconds(30);  // retry_max_backoff: the longest wait
  config::Duration retry_for = std::chrono::minutes(10);    // retry_for: how long after the first failure
};

// The manager's options: those of Config, then the retries.
struct ManagerConfig : Config {
  RetryConfig retry;
};

// The reader's options: those of Config, then the key cache and the
// registry's share of the reader.
struct ReaderConfig : Config {
  std::optional<config::RegistrableComponentConfig> cache;  // "memory" when absent
  std::int64_t max_concurrent_lookups = 64;
};

// What tests replace; the defaults serve production.
struct ClientOptions {
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
  // Lookups that may wait for one of the max_concurrent_lookups.
  std::size_t max_waiting_lookups = 1024;
  // How long past its lifetime a stored key serves while the registry fails,
  // unless the registry's own stale-if-error says otherwise.
  std::chrono::seconds stale_if_error = std::chrono::hours(1);
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
  std::function<std::chrono::system_clock::time_point()> clock;  // the system clock when empty
  // Where a reader counts its lookups (sealpost_keyregistry_lookups_total)
  // and a manager its publications (sealpost_key_publications_total): the
  // process's registry when none is given and the metrics are exposed,
  // else nowhere.
  metrics::Registry* metrics = nullptr;
};

// Registers "keyregistry" among key server readers and managers.
void Register();

Result<ReaderPtr> constructReader(const config::RegistrableComponentConfig& component);
Result<ManagerPtr> constructManager(const config::RegistrableComponentConfig& component,
                                    const config::SignerParams& params);
Result<ReaderPtr> NewReader(const ReaderConfig& cfg, ClientOptions options = {});
Result<ManagerPtr> NewManager(const ManagerConfig& cfg, const config::SignerParams& params, ClientOptions options = {});

// The registry's resource for these path segments: the registry URL's scheme,
// user and host; its path, then each segment escaped as a query component
// (so "/" stays inside its segment as %2F), joined and cleaned; no query,
// no fragment.
url::Url absURL(const url::Url& registry, std::initializer_list<std::string_view> segments);

// An HTTP/1.1 request for the URL with "User-Agent: KeyRegistryClient/0.1.0",
// and "Content-Type: application/json" for PUT and POST.
Result<ostrel::RequestPtr> prepareRequest(std::string_view method, const url::Url& url,
                                          std::optional<std::string> body);

}  // namespace sealpost::jwt::keyserver::keyregistry
