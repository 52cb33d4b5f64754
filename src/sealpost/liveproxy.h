#pragma once
// LiveProxy: one proxy (the signer's or the verifier's) as it runs now. Its
// start-up task makes it, a reload plans a change to it without touching
// what runs (Prepare) and then puts the plan in force (Commit) or gives it up
// (Discard), and its stop entry stops whatever it holds at the time.
//
//   auto live = std::make_shared<SignerLive>(cfg.signer_proxy, abort);
//   std::thread([live] { live->Start(); }).detach();
//   auto change = live->Prepare(next.signer_proxy);   // on SIGHUP
//   if (change) live->Commit(*change);

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/readiness.h"
#include "config/config.h"
#include "error/error.h"
#include "jwt/handler/handler.h"
#include "jwt/noncestorage/noncestorage.h"
#include "jwt/privatekey/privatekey.h"
#include "proxy/handler.h"
#include "proxy/proxylistener.h"
#include "sealpost/abort.h"
#include "stop/done.h"

namespace sealpost {

// Whether a listen address takes connections from this host only: a Unix
// socket, a loopback IP or localhost. An empty host means every interface.
bool ThisHostOnly(std::string_view listenAddr);

// Opens a listener with serve on a thread of its own and returns once ready
// says it is open (address not empty) or serve has failed to open it; a
// failure after that goes to abort as "<what>: <error>".
Status ListenIn(std::function<Status()> serve, std::function<stop::Done()> ready,
                std::function<std::string()> address, std::shared_ptr<AbortChannel> abort, std::string what);

// A proxy's handler with the component it may hand on to the next one.
struct Parts {
  std::shared_ptr<jwt::handler::StoppableProxyHandler> handler;
  // The signer's key provider; owned here, not by the handler.
  std::shared_ptr<jwt::privatekey::PrivateKey> provider;
  // The verifier's nonce storage (a Handover while a changed one overlaps);
  // owned here, not by the handler.
  std::shared_ptr<jwt::noncestorage::NonceStorage> storage;
  // The component made for these parts, stopped when they are given up.
  std::shared_ptr<stop::Stoppable> made;
  bool kept = false;     // the running component was kept as it is
  bool handsOn = false;  // the running component goes on being used (kept, or checked beside a new one)

  // Stops the handler and, with componentsToo, the components it used.
  stop::Done Stop(bool componentsToo) const;
  // Gives up parts that were never put in force.
  void Discard() const;
};

// Made for config::SignerProxyConfig and config::VerifierProxyConfig.
template <class Cfg>
class LiveProxy {
 public:
  // A reload's plan for this proxy, made before anything running changes.
  struct Change {
    Cfg next;
    bool starting = false;  // made from scratch (at start, or enabled by the reload)
    bool stopping = false;  // disabled by the reload
    Parts parts;
    proxy::Handler hook;                       // the slot's new hook
    std::shared_ptr<proxy::HandlerSlot> slot;  // a starting proxy's
    proxy::ProxyListenerPtr engine;    // a new engine server; none keeps the running one
    bool newListener = false;  // engine listens on next's address already
    std::vector<std::string> changed;  // what the reload's log line tells
  };

  LiveProxy(Cfg cfg, std::shared_ptr<AbortChannel> abort);

  // "signer" or "verifier".
  const std::string& Name() const { return name_; }

  // The start-up task: makes the proxy and starts serving; a failure goes to
  // the abort channel. NotStarted instead, for a proxy not enabled.
  void Start();
  void NotStarted();

  // Once the start-up task has finished, plans the change to next: makes the
  // new handler (and engine server), opens a new address. Nothing running
  // changes; a failure gives up all it made.
  Result<Change> Prepare(const Cfg& next);
  // Puts a planned change in force; on the reloading thread.
  void Commit(Change& change);
  // Gives up a planned change that was not put in force.
  static void Discard(Change& change);

  // The stop entry: once the start-up task has finished, the listener first
  // (its open requests finish or are cut off within the shutdown timeout),
  // then the components behind the handler.
  stop::Done Stop();

  // Answers why the proxy is not ready (not listening, a signer with no
  // active key, a verifier whose nonce storage does not answer); nothing
  // when it is, or when it is not enabled.
  void NotReady(const admin::Readiness::Answer& answer);
  std::size_t OpenConnections();
  // The proxy's counts of upgrade requests; none while it is not made.
  std::shared_ptr<ostrel::UpgradeCounts> Upgrades();

 private:
  Result<Change> prepareStart(const Cfg& cfg);
  Status listen(const Cfg& cfg, const proxy::ProxyListenerPtr& engine);
  Result<proxy::ProxyListenerPtr> engineFor(const Cfg& cfg, proxy::HandlerSlot& slot) const;
  proxy::Handler hookOf(const std::shared_ptr<jwt::handler::StoppableProxyHandler>& handler) const;
  void commitLocked(Change& change);

  std::mutex mutex_;  // guards what follows
  Cfg cfg_;
  bool stopped_ = false;
  std::shared_ptr<proxy::HandlerSlot> slot_;
  Parts parts_;
  proxy::ProxyListenerPtr proxy_;  // none while not running

  const std::shared_ptr<AbortChannel> abort_;
  const std::string name_;
  const std::string kind_;
  stop::Done started_;
};

using SignerLive = LiveProxy<config::SignerProxyConfig>;
using VerifierLive = LiveProxy<config::VerifierProxyConfig>;
extern template class LiveProxy<config::SignerProxyConfig>;
extern template class LiveProxy<config::VerifierProxyConfig>;

}  // namespace sealpost
