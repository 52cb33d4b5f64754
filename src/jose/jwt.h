#pragma once
// JSON Web Tokens in the JWS compact serialisation: three base64url segments
// (header, claims, signature) joined by ".". Parsing never checks the
// signature; it exposes the signing input (Data) and the decoded signature
// for a Verifier (jose/rsa.h) to check.
//
//   auto token = jose::ParseJWT(text);              // or NewSignedJWT(claims, signer)
//   if (!token) return Fail(token.error());
//   auto claims = token->Claims();
//   auto iss = claims->StringClaim("iss");          // Result<std::optional<std::string>>
//   auto aud = claims->StringClaimView("aud");      // the same, viewing the claims' own text
//
// Claim accessors have three outcomes: not found (an empty optional), found
// with the right kind (the value), found with the wrong kind (an error).

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.h"

namespace sealpost::jose {

class Signer;

// The token header: text names to text values ("alg", "typ", "kid"). A header
// object holding any non-text value does not decode.
class JOSEHeader : public std::map<std::string, std::string, std::less<>> {
 public:
  using map::map;

  // Fails with "header missing \"alg\" parameter" when "alg" is absent; an
  // empty value passes.
  Status Validate() const;
};

// A point in time as whole seconds since the Unix epoch plus nanoseconds in
// [0, 1e9). It covers the full signed 64-bit range of seconds, so a huge
// claim stays representable (far in the past or future) without overflow.
struct Time {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;

  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  static Time FromTimePoint(TimePoint point);
  // Saturates at TimePoint::min()/max() for instants outside its range.
  TimePoint ToTimePoint() const;

  // this - other, saturating at the largest and smallest durations.
  std::chrono::nanoseconds Sub(const Time& other) const;
  // this + d, saturating at the smallest and largest representable instants.
  Time Add(std::chrono::nanoseconds d) const;

  auto operator<=>(const Time&) const = default;
};

// Claim names to JSON values. Numbers decoded from a token are doubles;
// values put in by Add keep their kind (64-bit integers stay integers) until
// encoded.
class Claims {
 public:
  Claims() = default;
  explicit Claims(nlohmann::json::object_t values) : values_(std::move(values)) {}

  // Sets the named claim, replacing any earlier value.
  void Add(std::string name, nlohmann::json value);

  // The raw value, or null when the claim is absent.
  const nlohmann::json* Find(std::string_view name) const;
  // Every claim, keyed by name in ascending byte order.
  const nlohmann::json::object_t& Values() const { return values_; }

  Result<std::optional<std::string>> StringClaim(std::string_view name) const;
  // The same without a copy: the text stays valid while these claims live
  // unchanged.
  Result<std::optional<std::string_view>> StringClaimView(std::string_view name) const;
  Result<std::optional<std::vector<std::string>>> StringsClaim(std::string_view name) const;
  Result<std::optional<std::int64_t>> Int64Claim(std::string_view name) const;
  Result<std::optional<double>> Float64Claim(std::string_view name) const;
  // Seconds since the epoch (integer or fractional) as an instant in UTC.
  Result<std::optional<Time>> TimeClaim(std::string_view name) const;

 private:
  nlohmann::json::object_t values_;
};

// A token: the raw segments as received (or as encoded when built here) and
// their decoded forms. The header and claims segments are kept as one text,
// the signing input, which the signature check reads as it is.
struct JWT {
  std::string signing_input;  // header segment "." claims segment
  JOSEHeader header;          // decoded header
  std::string payload;        // decoded claims segment (JSON text)
  std::string signature;      // decoded signature bytes

  // The "kid" header value (a view into header), or nullopt when the header
  // has none.
  std::optional<std::string_view> KeyID() const;
  // Decodes the payload; the JSON literal null gives empty claims.
  Result<jose::Claims> Claims() const;
  // The signing input: header segment + "." + claims segment.
  const std::string& Data() const { return signing_input; }
  // Its two segments, as received or encoded.
  std::string_view RawHeader() const;
  std::string_view RawPayload() const;
  // The compact serialisation; an empty signature gives a token ending in ".".
  std::string Encode() const;
};

// The JWS and the JWT are one record.
using JWS = JWT;

Result<JWS> ParseJWS(std::string_view raw);
Result<JWT> ParseJWT(std::string_view raw);

// Builds an unsigned token; sets "typ" to "JWT" in the given header.
Result<JWT> NewJWT(JOSEHeader& header, const Claims& claims);

// Builds a token with header {"alg": signer.Alg(), "kid": signer.ID(),
// "typ": "JWT"} and signs it.
Result<std::unique_ptr<JWT>> NewSignedJWT(const Claims& claims, const Signer& signer);

// base64url without padding on output; padding optional on input.
std::string EncodeSegment(std::string_view bytes);
Result<std::string> DecodeSegment(std::string_view text);

}  // namespace sealpost::jose
