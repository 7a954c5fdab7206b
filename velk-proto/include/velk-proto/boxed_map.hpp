#pragma once
// A tree map kept in a box of its own, made by the first insertion: one pointer in the owning
// record while empty, where an empty std::map is six words. For maps that most records hold empty
// most of their life (the packets declared lost lately, say). The box goes again when `clear` or
// an `erase_if` leaves it empty. Reads as the std::map it wraps.
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>

namespace velk_proto {

template <typename K, typename V>
class BoxedMap {
  using Map = std::map<K, V>;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = typename Map::value_type;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;
  using size_type = std::size_t;

  BoxedMap() = default;
  BoxedMap(BoxedMap&&) noexcept = default;
  BoxedMap& operator=(BoxedMap&&) noexcept = default;
  BoxedMap(const BoxedMap& o) : box_(o.box_ ? std::make_unique<Map>(*o.box_) : nullptr) {}
  BoxedMap& operator=(const BoxedMap& o) {
    if (this != &o) box_ = o.box_ ? std::make_unique<Map>(*o.box_) : nullptr;
    return *this;
  }
  BoxedMap& operator=(std::initializer_list<value_type> entries) {
    if (entries.size() == 0) box_.reset();
    else box_ = std::make_unique<Map>(entries);
    return *this;
  }

  // Without a box, begin and end are the same empty position.
  iterator begin() { return box_ ? box_->begin() : iterator{}; }
  iterator end() { return box_ ? box_->end() : iterator{}; }
  const_iterator begin() const { return box_ ? box_->cbegin() : const_iterator{}; }
  const_iterator end() const { return box_ ? box_->cend() : const_iterator{}; }

  bool empty() const { return !box_ || box_->empty(); }
  size_type size() const { return box_ ? box_->size() : 0; }
  size_type count(const K& k) const { return box_ ? box_->count(k) : 0; }
  bool contains(const K& k) const { return box_ && box_->contains(k); }
  // Whether the box is held (for tests).
  bool boxed() const { return box_ != nullptr; }

  iterator find(const K& k) { return box_ ? box_->find(k) : iterator{}; }
  const_iterator find(const K& k) const { return box_ ? box_->find(k) : const_iterator{}; }
  iterator lower_bound(const K& k) { return box_ ? box_->lower_bound(k) : iterator{}; }
  const_iterator lower_bound(const K& k) const { return box_ ? box_->lower_bound(k) : const_iterator{}; }

  template <typename M>
  std::pair<iterator, bool> insert_or_assign(const K& k, M&& v) {
    return made().insert_or_assign(k, std::forward<M>(v));
  }
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const K& k, Args&&... args) {
    return made().try_emplace(k, std::forward<Args>(args)...);
  }
  V& operator[](const K& k) { return made()[k]; }

  // Keeps the box, so that iterators into it stay valid while a loop erases.
  iterator erase(const_iterator pos) { return box_->erase(pos); }
  iterator erase(iterator pos) { return box_->erase(pos); }
  size_type erase(const K& k) { return box_ ? box_->erase(k) : 0; }
  void clear() { box_.reset(); }

  // std::erase_if for the wrapped map; the box goes when nothing is left.
  template <typename Pred>
  friend size_type erase_if(BoxedMap& m, Pred pred) {
    if (!m.box_) return 0;
    const size_type n = std::erase_if(*m.box_, pred);
    if (m.box_->empty()) m.box_.reset();
    return n;
  }

 private:
  Map& made() {
    if (!box_) box_ = std::make_unique<Map>();
    return *box_;
  }
  std::unique_ptr<Map> box_;
};

}  // namespace velk_proto
