#pragma once
// A map from PathId for the per-path records of a connection (paths, CIDs, number spaces,
// counters). Nearly every connection has one path, PathId 0, from its handshake to its end: that
// entry lives in the owning record, and a tree map for the other paths is made when the first of
// them comes. A one-path connection so pays neither a tree node (header, key and the allocator's
// own header and padding) nor an empty tree per record.
//
// Reads as the std::map it replaces: ascending PathId, entries that stay put until erased (the
// inline one as long as its owner does), iterators valid until their entry is erased.
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "velk-proto/path_id.hpp"

namespace velk_proto {

template <typename V>
class PathMap {
  using Rest = std::map<PathId, V>;

 public:
  using key_type = PathId;
  using mapped_type = V;
  using value_type = std::pair<const PathId, V>;
  using Entry = value_type;
  using size_type = std::size_t;

  template <bool Const>
  class Iter {
    using Ref = std::conditional_t<Const, const Entry, Entry>;
    using RestIt = std::conditional_t<Const, typename Rest::const_iterator, typename Rest::iterator>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = Ref*;
    using reference = Ref&;

    Iter() = default;
    // A mutable iterator reads as a const one.
    template <bool C = Const>
      requires C
    Iter(const Iter<false>& o) : map_(o.map_), zero_(o.zero_), it_(o.it_) {}

    reference operator*() const { return zero_ ? *zero_ : *it_; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      // From the inline entry on to the tree as it is now (an entry may have come meanwhile).
      if (zero_) {
        zero_ = nullptr;
        it_ = map_->rest_begin();
      } else {
        ++it_;
      }
      it_ = map_->settle(it_);
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    // Positions, whatever map they came from: the end is the same in every state of a map.
    friend bool operator==(const Iter& a, const Iter& b) { return a.zero_ == b.zero_ && a.it_ == b.it_; }

   private:
    friend class PathMap;
    template <bool>
    friend class Iter;
    using Owner = std::conditional_t<Const, const PathMap, PathMap>;
    Iter(Owner* map, Ref* zero, RestIt it) : map_(map), zero_(zero), it_(map->settle(it)) {}
    Owner* map_ = nullptr;
    Ref* zero_ = nullptr;  // the inline entry, else null
    // The tree's position; a value-initialized one past its last entry (and while at the inline
    // entry), so that the end reads the same before and after the tree is made.
    RestIt it_{};
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  PathMap() = default;
  // A moved-from map is empty, as a std::map is.
  PathMap(PathMap&& o) noexcept : rest_(std::move(o.rest_)) {
    if (o.zero_) zero_.emplace(std::move(*o.zero_));
    o.zero_.reset();
  }
  PathMap& operator=(PathMap&& o) noexcept {
    if (this == &o) return *this;
    zero_.reset();
    if (o.zero_) zero_.emplace(std::move(*o.zero_));
    o.zero_.reset();
    rest_ = std::move(o.rest_);
    return *this;
  }
  PathMap(const PathMap& o)
    requires std::is_copy_constructible_v<V>
      : zero_(o.zero_), rest_(o.rest_ ? std::make_unique<Rest>(*o.rest_) : nullptr) {}
  PathMap& operator=(const PathMap& o)
    requires std::is_copy_constructible_v<V>
  {
    if (this != &o) *this = PathMap(o);
    return *this;
  }

  iterator begin() { return zero_ ? iterator(this, &*zero_, {}) : iterator(this, nullptr, rest_begin()); }
  iterator end() { return iterator(this, nullptr, {}); }
  const_iterator begin() const {
    return zero_ ? const_iterator(this, &*zero_, {}) : const_iterator(this, nullptr, rest_begin());
  }
  const_iterator end() const { return const_iterator(this, nullptr, {}); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  bool empty() const { return !zero_ && (!rest_ || rest_->empty()); }
  size_type size() const { return (zero_ ? 1 : 0) + (rest_ ? rest_->size() : 0); }
  // Whether the other paths' tree was ever made (for tests).
  bool has_tree() const { return rest_ != nullptr; }

  // Inline for the first path, the lookup of nearly every packet.
  V* find_value(PathId k) {
    if (k == PathId::ZERO) return zero_ ? &zero_->second : nullptr;
    return find_other(k);
  }
  const V* find_value(PathId k) const { return const_cast<PathMap*>(this)->find_value(k); }

  iterator find(PathId k) {
    if (k == PathId::ZERO) return zero_ ? begin() : end();
    if (!rest_) return end();
    return iterator(this, nullptr, rest_->find(k));
  }
  const_iterator find(PathId k) const { return const_cast<PathMap*>(this)->find(k); }
  bool contains(PathId k) const { return find_value(k) != nullptr; }
  size_type count(PathId k) const { return contains(k) ? 1 : 0; }

  V& at(PathId k) {
    if (V* v = find_value(k)) return *v;
    throw std::out_of_range("PathMap::at");
  }
  const V& at(PathId k) const { return const_cast<PathMap*>(this)->at(k); }
  V& operator[](PathId k) { return try_emplace(k).first->second; }

  template <typename... Args>
  std::pair<iterator, bool> try_emplace(PathId k, Args&&... args) {
    if (k == PathId::ZERO) {
      if (zero_) return {begin(), false};
      zero_.emplace(std::piecewise_construct, std::forward_as_tuple(k),
                    std::forward_as_tuple(std::forward<Args>(args)...));
      return {begin(), true};
    }
    if (!rest_) rest_ = std::make_unique<Rest>();
    auto [it, inserted] = rest_->try_emplace(k, std::forward<Args>(args)...);
    return {iterator(this, nullptr, it), inserted};
  }
  // As std::map's: nothing happens when the key is there.
  template <typename M>
  std::pair<iterator, bool> emplace(PathId k, M&& v) {
    return try_emplace(k, std::forward<M>(v));
  }
  template <typename M>
  std::pair<iterator, bool> insert_or_assign(PathId k, M&& v) {
    if (V* old = find_value(k)) {
      *old = std::forward<M>(v);
      return {find(k), false};
    }
    return try_emplace(k, std::forward<M>(v));
  }

  size_type erase(PathId k) {
    if (k == PathId::ZERO) {
      const bool had = zero_.has_value();
      zero_.reset();
      return had ? 1 : 0;
    }
    return rest_ ? rest_->erase(k) : 0;
  }
  // The entry after the erased one.
  iterator erase(const_iterator pos) {
    if (pos.zero_) {
      zero_.reset();
      return begin();
    }
    return iterator(this, nullptr, rest_->erase(pos.it_));
  }
  iterator erase(iterator pos) { return erase(const_iterator(pos)); }
  void clear() {
    zero_.reset();
    rest_.reset();
  }

 private:
  V* find_other(PathId k) {
    if (!rest_) return nullptr;
    auto it = rest_->find(k);
    return it == rest_->end() ? nullptr : &it->second;
  }
  typename Rest::iterator rest_begin() { return rest_ ? rest_->begin() : typename Rest::iterator{}; }
  typename Rest::const_iterator rest_begin() const {
    return rest_ ? rest_->cbegin() : typename Rest::const_iterator{};
  }
  // The tree's end as the iterators read it.
  typename Rest::iterator settle(typename Rest::iterator it) {
    return rest_ && it == rest_->end() ? typename Rest::iterator{} : it;
  }
  typename Rest::const_iterator settle(typename Rest::const_iterator it) const {
    return rest_ && it == rest_->cend() ? typename Rest::const_iterator{} : it;
  }

  std::optional<value_type> zero_;  // PathId 0's entry, below every key of the tree
  std::unique_ptr<Rest> rest_;      // the other paths, made for the first of them
};

}  // namespace velk_proto
