#pragma once
// Options decoding: a component's free-form options map is read into a typed
// options record with the rules of the configuration file (exact keys,
// unknown keys reported by their path and otherwise ignored (see
// config/unknownkeys.h), absent keys keep the record's defaults, a null value
// resets its field, durations as text or integer nanoseconds).
//
//   struct Config { config::Duration purge_interval{}; };
//   Config cfg;
//   auto status = config::DecodeOptions(component.options,
//       config::Fields().Bind("purge_interval", cfg.purge_interval));
//
// A nested record is bound with its own Fields:
//   config::Fields().Bind("registry", cfg.registry)
//                   .Bind("limits", config::Fields().Bind("max", cfg.limits.max));

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "error/error.h"

namespace sealpost::config {

class Fields;

// A list of records, each element of the YAML list decoded into a record of
// its own: clear empties the list, append adds one default record and binds
// its fields. Made by Fields::BindRecords.
struct RecordList {
  std::function<void()> clear;
  std::function<Fields()> append;
};

// The keys of one record and the fields they fill; the fields are borrowed
// and must outlive the decoding.
class Fields {
 public:
  Fields& Bind(std::string key, std::string& field);
  Fields& Bind(std::string key, bool& field);
  Fields& Bind(std::string key, std::int64_t& field);
  Fields& Bind(std::string key, Duration& field);
  Fields& Bind(std::string key, std::vector<std::string>& field);
  // A mapping whose values are texts; given whole, it replaces the field.
  Fields& Bind(std::string key, TextMap& field);
  Fields& Bind(std::string key, URL& field);
  Fields& Bind(std::string key, RegistrableComponentConfig& field);
  // Absent until the key is given as a mapping; a null value makes it absent.
  Fields& Bind(std::string key, std::optional<RegistrableComponentConfig>& field);
  // Absent until the key is given as a list (which replaces it whole).
  Fields& Bind(std::string key, std::optional<std::vector<RegistrableComponentConfig>>& field);
  // A nested record: its keys sit in a mapping under key; a null value
  // resets every field of the record.
  Fields& Bind(std::string key, Fields record);
  // A list of records under key, which replaces field whole; bind(record)
  // gives the Fields of one element:
  //   fields.BindRecords("keys", cfg.keys, [](Key& k) { return Fields().Bind("key_id", k.key_id); });
  template <typename T, typename BindRecord>
  Fields& BindRecords(std::string key, std::vector<T>& field, BindRecord bind) {
    return Bind(std::move(key), RecordList{[&field] { field.clear(); },
                                           [&field, bind] { return bind(field.emplace_back()); }});
  }
  Fields& Bind(std::string key, RecordList list);

  using Target =
      std::variant<std::string*, bool*, std::int64_t*, Duration*, std::vector<std::string>*, TextMap*, URL*,
                   RegistrableComponentConfig*, std::optional<RegistrableComponentConfig>*,
                   std::optional<std::vector<RegistrableComponentConfig>>*,
                   std::shared_ptr<const Fields>, std::shared_ptr<const RecordList>>;
  struct Binding {
    std::string key;
    Target target;
  };
  const std::vector<Binding>& bindings() const { return bindings_; }

 private:
  std::vector<Binding> bindings_;
};

// Decodes options (a mapping or null) into the bound fields. A value that
// does not fit its field fails with an error naming the line, the value and
// the expected type; fields decoded before the failure keep their new values,
// so callers drop the record on error.
Status DecodeOptions(const YAML::Node& options, const Fields& fields);
// The same for a component's options as the configuration gave them: their
// unknown keys are named by their place in the file. Under the policy's
// check_only it ends with OptionsChecked() once the options are decoded.
Status DecodeOptions(const OwnedNode& options, const Fields& fields);

}  // namespace sealpost::config
