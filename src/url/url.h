#pragma once
// A parsed URL reference (RFC 3986) with the parts that the proxies read and
// rewrite: scheme, opaque part, user information, host (with port), path,
// raw query and fragment.
//
//   auto url = url::Url::Parse("http://backend:9000/api?x=1");
//   url->host;        // "backend:9000"
//   url->String();    // the canonical text form

#include <string>
#include <string_view>

#include "error/error.h"

namespace sealpost::url {

struct Url {
  std::string scheme;
  // Set for a URL with a scheme whose rest does not start with "/"
  // (unix:app.sock, mailto:x); then user, host and path are empty.
  std::string opaque;
  std::string user;       // user information as written, without the "@"
  bool has_user = false;
  std::string host;       // host and port as written, IPv6 literals in brackets
  std::string path;       // decoded path
  std::string raw_path;   // the path as written, kept only when it differs from the default escaping
  std::string raw_query;  // query text without the "?", as written
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;   // decoded fragment

  // Parses absolute URLs, relative references and "unix:" paths.
  static Result<Url> Parse(std::string_view text);
  // Parses a request-target into url, without a Url of its own to move in
  // for a plain origin-form target; url is left as it was when text is no
  // URL. As Parse, except that only a target with a scheme has an
  // authority: "//a//b" is that path, not host "a" (Parse's reading).
  static Status ParseInto(std::string_view text, Url& url);

  // Canonical text: scheme ":" then, unless opaque, "//" user "@" host, the
  // path (escaped where needed), "?" raw query and "#" fragment.
  std::string String() const;

  // The path with its escapes as it goes on the wire: the raw path as
  // written when it decodes to path and holds nothing that would end a
  // request line's path (UTF-8 sent raw stays raw), else path escaped.
  std::string EscapedPath() const;
  // The request target: escaped path plus "?" and the raw query if any.
  std::string RequestUri() const;

  // Host without port (IPv6 without brackets) and port text ("" when none).
  std::string Hostname() const;
  std::string Port() const;

  bool IsAbs() const { return !scheme.empty(); }

  bool operator==(const Url&) const = default;
};

// One path segment with everything escaped that could end it ("/", ";",
// ",", "?") or that a path may not hold.
std::string PathEscape(std::string_view segment);
// Text for a query key or value: spaces as "+", reserved characters escaped.
std::string QueryEscape(std::string_view text);

// An authority's host and port, views into the text it was split from.
struct HostPort {
  std::string_view host;  // IPv6 without its brackets
  std::string_view port;  // "" when none is named
  bool has_port = false;  // a colon names a port (which may be empty)
};

// The one split of "host:port" texts. SplitAuthority takes a URL authority
// as Url::Hostname and Url::Port read it: the port may be left out.
HostPort SplitAuthority(std::string_view authority);
// SplitHostPort takes a network address, whose port must be named: fails
// with "address A: missing port in address" or "address A: too many colons
// in address" (an IPv6 host without brackets).
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace sealpost::url
