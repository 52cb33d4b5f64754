#pragma once
// What the signer and the verifier proxy both hand to the engine: the request
// hook together with the stop function of the components behind it, and the
// clock their token time checks read.
//
//   auto made = std::make_unique<handler::StoppableProxyHandler>(hook, [components] { return components->Stop(); });
//   proxy::NewProxy(*made, ...);  // the record is usable as a proxy::Handler

#include <chrono>
#include <functional>
#include <memory>

#include "error/error.h"
#include "ostrel/pipeline/ctx.h"
#include "proxy/handler.h"
#include "stop/stoppable.h"

namespace sealpost::jwt::handler {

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
  // Whether the components behind the hook can serve now (a signer: whether
  // its key provider has a key; a verifier: whether its nonce storage
  // answers). The answer goes to its argument, once and from any thread, as
  // why not: a phrase that follows the proxy's name. None means always.
  using ReadyAnswer = std::function<void(Status)>;
  std::function<void(ReadyAnswer)> Ready;

 private:
  stop::StopperFunc stopFunc_;
};
using StoppableProxyHandlerPtr = std::unique_ptr<StoppableProxyHandler>;

}  // namespace sealpost::jwt::handler
