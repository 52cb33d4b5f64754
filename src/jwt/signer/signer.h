#pragma once
// Request signing: puts a fresh, single-use RS256 bearer token on an outgoing
// request. Sign serves both the signer proxy's handler and the key registry
// client's own requests.
//
//   auto handler = signer::NewJWTSignerHandler(cfg.signer);
//   if (!handler) return Fail((*handler).error().Wrap("Failed to create JWT signer"));
//   proxy::NewProxy(**handler, ...);  // the record is usable as a Handler

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "error/error.h"
#include "jose/rsa.h"
#include "key/privatekey.h"
#include "ostrel/ctx.h"
#include "ostrel/http.h"
#include "proxy/handler.h"
#include "stop/stoppable.h"

namespace sealpost::jwt::signer {

// The wall clock by default; tests inject their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock SystemClock();

// A proxy request hook together with the stop function of the components
// behind it. Both proxies' handlers are of this type.
class StoppableProxyHandler : public stop::Stoppable {
 public:
  StoppableProxyHandler(proxy::Handler handler, stop::StopperFunc stopFunc)
      : Handler(std::move(handler)), stopFunc_(std::move(stopFunc)) {}

  ostrel::ReqResult operator()(const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx) const {
    return Handler(request, ctx);
  }
  operator const proxy::Handler&() const { return Handler; }

  // Stops the components behind the hook.
  stop::Done Stop() override;

  const proxy::Handler Handler;
  // Whether the components behind the hook can serve yet (a signer: whether
  // its key provider has a key); none means always.
  std::function<Status()> Ready;

 private:
  stop::StopperFunc stopFunc_;
};
using StoppableProxyHandlerPtr = std::unique_ptr<StoppableProxyHandler>;

// Adds "Authorization: Bearer <token>" to the request; any Authorization
// value already present stays ahead of it. On error the request is unchanged.
Status Sign(ostrel::Request& request, const key::PrivateKey& key,
            const config::SignerParams& params, const Clock& clock = SystemClock());
// The same with the key's signer itself.
Status Sign(ostrel::Request& request, const jose::Signer& signer,
            const config::SignerParams& params, const Clock& clock = SystemClock());

// A nonce of n characters from the 64-character token alphabet; a negative n
// gives the empty text.
std::string generateNonce(std::int64_t n);

// The signer proxy's handler: signs every request with the provider's key.
Result<StoppableProxyHandlerPtr> NewJWTSignerHandler(const config::SignerConfig& cfg,
                                                     Clock clock = SystemClock());

// 502, text/plain, "sealpost: unable to sign request: <error>".
ostrel::ResponsePtr errorResponse(const ostrel::RequestPtr& request, const Error& error);

}  // namespace sealpost::jwt::signer
