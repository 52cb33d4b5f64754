#include "sealpost/runproxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "admin/server.h"
#include "jwt/handler/handler.h"
#include "jwt/noncestorage/handover.h"
#include "jwt/noncestorage/noncestorage.h"
#include "jwt/privatekey/privatekey.h"
#include "jwt/signer/signer.h"
#include "jwt/verifier/verifier.h"
#include "log/logger.h"
#include "metrics/process.h"
#include "metrics/registry.h"
#include "proxy/handler.h"
#include "proxy/newproxy.h"
#include "proxy/proxy.h"
#include "sealpost/measure.h"

namespace sealpost {
namespace {

using HandlerPtr = std::shared_ptr<jwt::handler::StoppableProxyHandler>;
using ProxyPtr = std::shared_ptr<proxy::Proxy>;
using ProviderPtr = std::shared_ptr<jwt::privatekey::PrivateKey>;
using StoragePtr = std::shared_ptr<jwt::noncestorage::NonceStorage>;

// Whether a listen address takes connections from this host only: a Unix
// socket, a loopback IP or localhost. An empty host means every interface.
bool ThisHostOnly(std::string_view listenAddr) {
  if (listenAddr.starts_with("unix:")) return true;
  const std::size_t colon = listenAddr.rfind(':');
  std::string host(listenAddr.substr(0, colon == std::string_view::npos ? listenAddr.size() : colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Two component settings are the same when their type and options read the
// same (the options as YAML text).
bool sameComponent(const config::RegistrableComponentConfig& a, const config::RegistrableComponentConfig& b) {
  return a.type == b.type && YAML::Dump(a.options) == YAML::Dump(b.options);
}

bool sameLimits(const config::ProxyLimits& a, const config::ProxyLimits& b) {
  return a.read_header_timeout == b.read_header_timeout && a.idle_timeout == b.idle_timeout &&
         a.upstream_timeout == b.upstream_timeout && a.max_connections == b.max_connections;
}

// Opens a listener on a thread of its own and returns once it is open or
// has failed to open; a failure after that goes to abort as `what`.
Status listenIn(std::function<Status()> serve, std::function<stop::Done()> ready,
                std::function<std::string()> address, std::shared_ptr<AbortChannel> abort, std::string what) {
  struct Outcome {
    std::mutex mutex;  // guards what follows
    bool waited = true;
    std::optional<Status> served;
    stop::Done finished;
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([serve = std::move(serve), outcome, abort = std::move(abort), what] {
    Status served = serve();
    std::lock_guard lock(outcome->mutex);
    if (!outcome->waited && !served) abort->Send(Errorf("{}: {}", what, served.error().message()));
    outcome->served = std::move(served);
    outcome->finished.Close();
  }).detach();
  ready().Wait();
  if (!address().empty()) {
    std::lock_guard lock(outcome->mutex);
    if (!outcome->served) {
      outcome->waited = false;
      return {};
    }
  }
  outcome->finished.Wait();
  return *outcome->served;
}


// A proxy's handler with the component it may hand on to the next one.
struct Parts {
  HandlerPtr handler;
  ProviderPtr provider;  // the signer's key provider; owned here, not by the handler
  StoragePtr storage;    // the verifier's nonce storage (a Handover while a changed one overlaps)
  // The component made for these parts, stopped when they are given up.
  std::shared_ptr<stop::Stoppable> made;
  bool kept = false;     // the running component was kept as it is
  bool handsOn = false;  // the running component goes on being used (kept, or checked beside a new one)

  // Stops the handler and, with componentsToo, the components it used.
  stop::Done Stop(bool componentsToo) const {
    stop::Group all;
    if (handler) all.Add(handler);
    if (componentsToo && provider) all.Add(provider);
    if (componentsToo && storage) all.Add(storage);
    return all.Stop();
  }
  // Gives up parts that were never put in force.
  void Discard() const {
    if (handler) handler->Stop();
    if (made) made->Stop();
  }
};

// What differs between the two proxies, behind one overload each.
std::string nameOf(const config::SignerProxyConfig&) { return "signer"; }
std::string nameOf(const config::VerifierProxyConfig&) { return "verifier"; }
std::string kindOf(const config::SignerProxyConfig&) { return "forward"; }
std::string kindOf(const config::VerifierProxyConfig&) { return "reverse"; }
// The signer never terminates TLS on its own listener.
std::string crtOf(const config::SignerProxyConfig&) { return ""; }
std::string keyOf(const config::SignerProxyConfig&) { return ""; }
std::string crtOf(const config::VerifierProxyConfig& cfg) { return cfg.crt_file; }
std::string keyOf(const config::VerifierProxyConfig& cfg) { return cfg.key_file; }

void warnOf(const config::SignerProxyConfig& cfg) {
  if (!ThisHostOnly(cfg.listen_addr)) {
    log::Warnf("The forward proxy is to listen on '{}', beyond this host: anyone who can reach it can have "
               "requests signed as '{}'",
               cfg.listen_addr, cfg.signer.params.issuer);
  }
}
void warnOf(const config::VerifierProxyConfig& cfg) {
  // TLS needs both files; one alone is more likely a slip than a choice.
  if (cfg.crt_file.empty() != cfg.key_file.empty()) {
    log::Warnf("The reverse proxy serves without TLS: {} is set but {} is missing",
               cfg.crt_file.empty() ? "key_file" : "crt_file", cfg.crt_file.empty() ? "crt_file" : "key_file");
  }
}

bool sameParams(const config::SignerParams& a, const config::SignerParams& b) {
  return a.issuer == b.issuer && a.expiration_time == b.expiration_time && a.max_skew == b.max_skew &&
         a.nonce_length == b.nonce_length;
}

// The signer's handler. running: the parts in force and what they were made
// from, none at start. A provider whose settings did not change is kept (an
// autogenerated key's rotation goes on with its current key), except a
// preshared one, whose file is read again.
Result<Parts> makeParts(const config::SignerProxyConfig& cfg, const config::SignerProxyConfig* before,
                        const Parts* running) {
  auto failed = [](const Error& err) { return Failf("Failed to create JWT signer: {}", err.message()); };
  if (auto checked = jwt::signer::CheckSignerConfig(cfg.signer); !checked) return failed(checked.error());
  Parts parts;
  const auto& privateKey = cfg.signer.private_key;
  if (running && privateKey.type != "preshared" && sameComponent(privateKey, before->signer.private_key) &&
      sameParams(cfg.signer.params, before->signer.params)) {
    parts.provider = running->provider;
    parts.kept = parts.handsOn = true;
  } else {
    auto made = jwt::privatekey::New(privateKey, cfg.signer.params);
    if (!made) return failed(made.error());
    parts.provider = std::move(*made);
    parts.made = parts.provider;
  }
  auto handler = jwt::signer::NewJWTSignerHandler(cfg.signer, jwt::handler::SystemClock(), parts.provider);
  if (!handler) {
    parts.Discard();
    return failed(handler.error());
  }
  parts.handler = std::move(*handler);
  return parts;
}

// The verifier's handler. A nonce storage whose settings did not change is
// kept with every nonce it holds; a changed one is checked beside the new one
// until every token it may have recorded has expired, so no replay slips
// through the change.
Result<Parts> makeParts(const config::VerifierProxyConfig& cfg, const config::VerifierProxyConfig* before,
                        const Parts* running) {
  auto failed = [](const Error& err) { return Failf("Failed to create JWT verifier: {}", err.message()); };
  const auto& verifier = cfg.verifier;
  Parts parts;
  if (running && sameComponent(verifier.nonce_storage, before->verifier.nonce_storage)) {
    parts.storage = running->storage;
    parts.kept = parts.handsOn = true;
  } else {
    auto made = jwt::noncestorage::New(verifier.nonce_storage);
    if (!made) return failed(made.error());
    parts.storage = std::move(*made);
    parts.made = parts.storage;
    if (running) {
      // A token the running storage recorded lived at most max_ttl from an
      // issue time at most max_skew ahead; the new checks allow their own skew.
      const auto lastExpiry = std::chrono::system_clock::now() + before->verifier.max_ttl +
                              before->verifier.max_skew + verifier.max_skew;
      parts.storage = std::make_shared<jwt::noncestorage::Handover>(parts.storage, running->storage, lastExpiry,
                                                                   [] { return std::chrono::system_clock::now(); });
      parts.handsOn = true;
    }
  }
  auto handler =
      jwt::verifier::NewJWTVerifierHandler(verifier, jwt::handler::SystemClock(), cfg.limits, parts.storage);
  if (!handler) {
    parts.Discard();
    return failed(handler.error());
  }
  parts.handler = std::move(*handler);
  return parts;
}

Result<ProxyPtr> makeEngine(const config::SignerProxyConfig& cfg, proxy::Handler hook) {
  auto made = proxy::NewProxy(std::move(hook), cfg.ca_key_file, cfg.ca_crt_file, cfg.trusted_certificates, cfg.limits);
  if (!made) return Failf("Failed to create forward proxy: {}", made.error().message());
  return made;
}
Result<ProxyPtr> makeEngine(const config::VerifierProxyConfig& cfg, proxy::Handler hook) {
  auto made = proxy::NewReverseProxy(std::move(hook), cfg.limits);
  if (!made) return Failf("Failed to create reverse proxy: {}", made.error().message());
  return made;
}

// Whether the engine server (CONNECT handling, outgoing transport, limits)
// stays as it is.
bool sameEngine(const config::SignerProxyConfig& a, const config::SignerProxyConfig& b) {
  return a.ca_key_file == b.ca_key_file && a.ca_crt_file == b.ca_crt_file &&
         a.trusted_certificates == b.trusted_certificates && sameLimits(a.limits, b.limits);
}
bool sameEngine(const config::VerifierProxyConfig& a, const config::VerifierProxyConfig& b) {
  return sameLimits(a.limits, b.limits);
}

// Stops, on a thread of its own, a proxy no longer used (its listener, whose
// connections drain within its shutdown timeout) and then the parts behind
// it; without a proxy the parts get `grace` first, the time a stop would give
// the requests that still use them.
void retire(ProxyPtr proxy, Parts parts, bool componentsToo, std::chrono::nanoseconds grace) {
  std::thread([proxy = std::move(proxy), parts = std::move(parts), componentsToo, grace] {
    if (proxy) {
      proxy->Stop().Wait();
    } else if (grace > std::chrono::nanoseconds(0)) {
      std::this_thread::sleep_for(grace);
    }
    parts.Stop(componentsToo).Wait();
  }).detach();
}

// One proxy as it runs now. Its start-up task fills it, reloads replace its
// parts, and its stop entry stops whatever it holds at the time.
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
    ProxyPtr engine;           // a new engine server; none keeps the running one
    bool newListener = false;  // engine listens on next's address already
    std::vector<std::string> changed;  // for the log line
  };

  LiveProxy(Cfg cfg, std::shared_ptr<AbortChannel> abort)
      : cfg_(std::move(cfg)), abort_(std::move(abort)), name_(nameOf(cfg_)), kind_(kindOf(cfg_)) {}

  const std::string& Name() const { return name_; }

  // The start-up task: makes the proxy and starts serving; a failure goes to
  // the abort channel. Only one without it, for a proxy not enabled.
  void Start() {
    struct Finally {
      ~Finally() { done.Close(); }
      stop::Done done;
    } started{started_};
    const Cfg cfg = cfg_;  // nothing else touches it before started_
    warnOf(cfg);
    auto change = prepareStart(cfg);
    if (!change) {
      abort_->Send(change.error());
      return;
    }
    std::lock_guard lock(mutex_);
    commitLocked(*change);
  }
  void NotStarted() { started_.Close(); }

  // Once the start-up task has finished, plans the change to next: makes the
  // new handler (and engine server), opens a new address. Nothing running
  // changes.
  Result<Change> Prepare(const Cfg& next) {
    started_.Wait();
    Cfg before;
    Parts running;
    bool live = false;
    {
      std::lock_guard lock(mutex_);
      before = cfg_;
      running = parts_;
      live = proxy_ != nullptr;
    }
    if (!next.enabled || !live) {
      if (!next.enabled) {
        Change change;
        change.next = next;
        change.stopping = live;
        if (live) change.changed = {"stopped"};
        return change;
      }
      warnOf(next);
      auto change = prepareStart(next);
      if (change) change->changed = {"started"};
      return change;
    }
    Change change;
    change.next = next;
    auto made = makeParts(next, &before, &running);
    if (!made) return Fail(made.error());
    change.parts = std::move(*made);
    change.hook = hookOf(change.parts.handler);
    change.changed.push_back("handler");
    if (!change.parts.kept) change.changed.push_back(name_ == "signer" ? "private_key" : "nonce_storage");
    const bool moved = next.listen_addr != before.listen_addr;
    if (moved || !sameEngine(next, before)) {
      auto engine = engineFor(next, *slot_);
      if (!engine) {
        change.parts.Discard();
        return Fail(engine.error());
      }
      change.engine = std::move(*engine);
      if (!moved) change.changed.push_back("engine");
    }
    if (moved) {
      warnOf(next);
      if (auto opened = listen(next, change.engine); !opened) {
        change.parts.Discard();
        return Fail(opened.error());
      }
      change.newListener = true;
      change.changed.push_back("listen_addr");
    } else if (!crtOf(next).empty() || !crtOf(before).empty()) {
      // The certificate is read again under the same paths too: a renewed
      // one usually replaces the file.
      if (auto usable = proxy::CheckServerTls(next.listen_addr, crtOf(next), keyOf(next)); !usable) {
        change.parts.Discard();
        return Failf("Failed to start {} proxy: {}", kind_, usable.error().message());
      }
      change.changed.push_back("tls");
    }
    const auto& was = before.limits;
    if (!moved && (next.limits.read_header_timeout != was.read_header_timeout ||
                   next.limits.idle_timeout != was.idle_timeout || next.limits.max_connections != was.max_connections)) {
      log::Warnf("The {} proxy keeps its listener's read_header_timeout, idle_timeout and max_connections until "
                 "its listen_addr changes or the process restarts",
                 kind_);
    }
    return change;
  }

  // Puts a planned change in force; on the reloading thread.
  void Commit(Change& change) {
    std::lock_guard lock(mutex_);
    if (change.stopping) {
      retire(std::exchange(proxy_, nullptr), std::exchange(parts_, {}), true, {});
      cfg_ = change.next;
      return;
    }
    if (change.next.enabled) {
      commitLocked(change);
    } else {
      cfg_ = change.next;
    }
  }

  // Gives up a planned change that was not put in force.
  static void Discard(Change& change) {
    if (change.newListener) change.engine->Stop();
    change.parts.Discard();
  }

  // The stop entry: once the start-up task has finished, the listener first
  // (its open requests finish or are cut off within the shutdown timeout),
  // then the components behind the handler.
  stop::Done Stop() {
    stop::Done done;
    std::thread([this, done] {
      started_.Wait();
      ProxyPtr proxy;
      Parts parts;
      {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        proxy = std::exchange(proxy_, nullptr);
        parts = std::exchange(parts_, {});
      }
      if (proxy) proxy->Stop().Wait();
      parts.Stop(true).Wait();
      done.Close();
    }).detach();
    return done;
  }

  // Why the proxy is not ready (not listening, or a signer with no active
  // key); nothing when it is, or when it is not enabled.
  std::optional<std::string> NotReady() {
    std::lock_guard lock(mutex_);
    if (!cfg_.enabled) return std::nullopt;
    if (!proxy_ || proxy_->Address().empty()) return name_ + " proxy is not listening";
    if (parts_.handler && parts_.handler->Ready) {
      if (auto ready = parts_.handler->Ready(); !ready) {
        return fmt::format("{} proxy has no active key: {}", name_, ready.error().message());
      }
    }
    return std::nullopt;
  }

  std::size_t OpenConnections() {
    std::lock_guard lock(mutex_);
    return proxy_ ? proxy_->OpenConnections() : 0;
  }

 private:
  // A proxy made from scratch and listening on cfg's address.
  Result<Change> prepareStart(const Cfg& cfg) {
    Change change;
    change.next = cfg;
    change.starting = true;
    auto made = makeParts(cfg, nullptr, nullptr);
    if (!made) return Fail(made.error());
    change.parts = std::move(*made);
    change.slot = std::make_shared<proxy::HandlerSlot>(hookOf(change.parts.handler));
    auto engine = engineFor(cfg, *change.slot);
    if (!engine) {
      change.parts.Discard();
      return Fail(engine.error());
    }
    change.engine = std::move(*engine);
    if (auto opened = listen(cfg, change.engine); !opened) {
      change.parts.Discard();
      return Fail(opened.error());
    }
    change.newListener = true;
    return change;
  }

  // The starting line is written before the listener opens, so it shows
  // also when opening fails.
  Status listen(const Cfg& cfg, const ProxyPtr& engine) {
    log::Infof("Starting {} proxy (Listening on '{}')", kind_, cfg.listen_addr);
    const std::string what = fmt::format("Failed to start {} proxy", kind_);
    auto opened = listenIn(
        [engine, addr = cfg.listen_addr, crt = crtOf(cfg), key = keyOf(cfg), timeout = cfg.shutdown_timeout] {
          return engine->Serve(addr, crt, key, timeout);
        },
        [engine] { return engine->Ready(); }, [engine] { return engine->Address(); }, abort_, what);
    if (!opened) return Failf("{}: {}", what, opened.error().message());
    return {};
  }

  // An engine server calling through slot, measured while the metrics are
  // exposed.
  Result<ProxyPtr> engineFor(const Cfg& cfg, proxy::HandlerSlot& slot) const {
    auto engine = makeEngine(cfg, slot.Hook());
    if (engine && metrics::Enabled()) MeasureResponses((*engine)->server(), name_);
    return engine;
  }

  // The hook as the slot holds it: measured while the metrics are exposed.
  // Made outside the lock, which a scrape's callbacks take under the
  // registry's.
  proxy::Handler hookOf(const HandlerPtr& handler) const {
    return metrics::Enabled() ? Measured(handler->Handler, name_) : handler->Handler;
  }

  void commitLocked(Change& change) {
    const auto grace = cfg_.shutdown_timeout;
    if (change.starting) {
      slot_ = std::move(change.slot);
      proxy_ = std::move(change.engine);
      parts_ = std::move(change.parts);
    } else {
      // Requests read from now on take the new handler; those under way
      // finish with theirs, which is stopped once they had the time a stop
      // would give them. A component handed on is not stopped with it.
      slot_->Store(std::move(change.hook));
      const bool handsOn = change.parts.handsOn;
      retire(nullptr, std::exchange(parts_, std::move(change.parts)), !handsOn, grace);
      if (change.newListener) {
        // The old address stops accepting; its connections drain.
        retire(std::exchange(proxy_, std::move(change.engine)), {}, false, {});
      } else {
        if (change.engine) proxy_->Adopt(*change.engine);
        if (auto set = proxy_->SetTls(crtOf(change.next), keyOf(change.next)); !set) {
          log::Errorf("The {} proxy keeps its TLS certificate: {}", kind_, set.error().message());
        }
      }
    }
    cfg_ = change.next;
    if (stopped_) {
      // The stop came while this was being made: it goes too.
      retire(std::exchange(proxy_, nullptr), std::exchange(parts_, {}), true, {});
    }
  }

  std::mutex mutex_;  // guards what follows
  Cfg cfg_;
  bool stopped_ = false;
  std::shared_ptr<proxy::HandlerSlot> slot_;
  Parts parts_;
  ProxyPtr proxy_;  // none while not running

  const std::shared_ptr<AbortChannel> abort_;
  const std::string name_;
  const std::string kind_;
  stop::Done started_;
};

using SignerLive = LiveProxy<config::SignerProxyConfig>;
using VerifierLive = LiveProxy<config::VerifierProxyConfig>;

// The process's proxies and admin listener as they run now, and the reload
// that changes them.
class Process : public std::enable_shared_from_this<Process> {
 public:
  explicit Process(const config::Config& cfg, Running running)
      : running_(std::move(running)),
        signer_(std::make_shared<SignerLive>(cfg.signer_proxy, running_.abort)),
        verifier_(std::make_shared<VerifierLive>(cfg.verifier_proxy, running_.abort)),
        adminAddr_(cfg.admin.listen_addr) {}

  void Start(const config::Config& cfg) {
    // Without an admin listener nothing is measured and nothing is watched.
    metrics::SetEnabled(!cfg.admin.listen_addr.empty());
    if (!cfg.admin.listen_addr.empty()) {
      watch(cfg);
      startAdmin(cfg.admin.listen_addr);
    }
    // Each stop entry stops what its proxy holds at the time of the stop.
    running_.group->AddFunc([signer = signer_]() -> std::optional<stop::Done> { return signer->Stop(); });
    running_.group->AddFunc([verifier = verifier_]() -> std::optional<stop::Done> { return verifier->Stop(); });
    startIn(signer_, cfg.signer_proxy.enabled);
    startIn(verifier_, cfg.verifier_proxy.enabled);
  }

  void Reload(Result<config::Config> loaded) {
    std::lock_guard lock(reloading_);
    if (!loaded) {
      refused(Errorf("Failed to load configuration: {}", loaded.error().message()));
      return;
    }
    if (auto applied = apply(*loaded); !applied) refused(applied.error());
  }

 private:
  template <class Live>
  static void startIn(const std::shared_ptr<Live>& live, bool enabled) {
    if (!enabled) {
      live->NotStarted();
      return;
    }
    std::thread([live] { live->Start(); }).detach();
  }

  // The running configuration stays whole; the error has the text start-up
  // would have given.
  void refused(const Error& err) {
    log::Errorf("Configuration not reloaded, the running one stays: {}", err.message());
    reloadFailures_.Inc();
  }

  Status apply(const config::Config& next) {
    if (!next.signer_proxy.enabled && !next.verifier_proxy.enabled) return Failf("No proxy is enabled.");
    const bool adminFirst = !next.admin.listen_addr.empty() && !metrics::Enabled();
    // Handlers made from here on measure their requests.
    if (adminFirst) metrics::SetEnabled(true);

    auto signer = signer_->Prepare(next.signer_proxy);
    if (!signer) return Fail(signer.error());
    auto verifier = verifier_->Prepare(next.verifier_proxy);
    if (!verifier) {
      SignerLive::Discard(*signer);
      return Fail(verifier.error());
    }
    std::shared_ptr<admin::Server> admin;
    const bool adminMoved = next.admin.listen_addr != adminAddr_;
    if (adminMoved && !next.admin.listen_addr.empty()) {
      if (adminFirst) watch(next);
      admin = std::make_shared<admin::Server>(metrics::Default(), readiness_);
      if (auto opened = listenAdmin(admin, next.admin.listen_addr); !opened) {
        SignerLive::Discard(*signer);
        VerifierLive::Discard(*verifier);
        return Fail(opened.error());
      }
    }

    signer_->Commit(*signer);
    verifier_->Commit(*verifier);
    if (watching_) {
      watchProxy(*signer_, next.signer_proxy.enabled);
      watchProxy(*verifier_, next.verifier_proxy.enabled);
    }
    std::vector<std::string> adminChanged;
    if (adminMoved) {
      if (admin_) admin_->Stop();
      admin_ = std::move(admin);
      adminAddr_ = next.admin.listen_addr;
      adminChanged.push_back(adminAddr_.empty() ? "stopped" : "listen_addr");
    }
    lastSuccess_.store(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    reloadSuccesses_.Inc();
    auto joined = [](const std::vector<std::string>& words) {
      std::string out;
      for (const auto& word : words) {
        if (word.empty()) continue;
        if (!out.empty()) out += ",";
        out += word;
      }
      return out.empty() ? std::string("unchanged") : out;
    };
    log::Log(log::Level::Info, "Configuration reloaded", {{"signer", joined(signer->changed)},
                                         {"verifier", joined(verifier->changed)},
                                         {"admin", joined(adminChanged)}});
    return {};
  }

  // The admin listener's view: process metrics, the reloads' counts, each
  // enabled proxy's open connections and readiness. Made once, when an admin
  // listener first starts.
  void watch(const config::Config& cfg) {
    if (watching_) return;
    watching_ = true;
    for (auto& one : metrics::RegisterProcessMetrics(metrics::Default())) registered_.push_back(std::move(one));
    const char* help = "Configuration reloads, by result.";
    reloadSuccesses_ = metrics::Default().NewCounter("sealpost_config_reload_total", help, {{"result", "success"}});
    reloadFailures_ = metrics::Default().NewCounter("sealpost_config_reload_total", help, {{"result", "failure"}});
    lastSuccess_.store(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    registered_.push_back(metrics::Default().NewGaugeFunc(
        "sealpost_config_last_reload_success_timestamp_seconds",
        "When the configuration in force was loaded (at start or by a reload), in seconds since the epoch.", {},
        [self = weak_from_this()] {
          auto process = self.lock();
          return process ? process->lastSuccess_.load() : 0.0;
        }));
    watchProxy(*signer_, cfg.signer_proxy.enabled);
    watchProxy(*verifier_, cfg.verifier_proxy.enabled);
  }

  // Once per proxy, when it is first enabled while watched.
  template <class Live>
  void watchProxy(Live& live, bool enabled) {
    if (!enabled || !watched_.insert(live.Name()).second) return;
    readiness_->Add([&live] { return live.NotReady(); });
    registered_.push_back(metrics::Default().NewGaugeFunc(
        "sealpost_open_connections", "Client connections the proxy is serving.", {{"proxy", live.Name()}},
        [&live] { return static_cast<double>(live.OpenConnections()); }));
  }

  void startAdmin(const std::string& listenAddr) {
    auto server = std::make_shared<admin::Server>(metrics::Default(), readiness_);
    admin_ = server;
    adminEntry_ = true;
    std::thread([abort = running_.abort, listenAddr, server] {
      log::Infof("Starting admin listener (Listening on '{}')", listenAddr);
      if (auto served = server->Serve(listenAddr); !served) {
        abort->Send(Errorf("Failed to start admin listener: {}", served.error().message()));
      }
    }).detach();
    // The stop entry of whichever admin listener runs at the stop.
    running_.group->AddFunc([self = shared_from_this()]() -> std::optional<stop::Done> {
      return self->admin_ ? self->admin_->Stop() : stop::AlreadyDone();
    });
  }

  Status listenAdmin(const std::shared_ptr<admin::Server>& server, const std::string& listenAddr) {
    log::Infof("Starting admin listener (Listening on '{}')", listenAddr);
    const std::string what = "Failed to start admin listener";
    auto opened = listenIn([server, listenAddr] { return server->Serve(listenAddr); },
                           [server] { return server->Ready(); }, [server] { return server->Address(); },
                           running_.abort, what);
    if (!opened) return Failf("{}: {}", what, opened.error().message());
    if (!adminEntry_) {
      adminEntry_ = true;
      running_.group->AddFunc([self = shared_from_this()]() -> std::optional<stop::Done> {
        return self->admin_ ? self->admin_->Stop() : stop::AlreadyDone();
      });
    }
    return {};
  }

  std::mutex reloading_;  // one reload at a time
  const Running running_;
  const std::shared_ptr<SignerLive> signer_;
  const std::shared_ptr<VerifierLive> verifier_;
  const std::shared_ptr<admin::Readiness> readiness_ = std::make_shared<admin::Readiness>();
  std::string adminAddr_;
  std::shared_ptr<admin::Server> admin_;
  bool adminEntry_ = false;
  bool watching_ = false;
  std::set<std::string> watched_;
  metrics::Counter reloadSuccesses_;
  metrics::Counter reloadFailures_;
  std::atomic<double> lastSuccess_{0};
  // Last, so the series go before what they read.
  std::vector<metrics::Registration> registered_;
};

}  // namespace

Running RunProxies(const config::Config& cfg) {
  Running running{std::make_shared<stop::Group>(), std::make_shared<AbortChannel>(), {}};
  auto process = std::make_shared<Process>(cfg, running);
  process->Start(cfg);
  running.reload = [process](Result<config::Config> loaded) { process->Reload(std::move(loaded)); };
  return running;
}

}  // namespace sealpost
