#include "sealpost/runproxies.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/readiness.h"
#include "admin/adminlistener.h"
#include "log/logger.h"
#include "metrics/process.h"
#include "metrics/registry.h"
#include "sealpost/liveproxy.h"

namespace sealpost {
namespace {

// The process's proxies and admin listener as they run now, and the reload
// that changes them.
class Process : public std::enable_shared_from_this<Process> {
 public:
  Process(const config::Config& cfg, Running running)
      : running_(std::move(running)),
        signer_(std::make_shared<SignerLive>(cfg.signer_proxy, running_.abort)),
        verifier_(std::make_shared<VerifierLive>(cfg.verifier_proxy, running_.abort)),
        adminAddr_(cfg.admin.listen_addr) {}

  void Start(const config::Config& cfg) {
    // Without an admin listener nothing is measured and nothing is watched.
    metrics::SetEnabled(!cfg.admin.listen_addr.empty());
    if (!cfg.admin.listen_addr.empty()) {
      watch(cfg);
      startAdmin(cfg.admin);
    }
    startProxy(signer_, cfg.signer_proxy.enabled);
    startProxy(verifier_, cfg.verifier_proxy.enabled);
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
  // A proxy's stop entry, which stops what the proxy holds at the time of
  // the stop, and its start-up task.
  template <class Live>
  void startProxy(const std::shared_ptr<Live>& live, bool enabled) {
    running_.group->AddFunc([live]() -> std::optional<stop::Done> { return live->Stop(); });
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
    std::shared_ptr<admin::AdminListener> admin;
    const bool adminMoved = next.admin.listen_addr != adminAddr_;
    if (adminMoved && !next.admin.listen_addr.empty()) {
      if (adminFirst) watch(next);
      warnBeyondThisHost(next.admin.listen_addr);
      admin = std::make_shared<admin::AdminListener>(metrics::Default(), readiness_, next.admin);
      if (auto opened = listenAdmin(admin, next.admin.listen_addr); !opened) {
        SignerLive::Discard(*signer);
        VerifierLive::Discard(*verifier);
        return Fail(opened.error());
      }
    }

    signer_->Commit(*signer);
    verifier_->Commit(*verifier);
    if (watching_) watchProxies(next);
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
    watchProxies(cfg);
  }

  void watchProxies(const config::Config& cfg) {
    watchProxy(*signer_, cfg.signer_proxy.enabled);
    watchProxy(*verifier_, cfg.verifier_proxy.enabled);
  }

  // Once per proxy, when it is first enabled while watched.
  template <class Live>
  void watchProxy(Live& live, bool enabled) {
    if (!enabled || !watched_.insert(live.Name()).second) return;
    readiness_->Add([&live](admin::Readiness::Answer answer) { live.NotReady(answer); });
    registered_.push_back(metrics::Default().NewGaugeFunc(
        "sealpost_open_connections", "Client connections the proxy is serving.", {{"proxy", live.Name()}},
        [&live] { return static_cast<double>(live.OpenConnections()); }));
    // Read through the proxy at each scrape: a reload may replace the counts' owner.
    auto upgrades = [&live](std::atomic<std::int64_t> ostrel::UpgradeCounts::*count) {
      return [&live, count] {
        auto counts = live.Upgrades();
        return counts ? static_cast<double>(((*counts).*count).load(std::memory_order_relaxed)) : 0.0;
      };
    };
    const char* help = "Requests that asked to switch protocols (a WebSocket), by result: accepted when the "
                       "upstream switched, refused when served as plain HTTP.";
    registered_.push_back(metrics::Default().NewCounterFunc("sealpost_upgrades_total", help,
                                                            {{"proxy", live.Name()}, {"result", "accepted"}},
                                                            upgrades(&ostrel::UpgradeCounts::accepted)));
    registered_.push_back(metrics::Default().NewCounterFunc("sealpost_upgrades_total", help,
                                                            {{"proxy", live.Name()}, {"result", "refused"}},
                                                            upgrades(&ostrel::UpgradeCounts::refused)));
    registered_.push_back(metrics::Default().NewGaugeFunc(
        "sealpost_open_upgraded_connections", "Connections that switched protocols and are open now.",
        {{"proxy", live.Name()}}, upgrades(&ostrel::UpgradeCounts::open)));
  }

  // The admin listener answers anyone who reaches it.
  static void warnBeyondThisHost(const std::string& listenAddr) {
    if (ThisHostOnly(listenAddr)) return;
    log::Warnf("The admin listener is to listen on '{}', beyond this host: anyone who can reach it can read the "
               "metrics and hold its connections",
               listenAddr);
  }

  void startAdmin(const config::AdminConfig& cfg) {
    const std::string& listenAddr = cfg.listen_addr;
    warnBeyondThisHost(listenAddr);
    auto server = std::make_shared<admin::AdminListener>(metrics::Default(), readiness_, cfg);
    admin_ = server;
    std::thread([abort = running_.abort, listenAddr, server] {
      log::Infof("Starting admin listener (Listening on '{}')", listenAddr);
      if (auto served = server->Serve(listenAddr); !served) {
        abort->Send(Errorf("Failed to start admin listener: {}", served.error().message()));
      }
    }).detach();
    addAdminStopEntry();
  }

  // Once: the stop entry of whichever admin listener runs at the stop.
  void addAdminStopEntry() {
    if (adminEntry_) return;
    adminEntry_ = true;
    running_.group->AddFunc([self = shared_from_this()]() -> std::optional<stop::Done> {
      return self->admin_ ? self->admin_->Stop() : stop::AlreadyDone();
    });
  }

  Status listenAdmin(const std::shared_ptr<admin::AdminListener>& server, const std::string& listenAddr) {
    log::Infof("Starting admin listener (Listening on '{}')", listenAddr);
    const std::string what = "Failed to start admin listener";
    auto opened = ListenIn([server, listenAddr] { return server->Serve(listenAddr); },
                           [server] { return server->Ready(); }, [server] { return server->Address(); },
                           running_.abort, what);
    if (!opened) return Failf("{}: {}", what, opened.error().message());
    addAdminStopEntry();
    return {};
  }

  std::mutex reloading_;  // one reload at a time
  const Running running_;
  const std::shared_ptr<SignerLive> signer_;
  const std::shared_ptr<VerifierLive> verifier_;
  const std::shared_ptr<admin::Readiness> readiness_ = std::make_shared<admin::Readiness>();
  std::string adminAddr_;
  std::shared_ptr<admin::AdminListener> admin_;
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
