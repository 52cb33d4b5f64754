#pragma once
// The origin of an intercepted tunnel (its scheme and the CONNECT's host and
// port), against which each request read inside it is addressed.

#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "ostrel/http/message.h"
#include "url/url.h"

namespace sealpost::ostrel {

// Where a request read in the tunnel goes: the tunnel's origin whatever the
// request's own target or Host field say. The tunnel's part of every URL is
// parsed once; a target that is a path (or an absolute URL) only adds path,
// query and fragment to it, which gives the URL that parsing origin and
// target as one text would (and fails where it would).
class TunnelOrigin {
 public:
  TunnelOrigin(std::string_view scheme, std::string_view host)
      : origin_(std::string(scheme).append("://").append(host)) {
    auto base = url::Url::Parse(origin_);
    if (base && base->opaque.empty() && base->path.empty() && base->raw_path.empty() && base->raw_query.empty() &&
        !base->force_query && base->fragment.empty()) {
      base_ = std::move(*base);
    } else if (base) {
      full_ = std::move(*base);
    }
  }

  // Rebuilds the URL of a request whose target was parsed on its own.
  Status Rebuild(Request& request) {
    const std::string_view target = request.request_uri;
    url::Url& url = request.url;
    const url::Url* base = base_ ? &*base_ : full_ ? &*full_ : nullptr;
    if (target == "*" && base != nullptr) {
      // The asterisk names the origin server as a whole; it is no path.
      url = *base;
      // assign(1, '*'), not = "*": GCC 12 takes the copy from a literal for
      // an overlapping one (-Wrestrict) once the assignment above is inlined.
      url.path.assign(1, '*');
      return {};
    }
    if (base_ && ((target.starts_with('/') && !target.starts_with("//")) || url.IsAbs())) {
      url.scheme = base_->scheme;
      url.user = base_->user;
      url.has_user = base_->has_user;
      url.host = base_->host;
      return {};
    }
    text_.assign(origin_).append(target);
    return url::Url::ParseInto(text_, url);
  }

 private:
  const std::string origin_;
  std::optional<url::Url> base_;  // the origin, when it is scheme and authority only
  std::optional<url::Url> full_;  // the origin, when it is more
  std::string text_;              // room for origin and target joined
};

}  // namespace sealpost::ostrel
