#include "ostrel/pipeline/dispatch.h"

#include "ostrel/pipeline/server.h"

namespace sealpost::ostrel {

const ConnectActionPtr OkConnect = std::make_shared<const ConnectAction>(ConnectAction{TunnelAccept, {}, {}});

ReqConditionPtr ReqHostMatches(std::vector<std::regex> expressions) {
  return std::make_shared<ReqConditionFunc>(
      [expressions = std::move(expressions)](const RequestPtr& request, ProxyCtx&) {
        for (const auto& expression : expressions) {
          if (std::regex_search(request->host, expression)) return true;
        }
        return false;
      });
}

ReqConditionPtr Not(ReqConditionPtr condition) {
  return std::make_shared<ReqConditionFunc>(
      [condition = std::move(condition)](const RequestPtr& request, ProxyCtx& ctx) {
        return !condition->HandleReq(request, ctx);
      });
}

namespace {

bool AllHold(const std::vector<ReqConditionPtr>& conditions, const RequestPtr& request, ProxyCtx& ctx) {
  for (const auto& condition : conditions) {
    if (!condition->HandleReq(request, ctx)) return false;
  }
  return true;
}

class ReqEntry final : public ReqHandler {
 public:
  ReqEntry(std::vector<ReqConditionPtr> conditions, ReqHandlerPtr handler)
      : conditions_(std::move(conditions)), handler_(std::move(handler)) {}
  ReqResult Handle(const RequestPtr& request, ProxyCtx& ctx) override {
    if (!AllHold(conditions_, request, ctx)) return {request, nullptr};
    return handler_->Handle(request, ctx);
  }

 private:
  const std::vector<ReqConditionPtr> conditions_;
  const ReqHandlerPtr handler_;
};

class ConnectEntry final : public HttpsHandler {
 public:
  ConnectEntry(std::vector<ReqConditionPtr> conditions, HttpsHandlerPtr handler)
      : conditions_(std::move(conditions)), handler_(std::move(handler)) {}
  ConnectResult HandleConnect(const std::string& host, ProxyCtx& ctx) override {
    if (!AllHold(conditions_, ctx.Req, ctx)) return {nullptr, ""};
    return handler_->HandleConnect(host, ctx);
  }

 private:
  const std::vector<ReqConditionPtr> conditions_;
  const HttpsHandlerPtr handler_;
};

class RespEntry final : public RespHandler {
 public:
  RespEntry(std::vector<ReqConditionPtr> req_conditions, std::vector<RespConditionPtr> resp_conditions,
            RespHandlerPtr handler)
      : reqConds_(std::move(req_conditions)), respConds_(std::move(resp_conditions)), handler_(std::move(handler)) {}
  ResponsePtr Handle(const ResponsePtr& response, ProxyCtx& ctx) override {
    if (!AllHold(reqConds_, ctx.Req, ctx)) return response;
    for (const auto& condition : respConds_) {
      if (!condition->HandleResp(response, ctx)) return response;
    }
    return handler_->Handle(response, ctx);
  }

 private:
  const std::vector<ReqConditionPtr> reqConds_;
  const std::vector<RespConditionPtr> respConds_;
  const RespHandlerPtr handler_;
};

}  // namespace

void ReqProxyConds::Do(ReqHandlerPtr handler) const {
  proxy_->addReqHandler(std::make_shared<ReqEntry>(reqConds_, std::move(handler)));
}

void ReqProxyConds::DoFunc(FuncReqHandler::Func func) const {
  Do(std::make_shared<FuncReqHandler>(std::move(func)));
}

void ReqProxyConds::HandleConnect(HttpsHandlerPtr handler) const {
  proxy_->addHttpsHandler(std::make_shared<ConnectEntry>(reqConds_, std::move(handler)));
}

void ReqProxyConds::HandleConnectFunc(FuncHttpsHandler::Func func) const {
  HandleConnect(std::make_shared<FuncHttpsHandler>(std::move(func)));
}

void ReqProxyConds::HijackConnect(HijackFunc func) const {
  auto action = std::make_shared<const ConnectAction>(ConnectAction{TunnelHijack, std::move(func), {}});
  HandleConnectFunc([action](const std::string& host, ProxyCtx&) { return ConnectResult{action, host}; });
}

void ProxyConds::Do(RespHandlerPtr handler) const {
  proxy_->addRespHandler(std::make_shared<RespEntry>(reqConds_, respCond_, std::move(handler)));
}

void ProxyConds::DoFunc(FuncRespHandler::Func func) const {
  Do(std::make_shared<FuncRespHandler>(std::move(func)));
}

}  // namespace sealpost::ostrel
