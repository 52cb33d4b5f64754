// Proxy selection from HTTP_PROXY, HTTPS_PROXY and NO_PROXY, as command-line
// tools and other HTTP clients read them.

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <fmt/format.h>

#include "ostrel/transport/detail.h"
#include "ostrel/transport/transport.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;

namespace {

std::string Env(const char* upper, const char* lower) {
  if (const char* value = std::getenv(upper); value != nullptr && *value != '\0') return value;
  if (const char* value = std::getenv(lower); value != nullptr) return value;
  return "";
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A proxy setting may omit the scheme ("proxy:3128" means http).
Result<std::optional<url::Url>> ParseProxy(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto parsed = url::Url::Parse(text);
  if (!parsed || parsed->host.empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5")) {
    auto with_scheme = url::Url::Parse("http://" + text);
    if (with_scheme && !with_scheme->host.empty()) return std::optional<url::Url>(*with_scheme);
    return Failf("invalid proxy address \"{}\"", text);
  }
  return std::optional<url::Url>(*parsed);
}

std::optional<asio::ip::address> ParseIp(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

// One NO_PROXY entry.
struct Bypass {
  enum Kind { kAll, kCidr, kIp, kDomain } kind = kDomain;
  std::string domain;           // lower case; leading "." means subdomains only
  bool match_subdomains = true;  // "example.com" also matches "a.example.com"
  std::optional<asio::ip::address> ip;
  std::optional<asio::ip::network_v4> net4;
  std::optional<asio::ip::network_v6> net6;
  std::string port;  // "" matches every port
};

std::vector<Bypass> ParseNoProxy(const std::string& text) {
  std::vector<Bypass> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    Bypass bypass;
    if (entry == "*") {
      bypass.kind = Bypass::kAll;
      entries.push_back(std::move(bypass));
      continue;
    }
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      boost::system::error_code ec;
      auto net4 = asio::ip::make_network_v4(entry, ec);
      if (!ec) {
        bypass.kind = Bypass::kCidr;
        bypass.net4 = net4;
        entries.push_back(std::move(bypass));
        continue;
      }
      auto net6 = asio::ip::make_network_v6(entry, ec);
      if (!ec) {
        bypass.kind = Bypass::kCidr;
        bypass.net6 = net6;
        entries.push_back(std::move(bypass));
      }
      continue;
    }
    if (auto ip = ParseIp(entry)) {
      bypass.kind = Bypass::kIp;
      bypass.ip = ip;
      entries.push_back(std::move(bypass));
      continue;
    }
    // host:port or [v6]:port
    std::string host = entry;
    if (auto colon = entry.rfind(':'); colon != std::string::npos &&
                                       entry.find(':') == colon) {
      host = entry.substr(0, colon);
      bypass.port = entry.substr(colon + 1);
    } else if (entry.front() == '[') {
      auto close = entry.find("]:");
      if (close != std::string::npos) {
        host = entry.substr(0, close + 1);
        bypass.port = entry.substr(close + 2);
      }
    }
    if (auto ip = ParseIp(host)) {
      bypass.kind = Bypass::kIp;
      bypass.ip = ip;
      entries.push_back(std::move(bypass));
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.starts_with(".")) {
      bypass.match_subdomains = false;  // ".example.com": subdomains only
      bypass.domain = host;
    } else {
      bypass.domain = host;
    }
    entries.push_back(std::move(bypass));
  }
  return entries;
}

bool Bypassed(const std::vector<Bypass>& entries, const std::string& host, const std::string& port) {
  std::string name = Lower(host);
  auto ip = ParseIp(name);
  for (const Bypass& entry : entries) {
    switch (entry.kind) {
      case Bypass::kAll:
        return true;
      case Bypass::kCidr:
        // An address is inside a range when masking it to the range's
        // prefix gives the range's network.
        if (ip && ip->is_v4() && entry.net4 &&
            asio::ip::make_network_v4(ip->to_v4(), entry.net4->prefix_length()).canonical() ==
                entry.net4->canonical()) {
          return true;
        }
        if (ip && ip->is_v6() && entry.net6 &&
            asio::ip::make_network_v6(ip->to_v6(), entry.net6->prefix_length()).canonical() ==
                entry.net6->canonical()) {
          return true;
        }
        break;
      case Bypass::kIp:
        if (ip && *ip == *entry.ip && (entry.port.empty() || entry.port == port)) return true;
        break;
      case Bypass::kDomain:
        if (!entry.port.empty() && entry.port != port) break;
        if (entry.match_subdomains) {
          if (name == entry.domain || name.ends_with("." + entry.domain)) return true;
        } else if (name.ends_with(entry.domain)) {
          return true;
        }
        break;
    }
  }
  return false;
}

}  // namespace

ProxyEnvironment ReadProxyEnvironment() {
  ProxyEnvironment environment;
  // Under CGI, HTTP_PROXY may come from a request's "Proxy:" header and
  // must not be trusted.
  const char* cgi = std::getenv("REQUEST_METHOD");
  if (cgi == nullptr || *cgi == '\0') environment.http_proxy = Env("HTTP_PROXY", "http_proxy");
  environment.https_proxy = Env("HTTPS_PROXY", "https_proxy");
  environment.no_proxy = Env("NO_PROXY", "no_proxy");
  return environment;
}

ProxyFunc ProxyFromEnvironment() {
  const ProxyEnvironment environment = ReadProxyEnvironment();
  auto http = ParseProxy(environment.http_proxy);
  auto https = ParseProxy(environment.https_proxy);
  auto bypass = std::make_shared<const std::vector<Bypass>>(ParseNoProxy(environment.no_proxy));

  return [http = std::move(http), https = std::move(https),
          bypass](const Request& request) -> Result<std::optional<url::Url>> {
    const Result<std::optional<url::Url>>* chosen = nullptr;
    std::string_view default_port;
    if (request.url.scheme == std::string_view("https")) {
      chosen = &https;
      default_port = "443";
    } else if (request.url.scheme == std::string_view("http")) {
      chosen = &http;
      default_port = "80";
    } else {
      return std::nullopt;
    }
    if (chosen->has_value() && !chosen->value()) return std::nullopt;  // not configured
    std::string host = request.url.Hostname();
    std::string port = request.url.Port();
    if (port.empty()) port = default_port;
    if (Lower(host) == "localhost") return std::nullopt;
    if (auto ip = ParseIp(host); ip && ip->is_loopback()) return std::nullopt;
    if (Bypassed(*bypass, host, port)) return std::nullopt;
    return *chosen;
  };
}

}  // namespace sealpost::ostrel::transport
