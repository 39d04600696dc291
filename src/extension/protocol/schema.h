#pragma once

// The member descriptors of the extension protocol's records and the one
// checked way to read a record an extension sent.
//
// A protocol record declares its members once, with TW_PROTO_RECORD in its
// header and TW_PROTO_DEFINE in the .cpp that owns it. Each member
// descriptor is a JSON member descriptor (base/json.h) that also carries the
// protocol's rules for it, and that one list drives everything: writing,
// the strict read (unknown members refused, names matched regardless of
// case as a fallback), the check that required members are present and not
// null, the value checks (enumerated value sets, "nonempty", "min=N",
// "max=N", "sha256"), record-level Validate methods, and the JSON pointers
// of the members that may travel as content references.
//
//   struct ShutdownParams {
//     int64_t timeout_millis = 0;
//   };
//   TW_PROTO_RECORD(ShutdownParams, TW_PROTO_FIELD(timeout_millis, "timeoutMillis", schema::Rules("min=0")));
//
// A member is required unless marked schema::kOptional. Required members
// are always written (a required list as [] when empty); optional ones are
// left out when they hold their zero value. std::optional<X> is a value that
// may be absent, which differs from its zero value; a list that may be
// absent (std::optional<std::vector<X>>) differs from an empty one.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::extension::protocol {

// The enumerated member types; each has a closed value set (EnumValues).
enum class EnumType : uint8_t {
  kNone,
  kDirection,
  kOperationClass,
  kInterceptEvent,
  kInterceptDecision,
  kUIHostKind,
  kUISurfaceKind,
  kUIRequestKind,
  kUIFieldKind,
  kUISeverity,
  kProviderRole,
  kProviderChunkType,
  kProviderErrorCode,
  kContentEncoding,
  kErrorReason,
};

// The value set of an enumerated type, in registration order (empty for
// kNone). Built once; safe to read from any thread.
const std::vector<std::string_view>& EnumValues(EnumType type);

// The protocol's part of one member descriptor.
struct FieldRules {
  bool optional = false;        // may be left out (and is, when zero)
  bool nullable = false;        // may be sent as null
  bool externalizable = false;  // may be replaced by a content reference; may be null
  EnumType enum_type = EnumType::kNone;
  std::string_view rules;  // comma-separated: "nonempty", "min=N", "max=N", "sha256"

  friend constexpr FieldRules operator|(FieldRules a, FieldRules b) {
    FieldRules r;
    r.optional = a.optional || b.optional;
    r.nullable = a.nullable || b.nullable;
    r.externalizable = a.externalizable || b.externalizable;
    r.enum_type = b.enum_type != EnumType::kNone ? b.enum_type : a.enum_type;
    r.rules = b.rules.empty() ? a.rules : b.rules;
    return r;
  }
};

// A record's decoder and checks without its type: what the method table
// holds, and what nested records are checked through. Made by
// TW_PROTO_DEFINE; all functions are safe to call from any thread.
struct RecordType {
  std::string_view name;
  // The required-member pass over a parsed value standing at `path`.
  Error (*required)(const json::Value& value, std::string& path);
  // The value pass over a decoded record (a pointer to the record type),
  // without the record's own Validate.
  Error (*values)(const void* record, std::string& path);
  // Appends the JSON pointers of the externalizable members below `pointer`.
  void (*pointers)(std::string& pointer, std::vector<std::string>& out);
  // The whole checked read of raw JSON; the value holds the record type.
  Result<std::any> (*decode)(std::string_view raw);
  // The JSON of a record held in a value (a decode's result).
  Result<std::string> (*encode)(const std::any& record);
};

// A failed check of a received record: its text is exactly the message
// ("params.seq is below its minimum"). Is(err, kErrValidation) tells it from
// the other decode errors ("protocol: unregistered method ...").
extern const Error kErrValidation;
Error ValidationError(std::string message);

namespace schema {

constexpr FieldRules Flag(bool FieldRules::* member) {
  FieldRules r;
  r.*member = true;
  return r;
}
inline constexpr FieldRules kOptional = Flag(&FieldRules::optional);
inline constexpr FieldRules kNullable = Flag(&FieldRules::nullable);
inline constexpr FieldRules kExternalizable = Flag(&FieldRules::externalizable);
constexpr FieldRules Rules(std::string_view rules) {
  FieldRules r;
  r.rules = rules;
  return r;
}
constexpr FieldRules Enum(EnumType type) {
  FieldRules r;
  r.enum_type = type;
  return r;
}

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};
template <class V, class C, class A>
struct IsList<std::map<std::string, V, C, A>> : std::true_type {};

// A JSON member descriptor with the protocol's rules beside it.
template <class C, class M>
struct Field : json::internal::Field<C, M> {
  FieldRules proto;
};

template <class C, class M, class... Parts>
constexpr Field<C, M> MakeField(M C::* member, std::string_view name, Parts... parts) {
  const FieldRules rules = (FieldRules{} | ... | parts);
  json::FieldOptions options;
  if (rules.optional) {
    options = json::OmitEmpty;
  } else if constexpr (IsList<M>::value) {
    options = json::AlwaysList;
  }
  return Field<C, M>{{member, name, options}, rules};
}

}  // namespace schema

// The record type of T (declared with TW_PROTO_RECORD).
template <class T>
const RecordType& RecordTypeOf() {
  return TwProtoRecordType(json::internal::RecordTag<T>{});
}

// Reads raw JSON as a T the checked way: an empty text reads as {}; the
// required members must be present and not null (unless nullable or
// externalizable); unknown members are refused and names match regardless
// of case when no name matches exactly; nothing may follow the value; then
// the value checks and T's own Validate. Failures are kErrValidation errors
// whose paths begin with "params".
template <class T>
Result<T> DecodeAndValidate(std::string_view raw) {
  TW_ASSIGN_OR_RETURN(std::any value, RecordTypeOf<T>().decode(raw));
  return std::any_cast<T&&>(std::move(value));
}

// The sorted JSON pointers of the externalizable members of a record type
// ("/payload", "/request/messages/*/content").
std::vector<std::string> ExternalizablePointers(const RecordType& type);
template <class T>
std::vector<std::string> ExternalizablePointers() {
  return ExternalizablePointers(RecordTypeOf<T>());
}

}  // namespace tw::extension::protocol

// Declares a protocol record: its JSON members (as TW_JSON_RECORD) and its
// record type, which the owning .cpp defines with TW_PROTO_DEFINE. Use at
// namespace scope in the record's namespace, after the record is complete.
#define TW_PROTO_RECORD(Type, ...)                                                                       \
  TW_JSON_RECORD(Type, __VA_ARGS__);                                                                     \
  const ::tw::extension::protocol::RecordType& TwProtoRecordType(::tw::json::internal::RecordTag<Type>); \
  static_assert(true, "")

// One member: TW_PROTO_FIELD(member, "key"[, schema::kOptional, schema::Rules("min=0"), ...]).
#define TW_PROTO_FIELD(member, ...) ::tw::extension::protocol::schema::MakeField(&TwJsonSelf::member, __VA_ARGS__)
