#pragma once

// A list whose copies share their contents: full chunks of elements are
// immutable and shared, only the short unfilled last chunk is copied. So a
// copy costs O(chunk), appending is amortised O(1) plus one copy of the
// chunk table per filled chunk, and replacing one element copies its chunk
// and the chunk table (never what other copies see). Erasing rebuilds the
// list.
//
// It reads like a std::vector (size, [], front, back, random-access const
// iterators) and converts to and from one, so readers of a projection's
// lists keep their form; JSON reads and writes it as a list.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tw::session {

template <class T>
class SharedList {
 public:
  static constexpr size_t kChunk = 64;

  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;
  using const_reference = const T&;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const SharedList* list, size_t i) : list_(list), i_(i) {}
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[static_cast<size_t>(pos() + n)]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --i_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      i_ = static_cast<size_t>(pos() + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.pos() - b.pos(); }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    difference_type pos() const { return static_cast<difference_type>(i_); }
    const SharedList* list_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;

  SharedList() = default;
  SharedList(std::vector<T> items) { assign(std::move(items)); }  // NOLINT: converts like the list it replaces
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  // The elements as a plain list.
  operator std::vector<T>() const { return items(); }  // NOLINT

  size_t size() const { return full() + tail_.size(); }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const {
    const size_t f = full();
    return i < f ? (*(*chunks_)[i / kChunk])[i % kChunk] : tail_[i - f];
  }
  const T& at(size_t i) const { return (*this)[i]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  void reserve(size_t) {}
  void push_back(T v) {
    tail_.push_back(std::move(v));
    if (tail_.size() < kChunk) return;
    auto next = chunks_ ? std::make_shared<Table>(*chunks_) : std::make_shared<Table>();
    next->push_back(std::make_shared<const Chunk>(std::move(tail_)));
    chunks_ = std::move(next);
    tail_ = Chunk();
    tail_.reserve(kChunk);
  }
  template <class... A>
  void emplace_back(A&&... args) {
    push_back(T(std::forward<A>(args)...));
  }
  // Element i, writable: a shared chunk that holds it is copied first, so
  // other copies of the list keep what they had.
  T& mutable_at(size_t i) {
    const size_t f = full();
    if (i >= f) return tail_[i - f];
    auto next = std::make_shared<Table>(*chunks_);
    auto chunk = std::make_shared<Chunk>(*(*next)[i / kChunk]);
    T& out = (*chunk)[i % kChunk];
    (*next)[i / kChunk] = std::move(chunk);
    chunks_ = std::move(next);
    return out;
  }
  void set(size_t i, T v) { mutable_at(i) = std::move(v); }
  void clear() {
    chunks_.reset();
    tail_.clear();
  }
  std::vector<T> items() const {
    std::vector<T> out;
    out.reserve(size());
    for (const T& v : *this) out.push_back(v);
    return out;
  }
  void assign(std::vector<T> items) {
    clear();
    for (T& v : items) push_back(std::move(v));
  }
  template <class It>
  void assign(It first, It last) {
    assign(std::vector<T>(first, last));
  }
  // Any other change: `f` edits a plain copy, which then replaces the list
  // (other copies keep what they had).
  template <class F>
  void edit(F&& f) {
    std::vector<T> v = items();
    f(v);
    assign(std::move(v));
  }
  const_iterator erase(const_iterator first, const_iterator last) {
    const auto a = first - begin();
    const auto b = last - begin();
    if (a == b) return first;
    if (b == static_cast<difference_type>(size()) && static_cast<size_t>(a) >= full()) {
      tail_.erase(tail_.begin() + (a - static_cast<difference_type>(full())), tail_.end());
    } else {
      edit([&](std::vector<T>& v) { v.erase(v.begin() + a, v.begin() + b); });
    }
    return begin() + a;
  }
  const_iterator erase(const_iterator at) { return erase(at, at + 1); }
  // Removes every element for which pred holds.
  template <class P>
  size_t erase_if(P&& pred) {
    size_t removed = 0;
    for (const T& v : *this) {
      if (pred(v)) ++removed;
    }
    if (removed == 0) return 0;
    edit([&](std::vector<T>& v) { std::erase_if(v, pred); });
    return removed;
  }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  using Chunk = std::vector<T>;
  using Table = std::vector<std::shared_ptr<const Chunk>>;
  size_t full() const { return chunks_ ? chunks_->size() * kChunk : 0; }

  std::shared_ptr<const Table> chunks_;  // full chunks, never changed once made
  Chunk tail_;                           // fewer than kChunk elements
};

}  // namespace tw::session

namespace tw::json::internal {
// Written and read as a list.
template <class T>
struct IsVector<tw::session::SharedList<T>> : std::true_type {};
}  // namespace tw::json::internal
