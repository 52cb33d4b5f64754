// The reverse proxy under measurement: every request passes a hook that
// only points it at the upstream, then goes through the default transport.
// Its memory is handled as the product's main does (the idle trim).
//
//   engine_bench_proxy LISTEN UPSTREAM THREADS

#include <cstdio>
#include <cstdlib>
#include <string>

#include "allocator/idletrim.h"
#include "log/logger.h"
#include "ostrel/listener/listener.h"
#include "proxy/proxylistener.h"

int main(int argc, char** argv) {
  using namespace sealpost;
  if (argc != 4) {
    std::fprintf(stderr, "usage: engine_bench_proxy LISTEN UPSTREAM THREADS\n");
    return 2;
  }
  const std::string listen = argv[1];
  const std::string upstream = argv[2];
  ostrel::SetEngineThreads(std::atoi(argv[3]));
  log::SetLevel(log::Level::Warning);
  allocator::StartIdleTrim();
  auto proxy = proxy::NewReverseProxy([upstream](const ostrel::RequestPtr& r, ostrel::ProxyCtx&) {
    r->url.scheme = "http";
    r->url.host = upstream;
    return ostrel::ReqResult{r, nullptr};
  });
  if (auto served = (*proxy)->Serve(listen, "", "", std::chrono::seconds(1)); !served) {
    std::fprintf(stderr, "%s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}
