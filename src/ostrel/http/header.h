#pragma once
// Header fields of a request or a response as handlers see them.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/http/token.h"

namespace sealpost::ostrel {

// Header fields in arrival order; names compare without regard to case and
// are kept as first written. Several values of one name keep their order.
class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends a value, keeping earlier values of the same name.
  void Add(std::string name, std::string value);
  // Replaces every value of the name by this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // Removes the fields of every one of these names, in one pass.
  void Del(std::initializer_list<std::string_view> names);
  // Removes every field whose name pick(name) chooses, in one pass.
  template <typename Pick>
  void DelIf(Pick&& pick) {
    std::erase_if(fields_, [&pick](const Field& f) { return pick(std::string_view(f.name)); });
  }
  // The first value, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The first value, or none; valid until the header changes. Unlike Get, copies nothing.
  const std::string* Find(std::string_view name) const;
  // Calls fn(value) for every value of the name in order, copying nothing.
  template <typename Fn>
  void ForEachValue(std::string_view name, Fn&& fn) const {
    for (const auto& f : fields_) {
      if (SameName(f.name, name)) fn(std::string_view(f.value));
    }
  }

  const std::vector<Field>& Fields() const { return fields_; }
  void Clear() { fields_.clear(); }
  bool Empty() const { return fields_.empty(); }
  // Room for this many fields in all, for a header built from a known count.
  void Reserve(std::size_t fields) { fields_.reserve(fields); }

  // Whether two field names are the same name.
  static bool SameName(std::string_view a, std::string_view b) { return IEquals(a, b); }

 private:
  std::vector<Field> fields_;
};

}  // namespace sealpost::ostrel
