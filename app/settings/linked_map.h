#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace tovrin::app {

/// A small map that keeps insertion order: the settings file writes per-server maps in the order
/// their entries were made, and some updates move an entry to the end.
template <typename K, typename V>
class LinkedMap {
 public:
  using Entry = std::pair<K, V>;

  const V* find(const K& key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    return it == entries_.end() ? nullptr : &it->second;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  /// Replaces the value in place, or appends a new entry.
  void set(const K& key, V value) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(key, std::move(value));
  }
  void remove(const K& key) {
    std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
  }
  /// Removes the key wherever it stands and appends it with the new value.
  void moveToEnd(const K& key, V value) {
    remove(key);
    entries_.emplace_back(key, std::move(value));
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const LinkedMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace tovrin::app
