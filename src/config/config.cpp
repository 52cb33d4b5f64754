#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/decode.h"
#include "config/options.h"

namespace sealpost::config {
namespace {

// Far beyond any configuration or certificate file; it keeps a path such as
// /dev/zero from eating the memory of the process.
constexpr std::size_t kMaxFileSize = 64 << 20;

// The limits' keys, shared by both proxies.
Fields& BindLimits(Fields& fields, ProxyLimits& limits) {
  return fields.Bind("read_header_timeout", limits.read_header_timeout)
      .Bind("idle_timeout", limits.idle_timeout)
      .Bind("upstream_timeout", limits.upstream_timeout)
      .Bind("dial_timeout", limits.dial_timeout)
      .Bind("upstream_idle_timeout", limits.upstream_idle_timeout)
      .Bind("max_connections", limits.max_connections)
      .Bind("http2", limits.http2)
      .Bind("tunnel_idle_timeout", limits.tunnel_idle_timeout);
}

// The keys both proxies have: on or off, the listener, its stop and its limits.
template <typename ProxyConfig>
void BindProxyCommon(Fields& fields, ProxyConfig& proxy) {
  BindLimits(fields, proxy.limits)
      .Bind("enabled", proxy.enabled)
      .Bind("listen_addr", proxy.listen_addr)
      .Bind("shutdown_timeout", proxy.shutdown_timeout);
}

Fields SignerProxyFields(SignerProxyConfig& proxy) {
  SignerConfig& signer = proxy.signer;
  Fields fields;
  BindProxyCommon(fields, proxy);
  return std::move(fields)
      .Bind("ca_key_file", proxy.ca_key_file)
      .Bind("ca_crt_file", proxy.ca_crt_file)
      .Bind("trusted_certificates", proxy.trusted_certificates)
      .Bind("signer", Fields()
                          // The signer parameters' keys sit directly in "signer".
                          .Bind("issuer", signer.params.issuer)
                          .Bind("expiration_time", signer.params.expiration_time)
                          .Bind("max_skew", signer.params.max_skew)
                          .Bind("nonce_length", signer.params.nonce_length)
                          .Bind("private_key", signer.private_key)
                          .Bind("token_header", signer.token_header));
}

Fields VerifierProxyFields(VerifierProxyConfig& proxy) {
  VerifierConfig& verifier = proxy.verifier;
  Fields fields;
  BindProxyCommon(fields, proxy);
  return std::move(fields)
      .Bind("crt_file", proxy.crt_file)
      .Bind("key_file", proxy.key_file)
      .Bind("allowed_upgrades", proxy.allowed_upgrades)
      .Bind("verifier", Fields()
                            .Bind("upstream", verifier.upstream)
                            .Bind("audience", verifier.audience)
                            .Bind("max_skew", verifier.max_skew)
                            .Bind("max_ttl", verifier.max_ttl)
                            .Bind("key_server", verifier.key_server)
                            .Bind("nonce_storage", verifier.nonce_storage)
                            .Bind("claims_verifiers", verifier.claims_verifiers)
                            .Bind("forward_claims", verifier.forward_claims)
                            .Bind("token_header", verifier.token_header)
                            .Bind("forward_token", verifier.forward_token)
                            .Bind("unauthenticated_paths", verifier.unauthenticated_paths)
                            .Bind("algorithms", verifier.algorithms)
                            .Bind("upstream_protocol", verifier.upstream_protocol));
}

// The file's root: one key, "sealpost", holding the configuration.
// An empty document (or one holding only comments) leaves the defaults.
Status DecodeFile(const YAML::Node& root, Config& cfg) {
  if (!root.IsDefined() || root.IsNull()) return {};
  Fields config_fields = Fields()
                             .Bind("signer_proxy", SignerProxyFields(cfg.signer_proxy))
                             .Bind("verifier_proxy", VerifierProxyFields(cfg.verifier_proxy))
                             .Bind("admin", Fields()
                                                  .Bind("listen_addr", cfg.admin.listen_addr)
                                                  .Bind("read_header_timeout", cfg.admin.read_header_timeout)
                                                  .Bind("idle_timeout", cfg.admin.idle_timeout)
                                                  .Bind("max_connections", cfg.admin.max_connections));
  Fields file_fields = Fields().Bind("sealpost", std::move(config_fields));
  return DecodeRecord(root, file_fields);
}

bool IsShellSpecial(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
  }
  return c >= '0' && c <= '9';
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The variable name that text (just after a "$") starts with, and how many
// characters it takes; an empty name with a non-zero width is bad syntax,
// which is dropped.
std::pair<std::string_view, std::size_t> ShellName(std::string_view text) {
  if (text.front() == '{') {
    if (text.size() > 2 && IsShellSpecial(text[1]) && text[2] == '}') return {text.substr(1, 1), 3};
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '}') {
        if (i == 1) return {{}, 2};
        return {text.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};
  }
  if (IsShellSpecial(text.front())) return {text.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < text.size() && IsNameChar(text[i])) ++i;
  return {text.substr(0, i), i};
}

// The effective user's name, or its number when it has none.
std::string UserName() {
  const uid_t uid = ::geteuid();
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr) return fmt::format("user {}", entry->pw_name);
  return fmt::format("uid {}", uid);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // Files made by root for a service that runs as its own user are the
    // usual cause; say what to do about it.
    return Failf("open {}: {} (this process runs as {}: give the file a group it is in, such as sealpost, "
                 "with chgrp and chmod 0640)",
                 path, SystemErrorText(EACCES), UserName());
  }
  if (fd < 0) return Failf("open {}: {}", path, SystemErrorText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read {}: {}", path, SystemErrorText(errno));
    }
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      return Failf("read {}: file is larger than {} bytes", path, kMaxFileSize);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

OwnedNode::OwnedNode(const YAML::Node& node) : YAML::Node(CloneTree(node)) {}
OwnedNode::OwnedNode(const OwnedNode& other) : YAML::Node(CloneTree(other)), path(other.path) {}
OwnedNode::OwnedNode(OwnedNode&& other)
    : YAML::Node(static_cast<const YAML::Node&>(other)), path(std::move(other.path)) {
  other.reset();
}

OwnedNode& OwnedNode::operator=(const YAML::Node& node) {
  reset(CloneTree(node));
  return *this;
}

OwnedNode& OwnedNode::operator=(const OwnedNode& other) {
  if (this != &other) {
    reset(CloneTree(other));
    path = other.path;
  }
  return *this;
}

OwnedNode& OwnedNode::operator=(OwnedNode&& other) {
  if (this != &other) {
    reset(other);
    other.reset();
    path = std::move(other.path);
  }
  return *this;
}

RegistrableComponentConfig VerifierConfig::DefaultNonceStorage() {
  RegistrableComponentConfig storage;
  storage.type = "local";
  storage.options = YAML::Node(YAML::NodeType::Map);
  storage.options["purge_interval"] = "1m";
  return storage;
}

std::string ExpandEnv(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t j = 0; j < text.size(); ++j) {
    if (text[j] != '$' || j + 1 >= text.size()) continue;
    out.append(text.substr(copied, j - copied));
    auto [name, width] = ShellName(text.substr(j + 1));
    if (name.empty() && width == 0) {
      out += '$';  // "$" before something that names nothing stays as it is
    } else if (!name.empty()) {
      if (const char* value = std::getenv(std::string(name).c_str())) out += value;
    }
    j += width;
    copied = j + 1;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

Result<Config> Load(const std::string& path) {
  Config cfg;
  if (path.empty()) return cfg;
  auto text = ReadFile(ExpandEnv(path));
  if (!text) return Fail(text.error());
  // yaml-cpp reports syntax errors, and misuse, by exceptions.
  try {
    YAML::Node root = YAML::Load(*text);
    if (auto status = DecodeFile(root, cfg); !status) return Fail(status.error());
  } catch (const YAML::ParserException& e) {
    if (e.mark.is_null()) return Failf("yaml: {}", e.msg);
    return Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  }
  return cfg;
}

}  // namespace sealpost::config
