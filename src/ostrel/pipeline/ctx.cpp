#include "ostrel/pipeline/ctx.h"

#include <mutex>
#include <optional>
#include <regex>

#include "ostrel/pipeline/server.h"

namespace sealpost::ostrel {

std::string ProxyCtx::Charset() const {
  static const std::regex charset("charset=([^ ;]*)");
  if (!Resp) return {};
  const std::string content_type = Resp->header.Get("Content-Type");
  std::smatch match;
  if (!std::regex_search(content_type, match, charset)) return {};
  return match[1].str();
}

bool ProxyCtx::Verbose() const { return proxy_ != nullptr && proxy_->Verbose; }

void ProxyCtx::Print(std::string_view prefix, const std::string& text) const {
  if (proxy_ == nullptr || !proxy_->Logger) return;
  proxy_->Logger->Print(fmt::format("[{:03d}] {}{}", Session & 255, prefix, text));
}

ReqResult Defer(const std::function<void(ReqCompletion)>& start) {
  // Whichever comes second, the pair or the engine's completion, delivers.
  struct Rendezvous {
    std::mutex mutex;
    std::optional<ReqResult> result;
    ReqCompletion waiter;
  };
  auto rendezvous = std::make_shared<Rendezvous>();
  start([rendezvous](ReqResult result) {
    std::unique_lock lock(rendezvous->mutex);
    if (!rendezvous->waiter) {
      rendezvous->result = std::move(result);
      return;
    }
    ReqCompletion waiter = std::move(rendezvous->waiter);
    lock.unlock();
    waiter(std::move(result));
  });
  {
    std::lock_guard lock(rendezvous->mutex);
    if (rendezvous->result) return std::move(*rendezvous->result);
  }
  return {nullptr, nullptr, [rendezvous](ReqCompletion waiter) {
            std::unique_lock lock(rendezvous->mutex);
            if (!rendezvous->result) {
              rendezvous->waiter = std::move(waiter);
              return;
            }
            ReqResult result = std::move(*rendezvous->result);
            lock.unlock();
            waiter(std::move(result));
          }};
}

}  // namespace sealpost::ostrel
