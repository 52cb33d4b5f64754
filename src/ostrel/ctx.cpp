#include "ostrel/ctx.h"

#include <regex>

#include "ostrel/server.h"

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

}  // namespace sealpost::ostrel
