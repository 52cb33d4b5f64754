#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/sealpost-token/commands.h"
#include "jose/jwt.h"

namespace sealpost::token {
namespace {

// "4m12s", "2h0m5s", "0s": whole seconds, largest unit first.
std::string Span(std::int64_t seconds) {
  const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// "2026-12-20T12:00:00Z (in 4m12s)", or "(4m12s ago)".
std::string Describe(const jose::Time& when, std::int64_t now) {
  std::tm utc{};
  const std::time_t seconds = static_cast<std::time_t>(when.seconds);
  if (gmtime_r(&seconds, &utc) == nullptr) return fmt::format("{} (out of range)", when.seconds);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::int64_t delta = when.seconds - now;
  if (delta == 0) return fmt::format("{} (now)", text);
  return delta > 0 ? fmt::format("{} (in {})", text, Span(delta)) : fmt::format("{} ({} ago)", text, Span(-delta));
}

// Token numbers decode as doubles; whole ones read better as integers.
nlohmann::json Tidy(nlohmann::json value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::trunc(number) == number && std::fabs(number) < 9e15) return static_cast<std::int64_t>(number);
  }
  if (value.is_structured()) {
    for (auto& element : value) element = Tidy(std::move(element));
  }
  return value;
}

}  // namespace

int Decode(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: sealpost-token decode TOKEN\n", stderr);
    return kUsageError;
  }
  auto token = jose::ParseJWT(args[0]);
  if (!token) {
    std::fprintf(stderr, "sealpost-token: not a token: %s\n", token.error().message().c_str());
    return 1;
  }
  auto claims = token->Claims();
  if (!claims) {
    std::fprintf(stderr, "sealpost-token: the claims do not decode: %s\n", claims.error().message().c_str());
    return 1;
  }
  nlohmann::json header = nlohmann::json::object();
  for (const auto& [name, value] : token->header) header[name] = value;
  std::printf("header:\n%s\nclaims:\n%s\n", header.dump(2).c_str(), Tidy(claims->Values()).dump(2).c_str());
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const char* name : {"exp", "nbf", "iat"}) {
    auto when = claims->TimeClaim(name);
    if (!when) {
      std::printf("%s: not a time\n", name);
    } else if (when->has_value()) {
      std::printf("%s: %s\n", name, Describe(**when, now).c_str());
    }
  }
  return 0;
}

}  // namespace sealpost::token
