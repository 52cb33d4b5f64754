// The sealpost binary run as a process: what the command line and the main
// loop show from outside.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.h"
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
         "    \tDefine the logging level. (default \"info\")\n";
}

class SealpostTest : public ::testing::Test {
 protected:
  support::TempDir dir_;
  std::string disabled_ = dir_.Write("disabled.yaml",
                                     "sealpost:\n  signer_proxy:\n    enabled: false\n"
                                     "  verifier_proxy:\n    enabled: off\n");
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
      {missing, {"open " + missing, "No such file"}},
      {bad, {"line 4", "`600`", "duration"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    support::Process p(SEALPOST_BINARY, {"-config", c.path}, "sealpost");
    auto exit = p.Wait(kTimeout);
    EXPECT_EQ(exit.code, 1);
    std::string err = p.Stderr();
    ASSERT_THAT(err, StartsWith(UsageOf("sealpost")));
    std::string fatal = err.substr(UsageOf("sealpost").size());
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

// With a proxy enabled the process runs until told to stop (or until a
// proxy reports that it cannot run); either way it ends with status 0.
TEST_F(SealpostTest, StopSignalEndsWithStatusZero) {
  std::string cfg = dir_.Write("loopback.yaml",
                               "sealpost:\n  signer_proxy:\n    enabled: false\n"
                               "  verifier_proxy:\n    listen_addr: 127.0.0.1:0\n");
  support::Process p(SEALPOST_BINARY, {"-config", cfg});
  if (p.WaitUntilCatching(SIGTERM, kTimeout)) p.Signal(SIGTERM);
  auto exit = p.Wait(kTimeout);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_THAT(p.Stderr(), ::testing::AnyOf(HasSubstr("msg=\"Received stop signal. Stopping gracefully...\""),
                                           HasSubstr("level=error msg=\"Failed to")));
}

}  // namespace
}  // namespace sealpost
