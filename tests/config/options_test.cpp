#include "config/options.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace sealpost::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// An options record in the way implementations write theirs.
struct Options {
  Duration rotate_every = 12h;
  std::string key_folder;
  std::int64_t count = 3;
  bool strict = true;
  URL registry;
  std::optional<RegistrableComponentConfig> cache;
  RegistrableComponentConfig key_server;
  struct {
    std::string name = "inner";
    Duration wait = 1s;
  } nested;

  Fields Bindings() {
    return Fields()
        .Bind("rotate_every", rotate_every)
        .Bind("key_folder", key_folder)
        .Bind("count", count)
        .Bind("strict", strict)
        .Bind("registry", registry)
        .Bind("cache", cache)
        .Bind("key_server", key_server)
        .Bind("nested", Fields().Bind("name", nested.name).Bind("wait", nested.wait));
  }
};

TEST(DecodeOptionsTest, AbsentOrNullOptionsKeepTheDefaults) {
  for (const YAML::Node& node : {YAML::Node(), YAML::Load("~"), YAML::Load("{}")}) {
    Options options;
    ASSERT_TRUE(DecodeOptions(node, options.Bindings()));
    EXPECT_EQ(options.rotate_every, 12h);
    EXPECT_EQ(options.count, 3);
    EXPECT_FALSE(options.cache.has_value());
  }
}

TEST(DecodeOptionsTest, GivenKeysReplaceDefaultsAndUnknownOnesAreIgnored) {
  Options options;
  auto status = DecodeOptions(YAML::Load(R"(
rotate_every: 1h
key_folder: /keys
strict: no
registry: https://registry.example/base/
cache: {type: memory}
key_server: {type: keyregistry, options: {registry: 'http://r'}}
nested: {wait: 250ms}
rotate_evry: 5m
)"),
                              options.Bindings());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(options.rotate_every, 1h);
  EXPECT_EQ(options.key_folder, "/keys");
  EXPECT_EQ(options.count, 3);
  EXPECT_FALSE(options.strict);
  ASSERT_TRUE(options.registry.has_value());
  EXPECT_EQ(options.registry->String(), "https://registry.example/base/");
  ASSERT_TRUE(options.cache.has_value());
  EXPECT_EQ(options.cache->type, "memory");
  EXPECT_EQ(options.key_server.type, "keyregistry");
  EXPECT_EQ(options.key_server.options["registry"].Scalar(), "http://r");
  EXPECT_EQ(options.nested.name, "inner");
  EXPECT_EQ(options.nested.wait, 250ms);
}

TEST(DecodeOptionsTest, NullResetsAFieldOrARecord) {
  Options options;
  options.cache = RegistrableComponentConfig{"memory", {}};
  ASSERT_TRUE(DecodeOptions(YAML::Load("{rotate_every: ~, cache: ~, nested: ~}"), options.Bindings()));
  EXPECT_EQ(options.rotate_every, 0s);
  EXPECT_FALSE(options.cache.has_value());
  EXPECT_EQ(options.nested.name, "");
  EXPECT_EQ(options.nested.wait, 0s);
}

TEST(DecodeOptionsTest, OptionsMadeInCodeDecodeLikeTheFile) {
  YAML::Node node(YAML::NodeType::Map);
  node["rotate_every"] = 600;
  node["count"] = "7";
  Options options;
  ASSERT_TRUE(DecodeOptions(node, options.Bindings()));
  EXPECT_EQ(options.rotate_every, 600ns);
  EXPECT_EQ(options.count, 7);
}

TEST(DecodeOptionsTest, WrongTypesFailWithValueAndType) {
  struct {
    const char* yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"rotate_every: often", {"line 1", "`often`", "duration"}},
      {"rotate_every: '90'", {"`90`", "duration"}},
      {"count: many", {"`many`", "int64"}},
      {"strict: 2", {"bool"}},
      {"registry: '%zz'", {"URL"}},
      {"cache: memory", {"component"}},
      {"nested: [1]", {"!!seq", "mapping"}},
      {"x: 1\nnested:\n  wait: later", {"line 3", "`later`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Options options;
    auto status = DecodeOptions(YAML::Load(c.yaml), options.Bindings());
    ASSERT_FALSE(status);
    for (const auto& part : c.want) EXPECT_THAT(status.error().message(), HasSubstr(part));
  }
}

// Component options come from the file through copies of the configuration;
// their errors still name the file's line.
TEST(DecodeOptionsTest, CopiedOptionsKeepTheirLines) {
  support::TempDir dir;
  auto cfg = Load(dir.Write("c.yaml",
                            "sealpost:\n  verifier_proxy:\n    verifier:\n      nonce_storage:\n"
                            "        options:\n          purge_interval: sometimes\n"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  Config copy = *cfg;
  RegistrableComponentConfig storage = copy.verifier_proxy.verifier.nonce_storage;
  Duration purge{};
  auto status = DecodeOptions(storage.options, Fields().Bind("purge_interval", purge));
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("line 6"));
}

TEST(OwnedNodeTest, CopiesShareNothing) {
  RegistrableComponentConfig original{"static", YAML::Load("{iss: me, list: [1, 2]}")};
  RegistrableComponentConfig copy = original;
  copy.options["iss"] = "you";
  copy.options["list"].push_back(3);
  copy.options["added"] = true;  // a lookup that inserts into the copy only
  EXPECT_EQ(original.options["iss"].Scalar(), "me");
  EXPECT_EQ(original.options["list"].size(), 2u);
  EXPECT_FALSE(original.options["added"]);

  RegistrableComponentConfig assigned;
  assigned = original;
  assigned.options["iss"] = "them";
  EXPECT_EQ(original.options["iss"].Scalar(), "me");

  RegistrableComponentConfig moved = std::move(copy);
  EXPECT_EQ(moved.options["iss"].Scalar(), "you");
}

// Both proxies' start-up tasks read their component options at once, each
// from its own copy of the configuration.
TEST(OwnedNodeTest, CopiesCanBeReadAndChangedFromSeveralThreads) {
  Config cfg;
  cfg.verifier_proxy.verifier.nonce_storage.options["extra"] = "x";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = cfg] () mutable {
      for (int i = 0; i < 200; ++i) {
        auto& options = copy.verifier_proxy.verifier.nonce_storage.options;
        Duration purge{};
        ASSERT_TRUE(DecodeOptions(options, Fields().Bind("purge_interval", purge)));
        ASSERT_EQ(purge, 1min);
        options[fmt::format("k{}", i)] = i;
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace sealpost::config
