#pragma once
// Handler dispatch: conditions that pick requests, adaptors that let plain
// functions stand as handlers, the registration builders of ProxyHttpServer,
// and ConnectAction, the decision a CONNECT handler returns.
//
//   std::regex port80("^.*:80$");
//   proxy.OnRequest({ReqHostMatches({port80})}).DoFunc(sign);
//   proxy.OnRequest({Not(ReqHostMatches({port80}))}).HandleConnectFunc(intercept);

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "ostrel/stream/bytestream.h"
#include "ostrel/pipeline/ctx.h"
#include "ostrel/http/message.h"

namespace boost::asio::ssl {
class context;
}

namespace sealpost::ostrel {

class ProxyHttpServer;

// ---- Conditions ----

class RespCondition {
 public:
  virtual ~RespCondition() = default;
  virtual bool HandleResp(const ResponsePtr& response, ProxyCtx& ctx) = 0;
};
using RespConditionPtr = std::shared_ptr<RespCondition>;

// Every request condition also serves as a response condition.
class ReqCondition : public RespCondition {
 public:
  virtual bool HandleReq(const RequestPtr& request, ProxyCtx& ctx) = 0;
};
using ReqConditionPtr = std::shared_ptr<ReqCondition>;

class ReqConditionFunc final : public ReqCondition {
 public:
  using Func = std::function<bool(const RequestPtr&, ProxyCtx&)>;
  explicit ReqConditionFunc(Func func) : func_(std::move(func)) {}
  bool HandleReq(const RequestPtr& request, ProxyCtx& ctx) override { return func_(request, ctx); }
  // Tests the request that led to the response (the context's Req).
  bool HandleResp(const ResponsePtr&, ProxyCtx& ctx) override { return func_(ctx.Req, ctx); }

 private:
  Func func_;
};

// The request's Host value matches (searched, unanchored unless the
// expression anchors itself) any of the expressions; false for none.
ReqConditionPtr ReqHostMatches(std::vector<std::regex> expressions);
// The negation of condition's HandleReq.
ReqConditionPtr Not(ReqConditionPtr condition);

// ---- CONNECT decisions ----

enum ConnectActionLiteral : int {
  TunnelAccept = 0,
  TunnelReject = 1,
  TunnelInterceptTLS = 2,
  TunnelHijack = 3,
  TunnelInterceptHTTP = 4,
};

// Receives the client connection after the engine has answered 200 and owns
// it from then on.
using HijackFunc = std::function<boost::asio::awaitable<void>(RequestPtr, ClientConnPtr, ProxyCtx&)>;
// TLS server settings (with the certificate to present) for a host; awaited,
// since making them may take long (a certificate minted elsewhere).
using TLSConfigFunc = std::function<boost::asio::awaitable<Result<std::shared_ptr<boost::asio::ssl::context>>>(
    const std::string& host, ProxyCtx&)>;

struct ConnectAction {
  ConnectActionLiteral Action = TunnelAccept;
  HijackFunc Hijack;        // TunnelHijack only
  TLSConfigFunc TLSConfig;  // TunnelInterceptTLS only; none = the engine's base settings
};
using ConnectActionPtr = std::shared_ptr<const ConnectAction>;

// The default decision: relay the tunnel.
extern const ConnectActionPtr OkConnect;

// (decision or none, host to proceed with)
struct ConnectResult {
  ConnectActionPtr action;
  std::string host;
};

class HttpsHandler {
 public:
  virtual ~HttpsHandler() = default;
  virtual ConnectResult HandleConnect(const std::string& host, ProxyCtx& ctx) = 0;
};
using HttpsHandlerPtr = std::shared_ptr<HttpsHandler>;
using ReqHandlerPtr = std::shared_ptr<ReqHandler>;
using RespHandlerPtr = std::shared_ptr<RespHandler>;

// ---- Adaptors ----

class FuncReqHandler final : public ReqHandler {
 public:
  using Func = std::function<ReqResult(const RequestPtr&, ProxyCtx&)>;
  explicit FuncReqHandler(Func func) : func_(std::move(func)) {}
  ReqResult Handle(const RequestPtr& request, ProxyCtx& ctx) override { return func_(request, ctx); }

 private:
  Func func_;
};

class FuncRespHandler final : public RespHandler {
 public:
  using Func = std::function<ResponsePtr(const ResponsePtr&, ProxyCtx&)>;
  explicit FuncRespHandler(Func func) : func_(std::move(func)) {}
  ResponsePtr Handle(const ResponsePtr& response, ProxyCtx& ctx) override { return func_(response, ctx); }

 private:
  Func func_;
};

class FuncHttpsHandler final : public HttpsHandler {
 public:
  using Func = std::function<ConnectResult(const std::string&, ProxyCtx&)>;
  explicit FuncHttpsHandler(Func func) : func_(std::move(func)) {}
  ConnectResult HandleConnect(const std::string& host, ProxyCtx& ctx) override { return func_(host, ctx); }

 private:
  Func func_;
};

// ---- Builders ----

// Returned by OnRequest. Each attachment appends its own entry sharing these
// conditions; the builder is not needed afterwards.
class ReqProxyConds {
 public:
  ReqProxyConds(ProxyHttpServer* proxy, std::vector<ReqConditionPtr> conditions)
      : proxy_(proxy), reqConds_(std::move(conditions)) {}

  void Do(ReqHandlerPtr handler) const;
  void DoFunc(FuncReqHandler::Func func) const;
  void HandleConnect(HttpsHandlerPtr handler) const;
  void HandleConnectFunc(FuncHttpsHandler::Func func) const;
  void HijackConnect(HijackFunc func) const;

 private:
  ProxyHttpServer* proxy_;
  std::vector<ReqConditionPtr> reqConds_;
};

// Returned by OnResponse.
class ProxyConds {
 public:
  ProxyConds(ProxyHttpServer* proxy, std::vector<ReqConditionPtr> req_conditions,
             std::vector<RespConditionPtr> resp_conditions)
      : proxy_(proxy), reqConds_(std::move(req_conditions)), respCond_(std::move(resp_conditions)) {}

  void Do(RespHandlerPtr handler) const;
  void DoFunc(FuncRespHandler::Func func) const;

 private:
  ProxyHttpServer* proxy_;
  std::vector<ReqConditionPtr> reqConds_;
  std::vector<RespConditionPtr> respCond_;
};

}  // namespace sealpost::ostrel
