#pragma once
// A table from type name to constructor for one kind of pluggable component.
// Each kind instantiates it with its own nouns for the three messages:
//
//   using Storages = registry::Registry<NonceStorage>;
//   Storages& storages() {
//     static Storages table({"NonceStorage", "NonceStorage", "NonceStorage"});
//     return table;
//   }
//
// Registration happens once, before the command line is parsed; lookups only
// read the table afterwards, so it needs no lock.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/error.h"
#include "log/logger.h"
#include "text/quote.h"

namespace sealpost::registry {

struct Nouns {
  std::string_view nil;        // "server: could not register nil <nil>"
  std::string_view duplicate;  // "server: could not register duplicate <duplicate>: <name>"
  std::string_view unknown;    // "server: unknown <unknown> \"<name>\" (forgotten import?); known: a, b"
};

template <typename Component, typename... Args>
class Registry {
 public:
  using ComponentPtr = std::unique_ptr<Component>;
  using Constructor =
      std::function<Result<ComponentPtr>(const config::RegistrableComponentConfig&, Args...)>;

  explicit Registry(Nouns nouns) : nouns_(nouns) {}

  // A null constructor or a name already taken is a programming error and
  // ends the process.
  void Register(std::string name, Constructor constructor) {
    if (!constructor) log::Panicf("server: could not register nil {}", nouns_.nil);
    if (constructors_.contains(name)) {
      log::Panicf("server: could not register duplicate {}: {}", nouns_.duplicate, name);
    }
    constructors_.emplace(std::move(name), std::move(constructor));
  }

  // Calls the constructor registered under the configuration's type and
  // returns its result unchanged.
  Result<ComponentPtr> New(const config::RegistrableComponentConfig& component, Args... args) const {
    auto found = constructors_.find(component.type);
    if (found == constructors_.end()) {
      return Failf("server: unknown {} {} (forgotten import?); known: {}", nouns_.unknown,
                   text::Quote(component.type), KnownNames());
    }
    return found->second(component, std::forward<Args>(args)...);
  }

 private:
  const Nouns nouns_;
  // The registered type names in name order ("keyregistry, preshared"), or
  // "none".
  std::string KnownNames() const {
    std::string names;
    for (const auto& entry : constructors_) names += (names.empty() ? "" : ", ") + entry.first;
    return names.empty() ? "none" : names;
  }

  std::map<std::string, Constructor, std::less<>> constructors_;
};

}  // namespace sealpost::registry
