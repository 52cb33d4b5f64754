#pragma once
// Handler: the request hook that the signer and verifier give a proxy. It
// returns the request to forward, or a response to answer with instead.
//
// HandlerSlot: the hook a proxy calls through, so that a reload can put a
// new one in while requests run.
//
//   auto slot = std::make_shared<HandlerSlot>(hook);
//   proxy::NewReverseProxy(slot->Hook());
//   slot->Store(newHook);   // every request that reaches the hook from now on

#include <atomic>
#include <functional>
#include <memory>

#include "ostrel/pipeline/ctx.h"

namespace sealpost::proxy {

using Handler = std::function<ostrel::ReqResult(const ostrel::RequestPtr&, ostrel::ProxyCtx&)>;

class HandlerSlot : public std::enable_shared_from_this<HandlerSlot> {
 public:
  explicit HandlerSlot(Handler handler) : current_(std::make_shared<const Handler>(std::move(handler))) {}

  // The hook runs to its end with the handler it loaded: a deferred answer
  // keeps what it needs through its own captures.
  ostrel::ReqResult operator()(const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx) const {
    const std::shared_ptr<const Handler> handler = current_.load(std::memory_order_acquire);
    return (*handler)(request, ctx);
  }
  void Store(Handler handler) {
    current_.store(std::make_shared<const Handler>(std::move(handler)), std::memory_order_release);
  }
  // A hook that calls through this slot, keeping it alive.
  Handler Hook() {
    return [slot = shared_from_this()](const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx) {
      return (*slot)(request, ctx);
    };
  }

 private:
  std::atomic<std::shared_ptr<const Handler>> current_;
};

}  // namespace sealpost::proxy
