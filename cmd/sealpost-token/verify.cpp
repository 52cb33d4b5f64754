#include <ctime>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/sealpost-token/commands.h"
#include "config/config.h"
#include "jwt/claims/claims.h"
#include "jwt/handler/handler.h"
#include "jwt/keyserver/keyserver.h"
#include "jwt/noncestorage/noncestorage.h"
#include "jwt/verifier/claimfields.h"
#include "jwt/verifier/verifier.h"
#include "ostrel/http/message.h"
#include "stop/group.h"

namespace sealpost::token {
namespace {

constexpr const char* kUsage = "usage: sealpost-token verify -config FILE [-at TIME] TOKEN\n"
                               "  TIME: 2026-12-20T12:00:00Z, or seconds since the epoch\n";

// The clock counts nanoseconds in 64 bits: whole seconds beyond these
// bounds (about 1677 to 2262) cannot be turned into one of its instants.
constexpr std::int64_t kLatestSecond = std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::time_point::max().time_since_epoch())
                                           .count();
constexpr std::int64_t kEarliestSecond = -kLatestSecond;

// RFC 3339 in UTC ("2026-12-20T12:00:00Z") or whole seconds since the epoch;
// the error says why the text is refused.
Result<std::chrono::system_clock::time_point> ParseTime(const std::string& text) {
  const auto outOfRange = [] {
    return Failf("is out of range: the clock reaches from {} to {} seconds since the epoch", kEarliestSecond,
                 kLatestSecond);
  };
  std::int64_t seconds = 0;
  std::tm utc{};
  if (const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc); end != nullptr && *end == '\0') {
    seconds = timegm(&utc);
  } else {
    const char* last = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), last, seconds);
    if (stop != last || ec == std::errc::invalid_argument) return Failf("is not a time");
    if (ec == std::errc::result_out_of_range) return outOfRange();
  }
  if (seconds < kEarliestSecond || seconds > kLatestSecond) return outOfRange();
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

int Verify(const Args& args) {
  std::string configPath, at, token;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if ((args[i] == "-config" || args[i] == "--config") && hasValue) {
      configPath = args[++i];
    } else if ((args[i] == "-at" || args[i] == "--at") && hasValue) {
      at = args[++i];
    } else if (token.empty() && !args[i].starts_with("-")) {
      token = args[i];
    } else {
      std::fputs(kUsage, stderr);
      return kUsageError;
    }
  }
  if (configPath.empty() || token.empty()) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  jwt::handler::Clock clock = jwt::handler::SystemClock();
  if (!at.empty()) {
    auto when = ParseTime(at);
    if (!when) {
      std::fprintf(stderr, "sealpost-token: -at %s %s\n%s", at.c_str(), when.error().message().c_str(), kUsage);
      return kUsageError;
    }
    clock = [when = *when] { return when; };
  }
  auto cfg = config::Load(configPath);
  if (!cfg) {
    std::fprintf(stderr, "sealpost-token: %s\n", cfg.error().message().c_str());
    return kUsageError;
  }
  const config::VerifierConfig& verifier = cfg->verifier_proxy.verifier;
  if (!verifier.audience) {
    std::fputs("sealpost-token: the configuration names no verifier audience\n", stderr);
    return kUsageError;
  }

  auto accepted = jose::ParseAlgorithms(verifier.algorithms);
  if (!accepted) {
    std::fprintf(stderr, "sealpost-token: invalid algorithms: %s\n", accepted.error().message().c_str());
    return kUsageError;
  }

  // The same components the verifier proxy builds, except the nonce storage:
  // a local one, so that checking a token records it nowhere.
  stop::Group group;
  auto reader = jwt::keyserver::NewReader(verifier.key_server);
  if (!reader) {
    std::fprintf(stderr, "sealpost-token: %s\n", reader.error().message().c_str());
    return kUsageError;
  }
  group.Add(**reader);
  auto storage = jwt::noncestorage::New(config::RegistrableComponentConfig{"local", {}});
  if (!storage) {
    std::fprintf(stderr, "sealpost-token: %s\n", storage.error().message().c_str());
    return kUsageError;
  }
  group.Add(**storage);
  std::vector<std::unique_ptr<jwt::claims::Verifier>> claimsVerifiers;
  for (const auto& component : verifier.claims_verifiers.value_or(std::vector<config::RegistrableComponentConfig>{})) {
    auto made = jwt::claims::New(component);
    if (!made) {
      std::fprintf(stderr, "sealpost-token: could not instantiate claim verifier: %s\n", made.error().message().c_str());
      return kUsageError;
    }
    group.Add(**made);
    claimsVerifiers.push_back(std::move(*made));
  }

  auto claimFields = jwt::verifier::ClaimFields::New(verifier.forward_claims, jwt::verifier::TokenField(verifier));
  if (!claimFields) {
    std::fprintf(stderr, "sealpost-token: %s\n", claimFields.error().message().c_str());
    return kUsageError;
  }

  ostrel::Request request;
  request.url = *verifier.audience;
  request.header.Add("Authorization", "Bearer " + token);

  auto line = [](std::string_view check, const Status& outcome, std::string_view detail) {
    std::string text = outcome ? fmt::format("pass  {:<10}", check)
                               : fmt::format("FAIL  {:<10}{}", check, outcome.error().message());
    if (!detail.empty()) text += outcome ? std::string(detail) : fmt::format(" ({})", detail);
    std::printf("%s\n", text.c_str());
  };
  std::promise<Result<jose::Claims>> answer;
  const jwt::verifier::Audience audience(*verifier.audience);
  jwt::verifier::VerifyAsync(request, **reader, **storage, audience, verifier.max_skew, verifier.max_ttl, clock,
                             [&answer](Result<jose::Claims> result) { answer.set_value(std::move(result)); }, line,
                             *accepted);
  Result<jose::Claims> verified = answer.get_future().get();
  Status outcome;
  std::string refusal;
  if (!verified) {
    refusal = fmt::format("sealpost: unable to verify request: {}", verified.error().message());
  } else if (outcome = jwt::verifier::VerifyClaims(claimsVerifiers, request, *verified); !outcome) {
    line("claims", outcome, "");
    refusal = outcome.error().message();
  } else {
    line("claims", outcome, "");
    // What the upstream would be given beside the request.
    for (const auto& forwarded : claimFields->For(*verified)) {
      if (forwarded.value) {
        std::printf("field %s: %s\n", std::string(forwarded.field).c_str(), forwarded.value->c_str());
      } else {
        std::printf("left out %s (claim '%s': %s)\n", std::string(forwarded.field).c_str(),
                    std::string(forwarded.claim).c_str(), forwarded.value.error().message().c_str());
      }
    }
  }
  group.Stop().Wait();
  if (!refusal.empty()) {
    std::printf("refused: 403 %s\n", refusal.c_str());
    return 1;
  }
  std::printf("admitted\n");
  return 0;
}

}  // namespace sealpost::token
