#include "cmd/sealpost/run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.h"

namespace sealpost::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

config::Config Enabled() { return config::Config{}; }

// The handling of sig right now.
void (*Disposition(int sig))(int) {
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  return current.sa_handler;
}

// A stand-in for the proxies: a group with one entry whose stop finishes
// when the test says so, and an abort channel the test writes to.
struct StandIn {
  std::shared_ptr<stop::Group> group = std::make_shared<stop::Group>();
  std::shared_ptr<AbortChannel> abort = std::make_shared<AbortChannel>();
  stop::Done entry_stopped;
  std::atomic<int> stop_calls{0};
  std::atomic<bool> caught_while_stopping{false};

  StandIn() {
    group->AddFunc([this]() -> std::optional<stop::Done> {
      ++stop_calls;
      // Stop runs before the signals are handed back.
      caught_while_stopping = Disposition(SIGTERM) != SIG_DFL;
      return entry_stopped;
    });
  }
  Running running() const { return {group, abort, {}}; }
};

TEST(RunTest, NoProxyEnabledEndsAtOnce) {
  log::Capture capture;
  config::Config cfg;
  cfg.signer_proxy.enabled = false;
  cfg.verifier_proxy.enabled = false;
  bool started = false;
  const int status = cmd::Run(cfg, [&](const config::Config&) {
    started = true;
    return Running{};
  });
  EXPECT_FALSE(started);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_THAT(capture.Lines()[0], HasSubstr("level=error msg=\"No proxy is enabled. Terminating.\""));
}

TEST(RunTest, FirstAbortStopsTheGroupAndOnlyItIsLogged) {
  log::Capture capture;
  StandIn proxies;
  proxies.entry_stopped.Close();
  const int status = cmd::Run(Enabled(), [&](const config::Config& cfg) {
    EXPECT_TRUE(cfg.verifier_proxy.enabled);
    proxies.abort->Send(Error("Failed to start forward proxy: listen tcp :8080: address already in use"));
    proxies.abort->Send(Error("Failed to create JWT verifier: second"));
    return proxies.running();
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(proxies.stop_calls, 1);
  EXPECT_TRUE(proxies.caught_while_stopping);
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
  EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=error msg=\"Failed to start forward proxy: listen tcp :8080: address "
                                  "already in use\""));
}

// The proxies start in tasks of their own; an abort from one of them, while
// the loop already waits, ends the wait.
TEST(RunTest, AbortFromAnotherTaskWhileWaiting) {
  log::Capture capture;
  StandIn proxies;
  std::jthread late;
  cmd::Run(Enabled(), [&](const config::Config&) {
    late = std::jthread([&] {
      proxies.abort->Send(Error("Failed to create reverse proxy: boom"));
      proxies.entry_stopped.Close();
    });
    return proxies.running();
  });
  EXPECT_EQ(proxies.stop_calls, 1);
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Failed to create reverse proxy: boom\""));
}

TEST(RunTest, StopSignalWhileProxiesStartStopsGracefully) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    log::Capture capture;
    StandIn proxies;
    std::jthread finisher;
    const int status = cmd::Run(Enabled(), [&](const config::Config&) {
      ::raise(sig);  // caught: the loop has not even started waiting yet
      finisher = std::jthread([&] { proxies.entry_stopped.Close(); });
      return proxies.running();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(proxies.stop_calls, 1);
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("level=info msg=\"Received stop signal. Stopping gracefully...\"")));
    // An abort that comes after the signal is never taken.
    proxies.abort->Send(Error("late"));
    EXPECT_THAT(capture.Text(), ::testing::Not(HasSubstr("late")));
  }
}

TEST(RunTest, WaitsForEveryEntryToStop) {
  log::Capture capture;
  StandIn proxies;
  std::atomic<bool> returned{false};
  std::jthread loop([&] {
    cmd::Run(Enabled(), [&](const config::Config&) {
      proxies.abort->Send(Error("Failed to create JWT signer: x"));
      return proxies.running();
    });
    returned = true;
  });
  // Bounded: the group is stopped within moments, but Run must not return
  // before its entry has finished.
  for (int i = 0; i < 10000 && proxies.stop_calls == 0; ++i) std::this_thread::sleep_for(1ms);
  int calls_before = proxies.stop_calls;
  bool returned_before = returned;
  proxies.entry_stopped.Close();
  loop.join();
  EXPECT_EQ(calls_before, 1);
  EXPECT_FALSE(returned_before);
  EXPECT_TRUE(returned);
}

// Hang-ups reload one at a time: those that come during a reload make one
// more after it, with the configuration read then; none runs beside another.
// During the stop a hang-up is ignored.
TEST(RunTest, HangUpsDuringAReloadMakeOneMoreAfterIt) {
  log::Capture capture;
  StandIn proxies;
  std::atomic<int> loads{0}, reloads{0}, inside{0}, overlapped{0};
  Running running = proxies.running();
  std::vector<std::string> seen;
  running.reload = [&](Result<config::Config> loaded) {
    if (inside.fetch_add(1) != 0) ++overlapped;
    seen.push_back(loaded ? loaded->admin.listen_addr : loaded.error().message());
    if (++reloads == 1) {
      // Two more hang-ups while this one is applied.
      ::raise(SIGHUP);
      ::raise(SIGHUP);
    } else {
      ::raise(SIGTERM);
    }
    --inside;
  };
  std::jthread finisher;
  const int status = cmd::Run(
      Enabled(),
      [&](const config::Config&) {
        ::raise(SIGHUP);
        finisher = std::jthread([&] {
          for (int i = 0; i < 10000 && proxies.stop_calls == 0; ++i) std::this_thread::sleep_for(1ms);
          // Ignored while stopping: the process is not ended by it.
          ::raise(SIGHUP);
          proxies.entry_stopped.Close();
        });
        return running;
      },
      [&]() -> Result<config::Config> {
        config::Config cfg;
        cfg.admin.listen_addr = "load " + std::to_string(++loads);
        return cfg;
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(overlapped, 0);
  EXPECT_THAT(seen, ElementsAre("load 1", "load 2"));
  EXPECT_EQ(Disposition(SIGHUP), SIG_DFL);
}

// Once stopping has begun, a second terminate signal ends the process at
// once instead of waiting for a stop that does not finish.
TEST(RunDeathTest, SecondSignalDuringASlowStopEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StandIn proxies;  // its entry never finishes stopping
        std::jthread second_signal;
        cmd::Run(Enabled(), [&](const config::Config&) {
          ::raise(SIGTERM);
          second_signal = std::jthread([] {
            for (int i = 0; i < 10000 && Disposition(SIGTERM) != SIG_DFL; ++i) std::this_thread::sleep_for(1ms);
            ::kill(::getpid(), SIGTERM);
          });
          return proxies.running();
        });
        std::_Exit(3);  // not reached: the stop never finishes
      },
      ::testing::KilledBySignal(SIGTERM), "Received stop signal. Stopping gracefully...");
}

}  // namespace
}  // namespace sealpost::cmd
