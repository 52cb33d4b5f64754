#pragma once
// A table from text to values that holds at most a byte budget: past it,
// the entries used least recently make room. What answers from outside
// leave behind (stored answers, keys decoded from them) is kept in one of
// these, so that a flood of distinct lookups costs no more memory than the
// budget. Not synchronised: the owner holds its own lock.
//
//   keycache::Lru<std::string> table(16 << 20);
//   table.Put(url, bytes, url.size() + bytes.size());
//   if (const std::string* found = table.Find(url)) ...   // now the most recent

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace sealpost::jwt::keyserver::keyregistry::keycache {

// What one entry costs beyond the bytes it is charged: its map and list
// nodes and their bookkeeping, near enough.
inline constexpr std::size_t kEntryOverhead = 160;

template <typename Value>
class Lru {
 public:
  // Called with each value as it leaves the table, whatever the reason.
  using Dropped = std::function<void(Value&)>;

  explicit Lru(std::size_t max_bytes, Dropped dropped = {}) : max_bytes_(max_bytes), dropped_(std::move(dropped)) {}

  // The value under key, now the most recently used; null when absent.
  Value* Find(std::string_view key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return &found->second->value;
  }

  // Stores value under key (replacing), charged bytes plus the entry's
  // overhead, then drops the least recently used entries until the table
  // fits its budget. A value that alone exceeds the budget is not kept, and
  // nor is what it replaced.
  void Put(std::string key, Value value, std::size_t bytes) {
    Erase(key);
    const std::size_t cost = bytes + key.size() + kEntryOverhead;
    if (cost > max_bytes_) return;
    order_.push_front(Node{std::move(key), std::move(value), cost});
    index_.emplace(std::string_view(order_.front().key), order_.begin());
    used_ += cost;
    while (used_ > max_bytes_) EraseNode(std::prev(order_.end()));
  }

  void Erase(std::string_view key) {
    if (auto found = index_.find(key); found != index_.end()) EraseNode(found->second);
  }

  std::size_t Size() const { return index_.size(); }

 private:
  struct Node {
    std::string key;
    Value value;
    std::size_t cost;
  };
  using Order = std::list<Node>;

  void EraseNode(typename Order::iterator node) {
    if (dropped_) dropped_(node->value);
    used_ -= node->cost;
    index_.erase(std::string_view(node->key));
    order_.erase(node);
  }

  const std::size_t max_bytes_;
  const Dropped dropped_;
  std::size_t used_ = 0;
  Order order_;  // most recently used first
  // Keys view the nodes' own keys, which do not move while in the list.
  std::map<std::string_view, typename Order::iterator, std::less<>> index_;
};

}  // namespace sealpost::jwt::keyserver::keyregistry::keycache
