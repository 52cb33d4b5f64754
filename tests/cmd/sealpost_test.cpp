// The sealpost binary run as a process: what the command line and the main
// loop show from outside.

#include <signal.h>

#include <algorithm>

#include <thread>

#include <boost/asio/detail/config.hpp>
#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/rsakeys.h"
#include "support/tempdir.h"

namespace sealpost {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr auto kTimeout = 30s;

std::string UsageOf(const std::string& invocation) {
  return "Usage of " + invocation +
         ":\n"
         "  -config string\n"
         "    \tLoad configuration from the specified yaml file.\n"
         "  -log-level string\n"
         "    \tDefine the logging level: panic, fatal, error, warn (or warning), info or debug. (default \"info\")\n"
         "  -strict-config\n"
         "    \tRefuse configuration keys that no setting takes, instead of warning about them.\n"
         "  -version\n"
         "    \tPrint the version and exit.\n";
}

class SealpostTest : public ::testing::Test {
 protected:
  support::TempDir dir_;
  std::string disabled_ = dir_.Write("disabled.yaml",
                                     "sealpost:\n  signer_proxy:\n    enabled: false\n"
                                     "  verifier_proxy:\n    enabled: off\n");

  // A verifier proxy that can run (its upstream need not answer); empty
  // when its keys could not be made.
  std::string VerifierConfig() {
    auto keys = support::MakeRSAKeyFiles(dir_, "issuer");
    if (!keys) return "";
    return dir_.Write("verifier.yaml", fmt::format(R"(sealpost:
  signer_proxy:
    enabled: false
  verifier_proxy:
    listen_addr: 127.0.0.1:0
    verifier:
      upstream: http://127.0.0.1:9
      audience: http://service.example
      key_server:
        type: preshared
        options: {{issuer: me, key_id: k1, public_key_path: '{}'}}
)",
                                                   keys->public_pem));
  }

  // Sends a stop signal to a serving proxy: it ends with status 0, no error logged.
  static void ExpectStopsGracefully(support::Process& p, int sig) {
    p.Signal(sig);
    auto exit = p.Wait(kTimeout);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("level=error")));
  }

  // Bounded wait for the proxy to come up, before a signal is sent.
  static void WaitForStart(const support::Process& p) {
    for (int i = 0; i < 6000 && p.Stderr().find("Starting reverse proxy") == std::string::npos; ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST_F(SealpostTest, HelpShowsOnlyTheUsageAndEndsWithStatusTwo) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    support::Process p(SEALPOST_BINARY, {flag}, "sealpost-under-test");
    auto exit = p.Wait(kTimeout);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(p.Stderr(), UsageOf("sealpost-under-test"));
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST_F(SealpostTest, BadFlagsShowTheMessageThenTheUsage) {
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose\n"},
      {{"-config"}, "flag needs an argument: -config\n"},
      {{"---log-level=x"}, "bad flag syntax: ---log-level=x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    support::Process p(SEALPOST_BINARY, c.args, "./sealpost");
    auto exit = p.Wait(kTimeout);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(p.Stderr(), c.message + UsageOf("./sealpost"));
  }
}

TEST_F(SealpostTest, ConfigurationThatCannotBeLoadedIsFatal) {
  std::string missing = (dir_.path() / "missing.yaml").string();
  std::string bad = dir_.Write("bad.yaml", "sealpost:\n  verifier_proxy:\n    verifier:\n      max_ttl: '600'\n");
  struct {
    std::string path;
    std::vector<std::string> parts;
  } cases[] = {
      {missing, {"open " + missing + ": no such file or directory"}},
      {bad, {"line 4", "`600`", "duration"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    support::Process p(SEALPOST_BINARY, {"-config", c.path}, "sealpost");
    auto exit = p.Wait(kTimeout);
    EXPECT_EQ(exit.code, 1);
    // Only the error: the usage belongs to command-line errors.
    std::string fatal = p.Stderr();
    EXPECT_THAT(fatal, MatchesRegex("time=\"[^\"]+\" level=fatal msg=\"Failed to load configuration: .*\"\n"));
    for (const auto& part : c.parts) EXPECT_THAT(fatal, HasSubstr(part));
  }
}

TEST_F(SealpostTest, UnknownLogLevelIsFatal) {
  support::Process p(SEALPOST_BINARY, {"-config", disabled_, "-log-level", "verbose"});
  auto exit = p.Wait(kTimeout);
  EXPECT_EQ(exit.code, 1);
  EXPECT_THAT(p.Stderr(), MatchesRegex("time=\"[^\"]+\" level=fatal msg=\"Failed to parse the log level: not a "
                                       "valid log level: \\\\\"verbose\\\\\"\"\n"));
}

TEST_F(SealpostTest, NoProxyEnabledEndsWithStatusZero) {
  struct {
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {{"-config", disabled_}, true},
      {{"-config=" + disabled_, "-log-level", "WARNING"}, true},
      {{"--config", disabled_, "--", "-bogus"}, true},
      {{"-config", disabled_, "extra", "-bogus"}, true},
      {{"-config", disabled_, "-log-level", "panic"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    support::Process p(SEALPOST_BINARY, c.args);
    auto exit = p.Wait(kTimeout);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0);
    if (c.shown) {
      EXPECT_THAT(p.Stderr(), MatchesRegex("time=\"[^\"]+\" level=error msg=\"No proxy is enabled. Terminating.\"\n"));
    } else {
      EXPECT_EQ(p.Stderr(), "");
    }
  }
}

// The built-in defaults alone never run (both proxies need keys, the
// verifier an upstream): no -config is a command-line error that says so.
TEST_F(SealpostTest, NoConfigurationFileIsACommandLineError) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-config="}, {"-log-level", "debug"}}) {
    SCOPED_TRACE(args.size());
    support::Process p(SEALPOST_BINARY, args, "sealpost");
    auto exit = p.Wait(kTimeout);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 2);
    EXPECT_EQ(p.Stderr(), "no configuration file given: use -config FILE\n" + UsageOf("sealpost"));
  }
}

TEST_F(SealpostTest, VersionIsPrintedOnStandardOutput) {
  support::Process p(SEALPOST_BINARY, {"-version"});
  auto exit = p.Wait(kTimeout);
  EXPECT_EQ(exit.code, 0);
  EXPECT_THAT(p.Stdout(), MatchesRegex("sealpost [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(p.Stderr(), "");
}

// A mistyped key is warned about, once, by its path in the file and with the
// key it is closest to; -strict-config makes it fatal. The level governs the
// warnings, as it does every other line.
TEST_F(SealpostTest, UnknownKeysAreWarnedOrWithStrictConfigFatal) {
  std::string typo = dir_.Write("typo.yaml",
                                "sealpost:\n  signer_proxy:\n    enabled: false\n"
                                "  verifier_proxy:\n    enabled: false\n    listen_adr: :9\n");
  const std::string text = "unknown key sealpost.verifier_proxy.listen_adr (did you mean listen_addr?)";
  {
    support::Process p(SEALPOST_BINARY, {"-config", typo});
    EXPECT_EQ(p.Wait(kTimeout).code, 0);
    const std::string err = p.Stderr();
    EXPECT_THAT(err, StartsWith("time=\""));
    EXPECT_THAT(err, HasSubstr("\" level=warning msg=\"" + text + "\"\ntime=\""));
    EXPECT_THAT(err, EndsWith("\" level=error msg=\"No proxy is enabled. Terminating.\"\n"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  }
  {
    support::Process p(SEALPOST_BINARY, {"-config", typo, "-log-level", "error"});
    EXPECT_EQ(p.Wait(kTimeout).code, 0);
    EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("unknown key")));
  }
  {
    support::Process p(SEALPOST_BINARY, {"-config", typo, "-strict-config"});
    EXPECT_EQ(p.Wait(kTimeout).code, 1);
    const std::string err = p.Stderr();
    EXPECT_THAT(err, StartsWith("time=\""));
    EXPECT_THAT(err, EndsWith("\" level=fatal msg=\"Failed to load configuration: " + text + "\"\n"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// A verifier proxy that can run: it serves until told to stop, then stops
// gracefully and ends with status 0.
TEST_F(SealpostTest, StopSignalStopsAServingProxyGracefully) {
  std::string cfg = VerifierConfig();
  ASSERT_FALSE(cfg.empty());
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    support::Process p(SEALPOST_BINARY, {"-config", cfg});
    WaitForStart(p);
    ASSERT_THAT(p.Stderr(), HasSubstr("level=info msg=\"Starting reverse proxy (Listening on '127.0.0.1:0')\""));
    ExpectStopsGracefully(p, sig);
    EXPECT_THAT(p.Stderr(), HasSubstr("level=info msg=\"Received stop signal. Stopping gracefully...\"\n"));
  }
}

// A kernel that refuses io_uring (here a seccomp filter on io_uring_setup):
// a build on epoll never asks for it and serves; a build on io_uring has
// nothing to fall back to and stops at start, saying why, instead of
// aborting on its first socket.
TEST_F(SealpostTest, KernelThatRefusesIoUringStopsOnlyAnIoUringBuild) {
  std::string cfg = VerifierConfig();
  ASSERT_FALSE(cfg.empty());
  support::Process p(REFUSE_IO_URING, {SEALPOST_BINARY, "-config", cfg});
#if defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  auto exit = p.Wait(kTimeout);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 1);
  EXPECT_THAT(p.Stderr(), HasSubstr("level=fatal msg=\"This build runs its sockets on io_uring, which the kernel "
                                    "refuses here (io_uring_queue_init: Operation not permitted"));
  EXPECT_THAT(p.Stderr(), HasSubstr("use a build without SEALPOST_IO_URING"));
  EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("Starting reverse proxy")));
#else
  WaitForStart(p);
  ASSERT_THAT(p.Stderr(), HasSubstr("Starting reverse proxy"));
  ExpectStopsGracefully(p, SIGTERM);
#endif
}

}  // namespace
}  // namespace sealpost
