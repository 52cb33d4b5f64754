#include "url/url.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "text/quote.h"

namespace sealpost::url {
namespace {

enum class Mode { Path, PathSegment, Host, UserPassword, Fragment, Query };

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether c must be percent-encoded in the given part of a URL.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::Path: return c == '?';
        case Mode::Query: return true;
        case Mode::Fragment: return false;
        case Mode::Host: break;
      }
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
    if (c == ' ' && mode == Mode::Query) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Error EscapeError(std::string_view escape) { return Errorf("invalid URL escape {}", text::Quote(escape)); }

Result<std::string> Unescape(std::string_view text, Mode mode) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        return Fail(EscapeError(text.substr(i, 3)));
      }
      // A host may escape only non-ASCII bytes, and "%25" (a percent sign in
      // an IPv6 zone).
      if (mode == Mode::Host && HexValue(text[i + 1]) < 8 && text.substr(i, 3) != "%25") {
        return Fail(EscapeError(text.substr(i, 3)));
      }
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
      continue;
    }
    if (c == '+' && mode == Mode::Query) {
      out += ' ';
      continue;
    }
    if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, Mode::Host)) {
      return Failf("invalid character {} in host name", text::Quote(std::string_view(&text[i], 1)));
    }
    out += c;
  }
  return out;
}

// Whether text may go on the wire as written for the path it decodes to:
// no byte that would end the path or the request line (controls, space,
// "?", "#"). Everything else a client sent raw (UTF-8, "|", "\") goes on
// as it came; whether its escapes decode to the path is the caller's check.
bool ValidEncoded(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) {
    return c <= ' ' || c == 0x7F || c == '?' || c == '#';
  });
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
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", text};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Failf("missing protocol scheme");
      std::string scheme(text.substr(0, i));
      for (char& ch : scheme) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      return std::pair<std::string, std::string_view>{scheme, text.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", text};
  }
  return std::pair<std::string, std::string_view>{"", text};
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    if (IsAlnum(c)) return true;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        return true;
    }
    return false;
  });
}

Status ParseHost(std::string_view host_text, Url& url) {
  if (host_text.starts_with('[')) {
    std::size_t close = host_text.rfind(']');
    if (close == std::string_view::npos) return Failf("missing ']' in host");
    std::string_view port = host_text.substr(close + 1);
    if (!ValidOptionalPort(port)) return Failf("invalid port {} after host", text::Quote(port));
  } else if (std::size_t colon = host_text.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host_text.substr(colon);
    if (!ValidOptionalPort(port)) return Failf("invalid port {} after host", text::Quote(port));
  }
  auto host = Unescape(host_text, Mode::Host);
  if (!host) return Fail(host.error());
  url.host = std::move(*host);
  return {};
}

Status ParseAuthority(std::string_view authority, Url& url) {
  std::size_t at = authority.rfind('@');
  if (auto status = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), url); !status) {
    return status;
  }
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Failf("net/url: invalid userinfo");
  // Both halves must unescape; the text is kept as written, so that the
  // text form gives it back unchanged.
  std::size_t colon = userinfo.find(':');
  if (auto name = Unescape(userinfo.substr(0, colon), Mode::UserPassword); !name) return Fail(name.error());
  if (colon != std::string_view::npos) {
    if (auto password = Unescape(userinfo.substr(colon + 1), Mode::UserPassword); !password) {
      return Fail(password.error());
    }
  }
  url.user = std::string(userinfo);
  url.has_user = true;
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

// How a text without a scheme that begins with "//" reads: a reference's
// authority ("//host/path"), or, in a request-target, part of the path.
enum class Form { Reference, RequestTarget };

// The origin-form target of nearly every request a server reads ("/a/b?q"),
// when its path holds nothing to decode and nothing that escaping would
// change: the general parse below would give the same, at a higher cost.
bool IsPlainOrigin(std::string_view text, Form form) {
  if (text.empty() || text.front() != '/') return false;
  if (form == Form::Reference && text.starts_with("//")) return false;
  const std::size_t question = text.find('?');
  for (unsigned char c : text.substr(0, question)) {
    if (ShouldEscape(c, Mode::Path)) return false;
  }
  if (question == std::string_view::npos) return true;
  for (unsigned char c : text.substr(question + 1)) {
    if (c < 0x20 || c == 0x7F || c == '#') return false;
  }
  return true;
}

// Sets every field of url to the URL of a target IsPlainOrigin accepts,
// reusing the room its strings already have.
void AssignPlainOrigin(std::string_view text, Url& url) {
  const std::size_t question = text.find('?');
  url.scheme.clear();
  url.opaque.clear();
  url.user.clear();
  url.has_user = false;
  url.host.clear();
  url.path.assign(text.substr(0, question));
  url.raw_path.clear();
  if (question == std::string_view::npos) {
    url.raw_query.clear();
    url.force_query = false;
  } else {
    url.raw_query.assign(text.substr(question + 1));
    url.force_query = url.raw_query.empty();
  }
  url.fragment.clear();
}

// The URL of a target IsPlainOrigin accepts, built in the caller's result.
Result<Url> PlainOrigin(std::string_view text) {
  Result<Url> result{std::in_place};
  AssignPlainOrigin(text, *result);
  return result;
}

// Every other reference: absolute URLs, authorities, escapes, fragments.
Result<Url> ParseGeneral(std::string_view text, Form form) {
  // Errors name the URL without its fragment, which is parsed on its own.
  const std::string_view whole = text.substr(0, text.find('#'));
  auto fail = [&](const Error& cause) { return Failf("parse {}: {}", text::Quote(whole), cause.message()); };
  if (HasControl(whole)) return fail(Error("net/url: invalid control character in URL"));
  std::string_view rest = whole;

  Url url;
  if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    auto fragment = Unescape(text.substr(hash + 1), Mode::Fragment);
    if (!fragment) return Failf("parse {}: {}", text::Quote(text), fragment.error().message());
    url.fragment = std::move(*fragment);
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
  // Only a URL with a scheme names an authority in a request-target: an
  // origin-form target is a path, "//a//b" included (RFC 9112 3.2.1).
  const bool authority = !url.scheme.empty() || (form == Form::Reference && !rest.starts_with("///"));
  if (authority && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto status = ParseAuthority(authority, url); !status) return fail(status.error());
  }
  if (auto status = SetPath(rest, url); !status) return fail(status.error());
  return url;
}

}  // namespace

Result<Url> Url::Parse(std::string_view text) {
  if (IsPlainOrigin(text, Form::Reference)) return PlainOrigin(text);
  return ParseGeneral(text, Form::Reference);
}

Status Url::ParseInto(std::string_view text, Url& url) {
  if (IsPlainOrigin(text, Form::RequestTarget)) {
    AssignPlainOrigin(text, url);
    return {};
  }
  auto parsed = ParseGeneral(text, Form::RequestTarget);
  if (!parsed) return Fail(parsed.error());
  url = std::move(*parsed);
  return {};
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

std::string PathEscape(std::string_view segment) { return Escape(segment, Mode::PathSegment); }
std::string QueryEscape(std::string_view text) { return Escape(text, Mode::Query); }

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

std::string Url::Hostname() const { return std::string(SplitAuthority(host).host); }

std::string Url::Port() const { return std::string(SplitAuthority(host).port); }

HostPort SplitAuthority(std::string_view authority) {
  HostPort out;
  const std::size_t close = authority.find(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && !(close != std::string_view::npos && colon < close)) {
    out.port = authority.substr(colon + 1);
    out.has_port = true;
  }
  if (!authority.empty() && authority.front() == '[') {
    out.host = authority.substr(1, close == std::string_view::npos ? authority.npos : close - 1);
  } else {
    out.host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  }
  return out;
}

Result<HostPort> SplitHostPort(std::string_view address) {
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return Failf("address {}: missing ']' in address", address);
    if (close + 1 == address.size() || address[close + 1] != ':') {
      return Failf("address {}: missing port in address", address);
    }
    return HostPort{address.substr(1, close - 1), address.substr(close + 2), true};
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", address);
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return Failf("address {}: too many colons in address", address);
  return HostPort{host, address.substr(colon + 1), true};
}

}  // namespace sealpost::url
