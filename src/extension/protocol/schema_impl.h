#pragma once

// The templates behind TW_PROTO_DEFINE: the required-member pass, the value
// pass, the externalizable pointers and the checked read of one record.
// Included only by the .cpp files that own protocol records, so that each
// record's code is compiled once; nested records are reached through their
// RecordType, never instantiated again.

#include <any>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/strings.h"
#include "extension/protocol/schema.h"

namespace tw::extension::protocol::schema {

// Non-template pieces (schema.cpp).

// The member of obj named key: exactly, else regardless of ASCII case (the
// last one when repeated), as the strict read matches it.
std::optional<json::Value> FindMember(const json::Value& obj, std::string_view key);
// Appends "[i]" to path.
void AppendIndex(std::string& path, size_t index);
// The RFC 6901 form of one pointer token.
std::string EscapePointerToken(std::string_view token);
// Whether value is in the set of type.
bool InEnum(EnumType type, std::string_view value);
// "%s has invalid enum value %q".
Error InvalidEnum(const std::string& path, std::string_view value);
// The value a rule sees: a text, or a number (every other kind reads as 0).
struct RuleValue {
  bool is_text = false;
  std::string_view text;
  double number = 0;
};
// Applies comma-separated rules left to right; the first failure ends it.
Error ApplyRules(std::string_view rules, const RuleValue& value, const std::string& path);
// What decodeAndValidate does before and after the typed read: the text to
// parse ("{}" for blank), the first value, the required pass; and the
// trailing-data check after it.
Result<json::FirstValue> ParseParams(std::string_view& raw, const RecordType& type);
Error CheckTrailing(std::string_view raw, const json::FirstValue& first);
// The strict read options.
const json::DecodeOptions& StrictOptions();

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept ProtoRecord = json::Record<T> && requires { TwProtoRecordType(json::internal::RecordTag<T>{}); };

template <class T>
concept HasCheck = requires(const T& v) {
  { v.Validate() } -> std::same_as<Error>;
};

// Required pass over one member value of type M.
template <class M>
Error requiredValue(const json::Value& v, std::string& path) {
  if constexpr (IsOptional<M>::value) {
    return requiredValue<typename M::value_type>(v, path);
  } else if constexpr (IsVector<M>::value) {
    if (!v.IsArray()) return Error();  // the typed read reports it
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) {
      const size_t mark = path.size();
      AppendIndex(path, i);
      Error err = requiredValue<typename M::value_type>(v.At(i), path);
      if (err) return err;
      path.resize(mark);
    }
    return Error();
  } else if constexpr (ProtoRecord<M>) {
    return RecordTypeOf<M>().required(v, path);
  } else {
    // A raw JSON member is parsed already, so it is valid JSON; texts,
    // numbers, truth values, maps and any-values are the typed read's.
    return Error();
  }
}

template <class F>
Error requiredField(const json::Value& obj, const F& f, std::string& path) {
  using M = typename F::Type;
  const std::optional<json::Value> member = FindMember(obj, f.name);
  if (!member) {
    if (f.proto.optional) return Error();
    return ValidationError(path + "." + std::string(f.name) + " is required");
  }
  if (member->IsNull()) {
    if (f.proto.nullable || f.proto.externalizable) return Error();
    return ValidationError(path + "." + std::string(f.name) + " must not be null");
  }
  const size_t mark = path.size();
  path += '.';
  path += f.name;
  Error err = requiredValue<M>(*member, path);
  if (!err) path.resize(mark);
  return err;
}

template <class R>
Error requiredRecord(const json::Value& v, std::string& path) {
  if (!v.IsObject() && !v.IsNull()) return ValidationError(path + " must be a JSON object");
  Error err;
  json::internal::EachField<R>([&](const auto&... f) { (void)(((err = requiredField(v, f, path))) || ...); });
  return err;
}

// Zero values, which let an optional member skip its rules.
template <class M>
bool isZero(const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    return m.empty();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == M{};
  } else if constexpr (IsOptional<M>::value) {
    return !m.has_value();
  } else if constexpr (IsVector<M>::value || std::is_same_v<M, json::RawMessage>) {
    return m.empty();
  } else {
    return false;
  }
}

template <class M>
RuleValue ruleValue(const M& m) {
  RuleValue v;
  if constexpr (std::is_same_v<M, std::string>) {
    v.is_text = true;
    v.text = m;
  } else if constexpr (std::is_arithmetic_v<M> && !std::is_same_v<M, bool>) {
    v.number = static_cast<double>(m);
  }
  return v;
}

template <class M>
Error rulesOf(const M& m, std::string_view rules, const std::string& path, bool optional) {
  if (rules.empty()) return Error();
  if (optional && isZero(m)) return Error();
  if constexpr (IsOptional<M>::value) {
    if (!m) return Error();
    return ApplyRules(rules, ruleValue(*m), path);
  } else {
    return ApplyRules(rules, ruleValue(m), path);
  }
}

// The record-level check of a member that is a record, or a present
// reference to one.
template <class M>
Error checkOf(const M& m) {
  if constexpr (IsOptional<M>::value) {
    if (!m) return Error();
    return checkOf(*m);
  } else if constexpr (HasCheck<M>) {
    return m.Validate();
  } else {
    return Error();
  }
}

template <class M>
Error valueOf(const M& m, std::string& path, bool optional, EnumType enum_type) {
  if constexpr (IsOptional<M>::value) {
    if (!m) return Error();
    return valueOf(*m, path, false, enum_type);
  } else if constexpr (std::is_same_v<M, json::RawMessage>) {
    if (!TrimSpace(m.str()).empty() && !json::Valid(m.str())) {
      return ValidationError(path + " must contain valid JSON");
    }
    return Error();
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (enum_type != EnumType::kNone && (!m.empty() || !optional) && !InEnum(enum_type, m)) {
      return InvalidEnum(path, m);
    }
    return Error();
  } else if constexpr (ProtoRecord<M>) {
    return RecordTypeOf<M>().values(&m, path);
  } else if constexpr (IsVector<M>::value) {
    for (size_t i = 0; i < m.size(); ++i) {
      const size_t mark = path.size();
      AppendIndex(path, i);
      Error err = valueOf(m[i], path, false, EnumType::kNone);
      if (!err) {
        if (Error check = checkOf(m[i])) err = ValidationError(path + ": " + check.Message());
      }
      if (err) return err;
      path.resize(mark);
    }
    return Error();
  } else {
    return Error();
  }
}

template <class R, class F>
Error valueField(const R& r, const F& f, std::string& path) {
  const auto& m = r.*(f.member);
  const size_t mark = path.size();
  path += '.';
  path += f.name;
  Error err = valueOf(m, path, f.proto.optional, f.proto.enum_type);
  if (!err) err = rulesOf(m, f.proto.rules, path, f.proto.optional);
  if (!err) {
    if (Error check = checkOf(m)) err = ValidationError(path + ": " + check.Message());
  }
  if (!err) path.resize(mark);
  return err;
}

template <class R>
Error valueRecord(const void* record, std::string& path) {
  const R& r = *static_cast<const R*>(record);
  Error err;
  json::internal::EachField<R>([&](const auto&... f) { (void)(((err = valueField(r, f, path))) || ...); });
  return err;
}

template <class M>
void pointersOf(std::string& pointer, std::vector<std::string>& out) {
  if constexpr (IsOptional<M>::value) {
    pointersOf<typename M::value_type>(pointer, out);
  } else if constexpr (IsVector<M>::value) {
    const size_t mark = pointer.size();
    pointer += "/*";
    pointersOf<typename M::value_type>(pointer, out);
    pointer.resize(mark);
  } else if constexpr (ProtoRecord<M>) {
    RecordTypeOf<M>().pointers(pointer, out);
  }
}

template <class R>
void pointersRecord(std::string& pointer, std::vector<std::string>& out) {
  json::internal::EachField<R>([&](const auto&... f) {
    (
        [&] {
          const size_t mark = pointer.size();
          pointer += '/';
          pointer += EscapePointerToken(f.name);
          if (f.proto.externalizable) {
            out.push_back(pointer);
          } else {
            pointersOf<typename std::remove_cvref_t<decltype(f)>::Type>(pointer, out);
          }
          pointer.resize(mark);
        }(),
        ...);
  });
}

template <class R>
Result<std::any> decodeRecord(std::string_view raw) {
  const RecordType& type = RecordTypeOf<R>();
  TW_ASSIGN_OR_RETURN(json::FirstValue first, ParseParams(raw, type));
  R out{};
  if (json::UnmarshalValue(first.value, out, StrictOptions())) {
    return ValidationError("params do not match the registered type");
  }
  TW_TRY(CheckTrailing(raw, first));
  std::string path = "params";
  TW_TRY(valueRecord<R>(&out, path));
  if constexpr (HasCheck<R>) TW_TRY(out.Validate());
  return std::any(std::move(out));
}

template <class R>
Result<std::string> encodeRecord(const std::any& record) {
  const R* r = std::any_cast<R>(&record);
  if (r == nullptr) return Error::New("protocol: value does not hold the record type");
  return json::Marshal(*r);
}

template <class R>
constexpr RecordType MakeRecordType(std::string_view name) {
  return RecordType{name, &requiredRecord<R>, &valueRecord<R>, &pointersRecord<R>, &decodeRecord<R>, &encodeRecord<R>};
}

}  // namespace tw::extension::protocol::schema

// Defines the JSON writer and reader and the record type that
// TW_PROTO_RECORD declared. Once, in the owning .cpp, in the record's
// namespace.
#define TW_PROTO_DEFINE(Type)                                                                             \
  TW_JSON_DEFINE(Type);                                                                                   \
  const ::tw::extension::protocol::RecordType& TwProtoRecordType(::tw::json::internal::RecordTag<Type>) { \
    static constexpr ::tw::extension::protocol::RecordType kType =                                        \
        ::tw::extension::protocol::schema::MakeRecordType<Type>(#Type);                                   \
    return kType;                                                                                         \
  }                                                                                                       \
  static_assert(true, "")
