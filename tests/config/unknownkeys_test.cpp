#include "config/unknownkeys.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/options.h"
#include "support/tempdir.h"

namespace sealpost::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects what is reported; the policy is the process's, so each test
// puts the default back.
class UnknownKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUnknownKeyPolicy({.report = [this](const UnknownKey& key) { reported_.push_back(key.Text()); }});
  }
  void TearDown() override { SetUnknownKeyPolicy({}); }

  Result<Config> LoadText(const std::string& text) { return Load(dir_.Write("c.yaml", text)); }

  support::TempDir dir_;
  std::vector<std::string> reported_;
};

TEST_F(UnknownKeysTest, EachIsNamedByItsPathWithTheClosestKnownKey) {
  struct {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a typo in a proxy's key", "sealpost:\n  verifier_proxy:\n    listen_adr: :9\n",
       {"unknown key sealpost.verifier_proxy.listen_adr (did you mean listen_addr?)"}},
      {"two letters swapped", "sealpost:\n  signer_proxy:\n    enabeld: false\n",
       {"unknown key sealpost.signer_proxy.enabeld (did you mean enabled?)"}},
      {"the root key", "sealpst:\n  signer_proxy: {}\n", {"unknown key sealpst (did you mean sealpost?)"}},
      {"nothing near", "sealpost:\n  admin:\n    colour: blue\n", {"unknown key sealpost.admin.colour"}},
      {"beside a component's type",
       "sealpost:\n  verifier_proxy:\n    verifier:\n      key_server:\n        typ: preshared\n",
       {"unknown key sealpost.verifier_proxy.verifier.key_server.typ (did you mean type?)"}},
      {"in a list of components",
       "sealpost:\n  verifier_proxy:\n    verifier:\n      claims_verifiers:\n        - type: static\n"
       "          option: {}\n",
       {"unknown key sealpost.verifier_proxy.verifier.claims_verifiers[0].option (did you mean options?)"}},
      {"brought in by a merge key",
       "base: &base {listen_addr: ':1', shutdown_timout: 1s}\n"
       "sealpost:\n  signer_proxy:\n    <<: *base\n",
       {"unknown key base", "unknown key sealpost.signer_proxy.shutdown_timout (did you mean shutdown_timeout?)"}},
      {"known keys only", "sealpost:\n  verifier_proxy:\n    listen_addr: :9\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reported_.clear();
    auto cfg = LoadText(c.text);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(reported_, c.want);
  }
}

TEST_F(UnknownKeysTest, TheKnownKeysStillTakeEffect) {
  auto cfg = LoadText("sealpost:\n  verifier_proxy:\n    listen_adr: :9\n    listen_addr: :7\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->verifier_proxy.listen_addr, ":7");
}

TEST_F(UnknownKeysTest, StrictRefusesTheFirst) {
  SetUnknownKeyPolicy({.strict = true});
  auto cfg = LoadText("sealpost:\n  verifier_proxy:\n    listen_adr: :9\n");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "unknown key sealpost.verifier_proxy.listen_adr (did you mean listen_addr?)");
}

// A component's options keep their place in the file, so the component's
// own decoding names them.
TEST_F(UnknownKeysTest, ComponentOptionsAreNamedByTheirPlaceInTheFile) {
  auto cfg = LoadText(
      "sealpost:\n  verifier_proxy:\n    verifier:\n      key_server:\n        type: preshared\n"
      "        options: {public_key_pth: /k.pem, cache: {type: memory, options: {sise: 1}}}\n");
  ASSERT_TRUE(cfg);
  EXPECT_THAT(reported_, IsEmpty());
  std::string path;
  RegistrableComponentConfig cache;
  ASSERT_TRUE(DecodeOptions(cfg->verifier_proxy.verifier.key_server.options,
                            Fields().Bind("public_key_path", path).Bind("cache", cache)));
  std::int64_t size = 0;
  ASSERT_TRUE(DecodeOptions(cache.options, Fields().Bind("size", size)));
  EXPECT_THAT(reported_,
              ElementsAre("unknown key sealpost.verifier_proxy.verifier.key_server.options.public_key_pth "
                          "(did you mean public_key_path?)",
                          "unknown key sealpost.verifier_proxy.verifier.key_server.options.cache.options.sise "
                          "(did you mean size?)"));

  // Copies of the configuration keep the place too.
  const Config copy = *cfg;
  reported_.clear();
  ASSERT_TRUE(DecodeOptions(copy.verifier_proxy.verifier.key_server.options, Fields().Bind("public_key_path", path)));
  EXPECT_EQ(reported_.size(), 2u);  // public_key_pth and cache
}

// The default nonce storage's options stay merged under another type; they
// are no key of the file's.
TEST_F(UnknownKeysTest, KeysMadeInCodeAreNoTypos) {
  auto cfg = LoadText(
      "sealpost:\n  verifier_proxy:\n    verifier:\n      nonce_storage:\n        type: redis\n"
      "        options: {url: 'redis://127.0.0.1:6379', timout: 1s}\n");
  ASSERT_TRUE(cfg);
  const auto& storage = cfg->verifier_proxy.verifier.nonce_storage;
  ASSERT_TRUE(storage.options["purge_interval"]);
  std::string url;
  Duration timeout{};
  ASSERT_TRUE(DecodeOptions(storage.options, Fields().Bind("url", url).Bind("timeout", timeout)));
  EXPECT_THAT(reported_, ElementsAre("unknown key sealpost.verifier_proxy.verifier.nonce_storage.options.timout "
                                     "(did you mean timeout?)"));
}

TEST_F(UnknownKeysTest, CheckOnlyEndsOptionsDecodingWithItsOwnError) {
  SetUnknownKeyPolicy({.report = [this](const UnknownKey& key) { reported_.push_back(key.Text()); },
                       .check_only = true});
  auto cfg = LoadText("sealpost:\n  signer_proxy:\n    signer:\n      private_key:\n        type: preshared\n");
  ASSERT_TRUE(cfg);
  std::string path = "unchanged";
  auto decoded = DecodeOptions(cfg->signer_proxy.signer.private_key.options, Fields().Bind("path", path));
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().Is(OptionsChecked()));
  // Options made in code, not read from the file, are no component's.
  EXPECT_TRUE(DecodeOptions(YAML::Load("{path: x}"), Fields().Bind("path", path)));
  EXPECT_EQ(path, "x");
}

TEST(ClosestKeyTest, OnlyLikelyTyposAreSuggested) {
  const std::string_view known[] = {"listen_addr", "type", "options", "max_ttl", "max_skew"};
  struct {
    std::string_view key, want;
  } cases[] = {
      {"listen_adr", "listen_addr"}, {"lisetn_addr", "listen_addr"}, {"typ", "type"},
      {"max_tll", "max_ttl"},        {"max", ""},                    {"ab", ""},
      {"colour", ""},                {"OPTIONS", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ClosestKey(c.key, known), c.want);
  }
}

}  // namespace
}  // namespace sealpost::config
