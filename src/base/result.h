#pragma once

// Result<T>: a value or an Error.
//
//   Result<Manifest> LoadManifest(...) {
//     TW_ASSIGN_OR_RETURN(std::string raw, ReadFile(path));
//     TW_TRY(Validate(raw));
//     return Manifest{...};
//   }

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace tw {

template <class T>
class [[nodiscard]] Result {
 public:
  static_assert(!std::is_same_v<T, Error>, "use Error for operations without a value");

  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <class U, class = std::enable_if_t<
                         std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                         !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result<T>>>>
  Result(U&& value) : value_(T(std::forward<U>(value))) {}  // NOLINT(google-explicit-constructor)
  // A failed result. Passing success is a programming error; it becomes
  // "internal: Result built from success" so that nothing reads an absent value.
  Result(Error error)
      : error_(error ? std::move(error) : Error::New("internal: Result built from success")) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { return error_; }
  Error error() && { return std::move(error_); }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  // The value, or `fallback` when failed.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

namespace internal {
inline Error ToError(const Error& e) {
  return e;
}
inline Error ToError(Error&& e) {
  return std::move(e);
}
template <class T>
Error ToError(const Result<T>& r) {
  return r.ok() ? Error() : r.error();
}
template <class T>
Error ToError(Result<T>&& r) {
  return r.ok() ? Error() : std::move(r).error();
}
}  // namespace internal

}  // namespace tw

#define TW_CONCAT_INNER_(a, b) a##b
#define TW_CONCAT_(a, b) TW_CONCAT_INNER_(a, b)

// Evaluates expr (an Error or a Result) and returns its error from the
// enclosing function when it failed.
#define TW_TRY(expr)                                           \
  do {                                                         \
    ::tw::Error tw_try_err_ = ::tw::internal::ToError((expr)); \
    if (tw_try_err_) return tw_try_err_;                       \
  } while (0)

// Evaluates expr (a Result), returns its error when it failed, otherwise
// binds its value: TW_ASSIGN_OR_RETURN(auto v, Parse(x));
#define TW_ASSIGN_OR_RETURN(lhs, expr) TW_ASSIGN_OR_RETURN_IMPL_(TW_CONCAT_(tw_result_, __LINE__), lhs, expr)
#define TW_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
