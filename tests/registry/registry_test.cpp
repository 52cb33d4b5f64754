#include "registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/options.h"

namespace sealpost::registry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A component kind: an abstract class with its few operations.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::chrono::nanoseconds purge_interval() const = 0;
};

class LocalStorage : public Storage {
 public:
  explicit LocalStorage(std::chrono::nanoseconds purge) : purge_(purge) {}
  std::chrono::nanoseconds purge_interval() const override { return purge_; }

 private:
  std::chrono::nanoseconds purge_;
};

using Storages = Registry<Storage>;

// Decodes its options over a default, as implementations do.
Result<Storages::ComponentPtr> NewLocal(const config::RegistrableComponentConfig& cfg) {
  config::Duration purge = 1min;
  if (auto status = config::DecodeOptions(cfg.options, config::Fields().Bind("purge_interval", purge)); !status) {
    return Fail(status.error());
  }
  return std::make_unique<LocalStorage>(purge);
}

Storages Filled() {
  Storages storages({"NonceStorage", "NonceStorage", "NonceStorage"});
  storages.Register("local", NewLocal);
  return storages;
}

config::RegistrableComponentConfig Component(std::string type, const char* options = nullptr) {
  return {std::move(type), options ? YAML::Load(options) : YAML::Node()};
}

TEST(RegistryTest, LookupCallsTheConstructorWithDecodedOptions) {
  Storages storages = Filled();
  struct {
    const char* options;
    std::chrono::nanoseconds want;
  } cases[] = {
      {nullptr, 1min},
      {"{purge_interval: 30s}", 30s},
      {"{purge_intervall: 30s}", 1min},  // misspelt: ignored, the default stays
      {"{purge_interval: 1000}", 1000ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options ? c.options : "no options");
    auto storage = storages.New(Component("local", c.options));
    ASSERT_TRUE(storage) << storage.error().message();
    EXPECT_EQ((*storage)->purge_interval(), c.want);
  }
}

TEST(RegistryTest, ConstructorErrorsPassThroughUnchanged) {
  Storages storages = Filled();
  auto storage = storages.New(Component("local", "{purge_interval: soon}"));
  ASSERT_FALSE(storage);
  EXPECT_THAT(storage.error().message(), HasSubstr("`soon`"));

  const Error failure("no storage today");
  Storages failing({"NonceStorage", "NonceStorage", "NonceStorage"});
  failing.Register("broken", [&](const config::RegistrableComponentConfig&) -> Result<Storages::ComponentPtr> {
    return Fail(failure);
  });
  auto broken = failing.New(Component("broken"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(failure));
}

// The error lists what is registered, in name order, so a typo shows its fix.
TEST(RegistryTest, UnknownTypesAreQuotedAndNamesAreCaseSensitive) {
  Storages storages = Filled();
  struct {
    std::string type;
    std::string want;
  } cases[] = {
      {"Local", "server: unknown NonceStorage \"Local\" (forgotten import?); known: local"},
      {"", "server: unknown NonceStorage \"\" (forgotten import?); known: local"},
      {"a\"b\\c\n", "server: unknown NonceStorage \"a\\\"b\\\\c\\n\" (forgotten import?); known: local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto storage = storages.New(Component(c.type));
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.error().message(), c.want);
  }
}

TEST(RegistryTest, UnknownTypeErrorsListTheRegisteredNamesInOrder) {
  Storages empty({"NonceStorage", "NonceStorage", "NonceStorage"});
  EXPECT_EQ(empty.New(Component("x")).error().message(),
            "server: unknown NonceStorage \"x\" (forgotten import?); known: none");
  Storages several({"NonceStorage", "NonceStorage", "NonceStorage"});
  several.Register("zeta", NewLocal);
  several.Register("alpha", NewLocal);
  several.Register("mu", NewLocal);
  EXPECT_EQ(several.New(Component("x")).error().message(),
            "server: unknown NonceStorage \"x\" (forgotten import?); known: alpha, mu, zeta");
}

// Kinds whose constructors also take the signer's parameters.
TEST(RegistryTest, ExtraConstructorArgumentsArePassedOn) {
  Registry<Storage, const config::SignerParams&> keys({"Constructor", "Constructor", "Constructor"});
  keys.Register("preshared", [](const config::RegistrableComponentConfig&, const config::SignerParams& params)
                                 -> Result<std::unique_ptr<Storage>> {
    return std::make_unique<LocalStorage>(params.expiration_time);
  });
  config::SignerParams params;
  params.expiration_time = 7s;
  auto key = keys.New(Component("preshared"), params);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)->purge_interval(), 7s);
}

TEST(RegistryDeathTest, NilAndDuplicateRegistrationsEndTheProcess) {
  EXPECT_DEATH(
      {
        Storages storages({"Verifier Constructor", "Verifier Constructor type", "Verifier Constructor type"});
        storages.Register("static", nullptr);
      },
      "server: could not register nil Verifier Constructor\"");
  EXPECT_DEATH(
      {
        Storages storages({"Verifier Constructor", "Verifier Constructor type", "Verifier Constructor type"});
        storages.Register("static", NewLocal);
        storages.Register("static", NewLocal);
      },
      "server: could not register duplicate Verifier Constructor type: static\"");
}

}  // namespace
}  // namespace sealpost::registry
