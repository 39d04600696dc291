#pragma once

// Masking that keeps the form of what it masks: JSON documents stay valid
// JSON, records keep their type.
//
// Project walks a value and masks every reachable text. Supported: strings,
// tw::Error (masked message, unwrapping to the original), json::RawMessage
// (masked with JSON), json::Value, std::optional, std::shared_ptr,
// std::unique_ptr, std::vector (byte vectors are left alone), std::array,
// std::map (keys too), records declared with TW_JSON_FIELDS (their declared
// members), types with their own WriteJson/ReadJson (masked through their
// JSON form), and any record with a projection hook found by
// argument-dependent lookup in its own namespace:
//
//   void ProjectFields(secrets::Projector& p, Approval& a, int depth) {
//     p.Members(depth, a.id, a.tool, a.subject, a.reason, a.raw_input);
//   }
//
// A hook takes precedence over TW_JSON_FIELDS; list every public member that
// can hold text. Other types (numbers, booleans, enums) stay unchanged.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/shared_text.h"
#include "secrets/mask.h"

namespace tw::secrets {

// Masks every scalar of a JSON document: string values, member names and
// numbers (a masked number becomes a string). Input that is not valid JSON is
// masked as plain text. Without a mask, or when nothing changes, the input
// comes back byte for byte.
std::string JSON(const Mask& mask, std::string_view doc);
// Masks string values only; member names and numbers stay. A string value
// that itself holds a JSON object or array is masked with JSON.
std::string JSONStrings(const Mask& mask, std::string_view doc);
// False only when JSON and JSONStrings leave doc as it is: no spelling of a
// secret occurs in its bytes, and no escape (also of JSON held in a string)
// can decode to a text that holds one. A cheap test for large documents.
bool MayChangeJSON(const Mask& mask, std::string_view doc);
// True when bytes contain "[secret:" as they stand or, for valid JSON, when
// a string or number decodes to a text that contains it.
bool ContainsPlaceholderJSON(std::string_view bytes);

// An error whose message was masked. Unwrapping yields the original error:
// Is/As see through to it (it is the only cause).
Error MaskedError(const Error& original, std::string masked_text);

class Projector;

namespace internal {
// Only argument-dependent lookup finds projection hooks.
void ProjectFields() = delete;
template <class T>
concept HasProjectHook = requires(Projector& p, T& v) { ProjectFields(p, v, 0); };
template <class T>
struct IsChrono : std::false_type {};
template <class C, class D>
struct IsChrono<std::chrono::time_point<C, D>> : std::true_type {};
template <class R, class P>
struct IsChrono<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
}  // namespace internal

// Walks values and masks them in place with one mask. Values deeper than
// kMaxDepth become their zero value.
class Projector {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Projector(Mask mask) : mask_(std::move(mask)) {}
  const Mask& mask() const { return mask_; }

  // Projects v, found at `depth`, in place.
  template <class T>
  void Apply(T& v, int depth);

  // Projects each member as one step below a record at `depth`.
  template <class... M>
  void Members(int depth, M&... members) {
    (Apply(members, depth + 1), ...);
  }

 private:
  void ApplyText(std::string& s) { mask_.Apply(s); }
  // A shared text gets a buffer of its own only when masking changes it.
  void ApplyText(SharedText& s) {
    if (s.empty() || !mask_.MayContain(s)) return;
    std::string text = s;
    if (mask_.Apply(text)) s = std::move(text);
  }
  void ApplyError(Error& e);
  void ApplyRaw(json::RawMessage& raw);
  void ApplyValue(json::Value& v);

  Mask mask_;
};

template <class T>
void Projector::Apply(T& v, int depth) {
  using U = std::remove_cv_t<T>;
  if (depth > kMaxDepth) {
    v = U{};
    return;
  }
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, SharedText>) {
    ApplyText(v);
  } else if constexpr (std::is_same_v<U, Error>) {
    ApplyError(v);
  } else if constexpr (std::is_same_v<U, json::RawMessage>) {
    ApplyRaw(v);
  } else if constexpr (std::is_same_v<U, json::Value>) {
    ApplyValue(v);
  } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U> || internal::IsChrono<U>::value) {
    // numbers, booleans, enumerations and times carry no text
  } else if constexpr (json::internal::IsOptional<U>::value) {
    if (v) Apply(*v, depth + 1);
  } else if constexpr (json::internal::IsSharedPtr<U>::value) {
    // A fresh pointee: the input's may be shared with other owners.
    if (v) {
      using E = std::remove_cv_t<typename U::element_type>;
      auto fresh = std::make_shared<E>(*v);
      Apply(*fresh, depth + 1);
      v = std::move(fresh);
    }
  } else if constexpr (json::internal::IsUniquePtr<U>::value) {
    if (v) Apply(*v, depth + 1);
  } else if constexpr (json::internal::IsVector<U>::value) {
    using E = typename U::value_type;
    if constexpr (!std::is_same_v<E, uint8_t> && !std::is_same_v<E, std::byte> && !std::is_same_v<E, char>) {
      for (auto& e : v) Apply(e, depth + 1);
    }
  } else if constexpr (internal::IsStdArray<U>::value) {
    for (auto& e : v) Apply(e, depth + 1);
  } else if constexpr (json::internal::IsStringMap<U>::value) {
    U out;
    for (auto& [key, value] : v) {
      std::string k = key;
      Apply(k, depth + 1);
      auto e = value;
      Apply(e, depth + 1);
      out.insert_or_assign(std::move(k), std::move(e));
    }
    v = std::move(out);
  } else if constexpr (internal::HasProjectHook<U>) {
    using internal::ProjectFields;
    ProjectFields(*this, v, depth);
  } else if constexpr (json::Record<U>) {
    json::VisitFields(v, [&](std::string_view, json::FieldOptions, auto& member) { Apply(member, depth + 1); });
  } else if constexpr (json::internal::HasWriteHook<U> && json::internal::HasReadHook<U>) {
    // A type with its own JSON form: masked through that form. When the
    // masked document no longer reads back, the value stays as it was.
    Result<std::string> doc = json::Marshal(v);
    if (!doc.ok()) return;
    std::string masked = JSON(mask_, *doc);
    if (masked == *doc) return;
    U out{};
    if (!json::UnmarshalInto(masked, out)) v = std::move(out);
  } else {
    static_assert(json::internal::kAlwaysFalse<U>,
                  "secrets: no projection for this type; declare TW_JSON_FIELDS or a ProjectFields hook");
  }
}

// A copy of value with every reachable text masked with `mask`.
template <class T>
T ProjectWith(const Mask& mask, const T& value) {
  if (!mask) return value;
  T copy = value;
  Projector(mask).Apply(copy, 0);
  return copy;
}

// A copy of value with every reachable text masked with the current mask
// (Masker()); the value itself when no mask exists.
template <class T>
T Project(const T& value) {
  return ProjectWith(Masker(), value);
}

}  // namespace tw::secrets
