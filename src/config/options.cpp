#include "config/options.h"

#include "config/decode.h"

namespace sealpost::config {

Fields& Fields::Bind(std::string key, std::string& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, bool& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, std::int64_t& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, Duration& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, std::vector<std::string>& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, URL& field) { bindings_.push_back({std::move(key), &field}); return *this; }
Fields& Fields::Bind(std::string key, RegistrableComponentConfig& field) { bindings_.push_back({std::move(key), &field}); return *this; }

Status DecodeOptions(const YAML::Node& options, const Fields& fields) {
  if (!options || options.IsNull()) return {};
  return DecodeRecord(options, fields);
}

}  // namespace sealpost::config
