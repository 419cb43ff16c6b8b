#pragma once

// Maps and sets for the World: copying one is two reference counts, and changing a copy copies
// only the small bucket that holds the key (plus the bucket table), never the whole container,
// so a new World per frame costs what the frame changed. Iteration follows insertion order; a
// key that is set again keeps its place.

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <QHashFunctions>
#include <QList>

namespace tovrin::app {

template <typename K, typename V>
class PersistentMap {
 public:
  struct Entry {
    K key;
    V value;
    quint64 seq = 0;  // insertion order
  };

  PersistentMap() = default;
  PersistentMap(std::initializer_list<std::pair<K, V>> items) {
    for (const auto& [k, v] : items) {
      insert(k, v);
    }
  }

  qsizetype size() const { return size_; }
  bool isEmpty() const { return size_ == 0; }

  const V* find(const K& key) const {
    if (buckets_.isEmpty()) {
      return nullptr;
    }
    for (const Entry& e : buckets_.at(bucketOf(key))) {
      if (e.key == key) {
        return &e.value;
      }
    }
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }
  std::optional<V> value(const K& key) const {
    const V* v = find(key);
    return v ? std::optional<V>(*v) : std::nullopt;
  }

  /// Adds the key at the end, or replaces its value in place.
  void insert(const K& key, V value) {
    if (buckets_.isEmpty()) {
      buckets_.resize(kBuckets);
    }
    auto& bucket = buckets_[bucketOf(key)];
    for (Entry& e : bucket) {
      if (e.key == key) {
        e.value = std::move(value);
        return;
      }
    }
    bucket.append(Entry{key, std::move(value), nextSeq_++});
    ++size_;
  }

  bool remove(const K& key) {
    if (!contains(key)) {
      return false;  // keeps the shared buckets shared
    }
    auto& bucket = buckets_[bucketOf(key)];
    bucket.removeIf([&](const Entry& e) { return e.key == key; });
    --size_;
    return true;
  }

  /// The entries in insertion order.
  QList<const Entry*> entries() const {
    QList<const Entry*> out;
    out.reserve(size_);
    for (const auto& bucket : buckets_) {
      for (const Entry& e : bucket) {
        out.append(&e);
      }
    }
    std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->seq < b->seq; });
    return out;
  }
  QList<K> keys() const {
    QList<K> out;
    for (const Entry* e : entries()) {
      out.append(e->key);
    }
    return out;
  }
  template <typename F>
  void forEach(F&& f) const {
    for (const Entry* e : entries()) {
      f(e->key, e->value);
    }
  }
  /// Every entry, in no particular order; for queries that do not care about order.
  template <typename F>
  void forEachUnordered(F&& f) const {
    for (const auto& bucket : buckets_) {
      for (const Entry& e : bucket) {
        f(e.key, e.value);
      }
    }
  }

  /// Same keys with the same values; order does not count.
  friend bool operator==(const PersistentMap& a, const PersistentMap& b) {
    if (a.size_ != b.size_) {
      return false;
    }
    if (a.buckets_.constData() == b.buckets_.constData()) {
      return true;
    }
    bool same = true;
    a.forEachUnordered([&](const K& k, const V& v) {
      if (same) {
        const V* other = b.find(k);
        same = other && *other == v;
      }
    });
    return same;
  }

 private:
  static constexpr qsizetype kBuckets = 32;
  static qsizetype bucketOf(const K& key) { return qsizetype(qHash(key) % kBuckets); }

  QList<QList<Entry>> buckets_;  // empty until the first insert, then kBuckets
  qsizetype size_ = 0;
  quint64 nextSeq_ = 0;
};

template <typename K>
class PersistentSet {
 public:
  PersistentSet() = default;
  PersistentSet(std::initializer_list<K> items) {
    for (const K& k : items) {
      insert(k);
    }
  }
  template <typename Range>
  static PersistentSet of(const Range& items) {
    PersistentSet s;
    for (const auto& k : items) {
      s.insert(k);
    }
    return s;
  }

  qsizetype size() const { return map_.size(); }
  bool isEmpty() const { return map_.isEmpty(); }
  bool contains(const K& key) const { return map_.contains(key); }
  void insert(const K& key) {
    if (!map_.contains(key)) {
      map_.insert(key, {});
    }
  }
  bool remove(const K& key) { return map_.remove(key); }
  QList<K> values() const { return map_.keys(); }
  friend bool operator==(const PersistentSet& a, const PersistentSet& b) { return a.map_ == b.map_; }

 private:
  PersistentMap<K, std::monostate> map_;
};

}  // namespace tovrin::app
