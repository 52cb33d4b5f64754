#include "config/options.h"

#include "config/decode.h"
#include "config/unknownkeys.h"

namespace sealpost::config {

Fields& Fields::Bind(std::string key, std::string& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, bool& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, std::int64_t& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, Duration& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, std::vector<std::string>& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, TextMap& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, URL& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, RegistrableComponentConfig& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, std::optional<RegistrableComponentConfig>& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, std::optional<std::vector<RegistrableComponentConfig>>& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, RecordList list) {
  bindings_.push_back({std::move(key), std::make_shared<const RecordList>(std::move(list))});
  return *this;
}
Fields& Fields::Bind(std::string key, Fields record) {
  bindings_.push_back({std::move(key), std::make_shared<const Fields>(std::move(record))});
  return *this;
}

namespace {

Status Decode(const YAML::Node& options, const Fields& fields, std::string_view path) {
  if (!options.IsDefined() || options.IsNull()) return {};
  // yaml-cpp reports misuse by exceptions; none may escape as a crash.
  try {
    return DecodeRecord(options, fields, path);
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  }
}

}  // namespace

Status DecodeOptions(const YAML::Node& options, const Fields& fields) { return Decode(options, fields, {}); }

Status DecodeOptions(const OwnedNode& options, const Fields& fields) {
  if (auto status = Decode(options, fields, options.path); !status) return status;
  if (CheckOnly()) return Fail(OptionsChecked());
  return {};
}

}  // namespace sealpost::config
