#include "jwt/verifier/claimfields.h"

#include <algorithm>
#include <cmath>

#include "log/logger.h"
#include "ostrel/http/token.h"

namespace sealpost::jwt::verifier {
namespace {

using nlohmann::json;

// Fields that belong to one hop or to the message's framing: the proxy
// removes or rewrites them, so a claim there would vanish or break the
// request.
constexpr std::string_view kReservedFields[] = {
    "Connection", "Keep-Alive",        "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailer",           "Transfer-Encoding", "Upgrade",           "Host",
    "Content-Length",
};

// Doubles that hold whole numbers are written as integers: the token's
// reader reads every number as a double, and a service expects 42, not 42.0.
// Up to 2^53 every whole double is exact.
json compact(const json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::trunc(number) == number && std::fabs(number) <= 9007199254740992.0) {
      return static_cast<std::int64_t>(number);
    }
    return value;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(compact(item));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [name, item] : value.items()) out[name] = compact(item);
    return out;
  }
  return value;
}

// Names equal but for letter case and "-" against "_": CGI, WSGI, PHP and
// Rack hand a service its fields with "-" turned into "_", so a client's
// X_Sealpost_Subject would reach such a service as X-Sealpost-Subject.
bool sameForService(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c == '_' ? '-' : ostrel::AsciiLower(c); };
  return std::ranges::equal(a, b, [&fold](char x, char y) { return fold(x) == fold(y); });
}

bool hasControl(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

Result<std::string> ClaimFieldValue(const json& claim) {
  std::string text = claim.is_string() ? claim.get<std::string>()
                                       : compact(claim).dump(-1, ' ', false, json::error_handler_t::replace);
  // Compact JSON escapes every control character but DEL itself.
  if (hasControl(text)) return Failf("its value holds a control character");
  if (text.size() > ClaimFields::kMaxValueSize) {
    return Failf("its value is longer than {} bytes ({} bytes)", ClaimFields::kMaxValueSize, text.size());
  }
  return text;
}

Result<ClaimFields> ClaimFields::New(const config::TextMap& claimToField, std::string_view tokenField) {
  for (auto entry = claimToField.begin(); entry != claimToField.end(); ++entry) {
    const auto& [claim, field] = *entry;
    auto refuse = [&claim, &field](std::string_view why) {
      return Failf("forward_claims: the field \"{}\" of claim \"{}\" {}", field, claim, why);
    };
    // Pseudo-header fields are HTTP/2's and HTTP/3's; their names are no tokens either.
    if (field.starts_with(':')) return refuse("is a pseudo-header field");
    if (!ostrel::IsToken(field)) return refuse("is not a valid header field name");
    if (std::ranges::any_of(kReservedFields, [&field](std::string_view name) { return ostrel::IEquals(field, name); })) {
      return refuse("is a hop-by-hop or framing field");
    }
    if (ostrel::IEquals(field, tokenField)) return refuse("is the field the token arrives in");
    auto same = std::find_if(claimToField.begin(), entry,
                             [&field](const auto& earlier) { return sameForService(earlier.second, field); });
    if (same != entry) return refuse(fmt::format("is also the field of claim \"{}\"", same->first));
  }
  return ClaimFields(claimToField);
}

std::vector<ClaimFields::Forwarded> ClaimFields::For(const jose::Claims& claims) const {
  std::vector<Forwarded> out;
  for (const auto& [claim, field] : mapping_) {
    const json* value = claims.Find(claim);
    if (value == nullptr) continue;
    out.push_back({claim, field, ClaimFieldValue(*value)});
  }
  return out;
}

void ClaimFields::RemoveFrom(ostrel::Header& header) const {
  if (mapping_.empty()) return;
  header.DelIf([this](std::string_view name) {
    return std::ranges::any_of(mapping_, [&name](const auto& entry) { return sameForService(name, entry.second); });
  });
}

void ClaimFields::AddTo(ostrel::Header& header, const jose::Claims& claims) const {
  for (auto& forwarded : For(claims)) {
    if (!forwarded.value) {
      log::Debugf("Claim '{}' is not forwarded in {}: {}", forwarded.claim, forwarded.field,
                  forwarded.value.error().message());
      continue;
    }
    header.Add(std::string(forwarded.field), std::move(*forwarded.value));
  }
}

}  // namespace sealpost::jwt::verifier
