#pragma once
// ProxyCtx, the per-request context handed to every handler, condition and
// transport call of one request (or of one CONNECT tunnel), and the handler
// interfaces of the engine.
//
// Inside a tunnel, the tunnel's context (the one its CONNECT handlers saw)
// stays with the tunnel and each request gets a fresh one from it
// (ForRequest): the session number is the tunnel's, so a tunnel's log lines
// share one number; UserData and RoundTripper start as the CONNECT handlers
// left them; Req, Resp and Error are the request's own. Nothing a request's
// hooks set is seen by the next request.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "error/error.h"
#include "ostrel/http/message.h"

namespace sealpost::ostrel {

class ProxyHttpServer;
class ProxyCtx;

// Sends one request and returns its response (declared in
// ostrel/transport/roundtripper.h). A request handler may put one into
// ProxyCtx::RoundTripper to route that request elsewhere.
namespace transport {
class RoundTripper;
}
using RoundTripperPtr = std::shared_ptr<transport::RoundTripper>;

class ProxyCtx {
 public:
  ProxyCtx(ProxyHttpServer* proxy, RequestPtr req, std::int64_t session)
      : Req(std::move(req)), Session(session), proxy_(proxy) {}

  RequestPtr Req;
  ResponsePtr Resp;
  RoundTripperPtr RoundTripper;  // when set, the request goes through it instead of Tr
  std::optional<sealpost::Error> Error;
  std::any UserData;
  std::int64_t Session = 0;

  // Engine log lines "[007] INFO: ..." (only when verbose) and "[007] WARN: ...".
  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Verbose()) Print("INFO: ", fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    Print("WARN: ", fmt::format(format, std::forward<Args>(args)...));
  }

  // The charset named by the Content-Type of Resp, or "".
  std::string Charset() const;

  // The context of one request inside the tunnel this context belongs to.
  ProxyCtx ForRequest(RequestPtr request) const {
    ProxyCtx ctx(proxy_, std::move(request), Session);
    ctx.UserData = UserData;
    ctx.RoundTripper = RoundTripper;
    return ctx;
  }

  ProxyHttpServer* proxy() const { return proxy_; }

 private:
  bool Verbose() const;
  void Print(std::string_view prefix, const std::string& text) const;

  ProxyHttpServer* proxy_;
};

struct ReqResult;
// Receives a deferred hook's pair; called exactly once, from any thread.
using ReqCompletion = std::function<void(ReqResult)>;
// Started once by the engine with the completion that resumes the request.
using DeferredReq = std::function<void(ReqCompletion)>;

// (request, ctx) -> (request to forward, response or none). A hook that must
// wait on the network (a key lookup, a remote nonce check) sets deferred
// instead: the request's task awaits it while its thread serves others.
struct ReqResult {
  RequestPtr request;
  ResponsePtr response;
  DeferredReq deferred{};
};

// Runs start at once. When it completes before returning (every answer came
// from memory), its pair is handed back as it is; otherwise the result is
// deferred until the completion is called.
ReqResult Defer(const std::function<void(ReqCompletion)>& start);

class ReqHandler {
 public:
  virtual ~ReqHandler() = default;
  virtual ReqResult Handle(const RequestPtr& request, ProxyCtx& ctx) = 0;
};

class RespHandler {
 public:
  virtual ~RespHandler() = default;
  virtual ResponsePtr Handle(const ResponsePtr& response, ProxyCtx& ctx) = 0;
};

}  // namespace sealpost::ostrel
