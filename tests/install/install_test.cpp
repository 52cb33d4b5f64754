// The tree installs into a prefix of its own, what it installs runs, and
// systemd accepts the unit it ships.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/client.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace sealpost {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One installation shared by the tests of this file.
class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new support::TempDir;
    auto installed = support::Run(
        fmt::format("cmake --install '{}' --prefix '{}' 2>&1", SEALPOST_BUILD_DIR, prefix_->path().string()));
    installed_ = installed.exit_code == 0;
    log_ = installed.out;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(installed_) << log_; }

  static fs::path Prefix() { return prefix_->path(); }

 private:
  static inline support::TempDir* prefix_ = nullptr;
  static inline bool installed_ = false;
  static inline std::string log_;
};

TEST_F(Install, PutsEachFileInItsPlace) {
  for (const char* file : {"bin/sealpost", "bin/sealpost-token", "share/doc/sealpost/README.md", "share/doc/sealpost/docs/deployment.md",
                           "share/doc/sealpost/examples/preshared-keys.yaml", "share/doc/sealpost/examples/disabled.yaml",
                           "lib/systemd/system/sealpost.service", "lib/sysusers.d/sealpost.conf"}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(Prefix() / file));
  }
  const auto permissions = fs::status(Prefix() / "bin/sealpost").permissions();
  EXPECT_NE(permissions & fs::perms::others_exec, fs::perms::none);
}

TEST_F(Install, InstalledBinaryRunsAnInstalledExample) {
  support::Process sealpost((Prefix() / "bin/sealpost").string(),
                            {"-config", (Prefix() / "share/doc/sealpost/examples/disabled.yaml").string()});
  auto exit = sealpost.Wait(std::chrono::seconds(20));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0);
  EXPECT_THAT(sealpost.Stderr(), HasSubstr("No proxy is enabled. Terminating."));
}

// The unit names what this install put in place, under its prefix.
TEST_F(Install, TheUnitNamesTheInstalledFiles) {
  const std::string unit = ReadFile(Prefix() / "lib/systemd/system/sealpost.service");
  EXPECT_THAT(unit, HasSubstr("\nExecStart=" + (Prefix() / "bin/sealpost").string() +
                              " -config /etc/sealpost/sealpost.yaml\n"));
  EXPECT_THAT(unit, HasSubstr("\nDocumentation=file:" + (Prefix() / "share/doc/sealpost/README.md").string() + "\n"));
  EXPECT_THAT(unit, Not(HasSubstr("@")));
}

TEST_F(Install, SystemdAcceptsTheUnit) {
  if (support::Run("command -v systemd-analyze >/dev/null").exit_code != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
  const std::string path = (Prefix() / "lib/systemd/system/sealpost.service").string();
  auto verified = support::Run(fmt::format("systemd-analyze verify '{}' 2>&1", path));
  EXPECT_EQ(verified.exit_code, 0) << verified.out;
  EXPECT_THAT(verified.out, Not(HasSubstr("sealpost.service:"))) << verified.out;
}

}  // namespace
}  // namespace sealpost
