#include "url/url.h"

#include <cctype>

#include <fmt/format.h>

namespace sealpost::url {
namespace {

enum class Mode { Path, Host, Fragment, Query };

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') return false;
  if (mode == Mode::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      return mode == Mode::Path ? c == '?' : mode == Mode::Query;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

std::string Escape(std::string_view text, Mode mode) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (ShouldEscape(c, mode)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view text, Mode mode) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return Failf("invalid URL escape \"{}\"", text.substr(i, 3));
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Failf("invalid URL escape \"{}\"", text.substr(i, 3));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, Mode::Host)) {
      return Failf("invalid character \"{}\" in host name", std::string(1, c));
    }
    out += c;
  }
  return out;
}

// Whether text is a valid escaped form of some path (the characters that a
// client may leave unescaped, or complete escapes).
bool ValidEncoded(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']':
        continue;
      case '%':
        continue;
      default:
        if (ShouldEscape(c, Mode::Path)) return false;
    }
  }
  return true;
}

bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The scheme of text, or "" when it has none; an error for a leading ":".
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", text};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failf("missing protocol scheme");
      std::string scheme(text.substr(0, i));
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::pair<std::string, std::string_view>{scheme, text.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", text};
  }
  return std::pair<std::string, std::string_view>{"", text};
}

Status ParseAuthority(std::string_view authority, Url& url) {
  std::size_t at = authority.rfind('@');
  std::string_view host_text = authority;
  if (at != std::string_view::npos) {
    url.user = std::string(authority.substr(0, at));
    url.has_user = true;
    host_text = authority.substr(at + 1);
  }
  if (!host_text.empty() && host_text.front() == '[') {
    std::size_t close = host_text.find(']');
    if (close == std::string_view::npos) return Failf("missing ']' in host");
    std::string_view rest = host_text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return Failf("invalid port \"{}\" after host", rest);
    }
  }
  std::size_t colon = host_text.rfind(':');
  if (colon != std::string_view::npos && host_text.find(']', colon) == std::string_view::npos) {
    std::string_view port = host_text.substr(colon + 1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return Failf("invalid port \"{}\" after host", host_text.substr(colon));
      }
    }
  }
  auto host = Unescape(host_text, Mode::Host);
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  return {};
}

Status SetPath(std::string_view raw, Url& url) {
  auto path = Unescape(raw, Mode::Path);
  if (!path) return Fail(path.error());
  url.path = std::move(*path);
  std::string escaped = Escape(url.path, Mode::Path);
  url.raw_path = raw == escaped ? "" : std::string(raw);
  return {};
}

}  // namespace

Result<Url> Url::Parse(std::string_view text) {
  auto fail = [&](const Error& cause) {
    return Failf("parse \"{}\": {}", text, cause.message());
  };
  if (HasControl(text)) return Failf("parse \"{}\": net/url: invalid control character in URL", text);

  Url url;
  std::string_view rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = Unescape(rest.substr(hash + 1), Mode::Fragment);
    if (!fragment) return fail(fragment.error());
    url.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  if (rest == "*") {
    url.path = "*";
    return url;
  }
  auto scheme = SplitScheme(rest);
  if (!scheme) return fail(scheme.error());
  url.scheme = scheme->first;
  rest = scheme->second;

  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    url.force_query = url.raw_query.empty();
    rest = rest.substr(0, question);
  }
  if (rest.empty() || rest.front() != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail(Error("first path segment in URL cannot contain colon"));
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto status = ParseAuthority(authority, url); !status) return fail(status.error());
  }
  if (auto status = SetPath(rest, url); !status) return fail(status.error());
  return url;
}

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path)) {
    auto decoded = Unescape(raw_path, Mode::Path);
    if (decoded && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::Path);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += user;
        out += '@';
      }
      out += Escape(host, Mode::Host);
    }
    std::string escaped = EscapedPath();
    if (!escaped.empty() && escaped.front() != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      std::size_t colon = escaped.find(':');
      std::size_t slash = escaped.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out += "./";
    }
    out += escaped;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += Escape(fragment, Mode::Fragment);
  }
  return out;
}

std::string Url::RequestUri() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) {
    result += '?';
    result += raw_query;
  }
  return result;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    std::size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  std::size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  std::size_t close = h.find(']');
  std::size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (close != std::string_view::npos && colon < close) return "";
  return std::string(h.substr(colon + 1));
}

}  // namespace sealpost::url
