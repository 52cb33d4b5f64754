#include "jwt/handler/fieldname.h"

#include <algorithm>

#include "ostrel/http/token.h"

namespace sealpost::jwt::handler {
namespace {

// Fields that belong to one hop or to the message's framing: the proxy
// removes or rewrites them, so a value there would vanish or break the
// request.
constexpr std::string_view kReservedFields[] = {
    "Connection", "Keep-Alive",        "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailer",           "Transfer-Encoding", "Upgrade",           "Host",
    "Content-Length",
};

}  // namespace

bool SameForService(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c == '_' ? '-' : ostrel::AsciiLower(c); };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> UnfitFieldName(std::string_view name) {
  // Pseudo-header fields are HTTP/2's and HTTP/3's; their names are no tokens either.
  if (name.starts_with(':')) return "is a pseudo-header field";
  if (!ostrel::IsToken(name)) return "is not a valid header field name";
  if (std::ranges::any_of(kReservedFields,
                          [&name](std::string_view reserved) { return ostrel::IEquals(name, reserved); })) {
    return "is a hop-by-hop or framing field";
  }
  return std::nullopt;
}

}  // namespace sealpost::jwt::handler
