#include "sealpost/measure.h"

#include <any>
#include <chrono>

#include "metrics/registry.h"
#include "ostrel/http/body.h"

namespace sealpost {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

metrics::Labels proxyLabel(const std::string& proxyName) { return {{"proxy", proxyName}}; }

}  // namespace

proxy::Handler Measured(proxy::Handler hook, const std::string& proxyName) {
  const metrics::Histogram inProxy = metrics::Default().NewHistogram(
      "sealpost_request_duration_seconds", "Time a request spends in the proxy's hook, upstream excluded.",
      metrics::LatencyBounds(), proxyLabel(proxyName));
  return [hook = std::move(hook), inProxy](const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx) {
    const auto start = Clock::now();
    // A time point fits std::any's own storage: no allocation.
    ctx.UserData = start;
    ostrel::ReqResult result = hook(request, ctx);
    if (!result.deferred) {
      inProxy.Observe(secondsSince(start));
      return result;
    }
    result.deferred = [deferred = std::move(result.deferred), inProxy, start](ostrel::ReqCompletion done) {
      deferred([done = std::move(done), inProxy, start](ostrel::ReqResult answered) {
        inProxy.Observe(secondsSince(start));
        done(std::move(answered));
      });
    };
    return result;
  };
}

void MeasureResponses(ostrel::ProxyHttpServer& server, const std::string& proxyName) {
  const metrics::Histogram total = metrics::Default().NewHistogram(
      "sealpost_request_total_duration_seconds",
      "Time from a request's arrival in the proxy's hook until its response head is back, upstream included.",
      metrics::LatencyBounds(), proxyLabel(proxyName));
  const metrics::Counter upstreamErrors = metrics::Default().NewCounter(
      "sealpost_upstream_errors_total", "Round trips to the upstream that failed (answered 500, or 504 on a timeout).",
      proxyLabel(proxyName));
  server.OnResponse().DoFunc([total, upstreamErrors](const ostrel::ResponsePtr& response, ostrel::ProxyCtx& ctx) {
    // A body the client framed wrongly fails the round trip too, but is the client's fault.
    const bool clientFault = ctx.Req && ctx.Req->body && ctx.Req->body->Malformed();
    if (!response && ctx.Error && !clientFault) upstreamErrors.Inc();
    if (const auto* start = std::any_cast<Clock::time_point>(&ctx.UserData)) total.Observe(secondsSince(*start));
    return response;
  });
}

}  // namespace sealpost
