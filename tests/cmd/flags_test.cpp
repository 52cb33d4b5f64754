#include "cmd/sealpost/flags.h"

#include <gtest/gtest.h>

namespace sealpost::cmd {
namespace {

TEST(UsageTest, ListsTheFlagsInNameOrderWithTheirDefaults) {
  EXPECT_EQ(Usage("./sealpost"),
            "Usage of ./sealpost:\n"
            "  -config string\n"
            "    \tLoad configuration from the specified yaml file.\n"
            "  -log-level string\n"
            "    \tDefine the logging level: panic, fatal, error, warn (or warning), info or debug. (default \"info\")\n"
            "  -strict-config\n"
            "    \tRefuse configuration keys that no setting takes, instead of warning about them.\n"
            "  -version\n"
            "    \tPrint the version and exit.\n");
}

TEST(ParseFlagsTest, SingleDashConventions) {
  struct {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    std::string level;
  } cases[] = {
      {"nothing", {}, "", "info"},
      {"separate value", {"-config", "a.yaml"}, "a.yaml", "info"},
      {"joined value", {"-config=a.yaml", "-log-level=debug"}, "a.yaml", "debug"},
      {"two dashes", {"--config", "a.yaml", "--log-level", "warn"}, "a.yaml", "warn"},
      {"empty joined value", {"-config="}, "", "info"},
      {"value that looks like a flag", {"-config", "-log-level"}, "-log-level", "info"},
      {"value with an equals sign", {"-config=a=b"}, "a=b", "info"},
      {"the last one wins", {"-config", "a", "-config", "b"}, "b", "info"},
      {"stops at --", {"-config", "a", "--", "-log-level", "x"}, "a", "info"},
      {"stops at the first non-flag", {"-config", "a", "run", "-log-level", "x"}, "a", "info"},
      {"a lone dash is a non-flag", {"-", "-log-level", "x"}, "", "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = ParseFlags(c.args);
    ASSERT_TRUE(flags) << flags.error().message;
    EXPECT_EQ(flags->config, c.config);
    EXPECT_EQ(flags->log_level, c.level);
  }
}

TEST(ParseFlagsTest, SwitchesStandAloneOrTakeABooleanAfterAnEqualsSign) {
  struct {
    const char* name;
    std::vector<std::string> args;
    bool strict, version;
    std::string config;
  } cases[] = {
      {"off by default", {"-config", "a"}, false, false, "a"},
      {"alone", {"-strict-config", "-config", "a"}, true, false, "a"},
      {"two dashes", {"--version"}, false, true, ""},
      {"joined true", {"-strict-config=true"}, true, false, ""},
      {"joined false", {"-strict-config", "-strict-config=0"}, false, false, ""},
      // A switch takes no separate value: what follows is the next argument.
      {"never the next argument", {"-strict-config", "false", "-config", "a"}, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = ParseFlags(c.args);
    ASSERT_TRUE(flags);
    EXPECT_EQ(flags->strict_config, c.strict);
    EXPECT_EQ(flags->version, c.version);
    EXPECT_EQ(flags->config, c.config);
  }
}

TEST(ParseFlagsTest, ErrorsAndHelp) {
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-h=1"}, ""},
      {{"-config", "a", "-h"}, ""},
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-Config", "a"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--log-level"}, "flag needs an argument: -log-level"},
      {{"---config", "a"}, "bad flag syntax: ---config"},
      {{"-=a"}, "bad flag syntax: -=a"},
      {{"-strict-config=maybe"}, "invalid boolean value \"maybe\" for -strict-config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto flags = ParseFlags(c.args);
    ASSERT_FALSE(flags);
    EXPECT_EQ(flags.error().message, c.message);
  }
}

}  // namespace
}  // namespace sealpost::cmd
