#include "jose/jwt.h"

#include <cmath>
#include <limits>

#include "jose/json.h"
#include "jose/rsa.h"
#include "text/quote.h"

namespace sealpost::jose {
namespace {

using json = nlohmann::json;

__extension__ typedef __int128 Int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Converts like an x86-64 truncating conversion: values outside the signed
// 64-bit range (and NaN) give the smallest 64-bit integer.
std::int64_t TruncateToInt64(double value) {
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(value);
}

// Parses JSON the way token segments are read: every number becomes a double.
Result<json> ParseTokenJSON(std::string_view text) { return ParseJSON(text); }

std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<JOSEHeader> DecodeHeader(std::string_view segment) {
  auto bytes = DecodeSegment(segment);
  if (!bytes) return Fail(bytes.error());
  auto parsed = ParseTokenJSON(*bytes);
  if (!parsed) return Fail(parsed.error());
  JOSEHeader header;
  if (parsed->is_null()) return header;
  if (!parsed->is_object()) return Failf("cannot unmarshal {} into a header object", parsed->type_name());
  for (auto& [name, value] : parsed->get_ref<json::object_t&>()) {
    if (value.is_null()) {
      header.emplace(name, "");
    } else if (value.is_string()) {
      header.emplace(name, std::move(value.get_ref<std::string&>()));
    } else {
      return Failf("cannot unmarshal {} into the header value {}", value.type_name(), text::Quote(name));
    }
  }
  return header;
}

std::string EncodeHeader(const JOSEHeader& header) {
  json object = json::object();
  for (const auto& [name, value] : header) object[name] = value;
  return EncodeSegment(Dump(object));
}

std::string MarshalClaims(const Claims& claims) { return Dump(json(claims.Values())); }

Result<Claims> DecodeClaims(std::string_view payload) {
  auto parsed = ParseTokenJSON(payload);
  if (!parsed) return Failf("malformed JWT claims, unable to decode: {}", parsed.error().message());
  if (parsed->is_null()) return Claims();
  if (!parsed->is_object()) {
    return Failf("malformed JWT claims, unable to decode: cannot unmarshal {} into claims",
                 parsed->type_name());
  }
  return Claims(std::move(parsed->get_ref<json::object_t&>()));
}

}  // namespace

Status JOSEHeader::Validate() const {
  if (!contains("alg")) return Failf("header missing {} parameter", text::Quote("alg"));
  return {};
}

Time Time::FromTimePoint(TimePoint point) {
  const std::int64_t ns = point.time_since_epoch().count();
  std::int64_t seconds = ns / kNanosPerSecond;
  std::int64_t nanos = ns % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return {seconds, nanos};
}

Time::TimePoint Time::ToTimePoint() const {
  const Int128 ns = static_cast<Int128>(seconds) * kNanosPerSecond + nanos;
  if (ns > std::numeric_limits<std::int64_t>::max()) return TimePoint::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return TimePoint::min();
  return TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  const Int128 ns = (static_cast<Int128>(seconds) - other.seconds) * kNanosPerSecond + (nanos - other.nanos);
  if (ns > std::numeric_limits<std::int64_t>::max()) return std::chrono::nanoseconds::max();
  if (ns < std::numeric_limits<std::int64_t>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const Int128 total = static_cast<Int128>(seconds) * kNanosPerSecond + nanos + d.count();
  Int128 s = total / kNanosPerSecond;
  Int128 ns = total % kNanosPerSecond;
  if (ns < 0) {
    ns += kNanosPerSecond;
    --s;
  }
  if (s > std::numeric_limits<std::int64_t>::max()) return {std::numeric_limits<std::int64_t>::max(), kNanosPerSecond - 1};
  if (s < std::numeric_limits<std::int64_t>::min()) return {std::numeric_limits<std::int64_t>::min(), 0};
  return {static_cast<std::int64_t>(s), static_cast<std::int64_t>(ns)};
}

void Claims::Add(std::string name, nlohmann::json value) { values_[std::move(name)] = std::move(value); }

const nlohmann::json* Claims::Find(std::string_view name) const {
  auto found = values_.find(name);
  return found == values_.end() ? nullptr : &found->second;
}

Result<std::optional<std::string>> Claims::StringClaim(std::string_view name) const {
  auto text = StringClaimView(name);
  if (!text) return Fail(text.error());
  if (!text->has_value()) return std::nullopt;
  return std::string(**text);
}

Result<std::optional<std::string_view>> Claims::StringClaimView(std::string_view name) const {
  const json* value = Find(name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return Failf("unable to parse claim as string: {}", name);
  return std::string_view(value->get_ref<const std::string&>());
}

Result<std::optional<std::vector<std::string>>> Claims::StringsClaim(std::string_view name) const {
  const json* value = Find(name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) return Failf("unable to parse claim as string array: {}", name);
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const json& element : *value) {
    if (!element.is_string()) return Failf("unable to parse claim as string array: {}", name);
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

Result<std::optional<std::int64_t>> Claims::Int64Claim(std::string_view name) const {
  const json* value = Find(name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_float()) return TruncateToInt64(value->get<double>());
  if (value->is_number_integer() &&
      (!value->is_number_unsigned() ||
       value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return value->get<std::int64_t>();
  }
  return Failf("unable to parse claim as int64: {}", name);
}

Result<std::optional<double>> Claims::Float64Claim(std::string_view name) const {
  const json* value = Find(name);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) return Failf("unable to parse claim as float64: {}", name);
  return value->get<double>();
}

Result<std::optional<Time>> Claims::TimeClaim(std::string_view name) const {
  auto number = Float64Claim(name);
  if (!number) return Fail(number.error());
  if (!number->has_value()) return std::nullopt;
  const double value = **number;
  const double whole = std::trunc(value);
  std::int64_t nanos = TruncateToInt64((value - whole) * std::pow(10.0, 9));
  std::int64_t seconds = TruncateToInt64(whole);
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    // Wrapping arithmetic: the inputs here cannot make it overflow except
    // for NaN, which JSON cannot carry.
    seconds = static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) +
                                        static_cast<std::uint64_t>(nanos / kNanosPerSecond));
    nanos %= kNanosPerSecond;
    if (nanos < 0) {
      nanos += kNanosPerSecond;
      seconds = static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) - 1);
    }
  }
  return Time{seconds, nanos};
}

std::optional<std::string_view> JWT::KeyID() const {
  auto found = header.find("kid");
  if (found == header.end()) return std::nullopt;
  return found->second;
}

Result<jose::Claims> JWT::Claims() const { return DecodeClaims(payload); }

// A header segment holds no "." (base64url has none), so the first one ends it.
std::string_view JWT::RawHeader() const { return std::string_view(signing_input).substr(0, signing_input.find('.')); }

std::string_view JWT::RawPayload() const {
  const std::size_t dot = signing_input.find('.');
  return dot == std::string::npos ? std::string_view() : std::string_view(signing_input).substr(dot + 1);
}

std::string JWT::Encode() const {
  std::string text;
  text.reserve(signing_input.size() + 1 + (signature.size() * 4 + 2) / 3);
  text.append(signing_input).append(".").append(EncodeSegment(signature));
  return text;
}

Result<JWS> ParseJWS(std::string_view raw) {
  std::string_view parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = raw.find('.', start);
    const std::string_view part = raw.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count < 3) parts[count] = part;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return Failf("malformed JWS, only {} segments", count);

  JWS jws;
  jws.signing_input = raw.substr(0, parts[0].size() + 1 + parts[1].size());
  auto header = DecodeHeader(parts[0]);
  if (!header) return Failf("malformed JWS, unable to decode header, {}", header.error().message());
  if (auto valid = header->Validate(); !valid) return Failf("malformed JWS, {}", valid.error().message());
  jws.header = std::move(*header);
  auto payload = DecodeSegment(parts[1]);
  if (!payload) return Failf("malformed JWS, unable to decode payload: {}", payload.error().message());
  jws.payload = std::move(*payload);
  auto signature = DecodeSegment(parts[2]);
  if (!signature) return Failf("malformed JWS, unable to decode signature: {}", signature.error().message());
  jws.signature = std::move(*signature);
  return jws;
}

Result<JWT> ParseJWT(std::string_view raw) { return ParseJWS(raw); }

Result<JWT> NewJWT(JOSEHeader& header, const Claims& claims) {
  header["typ"] = "JWT";
  JWT token;
  token.header = header;
  token.payload = MarshalClaims(claims);
  token.signing_input = EncodeHeader(header);
  token.signing_input.append(".").append(EncodeSegment(token.payload));
  return token;
}

Result<std::unique_ptr<JWT>> NewSignedJWT(const Claims& claims, const Signer& signer) {
  const std::string alg = signer.Alg();
  const std::string id = signer.ID();
  JOSEHeader header{{"alg", alg}, {"kid", id}};
  auto token = NewJWT(header, claims);
  if (!token) return Fail(token.error());
  auto signature = signer.Sign(token->Data());
  if (!signature) return Fail(signature.error());
  token->signature = std::move(*signature);
  return std::make_unique<JWT>(std::move(*token));
}

}  // namespace sealpost::jose
