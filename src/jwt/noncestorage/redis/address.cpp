#include "jwt/noncestorage/redis/address.h"

#include <charconv>

#include "url/url.h"

namespace sealpost::jwt::noncestorage::redis {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// User names and passwords may carry any byte, written %XX.
Result<std::string> Unescape(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return Failf("url: bad escape in the {}", what);
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return Failf("url: bad escape in the {}", what);
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return Failf("url: bad port");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view text) {
  // Nodes write IPv6 addresses without brackets ("::1:7000"), so the port
  // is whatever follows the last colon.
  const url::HostPort split = url::SplitAuthority(text);
  if (!split.has_port) return Failf("missing port in node address");
  auto port = ParsePort(split.port);
  if (!port) return Failf("bad port in node address");
  return std::pair{std::string(split.host), *port};
}

Result<Address> Address::Parse(std::string_view text) {
  Address address;
  if (text.starts_with("unix:")) {
    std::string_view path = text.substr(5);
    // unix:///run/redis.sock names the same socket as unix:/run/redis.sock.
    if (path.starts_with("//")) path.remove_prefix(2);
    if (!path.starts_with('/')) return Failf("url: a unix socket path must be absolute");
    address.unix_path = path;
    return address;
  }
  std::string_view rest;
  if (text.starts_with("redis://")) {
    rest = text.substr(8);
  } else if (text.starts_with("rediss://")) {
    address.tls = true;
    rest = text.substr(9);
  } else {
    return Failf("url: the scheme must be redis://, rediss:// or unix:");
  }

  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = userinfo;
    std::string_view password;
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      password = userinfo.substr(colon + 1);
    }
    auto unescaped_user = Unescape(user, "user name");
    if (!unescaped_user) return Fail(unescaped_user.error());
    auto unescaped_password = Unescape(password, "password");
    if (!unescaped_password) return Fail(unescaped_password.error());
    address.user = std::move(*unescaped_user);
    address.password = std::move(*unescaped_password);
  }

  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Failf("url: bad host");
    address.host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return Failf("url: bad host");
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = rest.find(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (!port.empty()) {
    auto number = ParsePort(port);
    if (!number) return Fail(number.error());
    address.port = *number;
  }
  if (address.host.empty()) return Failf("url: missing host");

  if (!path.empty()) {
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), address.db);
    if (ec != std::errc() || end != path.data() + path.size() || address.db < 0) {
      return Failf("url: the path must be a database number");
    }
  }
  return address;
}

std::string Address::Name() const {
  if (!unix_path.empty()) return "unix:" + unix_path;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace sealpost::jwt::noncestorage::redis
