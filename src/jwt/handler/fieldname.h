#pragma once
// The request fields a proxy fills for the next hop itself (the token's,
// token_header; the claims', forward_claims): which names can carry one, and
// the token's field when none is configured.
//
//   if (auto why = handler::UnfitFieldName(name)) return Failf("\"{}\" {}", name, *why);

#include <optional>
#include <string_view>

namespace sealpost::jwt::handler {

// Where a token travels unless token_header names another field.
inline constexpr std::string_view kDefaultTokenField = "Authorization";

// Names equal but for letter case and "-" against "_": CGI, WSGI, PHP and
// Rack hand a service its fields with "-" turned into "_", so a client's
// X_Sealpost_Subject would reach such a service as X-Sealpost-Subject.
bool SameForService(std::string_view a, std::string_view b);

// Why name cannot carry a value to the next hop (a phrase: "is a
// hop-by-hop or framing field"): not a field name, a pseudo-header, or a
// field the proxy removes or rewrites. None when it can.
std::optional<std::string_view> UnfitFieldName(std::string_view name);

}  // namespace sealpost::jwt::handler
