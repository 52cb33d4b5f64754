#pragma once
// Server: the admin listener. GET /metrics answers the registry's scrape in
// the Prometheus text format, GET /healthz "ok" while the process runs, and
// GET /readyz "ok" once every readiness check passes, else 503 with the
// reasons as plain text. It listens on "host:port" or "unix:" + a path, like
// the proxies, and never forwards anything.
//
//   auto admin = std::make_shared<admin::AdminListener>(metrics::Default(), readiness, cfg.admin);
//   std::thread([admin] { (void)admin->Serve("127.0.0.1:9090"); }).detach();
//   admin->Stop().Wait();

#include <memory>
#include <string>

#include "admin/readiness.h"
#include "config/config.h"
#include "error/error.h"
#include "metrics/registry.h"
#include "ostrel/listener/servedlistener.h"
#include "stop/done.h"
#include "stop/stoppable.h"

namespace sealpost::admin {

class AdminListener : public stop::Stoppable {
 public:
  // limits: the listener's time limits and connection cap (the address in
  // it is not used; Serve is given one).
  AdminListener(metrics::Registry& registry, std::shared_ptr<const Readiness> readiness,
         const config::AdminConfig& limits = {});
  ~AdminListener() override;

  // Serves until stopped; an error when the listener cannot be opened.
  // Called once per AdminListener.
  Status Serve(const std::string& listenAddr);

  // Closed once the listener is open, or once Serve returned without it.
  stop::Done Ready() const { return served_.Ready(); }
  // The bound address while serving, else "".
  std::string Address() { return served_.Address(); }

  // Closes the listener; open scrapes get one second to finish.
  stop::Done Stop() override;

 private:
  metrics::Registry& registry_;
  const std::shared_ptr<const Readiness> readiness_;
  const config::AdminConfig limits_;
  ostrel::ServedListener served_;
};

}  // namespace sealpost::admin
