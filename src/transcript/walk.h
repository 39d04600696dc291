#pragma once

// Helpers of the live projection. Generic walks over the records of the transcript (everything declared with
// TW_JSON_FIELDS), by JSON member name: the texts inside a value with their
// field paths, the text at a path, and an estimate of retained memory.
// Internal to the transcript package.

#include <charconv>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/shared_text.h"

namespace tw::transcript::internal {

// 26 characters of the RFC 4648 base32 alphabet carrying 130 bits from the
// system's random source: incarnations and subscription ids.
std::string NewRandomID();

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<Boxed<T>> : std::true_type {};
template <class T>
struct IsBoxed : std::false_type {};
template <class T>
struct IsBoxed<Boxed<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsStringMap<std::unordered_map<K, V, H, E, A>> : std::bool_constant<std::is_same_v<K, std::string>> {};

// Calls f(path, text) for every text inside v, where path lists the JSON
// member names, decimal list indexes and map keys that lead to it; f may
// change the text. Optional values and pointers add no path segment; opaque
// values (raw JSON, custom types, numbers) are left alone. A shared text is
// given to f as itself when f takes one, else as a copy that replaces it
// when f changed it.
template <class T, class F>
void MapStrings(T& v, std::vector<std::string>& path, F& f) {
  if constexpr (std::is_same_v<T, std::string>) {
    f(path, v);
  } else if constexpr (std::is_same_v<T, SharedText>) {
    if constexpr (std::is_invocable_v<F&, std::vector<std::string>&, SharedText&>) {
      f(path, v);
    } else {
      std::string text = v;
      f(path, text);
      if (text != v) v = std::move(text);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) MapStrings(*v, path, f);
  } else if constexpr (IsVector<T>::value) {
    for (size_t i = 0; i < v.size(); ++i) {
      path.push_back(std::to_string(i));
      MapStrings(v[i], path, f);
      path.pop_back();
    }
  } else if constexpr (IsStringMap<T>::value) {
    for (auto& [key, value] : v) {
      path.push_back(key);
      MapStrings(value, path, f);
      path.pop_back();
    }
  } else if constexpr (json::Record<T>) {
    json::VisitFields(v, [&](std::string_view name, json::FieldOptions, auto& member) {
      path.emplace_back(name);
      MapStrings(member, path, f);
      path.pop_back();
    });
  }
}

// The text at path inside v, or nullptr when the path does not end at a
// text (an unknown member, an index out of range, an absent optional value,
// a number).
template <class T>
const std::string* StringAt(const T& v, std::span<const std::string> path) {
  if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return v ? StringAt(*v, path) : nullptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return path.empty() ? &v : nullptr;
  } else if constexpr (std::is_same_v<T, SharedText>) {
    return path.empty() ? &v.str() : nullptr;
  } else {
    if (path.empty()) return nullptr;
    const std::string& segment = path.front();
    if constexpr (IsVector<T>::value) {
      size_t index = 0;
      auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
      if (ec != std::errc() || end != segment.data() + segment.size() || index >= v.size()) return nullptr;
      return StringAt(v[index], path.subspan(1));
    } else if constexpr (IsStringMap<T>::value) {
      auto it = v.find(segment);
      return it == v.end() ? nullptr : StringAt(it->second, path.subspan(1));
    } else if constexpr (json::Record<T>) {
      const std::string* found = nullptr;
      bool matched = false;
      json::VisitFields(v, [&](std::string_view name, json::FieldOptions, const auto& member) {
        if (matched || name != segment) return;
        matched = true;
        found = StringAt(member, path.subspan(1));
      });
      return found;
    } else {
      return nullptr;
    }
  }
}

// An estimate of the memory a value keeps: its own size plus, for texts, the
// text; for lists, their elements; for maps, keys, values and 64 bytes per
// entry; for pointers, what they point to; records sum their members.
template <class T>
size_t RetainedBytes(const T& v);

template <class T>
size_t RetainedExtra(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, SharedText>) {
    return v.size();
  } else if constexpr (std::is_same_v<T, json::RawMessage>) {
    return v.str().size();
  } else if constexpr (IsBoxed<T>::value) {
    return v ? RetainedBytes(*v) : 0;
  } else if constexpr (IsOptional<T>::value) {
    return v ? RetainedExtra(*v) : 0;
  } else if constexpr (IsSharedPtr<T>::value) {
    return v ? RetainedBytes(*v) : 0;
  } else if constexpr (IsVector<T>::value) {
    size_t n = 0;
    for (const auto& e : v) n += RetainedBytes(e);
    return n;
  } else if constexpr (IsStringMap<T>::value) {
    size_t n = 0;
    for (const auto& [key, value] : v) n += RetainedBytes(key) + RetainedBytes(value) + 64;
    return n;
  } else if constexpr (json::Record<T>) {
    size_t n = 0;
    json::VisitFields(v, [&](std::string_view, json::FieldOptions, const auto& member) { n += RetainedExtra(member); });
    return n;
  } else {
    return 0;
  }
}

template <class T>
size_t RetainedBytes(const T& v) {
  return sizeof(T) + RetainedExtra(v);
}

}  // namespace tw::transcript::internal
