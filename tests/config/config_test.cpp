#include "config/config.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace sealpost::config {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;

std::string OptionText(const YAML::Node& options, const std::string& key) {
  return options.IsMap() && options[key] ? options[key].Scalar() : "<absent>";
}

void ExpectDefaults(const Config& cfg) {
  EXPECT_TRUE(cfg.signer_proxy.enabled);
  EXPECT_EQ(cfg.signer_proxy.listen_addr, "127.0.0.1:8080");
  EXPECT_EQ(cfg.signer_proxy.shutdown_timeout, 5s);
  EXPECT_EQ(cfg.signer_proxy.signer.params.issuer, "sealpost");
  EXPECT_EQ(cfg.signer_proxy.signer.params.expiration_time, 5min);
  EXPECT_EQ(cfg.signer_proxy.signer.params.max_skew, 1min);
  EXPECT_EQ(cfg.signer_proxy.signer.params.nonce_length, 32);
  EXPECT_EQ(cfg.signer_proxy.signer.private_key.type, "");
  EXPECT_EQ(cfg.signer_proxy.signer.token_header, "Authorization");
  EXPECT_TRUE(cfg.signer_proxy.trusted_certificates.empty());
  EXPECT_TRUE(cfg.verifier_proxy.enabled);
  EXPECT_EQ(cfg.verifier_proxy.listen_addr, ":8081");
  EXPECT_EQ(cfg.verifier_proxy.shutdown_timeout, 5s);
  EXPECT_FALSE(cfg.verifier_proxy.verifier.upstream.has_value());
  EXPECT_FALSE(cfg.verifier_proxy.verifier.audience.has_value());
  EXPECT_EQ(cfg.verifier_proxy.verifier.max_skew, 5min);
  EXPECT_EQ(cfg.verifier_proxy.verifier.max_ttl, 5min);
  EXPECT_EQ(cfg.verifier_proxy.verifier.key_server.type, "");
  EXPECT_EQ(cfg.verifier_proxy.verifier.nonce_storage.type, "local");
  EXPECT_EQ(OptionText(cfg.verifier_proxy.verifier.nonce_storage.options, "purge_interval"), "1m");
  EXPECT_FALSE(cfg.verifier_proxy.verifier.claims_verifiers.has_value());
  EXPECT_TRUE(cfg.verifier_proxy.verifier.forward_claims.empty());
  EXPECT_TRUE(cfg.verifier_proxy.verifier.forward_token);
  EXPECT_EQ(cfg.verifier_proxy.verifier.token_header, "Authorization");
  EXPECT_TRUE(cfg.verifier_proxy.verifier.unauthenticated_paths.empty());
  EXPECT_EQ(cfg.verifier_proxy.verifier.upstream_protocol, "http1");
  EXPECT_EQ(cfg.admin.listen_addr, "");
  EXPECT_EQ(cfg.admin.read_header_timeout, 30s);
  EXPECT_EQ(cfg.admin.idle_timeout, 2min);
  EXPECT_EQ(cfg.admin.max_connections, 64);
  for (const ProxyLimits* limits : {&cfg.signer_proxy.limits, &cfg.verifier_proxy.limits}) {
    EXPECT_EQ(limits->read_header_timeout, 30s);
    EXPECT_EQ(limits->idle_timeout, 2min);
    EXPECT_EQ(limits->upstream_timeout, 1min);
    EXPECT_EQ(limits->dial_timeout, 10s);
    EXPECT_EQ(limits->upstream_idle_timeout, 30s);
    EXPECT_EQ(limits->max_connections, 10000);
    EXPECT_TRUE(limits->http2);
    EXPECT_EQ(limits->tunnel_idle_timeout, 1h);
  }
  EXPECT_EQ(cfg.verifier_proxy.allowed_upgrades, std::vector<std::string>{"websocket"});
}

TEST(LoadTest, EmptyPathGivesTheDefaults) {
  auto cfg = Load("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ExpectDefaults(*cfg);
}

struct Case {
  const char* name;
  const char* yaml;  // the text under "sealpost:", indented by two
  std::function<void(const Config&)> check;
};

const Case kCases[] = {
    {"empty mapping keeps everything", "  {}\n", ExpectDefaults},
    {"null root section gives zero values",
     "",
     [](const Config& c) {
       EXPECT_FALSE(c.signer_proxy.enabled);
       EXPECT_FALSE(c.verifier_proxy.enabled);
       EXPECT_EQ(c.verifier_proxy.verifier.nonce_storage.type, "");
     }},
    {"other root key is ignored", nullptr, ExpectDefaults},
    {"partly given record keeps the rest",
     "  signer_proxy:\n    enabled: false\n",
     [](const Config& c) {
       EXPECT_FALSE(c.signer_proxy.enabled);
       EXPECT_EQ(c.signer_proxy.listen_addr, "127.0.0.1:8080");
       EXPECT_EQ(c.signer_proxy.signer.params.issuer, "sealpost");
       EXPECT_TRUE(c.verifier_proxy.enabled);
       EXPECT_EQ(c.verifier_proxy.listen_addr, ":8081");
     }},
    {"null section resets the whole record",
     "  signer_proxy:\n",
     [](const Config& c) {
       EXPECT_FALSE(c.signer_proxy.enabled);
       EXPECT_EQ(c.signer_proxy.listen_addr, "");
       EXPECT_EQ(c.signer_proxy.shutdown_timeout, 0s);
       EXPECT_EQ(c.signer_proxy.signer.params.issuer, "");
       EXPECT_EQ(c.signer_proxy.signer.params.nonce_length, 0);
       EXPECT_TRUE(c.verifier_proxy.enabled);
     }},
    {"null verifier resets its components",
     "  verifier_proxy:\n    verifier: ~\n",
     [](const Config& c) {
       EXPECT_TRUE(c.verifier_proxy.enabled);
       EXPECT_EQ(c.verifier_proxy.verifier.max_ttl, 0s);
       EXPECT_EQ(c.verifier_proxy.verifier.nonce_storage.type, "");
       EXPECT_TRUE(c.verifier_proxy.verifier.nonce_storage.options.IsNull());
     }},
    {"null field resets only that field",
     "  signer_proxy:\n    listen_addr:\n    signer:\n      issuer: null\n",
     [](const Config& c) {
       EXPECT_EQ(c.signer_proxy.listen_addr, "");
       EXPECT_TRUE(c.signer_proxy.enabled);
       EXPECT_EQ(c.signer_proxy.signer.params.issuer, "");
       EXPECT_EQ(c.signer_proxy.signer.params.max_skew, 1min);
     }},
    {"admin listener on TCP",
     "  admin:\n    listen_addr: 127.0.0.1:9090\n",
     [](const Config& c) {
       EXPECT_EQ(c.admin.listen_addr, "127.0.0.1:9090");
       EXPECT_TRUE(c.signer_proxy.enabled);
     }},
    {"admin listener on a Unix socket, unknown admin keys ignored",
     "  admin:\n    listen_addr: unix:/run/sealpost-admin.sock\n    port: 9\n",
     [](const Config& c) { EXPECT_EQ(c.admin.listen_addr, "unix:/run/sealpost-admin.sock"); }},
    {"null admin section means no admin listener",
     "  admin:\n",
     [](const Config& c) { EXPECT_EQ(c.admin.listen_addr, ""); }},
    {"misspelt key is ignored",
     "  verifier_proxy:\n    listen_adress: ':9'\n",
     [](const Config& c) { EXPECT_EQ(c.verifier_proxy.listen_addr, ":8081"); }},
    {"durations as text",
     "  verifier_proxy:\n    shutdown_timeout: 1m30s\n    verifier:\n      max_ttl: 10m\n      max_skew: 250ms\n",
     [](const Config& c) {
       EXPECT_EQ(c.verifier_proxy.shutdown_timeout, 90s);
       EXPECT_EQ(c.verifier_proxy.verifier.max_ttl, 10min);
       EXPECT_EQ(c.verifier_proxy.verifier.max_skew, 250ms);
     }},
    {"limits sit in each proxy's own section",
     "  signer_proxy:\n    read_header_timeout: 300ms\n    max_connections: 7\n"
     "  verifier_proxy:\n    idle_timeout: 1m30s\n    upstream_timeout: 2500000000\n",
     [](const Config& c) {
       EXPECT_EQ(c.signer_proxy.limits.read_header_timeout, 300ms);
       EXPECT_EQ(c.signer_proxy.limits.max_connections, 7);
       EXPECT_EQ(c.signer_proxy.limits.idle_timeout, 2min);
       EXPECT_EQ(c.verifier_proxy.limits.idle_timeout, 90s);
       EXPECT_EQ(c.verifier_proxy.limits.upstream_timeout, 2500ms);
       EXPECT_EQ(c.verifier_proxy.limits.read_header_timeout, 30s);
       EXPECT_EQ(c.verifier_proxy.limits.max_connections, 10000);
     }},
    {"destination and admin limits",
     "  signer_proxy:\n    dial_timeout: 2s\n    upstream_idle_timeout: 5s\n"
     "  admin:\n    listen_addr: 127.0.0.1:9090\n    read_header_timeout: 1s\n    idle_timeout: 3s\n"
     "    max_connections: 8\n",
     [](const Config& c) {
       EXPECT_EQ(c.signer_proxy.limits.dial_timeout, 2s);
       EXPECT_EQ(c.signer_proxy.limits.upstream_idle_timeout, 5s);
       EXPECT_EQ(c.verifier_proxy.limits.dial_timeout, 10s);
       EXPECT_EQ(c.admin.read_header_timeout, 1s);
       EXPECT_EQ(c.admin.idle_timeout, 3s);
       EXPECT_EQ(c.admin.max_connections, 8);
     }},
    {"HTTP/2 off for one proxy, and to the upstream",
     "  signer_proxy:\n    http2: false\n  verifier_proxy:\n    verifier:\n      upstream_protocol: auto\n",
     [](const Config& c) {
       EXPECT_FALSE(c.signer_proxy.limits.http2);
       EXPECT_TRUE(c.verifier_proxy.limits.http2);
       EXPECT_EQ(c.verifier_proxy.verifier.upstream_protocol, "auto");
     }},
    {"switched connections",
     "  signer_proxy:\n    tunnel_idle_timeout: 10m\n"
     "  verifier_proxy:\n    allowed_upgrades: [websocket, my-protocol]\n",
     [](const Config& c) {
       EXPECT_EQ(c.signer_proxy.limits.tunnel_idle_timeout, 10min);
       EXPECT_EQ(c.verifier_proxy.limits.tunnel_idle_timeout, 1h);
       EXPECT_EQ(c.verifier_proxy.allowed_upgrades, (std::vector<std::string>{"websocket", "my-protocol"}));
     }},
    {"plain integer duration counts nanoseconds",
     "  verifier_proxy:\n    verifier:\n      max_ttl: 600\n      max_skew: 0x10\n",
     [](const Config& c) {
       EXPECT_EQ(c.verifier_proxy.verifier.max_ttl, 600ns);
       EXPECT_EQ(c.verifier_proxy.verifier.max_skew, 16ns);
     }},
    {"fractional and negative durations",
     "  signer_proxy:\n    shutdown_timeout: 1.5h\n    signer:\n      max_skew: -5s\n      expiration_time: '0'\n",
     [](const Config& c) {
       EXPECT_EQ(c.signer_proxy.shutdown_timeout, 90min);
       EXPECT_EQ(c.signer_proxy.signer.params.max_skew, -5s);
       EXPECT_EQ(c.signer_proxy.signer.params.expiration_time, 0s);
     }},
    {"boolean words",
     "  signer_proxy:\n    enabled: Off\n  verifier_proxy:\n    enabled: Y\n",
     [](const Config& c) {
       EXPECT_FALSE(c.signer_proxy.enabled);
       EXPECT_TRUE(c.verifier_proxy.enabled);
     }},
    {"integers in any YAML form",
     "  signer_proxy:\n    signer:\n      nonce_length: 0x40\n",
     [](const Config& c) { EXPECT_EQ(c.signer_proxy.signer.params.nonce_length, 64); }},
    {"any scalar is text for a string",
     "  signer_proxy:\n    listen_addr: 8080\n    signer:\n      issuer: yes\n",
     [](const Config& c) {
       EXPECT_EQ(c.signer_proxy.listen_addr, "8080");
       EXPECT_EQ(c.signer_proxy.signer.params.issuer, "yes");
     }},
    {"list replaces the default",
     "  signer_proxy:\n    trusted_certificates: [a.pem, b.pem]\n",
     [](const Config& c) {
       EXPECT_EQ(c.signer_proxy.trusted_certificates, (std::vector<std::string>{"a.pem", "b.pem"}));
     }},
    {"nonce storage with only a type keeps the default options",
     "  verifier_proxy:\n    verifier:\n      nonce_storage:\n        type: local\n",
     [](const Config& c) {
       EXPECT_EQ(OptionText(c.verifier_proxy.verifier.nonce_storage.options, "purge_interval"), "1m");
     }},
    {"options merge into the defaults",
     "  verifier_proxy:\n    verifier:\n      nonce_storage:\n        options:\n          purge_interval: 30s\n          extra: 1\n",
     [](const Config& c) {
       const auto& storage = c.verifier_proxy.verifier.nonce_storage;
       EXPECT_EQ(storage.type, "local");
       EXPECT_EQ(OptionText(storage.options, "purge_interval"), "30s");
       EXPECT_EQ(OptionText(storage.options, "extra"), "1");
     }},
    {"null options reset the map",
     "  verifier_proxy:\n    verifier:\n      nonce_storage:\n        options:\n",
     [](const Config& c) {
       EXPECT_EQ(c.verifier_proxy.verifier.nonce_storage.type, "local");
       EXPECT_TRUE(c.verifier_proxy.verifier.nonce_storage.options.IsNull());
     }},
    {"components with nested options",
     "  signer_proxy:\n    signer:\n      private_key:\n        type: autogenerated\n"
     "        options:\n          key_server: {type: keyregistry, options: {registry: 'http://r/'}}\n",
     [](const Config& c) {
       const auto& key = c.signer_proxy.signer.private_key;
       EXPECT_EQ(key.type, "autogenerated");
       ASSERT_TRUE(key.options["key_server"].IsMap());
       EXPECT_EQ(key.options["key_server"]["options"]["registry"].Scalar(), "http://r/");
       EXPECT_EQ(key.options["key_server"]["options"]["registry"].Tag(), "!");
     }},
    {"absent, empty and given claims verifiers",
     "  verifier_proxy:\n    verifier:\n      claims_verifiers:\n        - type: static\n          options: {iss: me}\n        -\n",
     [](const Config& c) {
       const auto& list = c.verifier_proxy.verifier.claims_verifiers;
       ASSERT_TRUE(list.has_value());
       ASSERT_EQ(list->size(), 2u);
       EXPECT_EQ((*list)[0].type, "static");
       EXPECT_EQ(OptionText((*list)[0].options, "iss"), "me");
       EXPECT_EQ((*list)[1].type, "");
     }},
    {"explicitly empty claims verifiers differ from absent",
     "  verifier_proxy:\n    verifier:\n      claims_verifiers: []\n",
     [](const Config& c) {
       ASSERT_TRUE(c.verifier_proxy.verifier.claims_verifiers.has_value());
       EXPECT_TRUE(c.verifier_proxy.verifier.claims_verifiers->empty());
     }},
    {"URLs",
     "  verifier_proxy:\n    verifier:\n      upstream: unix:/run/app.sock\n      audience: http://service.example:8081/api\n",
     [](const Config& c) {
       ASSERT_TRUE(c.verifier_proxy.verifier.upstream.has_value());
       EXPECT_EQ(c.verifier_proxy.verifier.upstream->String(), "unix:///run/app.sock");
       ASSERT_TRUE(c.verifier_proxy.verifier.audience.has_value());
       EXPECT_EQ(c.verifier_proxy.verifier.audience->host, "service.example:8081");
     }},
    {"the token's field in both blocks",
     "  signer_proxy:\n    signer:\n      token_header: X-Service-Token\n"
     "  verifier_proxy:\n    verifier:\n      token_header: x-service-token\n",
     [](const Config& c) {
       EXPECT_EQ(c.signer_proxy.signer.token_header, "X-Service-Token");
       EXPECT_EQ(c.verifier_proxy.verifier.token_header, "x-service-token");
     }},
    {"null URL stays absent",
     "  verifier_proxy:\n    verifier:\n      upstream:\n",
     [](const Config& c) { EXPECT_FALSE(c.verifier_proxy.verifier.upstream.has_value()); }},
    {"claims to forward keep the file's order, a repeated claim its last field",
     "  verifier_proxy:\n    verifier:\n      forward_claims: {sub: X-Subject, iss: X-Issuer, sub: X-Who}\n"
     "      forward_token: no\n      unauthenticated_paths: [/healthz, 'OPTIONS /api/*']\n",
     [](const Config& c) {
       const auto& v = c.verifier_proxy.verifier;
       EXPECT_EQ(v.forward_claims, (TextMap{{"sub", "X-Who"}, {"iss", "X-Issuer"}}));
       EXPECT_FALSE(v.forward_token);
       EXPECT_EQ(v.unauthenticated_paths, (std::vector<std::string>{"/healthz", "OPTIONS /api/*"}));
     }},
    {"claims merged from an anchor yield to the mapping's own",
     "  claims: &claims {sub: X-Subject, email: X-Email}\n"
     "  verifier_proxy:\n    verifier:\n      forward_claims:\n        <<: *claims\n        sub: X-Who\n",
     [](const Config& c) {
       EXPECT_EQ(c.verifier_proxy.verifier.forward_claims, (TextMap{{"sub", "X-Who"}, {"email", "X-Email"}}));
     }},
    {"merge keys bring in an anchored mapping",
     "  base: &base {listen_addr: ':7000', enabled: false}\n"
     "  signer_proxy:\n    <<: *base\n    enabled: true\n",
     [](const Config& c) {
       EXPECT_EQ(c.signer_proxy.listen_addr, ":7000");
       EXPECT_TRUE(c.signer_proxy.enabled);
     }},
};

TEST(LoadTest, DecodingRules) {
  support::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text = c.yaml ? std::string("sealpost:\n") + c.yaml : "other:\n  signer_proxy: {enabled: false}\n";
    auto cfg = Load(dir.Write("config.yaml", text));
    ASSERT_TRUE(cfg) << cfg.error().message();
    c.check(*cfg);
  }
}

struct ErrorCase {
  const char* name;
  const char* yaml;
  std::vector<std::string> want;  // parts of the message
};

const ErrorCase kErrorCases[] = {
    {"quoted number is no duration", "sealpost:\n  verifier_proxy:\n    verifier:\n      max_ttl: '600'\n",
     {"line 4", "`600`", "duration", "lacks a unit"}},
    {"word for a duration", "sealpost:\n  signer_proxy:\n    shutdown_timeout: soon\n",
     {"line 3", "`soon`", "duration"}},
    {"unknown duration unit", "sealpost:\n  signer_proxy:\n    shutdown_timeout: 5d\n", {"line 3", "has an unknown unit \"d\""}},
    {"word for a boolean", "sealpost:\n  signer_proxy:\n    enabled: maybe\n", {"line 3", "`maybe`", "bool"}},
    {"quoted boolean", "sealpost:\n  signer_proxy:\n    enabled: 'yes'\n", {"line 3", "!!str `yes`", "bool"}},
    {"number for a boolean", "sealpost:\n  signer_proxy:\n    enabled: 1\n", {"!!int `1`", "bool"}},
    {"quoted integer", "sealpost:\n  signer_proxy:\n    signer:\n      nonce_length: '32'\n", {"line 4", "int64"}},
    {"fraction for an integer", "sealpost:\n  signer_proxy:\n    signer:\n      nonce_length: 2.5\n", {"!!float", "int64"}},
    {"integer out of range", "sealpost:\n  signer_proxy:\n    signer:\n      nonce_length: 99999999999999999999\n",
     {"int64"}},
    {"bad URL", "sealpost:\n  verifier_proxy:\n    verifier:\n      upstream: 'http://[::1'\n", {"line 4", "URL", "parse"}},
    {"list for a URL", "sealpost:\n  verifier_proxy:\n    verifier:\n      audience: [a]\n", {"!!seq", "URL"}},
    {"list for a mapping", "sealpost:\n  signer_proxy: [a, b]\n", {"line 2", "!!seq", "mapping"}},
    {"list at the root", "- sealpost\n", {"!!seq", "mapping"}},
    {"scalar for a component", "sealpost:\n  verifier_proxy:\n    verifier:\n      nonce_storage: local\n",
     {"line 4", "`local`", "component"}},
    {"scalar for options", "sealpost:\n  verifier_proxy:\n    verifier:\n      key_server: {options: 5}\n",
     {"`5`", "options"}},
    {"mapping for a list", "sealpost:\n  signer_proxy:\n    trusted_certificates: {a: b}\n", {"!!map", "list"}},
    {"list for claims to forward", "sealpost:\n  verifier_proxy:\n    verifier:\n      forward_claims: [sub]\n",
     {"line 4", "!!seq", "mapping of strings"}},
    {"mapping for a claim's field",
     "sealpost:\n  verifier_proxy:\n    verifier:\n      forward_claims: {sub: {a: b}}\n", {"!!map", "string"}},
    {"syntax error", "sealpost:\n  signer_proxy: {enabled: true\n", {"yaml: line"}},
};

TEST(LoadTest, ValuesThatDoNotFitFailTheLoad) {
  support::TempDir dir;
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(dir.Write("config.yaml", c.yaml));
    ASSERT_FALSE(cfg) << "loaded";
    for (const std::string& part : c.want) EXPECT_THAT(cfg.error().message(), HasSubstr(part));
  }
}

TEST(LoadTest, EmptyDocumentsGiveTheDefaults) {
  support::TempDir dir;
  for (const char* text : {"", "# nothing here\n", "---\n", "\n\n"}) {
    SCOPED_TRACE(text);
    auto cfg = Load(dir.Write("c.yaml", text));
    ASSERT_TRUE(cfg) << cfg.error().message();
    ExpectDefaults(*cfg);
  }
}

// The shipped examples stay loadable as the configuration evolves.
TEST(LoadTest, EveryExampleLoads) {
  std::filesystem::path examples = std::filesystem::path(SEALPOST_SOURCE_DIR) / "examples";
  for (const auto& entry : std::filesystem::directory_iterator(examples)) {
    if (entry.path().extension() != ".yaml") continue;
    SCOPED_TRACE(entry.path().string());
    auto cfg = Load(entry.path().string());
    EXPECT_TRUE(cfg) << cfg.error().message();
  }
}

TEST(LoadTest, LongValuesAreCutInMessages) {
  support::TempDir dir;
  std::string word(5000, 'x');
  auto cfg = Load(dir.Write("c.yaml", "sealpost:\n  signer_proxy:\n    enabled: " + word + "\n"));
  ASSERT_FALSE(cfg);
  EXPECT_LT(cfg.error().message().size(), 200u);
  EXPECT_THAT(cfg.error().message(), HasSubstr("xxx...`"));
}

TEST(LoadTest, MissingFileNamesThePath) {
  support::TempDir dir;
  std::string path = (dir.path() / "missing.yaml").string();
  auto cfg = Load(path);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().message(), AllOf(HasSubstr(path), HasSubstr(": no such file or directory")));
  auto folder = Load(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message(), HasSubstr(dir.path().string()));
}

TEST(LoadTest, PathExpandsEnvironmentVariables) {
  support::TempDir dir;
  dir.Write("c.yaml", "sealpost:\n  signer_proxy:\n    listen_addr: ':1'\n");
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  auto plain = Load("$HOME/c.yaml");
  auto braced = Load("${HOME}/c.yaml");
  if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_TRUE(braced) << braced.error().message();
  EXPECT_EQ(plain->signer_proxy.listen_addr, ":1");
  EXPECT_EQ(braced->signer_proxy.listen_addr, ":1");
}

TEST(ExpandEnvTest, ShellRules) {
  ::setenv("SEALPOST_TEST_A", "va", 1);
  ::unsetenv("SEALPOST_TEST_UNSET");
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"$SEALPOST_TEST_A/x", "va/x"},     {"${SEALPOST_TEST_A}x", "vax"},
      {"a$SEALPOST_TEST_UNSET.b", "a.b"}, {"cost$", "cost$"},
      {"a$/b", "a$/b"},                   {"a${}b", "ab"},
      {"a${SEALPOST_TEST_A", "aSEALPOST_TEST_A"}, {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExpandEnv(c.in), c.want);
  }
}

// Whatever the file holds, the load answers with a configuration or an error.
TEST(LoadTest, HostileFilesNeverCrash) {
  support::TempDir dir;
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  std::string deep_flow = "sealpost: " + std::string(100000, '[');
  std::string deep_block;
  for (int i = 0; i < 3000; ++i) deep_block += std::string(i, ' ') + "k:\n";
  std::string big = "sealpost:\n  signer_proxy:\n    listen_addr: '" + std::string(10 << 20, 'a') + "'\n";
  std::string aliases = "sealpost:\n  verifier_proxy:\n    verifier:\n      nonce_storage:\n"
                        "        options: &loop {self: *loop}\n";
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, c - 1, c - 1, c - 1,
                          c - 1, c - 1, c - 1, c - 1, c - 1, c - 1, c - 1);
  }
  laughs += "sealpost:\n  verifier_proxy:\n    verifier:\n      key_server: {type: x, options: {big: *j}}\n";
  std::string merges = "x: &m {<<: [*m, *m]}\nsealpost:\n  signer_proxy:\n    <<: *m\n";
  const std::pair<const char*, std::string> files[] = {
      {"binary garbage", garbage},   {"deep flow nesting", deep_flow}, {"deep block nesting", deep_block},
      {"ten megabytes", big},        {"self-referring alias", aliases}, {"billion laughs", laughs},
      {"self-merging anchor", merges}, {"NUL bytes", std::string("sealpost:\0\0\n  x", 16)},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    auto cfg = Load(dir.Write("hostile.yaml", text));
    if (!cfg) {
      EXPECT_FALSE(cfg.error().message().empty());
    }
  }
  auto big_cfg = Load(dir.Write("big.yaml", big));
  ASSERT_TRUE(big_cfg) << big_cfg.error().message();
  EXPECT_EQ(big_cfg->signer_proxy.listen_addr.size(), std::size_t{10 << 20});
}

// A file the process may not read is most often a key made by root for a
// service that runs as its own user: the error says what to do. Root reads
// every file, so under root the read runs in a child that became nobody.
TEST(ReadFileTest, PermissionDeniedSaysHowToShareTheFile) {
  support::TempDir dir;
  const std::string path = dir.Write("signer.key", "secret");
  std::filesystem::permissions(path, std::filesystem::perms::owner_write);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto text = ReadFile(path);
    const std::string message = text ? std::string("read") : text.error().message();
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(message, AllOf(::testing::StartsWith("open " + path + ": permission denied (this process runs as "),
                             HasSubstr("chgrp and chmod 0640")));
}

}  // namespace
}  // namespace sealpost::config
