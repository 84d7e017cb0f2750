#pragma once
// A map from text keys that iterates in the order its keys were first inserted, so
// every "first entry that matches" is the first one registered, on every run.
//
// Assigning to a key that is present keeps its place; erasing a key and inserting it
// again puts it at the end. Iterators and references stay valid until their entry is
// erased. Not thread-safe (the pane centre's state lives on the main actor).

#include <cstddef>
#include <initializer_list>
#include <list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace mendrel {

template <class V>
class InsertionOrderedMap {
  using Entries = std::list<std::pair<const std::string, V>>;

 public:
  using value_type = typename Entries::value_type;
  using iterator = typename Entries::iterator;
  using const_iterator = typename Entries::const_iterator;

  InsertionOrderedMap() = default;
  InsertionOrderedMap(std::initializer_list<value_type> init) {
    for (const auto& [key, value] : init) insert_or_assign(key, value);
  }
  InsertionOrderedMap(const InsertionOrderedMap& other) { *this = other; }
  InsertionOrderedMap& operator=(const InsertionOrderedMap& other) {
    if (this == &other) return *this;
    clear();
    for (const auto& [key, value] : other) insert_or_assign(key, value);
    return *this;
  }
  InsertionOrderedMap(InsertionOrderedMap&&) noexcept = default;
  InsertionOrderedMap& operator=(InsertionOrderedMap&&) noexcept = default;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    index_.clear();
    entries_.clear();
  }

  iterator find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : it->second;
  }
  const_iterator find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.cend() : const_iterator(it->second);
  }
  size_t count(const std::string& key) const { return index_.count(key); }
  V& at(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) throw std::out_of_range("InsertionOrderedMap::at: " + key);
    return it->second->second;
  }
  const V& at(const std::string& key) const { return const_cast<InsertionOrderedMap&>(*this).at(key); }
  bool contains(const std::string& key) const { return index_.count(key) > 0; }

  // The value under `key`, default-made at the end when absent.
  V& operator[](const std::string& key) { return try_emplace(key).first->second; }

  // Inserts at the end when absent; leaves a present entry as it is.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const std::string& key, Args&&... args) {
    if (auto it = index_.find(key); it != index_.end()) return {it->second, false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    auto last = std::prev(entries_.end());
    index_.emplace(key, last);
    return {last, true};
  }

  // Replaces the value of a present key in its place, or inserts at the end.
  template <class U>
  std::pair<iterator, bool> insert_or_assign(const std::string& key, U&& value) {
    auto [it, inserted] = try_emplace(key, std::forward<U>(value));
    if (!inserted) it->second = std::forward<U>(value);
    return {it, inserted};
  }

  size_t erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    entries_.erase(it->second);
    index_.erase(it);
    return 1;
  }
  iterator erase(iterator pos) {
    index_.erase(pos->first);
    return entries_.erase(pos);
  }

 private:
  Entries entries_;
  std::unordered_map<std::string, iterator> index_;
};

}  // namespace mendrel
