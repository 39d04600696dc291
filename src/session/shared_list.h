#pragma once

// A list whose copies share their contents. Elements live in blocks of up
// to kChunk; full blocks are immutable and shared. The last, unfilled block
// is shared too: each list sees its first elements up to its own length, and
// the list whose length equals the number of elements placed in the block
// appends in place (claimed with one atomic step, so copies on other threads
// never place two elements in one slot). A list that meets a block another
// copy has appended past copies its part of that block first. So a copy
// costs O(1), appending is amortised O(1) plus one copy of the block table
// per filled block, and replacing one element copies its block (and the
// table for a full block), never what other copies see. Erasing rebuilds
// the list, except at its end.
//
// It reads like a std::vector (size, [], front, back, random-access const
// iterators) and converts to and from one, so readers of a projection's
// lists keep their form; JSON reads and writes it as a list. One list is not
// safe for concurrent use; its copies may be used on any threads at once.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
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

  size_t size() const { return full() + tail_n_; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const {
    const size_t f = full();
    return i < f ? (*(*chunks_)[i / kChunk])[i % kChunk] : (*tail_)[i - f];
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
    if (!tail_ || !tail_->TryPlace(tail_n_, v, tail_.use_count() == 1)) {
      // No block yet, or another copy placed an element in the next slot:
      // this list's part goes to a block of its own.
      auto next = std::make_shared<Block>();
      if (tail_) next->TakePrefix(*tail_, tail_n_, tail_.use_count() == 1);
      next->Append(std::move(v));
      tail_ = std::move(next);
    }
    if (++tail_n_ < kChunk) return;
    auto table = chunks_ ? std::make_shared<Table>(*chunks_) : std::make_shared<Table>();
    table->push_back(std::move(tail_));
    chunks_ = std::move(table);
    tail_n_ = 0;
  }
  template <class... A>
  void emplace_back(A&&... args) {
    push_back(T(std::forward<A>(args)...));
  }
  // Element i, writable: a shared block that holds it is copied first, so
  // other copies of the list keep what they had.
  T& mutable_at(size_t i) {
    const size_t f = full();
    if (i >= f) {
      if (tail_.use_count() != 1) {
        auto own = std::make_shared<Block>();
        own->TakePrefix(*tail_, tail_n_, false);
        tail_ = std::move(own);
      }
      return tail_->Slot(i - f);
    }
    auto table = std::make_shared<Table>(*chunks_);
    auto chunk = std::make_shared<Block>();
    chunk->TakePrefix(*(*table)[i / kChunk], kChunk, false);
    T& out = chunk->Slot(i % kChunk);
    (*table)[i / kChunk] = std::move(chunk);
    chunks_ = std::move(table);
    return out;
  }
  void set(size_t i, T v) { mutable_at(i) = std::move(v); }
  void clear() {
    chunks_.reset();
    tail_.reset();
    tail_n_ = 0;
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
      // The elements past the new end stay in the block for the copies
      // that still see them; this list places over them only when it is
      // the block's one holder.
      tail_n_ = static_cast<size_t>(a) - full();
      if (tail_n_ == 0) tail_.reset();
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
  static_assert(std::is_nothrow_move_constructible_v<T>);

  // Up to kChunk elements in place. Slots [0, placed) hold elements; an
  // element never changes while more than one list holds the block.
  class Block {
   public:
    Block() : slots_(static_cast<T*>(::operator new(kChunk * sizeof(T), std::align_val_t(alignof(T))))) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
      const size_t n = placed_.load(std::memory_order_acquire);
      for (size_t i = 0; i < n; ++i) slots_[i].~T();
      ::operator delete(slots_, std::align_val_t(alignof(T)));
    }
    const T& operator[](size_t i) const { return slots_[i]; }
    T& Slot(size_t i) { return slots_[i]; }
    // Moves v into slot n when n is the next free slot (`sole`: the caller
    // is the block's one holder, so slots past n, which no list sees, are
    // cleared first). False, v untouched, when another list placed an
    // element in slot n.
    bool TryPlace(size_t n, T& v, bool sole) {
      if (n >= kChunk) return false;
      if (sole) {
        const size_t placed = placed_.load(std::memory_order_relaxed);
        for (size_t i = n; i < placed; ++i) slots_[i].~T();
        if (placed > n) placed_.store(n, std::memory_order_relaxed);
      }
      size_t expected = n;
      if (!placed_.compare_exchange_strong(expected, n + 1, std::memory_order_acq_rel)) return false;
      new (&slots_[n]) T(std::move(v));
      return true;
    }
    // The first n elements of `from`, moved when `sole` (the caller is
    // from's one holder), else copied. Only on a new block.
    void TakePrefix(Block& from, size_t n, bool sole) {
      for (size_t i = 0; i < n; ++i) {
        if (sole) {
          Append(std::move(from.slots_[i]));
        } else {
          Append(T(from.slots_[i]));
        }
      }
    }
    // Only while no other list holds the block.
    void Append(T&& v) {
      const size_t n = placed_.load(std::memory_order_relaxed);
      new (&slots_[n]) T(std::move(v));
      placed_.store(n + 1, std::memory_order_release);
    }

   private:
    T* const slots_;
    std::atomic<size_t> placed_{0};
  };
  using Table = std::vector<std::shared_ptr<Block>>;
  size_t full() const { return chunks_ ? chunks_->size() * kChunk : 0; }

  std::shared_ptr<const Table> chunks_;  // full blocks, never changed once made
  std::shared_ptr<Block> tail_;          // the unfilled block, possibly shared
  size_t tail_n_ = 0;                    // this list's elements in tail_ (< kChunk)
};

}  // namespace tw::session

namespace tw::json::internal {
// Written and read as a list.
template <class T>
struct IsVector<tw::session::SharedList<T>> : std::true_type {};
}  // namespace tw::json::internal
