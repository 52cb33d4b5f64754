// The forwarding pipeline: what happens to every request between the entry
// that read it and the entry that writes its answer.

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostrel/http/body.h"
#include "ostrel/http/hopbyhop.h"
#include "ostrel/http/token.h"
#include "ostrel/pipeline/server.h"

namespace sealpost::ostrel {

namespace {

// Awaits a deferred hook result on the caller's executor, so the thread
// serves other connections meanwhile.
boost::asio::awaitable<ReqResult> awaitDeferred(ReqResult result) {
  while (result.deferred) {
    DeferredReq deferred = std::move(result.deferred);
    result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ReqResult)>(
        [&deferred](auto handler) {
          // The answer may arrive on any thread; the request resumes on its own.
          auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                              boost::asio::execution::outstanding_work.tracked);
          auto resume = std::make_shared<decltype(handler)>(std::move(handler));
          deferred([executor, resume](ReqResult answered) {
            boost::asio::post(executor, [resume, answered = std::move(answered)]() mutable {
              (*resume)(std::move(answered));
            });
          });
        },
        boost::asio::use_awaitable);
  }
  co_return result;
}

// Prepares a received request for sending: clears the request-target as
// received and drops the fields meant for this proxy or this hop.
void removeProxyHeaders(ProxyCtx& ctx, Request& request) {
  request.request_uri.clear();
  if (ctx.proxy() != nullptr && ctx.proxy()->Verbose) ctx.Logf("Sending request {} {}", request.method, request.url.String());
  if (request.header.Empty()) return;
  request.header.ForEachValue("Accept-Encoding", [&request](std::string_view value) {
    if (!request.accept_encoding.empty()) request.accept_encoding.append(", ");
    request.accept_encoding.append(value);
  });
  request.header.Del({"Accept-Encoding", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "Connection"});
}

boost::asio::awaitable<Result<ResponsePtr>> NoTransport() {
  co_return Failf("no transport to send the request through");
}

// The chosen round tripper's own task is handed back: no frame of its own here.
boost::asio::awaitable<Result<ResponsePtr>> roundTrip(ProxyCtx& ctx, RequestPtr request, transport::RoundTripper* upstream) {
  if (ctx.RoundTripper) return ctx.RoundTripper->RoundTrip(std::move(request));
  if (upstream != nullptr) return upstream->RoundTrip(std::move(request));
  if (ctx.proxy() == nullptr || !ctx.proxy()->Tr) return NoTransport();
  return ctx.proxy()->Tr->RoundTrip(std::move(request));
}

// The engine's answer to a round trip that failed: the error's text.
// With kHandBack only the time limits (the upstream's and the client's body)
// are answered; otherwise the response stays null for the entry to deal with.
Forwarded failedAnswer(const RequestPtr& request, const sealpost::Error& error, FailedRoundTrip failed) {
  Forwarded out;
  out.failed = true;
  out.error = error;
  // A handshake that does not end is a destination that does not answer.
  if (error.Is(transport::ErrUpstreamTimeout()) || error.Is(transport::ErrTLSHandshakeTimeout())) {
    out.response = NewResponse(request, "text/plain; charset=utf-8", 504, std::string(transport::kUpstreamTimeoutText) + "\n");
    return out;
  }
  if (error.Is(transport::ErrDialTimeout())) {
    out.response = NewResponse(request, "text/plain; charset=utf-8", 502, error.message() + "\n");
    return out;
  }
  // A client that stopped sending its body is told so; where the body would
  // have ended is unknown, so the connection cannot carry another request.
  if (request->body && request->body->TimedOut()) {
    out.close = true;
    out.response = NewResponse(request, "text/plain; charset=utf-8", 408, "sealpost: request body timeout\n");
    out.response->header.Set("Connection", "close");
    return out;
  }
  // A body the client framed wrongly is the client's fault, not the upstream's;
  // where it ends is unknown, so the connection cannot carry another request.
  const bool malformed = request->body && request->body->Malformed();
  out.close = malformed;
  if (failed == FailedRoundTrip::kHandBack) return out;
  out.response = NewResponse(request, "text/plain; charset=utf-8", malformed ? 400 : 500, error.message() + "\n");
  if (malformed) out.response->header.Set("Connection", "close");
  return out;
}

// The answer to a 101 the request did not ask for, or to a protocol it did
// not offer: the upstream is at fault, and its connection is dropped.
Forwarded unaskedSwitch(const RequestPtr& request) {
  Forwarded out;
  out.failed = true;
  out.error = Error("sealpost: the upstream switched protocols unasked");
  out.response = NewResponse(request, "text/plain; charset=utf-8", 502, out.error->message() + "\n");
  return out;
}

}  // namespace

ReqResult ProxyHttpServer::filterRequest(const RequestPtr& request, ProxyCtx& ctx, std::size_t first) {
  if (first >= reqHandlers_.size()) return {request, nullptr};
  // Each handler sees the request as it entered the chain. The last one's
  // pair is handed back as it came: no copy of a pair nobody reads.
  const std::size_t last = reqHandlers_.size() - 1;
  for (std::size_t index = first; index != last; ++index) {
    ReqResult result = reqHandlers_[index]->Handle(request, ctx);
    if (result.response) return result;
    if (result.deferred) {
      // The rest of the chain runs when this handler has answered; the
      // request's task is suspended meanwhile, so ctx stays where it is.
      return {nullptr, nullptr,
              [this, request, &ctx, next = index + 1, inner = std::move(result.deferred)](ReqCompletion done) {
                inner([this, request, &ctx, next, done = std::move(done)](ReqResult answered) {
                  done(answered.response ? std::move(answered) : filterRequest(request, ctx, next));
                });
              }};
    }
  }
  return reqHandlers_[last]->Handle(request, ctx);
}

ResponsePtr ProxyHttpServer::filterResponse(ResponsePtr response, ProxyCtx& ctx) {
  for (const auto& handler : respHandlers_) {
    ctx.Resp = response;
    response = handler->Handle(response, ctx);
  }
  return response;
}

boost::asio::awaitable<Forwarded> ProxyHttpServer::Forward(ProxyCtx& ctx, RequestPtr r, transport::RoundTripper* upstream,
                                                          FailedRoundTrip failed) {
  // The client's connection fields were for this hop: the hooks see, and the
  // upstream gets, the message alone; an upgrade that may pass is put back
  // after the hooks.
  const bool asked_upgrade = AsksForUpgrade(*r);
  const std::string upgrade = asked_upgrade ? AllowedUpgrade(*r, AllowedUpgrades) : std::string();
  RemoveHopByHopFields(r->header, HopMessage::kRequest);
  ReqResult hooked = filterRequest(r, ctx);
  if (hooked.deferred) hooked = co_await awaitDeferred(std::move(hooked));
  auto& [request, response, deferred] = hooked;
  if (!request) throw HandlerContractError("A request handler returned no request");

  ByteStreamPtr switched;
  if (!response) {
    if (isReverseProxy_ && (request->url.scheme.empty() || request->url.host.empty())) {
      throw HandlerContractError("ReverseProxy did not rewrite request's Scheme or Host");
    }
    removeProxyHeaders(ctx, *request);
    if (!upgrade.empty()) {
      request->header.Set("Connection", "Upgrade");
      request->header.Set("Upgrade", upgrade);
    }
    auto sent = co_await roundTrip(ctx, request, upstream);
    if (!sent) {
      ctx.Error = sent.error();
      if (failed == FailedRoundTrip::kHandBack) co_return failedAnswer(request, sent.error(), failed);
      response = filterResponse(nullptr, ctx);
      if (!response) {
        ctx.Logf("Error read response {} {}:", request->url.host, sent.error().message());
        co_return failedAnswer(request, sent.error(), failed);
      }
    } else {
      response = std::move(*sent);
      ctx.Logf("Received response {}", response->status);
      if (response->status_code == 101) {
        // Only to a request that asked for it, and to a protocol it offered:
        // a connection that switched otherwise could carry anything past the hooks.
        if (upgrade.empty() || !SwitchedAsAsked(*response, upgrade) || !(switched = SwitchedStream(*response))) {
          (void)response->body->Close();
          Upgrades->refused.fetch_add(1, std::memory_order_relaxed);
          co_return unaskedSwitch(request);
        }
        KeepSwitchingFields(response->header, TrimOws(*response->header.Find("Upgrade")));
      } else {
        // The upstream's connection is the transport's; whether the client's
        // stays open is the entry's decision.
        RemoveHopByHopFields(response->header, HopMessage::kResponse);
      }
    }
  }
  if (asked_upgrade) (switched ? Upgrades->accepted : Upgrades->refused).fetch_add(1, std::memory_order_relaxed);

  const BodyPtr before_hooks = response->body;
  response = filterResponse(std::move(response), ctx);
  if (!response) throw HandlerContractError("A response handler returned no response");
  if (response->body != before_hooks) {
    // A replaced body no longer has the length it came with; the entry frames it.
    response->header.Del("Content-Length");
    response->content_length = -1;
  }
  Forwarded out;
  out.response = std::move(response);
  out.switched = std::move(switched);
  co_return std::move(out);
}

}  // namespace sealpost::ostrel
