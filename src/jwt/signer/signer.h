#pragma once
// Request signing: puts a fresh, single-use RS256 bearer token on an outgoing
// request. Sign serves both the signer proxy's handler and the key registry
// client's own requests.
//
//   auto handler = signer::NewJWTSignerHandler(cfg.signer);
//   if (!handler) return Fail((*handler).error().Wrap("Failed to create JWT signer"));
//   proxy::NewProxy(**handler, ...);  // the record is usable as a Handler

#include <cstdint>
#include <string>

#include "config/config.h"
#include "error/error.h"
#include "jose/rsa.h"
#include "jwt/handler/handler.h"
#include "key/privatekey.h"
#include "ostrel/pipeline/ctx.h"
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

// 502, text/plain, "sealpost: unable to sign request: <error>".
ostrel::ResponsePtr errorResponse(const ostrel::RequestPtr& request, const Error& error);

}  // namespace sealpost::jwt::signer
