#pragma once
// What a fixture saw on its own threads, read by the test's thread.

#include <mutex>
#include <utility>
#include <vector>

namespace sealpost::testsupport {

template <typename T>
class Recorded {
 public:
  void Add(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  std::vector<T> All() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_;
};

}  // namespace sealpost::testsupport
