#pragma once

// IsNil: whether an optional collaborator handed over as a value is absent or
// refers to nothing. Components test it before calling through a sink, store
// or gate they were given, because a present handle can still hold nothing.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace tw::nilutil {

namespace internal {
template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsFunction : std::false_type {};
template <class S>
struct IsFunction<std::function<S>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A pointee may declare that it stands for nothing (a sink wrapping an
// absent function, for instance) with `bool IsNil() const`.
template <class T>
concept HasNilHook = requires(const T& v) {
  { v.IsNil() } -> std::convertible_to<bool>;
};

template <class P>
bool pointeeIsNil(const P& p) {
  using E = std::remove_cvref_t<decltype(*p)>;
  if constexpr (HasNilHook<E>) {
    return p->IsNil();
  } else {
    return false;
  }
}
}  // namespace internal

// True for an absent value (an empty std::optional or std::any, nullptr) and
// for a present reference to nothing: a null raw or smart pointer, an empty
// std::function, or a pointer whose pointee says IsNil(). False for every
// other value: numbers, texts, records, arrays, containers (empty or not).
template <class T>
bool IsNil(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_null_pointer_v<U>) {
    return true;
  } else if constexpr (std::is_pointer_v<U> || internal::IsSmartPointer<U>::value) {
    return v == nullptr || internal::pointeeIsNil(v);
  } else if constexpr (internal::IsFunction<U>::value) {
    return !v;
  } else if constexpr (internal::IsOptional<U>::value) {
    return !v.has_value() || IsNil(*v);
  } else if constexpr (std::is_same_v<U, std::any>) {
    return !v.has_value();
  } else {
    return false;
  }
}

}  // namespace tw::nilutil
