#pragma once
// ClaimFields: the verified claims an upstream receives as request fields
// (forward_claims), so a service learns who called without parsing the
// token again. The client's own fields of those names are removed from
// every request, refused ones and tokenless ones included, so a field of
// that name at the upstream always came from a verified token.
//
//   auto fields = ClaimFields::New(cfg.forward_claims, "Authorization");
//   fields->RemoveFrom(request->header);           // on every request
//   fields->AddTo(request->header, claims);        // once the token is accepted

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "error/error.h"
#include "jose/jwt.h"
#include "ostrel/http/header.h"

namespace sealpost::jwt::verifier {

class ClaimFields {
 public:
  // Longer values are left out: no service expects a field of that size,
  // and many servers refuse a head holding one.
  static constexpr std::size_t kMaxValueSize = 8 * 1024;

  // Checks the mapping: each field must be a valid field name, no hop-by-hop,
  // framing or pseudo-header field, not tokenField (the one the token
  // arrives in) and named by one claim only (also not as "X_Who" beside
  // "X-Who", which many services cannot tell apart).
  static Result<ClaimFields> New(const config::TextMap& claimToField, std::string_view tokenField);

  // One configured claim as a token gives it; claims the token lacks are
  // not listed.
  struct Forwarded {
    std::string_view claim;
    std::string_view field;
    // The field's value, or why the claim is left out.
    Result<std::string> value;
  };
  // In configuration order.
  std::vector<Forwarded> For(const jose::Claims& claims) const;

  // Removes every field of the configured names, in any letter case, with
  // "_" for "-" too, however many there are.
  void RemoveFrom(ostrel::Header& header) const;
  // Adds the fields the claims give; a claim left out gets a debug line.
  void AddTo(ostrel::Header& header, const jose::Claims& claims) const;

  bool Empty() const { return mapping_.empty(); }

 private:
  explicit ClaimFields(config::TextMap mapping) : mapping_(std::move(mapping)) {}

  config::TextMap mapping_;
};

// A claim's value as a field carries it: a string as it is, any other JSON
// value in its compact form (whole numbers without a fraction). Fails for a
// value with a control character or longer than ClaimFields::kMaxValueSize.
Result<std::string> ClaimFieldValue(const nlohmann::json& claim);

}  // namespace sealpost::jwt::verifier
