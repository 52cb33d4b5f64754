#include "ostrel/pipeline/responsewriter.h"

#include <string>

#include "ostrel/http/framing.h"

namespace sealpost::ostrel {

boost::asio::awaitable<void> WriteTextError(ResponseWriter& w, std::string_view text, int status_code) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status_code);
  std::string line(text);
  line.push_back('\n');
  // A client that went away is no concern of the page written to it.
  (void)co_await w.Write(line);
}

std::optional<Status> RefuseBody(int status, bool head_request) {
  if (MayHaveBody(status, head_request)) return std::nullopt;
  if (head_request) return Status();
  return Failf("http: request method or response status code does not allow body");
}

HttpHandler RefusalHandler(std::string text) {
  return [text = std::move(text)](ResponseWriter& w, RequestPtr) { return WriteTextError(w, text, 500); };
}

}  // namespace sealpost::ostrel
