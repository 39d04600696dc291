#pragma once

// A list whose copies share their contents: full chunks of elements are
// immutable and shared, only the short unfilled last chunk is copied. So a
// copy costs O(chunk) and appending is amortised O(1) plus one copy of the
// chunk table per filled chunk; any other change rebuilds the list.

#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tw::session {

template <class T>
class SharedList {
 public:
  static constexpr size_t kChunk = 64;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const SharedList* list, size_t i) : list_(list), i_(i) {}
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend bool operator!=(const const_iterator& a, const const_iterator& b) { return a.i_ != b.i_; }

   private:
    const SharedList* list_ = nullptr;
    size_t i_ = 0;
  };

  SharedList() = default;
  explicit SharedList(std::vector<T> items) { assign(std::move(items)); }

  size_t size() const { return full() + tail_.size(); }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const {
    const size_t f = full();
    return i < f ? (*(*chunks_)[i / kChunk])[i % kChunk] : tail_[i - f];
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  void push_back(T v) {
    tail_.push_back(std::move(v));
    if (tail_.size() < kChunk) return;
    auto next = chunks_ ? std::make_shared<Table>(*chunks_) : std::make_shared<Table>();
    next->push_back(std::make_shared<const Chunk>(std::move(tail_)));
    chunks_ = std::move(next);
    tail_ = Chunk();
  }
  void clear() {
    chunks_.reset();
    tail_.clear();
  }
  // The elements as a plain list.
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
  // Any other change: `f` edits a plain copy, which then replaces the list
  // (other copies keep what they had).
  template <class F>
  void edit(F&& f) {
    std::vector<T> v = items();
    f(v);
    assign(std::move(v));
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
