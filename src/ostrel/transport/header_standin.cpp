// Header map code for builds that do not yet contain the engine library.

#include <algorithm>
#include <cctype>

#include "ostrel/http.h"

namespace sealpost::ostrel {
namespace {
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

void Header::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}
void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}
void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return SameName(field.name, name); });
}
std::string Header::Get(std::string_view name) const {
  for (const auto& field : fields_) {
    if (SameName(field.name, name)) return field.value;
  }
  return "";
}
std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& field : fields_) {
    if (SameName(field.name, name)) values.push_back(field.value);
  }
  return values;
}
bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& field) { return SameName(field.name, name); });
}

}  // namespace sealpost::ostrel
