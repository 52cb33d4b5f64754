#pragma once
// The configuration records of the whole process, their built-in defaults,
// and Load, which fills them from one YAML file under the root key "sealpost".
//
//   auto cfg = config::Load("$HOME/sealpost.yaml");
//   if (!cfg) log::Fatalf("Failed to load configuration: {}", cfg.error().message());

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "error/error.h"
#include "url/url.h"

namespace sealpost::config {

// Signed 64-bit nanoseconds; written as "5m", "1m30s", "250ms" or as a plain
// integer count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// The duration's text form as logs show it: "12h0m0s", "1m30s", "1.5s",
// "250ms", "0s"; hours are the largest unit, and the text reads back as the
// same duration.
std::string FormatDuration(Duration duration);

// An optional parsed URL: absent until set.
using URL = std::optional<url::Url>;

// A mapping of texts to texts, in the order the file writes its keys; a key
// given twice keeps its last value.
using TextMap = std::vector<std::pair<std::string, std::string>>;

// A YAML tree that is copied deeply. Copies of a yaml-cpp node share one
// tree, and even a lookup through a non-const node can insert into it; the
// configuration is copied into the tasks that start the proxies, so every
// copy owns a tree of its own that no other thread touches. Source lines are
// kept, so decoding errors still name the line of the file.
class OwnedNode : public YAML::Node {
 public:
  OwnedNode() = default;
  OwnedNode(const YAML::Node& node);  // NOLINT: implicit, so `options = YAML::Load(...)` reads naturally
  OwnedNode(const OwnedNode& other);
  OwnedNode(OwnedNode&& other);
  OwnedNode& operator=(const YAML::Node& node);
  OwnedNode& operator=(const OwnedNode& other);
  OwnedNode& operator=(OwnedNode&& other);
  ~OwnedNode() = default;

  // Where the tree sits in the configuration file ("sealpost.x.options"),
  // so that its decoding names the keys it does not know; empty for a tree
  // made in code. Assigning a plain node keeps it: the place stays the same.
  std::string path;
};

// A pluggable component: its registered type name and free-form options,
// decoded by the implementation itself (config/options.h).
struct RegistrableComponentConfig {
  std::string type;
  OwnedNode options;  // a mapping, or null when none was given
};

// How long the listener waits for clients and upstreams, and how many
// clients it serves at once. Zero (or less) leaves a limit off.
struct ProxyLimits {
  // For a whole request head, from the connection's start or the first byte
  // of the next request on a kept-alive one.
  Duration read_header_timeout = std::chrono::seconds(30);
  // Between requests on a kept-alive connection, and between two pieces of
  // a client's request body or of an upstream's response body.
  Duration idle_timeout = std::chrono::minutes(2);
  // From the request sent to the upstream's response head; also the limit
  // on a TLS handshake with the destination.
  Duration upstream_timeout = std::chrono::minutes(1);
  // For a connection to a destination to open (tunnels included).
  Duration dial_timeout = std::chrono::seconds(10);
  // How long a pooled connection to a destination may sit idle before it is
  // dropped rather than reused: below the keep-alive of common servers, so
  // a request seldom meets a connection the server is closing.
  Duration upstream_idle_timeout = std::chrono::seconds(30);
  std::int64_t max_connections = 10000;
  // Whether clients may speak HTTP/2 (ALPN "h2" on TLS, the preface in
  // clear text) besides HTTP/1.1.
  bool http2 = true;
  // A connection that switched protocols (a WebSocket) is closed once
  // neither side has sent anything for this long; the limits above no
  // longer apply to it.
  Duration tunnel_idle_timeout = std::chrono::hours(1);
};

struct SignerParams {
  std::string issuer = "sealpost";
  Duration expiration_time = std::chrono::minutes(5);
  Duration max_skew = std::chrono::minutes(1);
  std::int64_t nonce_length = 32;
};

struct SignerConfig {
  SignerParams params;  // its keys sit directly in "signer"
  RegistrableComponentConfig private_key;
  // The request field the token goes in, as "Bearer <token>": added beside
  // any Authorization the client sent, or replacing the client's value of
  // any other field named here.
  std::string token_header = "Authorization";
};

struct SignerProxyConfig {
  bool enabled = true;
  // Only this host by default: whoever reaches the signer signs as its issuer.
  std::string listen_addr = "127.0.0.1:8080";
  Duration shutdown_timeout = std::chrono::seconds(5);
  std::string ca_key_file;
  std::string ca_crt_file;
  std::vector<std::string> trusted_certificates;
  ProxyLimits limits;  // its keys sit directly in "signer_proxy"
  SignerConfig signer;
};

struct VerifierConfig {
  URL upstream;
  URL audience;
  Duration max_skew = std::chrono::minutes(5);
  Duration max_ttl = std::chrono::minutes(5);
  RegistrableComponentConfig key_server;
  RegistrableComponentConfig nonce_storage = DefaultNonceStorage();
  // Absent (nullopt) differs from an explicitly empty list: only an absent
  // list logs that no claims verifiers are configured.
  std::optional<std::vector<RegistrableComponentConfig>> claims_verifiers;
  // Claim name -> request field that carries the claim's value to the
  // upstream; the client's own fields of these names never pass.
  TextMap forward_claims;
  // The request field the token is read from (one only); the client's
  // Authorization passes untouched when this names another.
  std::string token_header = "Authorization";
  // Whether the token's field reaches the upstream.
  bool forward_token = true;
  // Paths ("/healthz", "/static/*", "OPTIONS /api/*") forwarded without a token.
  std::vector<std::string> unauthenticated_paths;
  // The accepted token algorithms ("alg"), checked at start-up.
  std::vector<std::string> algorithms = {"RS256"};
  // How requests go to the upstream: "http1", "http2" (prior knowledge
  // over http:// and unix:, ALPN over https://), or "auto" (HTTP/2 for the
  // requests that came over HTTP/2).
  std::string upstream_protocol = "http1";

  static RegistrableComponentConfig DefaultNonceStorage();
};

struct VerifierProxyConfig {
  bool enabled = true;
  std::string listen_addr = ":8081";
  Duration shutdown_timeout = std::chrono::seconds(5);
  std::string crt_file;
  std::string key_file;
  ProxyLimits limits;  // its keys sit directly in "verifier_proxy"
  // The protocols a request may switch to (its Upgrade, compared
  // case-insensitively); any other upgrade is removed and the request
  // served as plain HTTP/1.1.
  std::vector<std::string> allowed_upgrades = {"websocket"};
  VerifierConfig verifier;
};

// The operator's listener for metrics and health probes; none when empty.
struct AdminConfig {
  std::string listen_addr;
  // As for the proxies' listeners: a whole request head, the wait for the
  // next request, and the connections served at once.
  Duration read_header_timeout = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::minutes(2);
  std::int64_t max_connections = 64;
};

struct Config {
  SignerProxyConfig signer_proxy;
  VerifierProxyConfig verifier_proxy;
  AdminConfig admin;
};

// Reads the file at path ($VAR and ${VAR} expanded) over the defaults; an
// empty path gives the defaults. A failure yields no configuration: an open
// or read error names the path, a YAML error names the line, the value and
// the expected type.
Result<Config> Load(const std::string& path);

// Reads a whole file named by the configuration (closed on every way out, at
// most 64 MiB); errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Replaces $NAME and ${NAME} by the environment variable NAME (unset gives
// ""), the way a shell would in a plain word.
std::string ExpandEnv(std::string_view text);

}  // namespace sealpost::config
