#pragma once
// The JWKS key server reader ("jwks"): public keys of standard identity
// providers (OpenID Connect issuers, workload identity, Kubernetes service
// account issuers), read from each issuer's JSON Web Key Set. A token's key
// is the key whose "kid" matches in the set of the token's issuer; a token
// of an issuer not listed finds no key (ErrPublicKeyNotFound).
//
//   key_server:
//     type: jwks
//     options:
//       issuers:
//         - {issuer: "https://accounts.example.com", discovery: true}
//         - {issuer: "https://k8s.internal", jwks_uri: "https://k8s.internal/openid/v1/jwks"}
//       min_refresh_interval: 30s   # the default
//
// With discovery, the set's address is the "jwks_uri" of
// <issuer>/.well-known/openid-configuration, whose "issuer" must be the
// issuer itself. Both documents are fetched through the key registry
// reader's private HTTP cache (option "cache", "memory" by default): an
// answer is reused while fresh (10 minutes when it says nothing), stands in
// for a failed fetch up to an hour past its lifetime (with a warning), and
// concurrent lookups of one issuer share one fetch. A fetch gives up after
// 10 s; an answer over 1 MiB fails it. A "kid" missing from a fresh set
// makes the set be fetched again at most once per min_refresh_interval per
// issuer; in between such a token finds no key at once.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "error/error.h"
#include "jwt/keyserver/keyserver.h"

namespace sealpost::jwt::keyserver::jwks {

// One trusted issuer: exactly one of jwks_uri and discovery.
struct IssuerConfig {
  std::string issuer;
  config::URL jwks_uri;
  bool discovery = false;
};

struct Config {
  std::vector<IssuerConfig> issuers;
  config::Duration min_refresh_interval = std::chrono::seconds(30);
  std::optional<config::RegistrableComponentConfig> cache;  // "memory" when absent
};

// What tests replace; the defaults serve production.
struct Options {
  std::chrono::nanoseconds fetch_timeout = std::chrono::seconds(10);
  std::chrono::seconds stale_if_error = std::chrono::hours(1);
  std::chrono::seconds default_lifetime = std::chrono::minutes(10);
  std::function<std::chrono::system_clock::time_point()> clock;  // the system clock when empty
};

// "sealpost/<version>", the User-Agent of every fetch.
std::string UserAgent();

// Registers "jwks" among key server readers.
void Register();

Result<ReaderPtr> New(const config::RegistrableComponentConfig& component);
// Fails for an empty list, an issuer listed twice or empty, an issuer with
// both or neither of jwks_uri and discovery, an address that is not http(s)
// with a host, or a negative min_refresh_interval.
Result<ReaderPtr> NewReader(const Config& cfg, Options options = {});

}  // namespace sealpost::jwt::keyserver::jwks
