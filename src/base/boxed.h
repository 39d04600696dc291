#pragma once

// Boxed<T>: an optional value kept on the heap, for large members that are
// nearly always absent. An absent Boxed costs one pointer instead of the
// whole T; a present one behaves like std::optional<T>: copies copy the value
// (never shared, so a write through one copy is never seen in another),
// comparison compares values, and the JSON and other type-driven walks treat
// it exactly as an optional. A move takes the value over and leaves the
// source absent.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tw {

template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}                        // NOLINT(google-explicit-constructor)
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}        // NOLINT(google-explicit-constructor)
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT(google-explicit-constructor)
  Boxed(const std::optional<T>& v) : p_(v ? std::make_unique<T>(*v) : nullptr) {}        // NOLINT
  Boxed(std::optional<T>&& v) : p_(v ? std::make_unique<T>(std::move(*v)) : nullptr) {}  // NOLINT
  template <class... Args>
  explicit Boxed(std::in_place_t, Args&&... args) : p_(std::make_unique<T>(std::forward<Args>(args)...)) {}

  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&& o) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this == &o) return *this;
    if (!o.p_) {
      p_.reset();
    } else if (p_) {
      *p_ = *o.p_;
    } else {
      p_ = std::make_unique<T>(*o.p_);
    }
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  // Templates, as in std::optional, so that `= {}` picks the move
  // assignment above and empties the box.
  template <class U = T>
    requires std::is_same_v<std::remove_cvref_t<U>, T>
  Boxed& operator=(U&& v) {
    if (p_) {
      *p_ = std::forward<U>(v);
    } else {
      p_ = std::make_unique<T>(std::forward<U>(v));
    }
    return *this;
  }
  template <class U = T>
    requires std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>
  Boxed& operator=(U&& v) {
    if (!v) {
      p_.reset();
    } else if (p_) {
      *p_ = *std::forward<U>(v);
    } else {
      p_ = std::make_unique<T>(*std::forward<U>(v));
    }
    return *this;
  }
  ~Boxed() = default;

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  T& operator*() & noexcept { return *p_; }
  const T& operator*() const& noexcept { return *p_; }
  T&& operator*() && noexcept { return std::move(*p_); }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }

  T& value() & {
    check();
    return *p_;
  }
  const T& value() const& {
    check();
    return *p_;
  }
  T&& value() && {
    check();
    return std::move(*p_);
  }
  template <class U>
  T value_or(U&& fallback) const& {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return p_ ? std::move(*p_) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    p_.reset();
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }
  void swap(Boxed& o) noexcept { p_.swap(o.p_); }

  // The value as a std::optional, for the records and interfaces that hold
  // one: a copy, or the value itself taken from an expiring box.
  operator std::optional<T>() const& {  // NOLINT(google-explicit-constructor)
    return p_ ? std::optional<T>(*p_) : std::nullopt;
  }
  operator std::optional<T>() && {  // NOLINT(google-explicit-constructor)
    if (!p_) return std::nullopt;
    std::optional<T> out(std::move(*p_));
    p_.reset();
    return out;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
  friend bool operator==(const Boxed& a, const T& b) { return a.p_ && *a.p_ == b; }
  friend bool operator==(const Boxed& a, const std::optional<T>& b) {
    if (!a.p_ || !b) return !a.p_ && !b;
    return *a.p_ == *b;
  }

 private:
  void check() const {
    if (!p_) throw std::bad_optional_access();
  }

  std::unique_ptr<T> p_;
};

template <class T>
void swap(Boxed<T>& a, Boxed<T>& b) noexcept {
  a.swap(b);
}

}  // namespace tw
