#include "cmd/sealpost/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "log/logger.h"

namespace sealpost::cmd {
namespace {

constexpr char kSignalled = 'S';
constexpr char kAborted = 'A';
constexpr char kHangUp = 'H';

// A pipe that wakes the main loop: written by the signal handler and by the
// first abort, read once. It outlives Run when the abort channel still holds
// the callback that writes to it.
class Wakeup {
 public:
  Wakeup() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) log::Fatalf("Failed to create the wake-up pipe: {}", std::strerror(errno));
  }
  ~Wakeup() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  int write_fd() const { return fds_[1]; }
  void Notify(char why) const {
    while (::write(fds_[1], &why, 1) < 0 && errno == EINTR) {
    }
  }
  char Wait() const {
    char why = 0;
    while (::read(fds_[0], &why, 1) < 0 && errno == EINTR) {
    }
    return why;
  }

 private:
  int fds_[2];
};

std::atomic<int> signal_fd{-1};
// Set from a hang-up until the main loop takes it: hang-ups that come while
// one waits or is being applied make one reload, not a byte each.
std::atomic<bool> reload_pending{false};

extern "C" void OnStopSignal(int) {
  int saved_errno = errno;
  char why = kSignalled;
  if (int fd = signal_fd.load(); fd >= 0) (void)!::write(fd, &why, 1);
  errno = saved_errno;
}

extern "C" void OnHangUp(int) {
  int saved_errno = errno;
  char why = kHangUp;
  if (int fd = signal_fd.load(); fd >= 0 && !reload_pending.exchange(true)) (void)!::write(fd, &why, 1);
  errno = saved_errno;
}

// Catches interrupt, terminate and hang-up while it lives, or until
// Restore().
class StopSignals {
 public:
  explicit StopSignals(const Wakeup& wakeup) {
    reload_pending.store(false);
    signal_fd.store(wakeup.write_fd());
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previous_int_);
    ::sigaction(SIGTERM, &action, &previous_term_);
    action.sa_handler = OnHangUp;
    ::sigaction(SIGHUP, &action, &previous_hup_);
    // A parent may have left them blocked; they must reach the handler, and
    // threads started from here on inherit this mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  }
  ~StopSignals() {
    Restore();
    ::sigaction(SIGHUP, &previous_hup_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Gives the two stop signals the handling they had before (their default,
  // in a process started normally). A hang-up is ignored from now on: a
  // reload asked for while stopping must not end the stop's wait for open
  // requests; the handling it had comes back when this object goes.
  void Restore() {
    if (restored_) return;
    restored_ = true;
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGHUP, &ignore, nullptr);
    signal_fd.store(-1);
  }

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  struct sigaction previous_hup_ {};
  bool restored_ = false;
};

}  // namespace

int Run(const config::Config& cfg, const StartProxies& start, const LoadConfig& load) {
  if (!cfg.signer_proxy.enabled && !cfg.verifier_proxy.enabled) {
    log::Errorf("No proxy is enabled. Terminating.");
    return 0;
  }

  // Signals are caught before the proxies start, so one that arrives while
  // they are being created stops them too.
  auto wakeup = std::make_shared<Wakeup>();
  StopSignals signals(*wakeup);
  Running running = start(cfg);
  if (running.abort) running.abort->OnSend([wakeup] { wakeup->Notify(kAborted); });

  // Whichever comes first is taken; nothing is waited for a second time.
  // Only a stop that was asked for is a success: a supervisor must see a
  // proxy that failed to start as failed.
  int status = 1;
  char why = wakeup->Wait();
  for (; why == kHangUp; why = wakeup->Wait()) {
    // Taken before the reload, so a hang-up during it makes one more.
    reload_pending.store(false);
    if (running.reload && load) running.reload(load());
  }
  if (why == kSignalled) {
    log::Infof("Received stop signal. Stopping gracefully...");
    status = 0;
  } else if (auto err = running.abort->TryReceive()) {
    log::Errorf("{}", err->message());
  }

  stop::Done stopped = running.group ? running.group->Stop() : stop::AlreadyDone();
  signals.Restore();
  stopped.Wait();
  return status;
}

}  // namespace sealpost::cmd
