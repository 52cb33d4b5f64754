#pragma once
// UnauthenticatedPaths: the paths the verifier forwards without a token
// (unauthenticated_paths), for health checks, metrics, static files or CORS
// preflights. An entry is an exact path ("/healthz"), a prefix ending in
// "/*" ("/static/*": everything under /static/, not /static itself), either
// optionally after a method ("OPTIONS /api/*").
//
//   auto open = UnauthenticatedPaths::New(cfg.unauthenticated_paths);
//   if (open->Matches(*request)) { /* forward without a token */ }
//
// A request matches by the path it is forwarded with, exactly as it goes on
// the wire, with only the escapes of unreserved characters decoded
// ("/%68ealthz" is "/healthz"). A path the upstream could read as another
// one never matches, so it needs a token: a "." or ".." segment (also
// escaped, also before a ";" parameter), an escaped "/" or "\", a "\".
// Letter case, repeated slashes, a trailing slash and ";" parameters are
// kept, so "/HEALTHZ", "//healthz", "/healthz/" and "/healthz;x" are other
// paths than "/healthz".

#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "ostrel/http/message.h"
#include "url/url.h"

namespace sealpost::jwt::verifier {

class UnauthenticatedPaths {
 public:
  // Fails for an entry that is no "[METHOD ]PATH" with an absolute path, a
  // "*" other than as the last segment, a query or fragment, or a path that
  // could never match.
  static Result<UnauthenticatedPaths> New(const std::vector<std::string>& entries);

  bool Matches(const ostrel::Request& request) const;
  bool Empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string method;  // empty: any method
    std::string path;    // as MatchedPath gives it
    bool prefix = false; // path ends in "/" and everything under it matches
  };
  explicit UnauthenticatedPaths(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  std::vector<Entry> entries_;
};

// The path a request to target is forwarded with, as the entries are
// compared to it; none when no entry may ever match it (see above), or
// when the target has no path ("*", an opaque URL).
std::optional<std::string> MatchedPath(const url::Url& target);

}  // namespace sealpost::jwt::verifier
