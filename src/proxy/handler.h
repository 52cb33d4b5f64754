#pragma once
// Handler: the request hook that the signer and verifier give a proxy. It
// returns the request to forward, or a response to answer with instead.

#include <functional>

#include "ostrel/pipeline/ctx.h"

namespace sealpost::proxy {

using Handler = std::function<ostrel::ReqResult(const ostrel::RequestPtr&, ostrel::ProxyCtx&)>;

}  // namespace sealpost::proxy
