#pragma once
// Request signing: puts a fresh, single-use bearer token (RS256, or the
// algorithm of a preshared EC or Ed25519 key) on an outgoing
// request. Sign serves both the signer proxy's handler and the key registry
// client's own requests.
//
//   auto handler = signer::NewJWTSignerHandler(cfg.signer);
//   if (!handler) return Fail((*handler).error().Wrap("Failed to create JWT signer"));
//   proxy::NewProxy(**handler, ...);  // the record is usable as a Handler

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/error.h"
#include "jose/rsa.h"
#include "jwt/handler/handler.h"
#include "key/privatekey.h"
#include "ostrel/ctx.h"
#include "ostrel/http/message.h"

namespace sealpost::jwt::signer {

// Adds "Authorization: Bearer <token>" to the request; any Authorization
// value already present stays ahead of it. On error the request is unchanged.
Status Sign(ostrel::Request& request, const key::PrivateKey& key,
            const config::SignerParams& params, const handler::Clock& clock = handler::SystemClock());
// The same with the key's signer itself.
Status Sign(ostrel::Request& request, const jose::Signer& signer,
            const config::SignerParams& params, const handler::Clock& clock = handler::SystemClock());

// A nonce of n characters from the 64-character token alphabet; a negative n
// gives the empty text.
std::string generateNonce(std::int64_t n);

// The signer proxy's handler: signs every request with the provider's key.
Result<handler::StoppableProxyHandlerPtr> NewJWTSignerHandler(const config::SignerConfig& cfg,
                                                              handler::Clock clock = handler::SystemClock());

// Why the signer proxy could not sign a request, beside the cause's own
// error, whose text the answer gives.
enum class Reason : std::uint8_t {
  kNoActiveKey,    // the provider has no key to sign with
  kSigningFailed,  // the key could not sign; the last, kReasonCount counts up to it
};
inline constexpr std::size_t kReasonCount = static_cast<std::size_t>(Reason::kSigningFailed) + 1;
struct Refusal {
  Reason reason;
  Error cause;
};

// The reason's outcome in sealpost_signer_requests_total.
std::string_view Label(Reason reason);

// 502, text/plain, "sealpost: unable to sign request: <cause>".
ostrel::ResponsePtr errorResponse(const ostrel::RequestPtr& request, const Refusal& refusal);

}  // namespace sealpost::jwt::signer
