#include "ostrel/http/header.h"

#include <algorithm>

namespace sealpost::ostrel {

void Header::Add(std::string name, std::string value) {
  // Messages carry a handful of fields: room for several at once instead of
  // a regrowth at every one of the first few.
  constexpr std::size_t kFirstRoom = 8;
  if (fields_.capacity() == 0) fields_.reserve(kFirstRoom);
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return SameName(f.name, name); });
}

void Header::Del(std::initializer_list<std::string_view> names) {
  std::erase_if(fields_, [&](const Field& f) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return SameName(f.name, name); });
  });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& f : fields_) {
    if (SameName(f.name, name)) values.push_back(f.value);
  }
  return values;
}

const std::string* Header::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (SameName(f.name, name)) return &f.value;
  }
  return nullptr;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return SameName(f.name, name); });
}

}  // namespace sealpost::ostrel
