#pragma once

// JSON for every stable output of the system: one writer with fixed escaping
// and number formatting, record descriptors declared once per struct, and a
// light read-side value tree. Nothing of nlohmann is included here; .cpp
// files that want its DOM include "base/json_nlohmann.h".
//
// Writing follows Go's encoding/json byte for byte:
//   - strings: \" \\ \b \f \n \r \t as short escapes, other control
//     characters as \u00xx, < > & as \u003c \u003e \u0026 (unless
//     escape_html is off), U+2028 / U+2029 as \u2028 \u2029, every invalid
//     UTF-8 byte as \ufffd;
//   - doubles in the shortest text that reads back to the same value, in
//     exponent form below 1e-6 and from 1e21 on ("1e-7", "1e+21");
//     float members are shortened as float. NaN and infinities are errors;
//   - maps in key order (bytewise), record members in declaration order.
//
// Records declare their members once, at namespace scope in the record's own
// namespace (the declaration is found by argument-dependent lookup):
//
//   struct Usage {
//     bool unknown = false;
//     int64_t prompt_tokens = 0;
//     std::optional<double> temperature;
//     std::vector<std::string> tags;
//     json::RawMessage extra;
//   };
//   TW_JSON_FIELDS(Usage,
//     TW_JSON_FIELD(unknown, "unknown", json::OmitEmpty),
//     TW_JSON_FIELD(prompt_tokens, "prompt_tokens"),
//     TW_JSON_FIELD(temperature, "temperature", json::OmitEmpty),
//     TW_JSON_FIELD(tags, "tags", json::AlwaysList),
//     TW_JSON_FIELD(extra, "extra", json::OmitEmpty));
//
// That one declaration gives Marshal, Unmarshal and VisitFields.
//
// A record declared in a header is compiled once, in the .cpp that owns it:
// the header declares it with TW_JSON_RECORD (the same arguments as
// TW_JSON_FIELDS), which also declares the record's out-of-line writer and
// reader, and that one .cpp defines both from the descriptor with
// TW_JSON_DEFINE, in the record's namespace:
//
//   // usage.h                                // usage.cpp
//   TW_JSON_RECORD(Usage,                     namespace tw::provider {
//     TW_JSON_FIELD(unknown, "unknown", ...),  TW_JSON_DEFINE(Usage);
//     ...);                                   }  // namespace tw::provider
//
// Every other file that writes or reads a Usage, directly or as a member of
// another record, calls those two functions instead of instantiating the
// member-by-member code again. A record used by one .cpp alone keeps
// TW_JSON_FIELDS in that file. Both forms write and read the same bytes, and
// strict reading (UnmarshalStrict) reaches through both.
//
// Member options (combine with |):
//   OmitEmpty   leave the member out when it is empty: false, 0, "", an empty
//               vector or map, an unset optional, a null pointer, an empty
//               RawMessage, a null Value, an enum equal to its zero value, a
//               custom type whose IsEmptyJson(const T&) says so. Records are
//               never empty.
//   AlwaysList  an empty vector member writes [] and an empty map member {}.
//               WITHOUT it an empty vector or map member writes null, like a
//               nil slice or map in Go. Only record members are written as
//               null this way: an empty vector or map anywhere else (top
//               level, element, map value, inside a set optional) writes
//               [] or {}. std::optional<std::vector<T>> is the explicit
//               form: null when unset, [] when set and empty.
//   AsString    bool, integer and floating members (also inside optional or
//               pointers) are written as a JSON string holding the literal,
//               "123", and read back from one (Go's ",string"). Ignored for
//               other types.
//
// Supported member types: bool, every integer type, float, double,
// std::string, std::optional<X> and Boxed<X> (the same bytes),
// std::vector<X>, std::map<std::string, X>,
// std::shared_ptr<X> / std::unique_ptr<X> (null when empty), records declared
// with TW_JSON_FIELDS, RawMessage, Value, and custom types (enums included)
// through two free functions found by argument-dependent lookup:
//
//   void WriteJson(json::Writer& w, const Color& c) { w.String(ColorName(c)); }
//   Error ReadJson(const json::Value& v, Color& c) {
//     if (!v.IsString()) return json::TypeMismatch(v, "color");
//     ...
//   }
//   bool IsEmptyJson(const Color& c);   // optional; used by OmitEmpty
//
// A custom type that has these functions uses them even when it is also a
// record. Errors made with TypeMismatch get the member path added.
//
// Reading (Unmarshal) follows Go as well: unknown members are ignored,
// missing members keep their current values, a repeated member's last value
// wins, null leaves scalars, strings and records unchanged and clears
// optionals, pointers, vectors and maps; a map read adds to the entries
// already there. Integers must be written as integers ("1e2" and "1.5" do
// not read into an int). Type errors name the member path:
//   json: cannot unmarshal string into field usage.prompt_tokens of type integer
// and carry an UnmarshalTypeError payload (tw::As<json::UnmarshalTypeError>).
// Invalid UTF-8 in strings reads as U+FFFD, as do unpaired surrogate escapes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/boxed.h"
#include "base/error.h"
#include "base/result.h"
#include "base/shared_text.h"

namespace tw::json {

// ---------------------------------------------------------------------------
// Member options.

class FieldOptions {
 public:
  constexpr FieldOptions() = default;
  constexpr explicit FieldOptions(unsigned bits) : bits_(bits) {}
  constexpr bool Has(FieldOptions o) const { return (bits_ & o.bits_) == o.bits_ && o.bits_ != 0; }
  constexpr unsigned bits() const { return bits_; }
  constexpr FieldOptions Without(FieldOptions o) const { return FieldOptions(bits_ & ~o.bits_); }
  friend constexpr FieldOptions operator|(FieldOptions a, FieldOptions b) { return FieldOptions(a.bits_ | b.bits_); }
  friend constexpr bool operator==(FieldOptions a, FieldOptions b) = default;

 private:
  unsigned bits_ = 0;
};

inline constexpr FieldOptions OmitEmpty{1u};
inline constexpr FieldOptions AlwaysList{2u};
inline constexpr FieldOptions AsString{4u};

// ---------------------------------------------------------------------------
// Writing.

struct WriteOptions {
  // Escape < > & in strings (Go's default). Off gives Go's SetEscapeHTML(false).
  bool escape_html = true;
  // One member or element per line, like Go's MarshalIndent: `prefix` after
  // every newline, `indent` once per nesting level; empty containers stay
  // {} and []. The first line carries no prefix.
  bool indented = false;
  std::string prefix;
  std::string indent;
  // Append "\n" after the value (as Go's Encoder does).
  bool trailing_newline = false;
  // Strings of at least this many bytes written with StringRef are not
  // copied into the output: it refers to them, and TakePieces gives the
  // output with those references (0: every string is copied). Compact form
  // only.
  size_t refer_strings_from = 0;
};

// A string that a writer's output refers to instead of holding it: the
// string's quoted form goes at byte `at` of the text around it.
struct StringPiece {
  size_t at = 0;
  std::string_view text;
};
class PiecedText;

// A streaming JSON writer into a string. Calls must form one JSON value:
// Key() before every member value of an object, values directly in arrays.
// Misuse and unwritable values (NaN, infinities, invalid raw JSON) do not
// throw: the writer writes null in their place and error() reports the first
// problem. Not thread-safe.
class Writer {
 public:
  Writer();
  explicit Writer(WriteOptions options);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The name of the next member of the current object.
  Writer& Key(std::string_view name);

  Writer& String(std::string_view s);
  // The standard padded base64 of bytes as a string (what String of
  // Base64Encode(bytes) writes), encoded straight into the text.
  Writer& Base64String(std::string_view bytes);
  // Like String, except that a string of WriteOptions::refer_strings_from
  // bytes or more is only referred to: the caller keeps it alive and
  // unchanged as long as the result of TakePieces is read.
  Writer& StringRef(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  // A float is shortened as a float: 0.1f writes 0.1, not 0.10000000149011612.
  Writer& Float(float v);
  Writer& Bool(bool v);
  Writer& Null();
  // Splices already-encoded JSON. In the compact form the bytes are copied
  // exactly as given; in the indented form the value is re-laid-out (only
  // whitespace between tokens changes). Empty text writes null. Text that is
  // not one valid JSON value writes null and sets error().
  Writer& Raw(std::string_view json_text);

  // Writes any supported value (see the top of this file).
  template <class T>
  Writer& Write(const T& value);

  // Room for n more bytes of text, so a text whose size is known is written
  // without regrowing.
  void Reserve(size_t n) { out_.reserve(out_.size() + n); }

  // The first problem met, or success. Kept across Take().
  const Error& error() const { return err_; }
  // The text so far (without the strings referred to).
  const std::string& str() const { return out_; }
  // The finished text (with the trailing newline when asked for); the writer
  // is empty afterwards and can be reused. Open containers set error().
  std::string Take();
  // The finished text as Take gives it, with the strings referred to left
  // as references (see base/json_pieces.h).
  PiecedText TakePieces();

 private:
  void BeforeValue();
  void Newline(size_t depth);
  void Fail(Error err);

  struct Level {
    bool object = false;
    bool has_items = false;
  };
  WriteOptions opts_;
  std::string out_;
  std::vector<Level> stack_;
  std::vector<StringPiece> pieces_;  // the strings referred to, in order
  bool after_key_ = false;
  bool done_ = false;  // a complete top-level value has been written
  Error err_;
};

// Already-encoded JSON kept as its exact bytes: read from the input byte for
// byte (without surrounding whitespace) and written back unchanged. An empty
// RawMessage writes null. The text is a SharedText: every copy holds the
// same buffer (megabytes of tool arguments pass through several records),
// and a RawMessage made from a SharedText, or handing its text() to one,
// shares that buffer as well.
class RawMessage {
 public:
  RawMessage() = default;
  explicit RawMessage(std::string json_text) : text_(std::move(json_text)) {}
  explicit RawMessage(const char* json_text) : text_(json_text) {}
  explicit RawMessage(SharedText json_text) : text_(std::move(json_text)) {}
  const std::string& str() const { return text_.str(); }
  // The text itself: a copy of it costs a reference count, not the bytes.
  const SharedText& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const RawMessage& a, const RawMessage& b) { return a.text_ == b.text_; }

 private:
  SharedText text_;
};

// ---------------------------------------------------------------------------
// Reading arbitrary JSON.

class Value;

namespace internal {
struct Doc;
void WriteValue(Writer& w, const Value& v);
}  // namespace internal

// An immutable parsed JSON value. Copies are cheap and share the parsed
// document (and keep it alive), so a Value taken from a large document keeps
// the whole document in memory. Safe to read from several threads.
// A default-constructed Value is null.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;

  // Parses one JSON value (surrounding whitespace allowed). Errors read like
  // "json: invalid character 'x' looking for beginning of value (offset 3)".
  static Result<Value> Parse(std::string_view text);
  // The same over the caller's bytes, which are not copied: text must stay
  // alive and unchanged while this Value, or any Value taken from it, lives.
  // For a large document read within one scope (a tool result of images).
  static Result<Value> ParseBorrowed(std::string_view text);

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // The boolean; false for anything but true.
  bool AsBool() const;
  // The decoded string; empty for anything but a string.
  std::string_view AsString() const;
  // The number as an integer / double; fails (with an UnmarshalTypeError
  // payload) when this is not a number that fits.
  Result<int64_t> AsInt64() const;
  Result<uint64_t> AsUint64() const;
  Result<double> AsDouble() const;
  // The number's literal text ("1.50e3"); empty for anything but a number.
  std::string_view NumberText() const;
  // The exact source text of this value; "null" for a default Value.
  std::string_view Raw() const;

  // Number of elements of an array or members of an object; 0 otherwise.
  size_t size() const;
  // Array element i (i < size()).
  Value At(size_t i) const;
  // Object member i in document order (i < size()).
  std::string_view KeyAt(size_t i) const;
  Value ValueAt(size_t i) const;
  // The value of the member named key (the last one when repeated).
  std::optional<Value> Find(std::string_view key) const;

  // All elements / members in document order. Member names are decoded and
  // stay valid while any Value of this document lives.
  std::vector<Value> Elements() const;
  std::vector<std::pair<std::string_view, Value>> Members() const;

 private:
  Value(std::shared_ptr<const internal::Doc> doc, uint32_t node) : doc_(std::move(doc)), node_(node) {}
  friend struct internal::Doc;
  friend void internal::WriteValue(Writer& w, const Value& v);

  std::shared_ptr<const internal::Doc> doc_;
  uint32_t node_ = 0;
};

// The payload of a reading type error, like Go's UnmarshalTypeError.
struct UnmarshalTypeError {
  std::string value;  // what was found: "string", "number 1.5", "bool", "array", "object"
  std::string field;  // member path: "usage.prompt_tokens", "items[2].name"; empty at the top
  std::string type;   // what was wanted: "integer", "unsigned integer", "number", "string", ...
};

// The error for a custom ReadJson that met JSON of the wrong type; `want`
// names the type it expected. The member path is added on the way up.
Error TypeMismatch(const Value& got, std::string_view want);

// The payload of the error for a member that no record declares, met while
// unknown members are refused. The text is json: unknown field "<name>" at
// any depth (UnmarshalStrict adds the member path in front of it).
struct UnknownFieldError {
  std::string name;  // the member name as written in the input
  std::string path;  // its member path: "inner.more", "items[2].more"
};

// ---------------------------------------------------------------------------
// Decode options.

// The declared members a decode met, so that a member given (null included)
// is told apart from one left out, and null from [] or {}. Filled by a decode
// with DecodeOptions::presence set; each such decode starts it afresh.
// Paths use the declared member names and element indices: "model",
// "inner.name", "items[2].name", "servers.local.command" (a member of a
// record held in a map). Not thread-safe.
class Presence {
 public:
  enum class State : uint8_t { kAbsent, kNull, kGiven };

  // How the input gave the member at path (the last time when repeated).
  State Of(std::string_view path) const;
  // Given, null included.
  bool Has(std::string_view path) const { return Of(path) != State::kAbsent; }
  // Given as null.
  bool IsNull(std::string_view path) const { return Of(path) == State::kNull; }
  // The number of members met (a repeated member once each time).
  size_t size() const { return members_; }
  // Forgets what was met; the memory is kept for the next decode.
  void Clear() {
    keys_.clear();
    steps_.clear();
    members_ = 0;
  }

 private:
  friend struct PresenceAccess;
  // One step of a path: a member (noted as met), an element index or a map
  // key. Paths are spelled out only when asked for, so a decode pays one
  // push per member.
  struct Step {
    enum class Kind : uint8_t { kMember, kIndex, kKey };
    Kind kind;
    bool null;
    int32_t parent;         // the step before this one; -1 at the top
    std::string_view name;  // kMember: the declared name (static storage)
    size_t at;              // kIndex: the index; kKey: offset of the key in keys_
    size_t size;            // kKey: the key's length
  };
  bool Spells(const Step& s, std::string_view path) const;
  std::string keys_;
  std::vector<Step> steps_;  // in document order
  size_t members_ = 0;
};

// Ways to read records, combinable; all off is the default decode (the
// rules at the top of this file). Types with their own ReadJson read
// themselves by their own rules whatever is set here.
struct DecodeOptions {
  // Refuse a member that the record does not declare, with the error
  // json: unknown field "x" (payload UnknownFieldError).
  bool refuse_unknown = false;
  // When no member name matches exactly, match regardless of ASCII case.
  // An exact match always wins.
  bool fold_case = false;
  // Read on past a member or element of the wrong type (and, with
  // refuse_unknown, past an unknown member): later members are still read,
  // and the first such error in document order is returned at the end.
  // Other errors (a custom ReadJson's own) still stop the read.
  bool keep_going = false;
  // When set, receives every declared member the input gives.
  Presence* presence = nullptr;
};

// ---------------------------------------------------------------------------
// Text-level functions.

// True when text is exactly one valid JSON value (surrounding whitespace allowed).
bool Valid(std::string_view text);
// A JSON string literal of s, with the escaping described at the top.
std::string Quote(std::string_view s);
// s as a JSON string literal appended to out.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);
// The same without the quotes around it.
void AppendEscaped(std::string& out, std::string_view s, bool escape_html = true);
// The length of s as a JSON string literal, without writing it.
size_t QuotedLength(std::string_view s, bool escape_html = true);
// The shortest text of a number as written by Writer ("1", "0.1", "1e+21").
// Not for NaN or infinities.
std::string FormatDouble(double v);
std::string FormatFloat(float v);
// The value of a JSON number literal when that value is an integer within
// int64_t, however it is spelled ("12", "1.0", "1e3", "-32000.0", "1200e-2");
// nothing for a fraction, a value out of range or a text that is not a
// number literal. Exact: nothing is rounded through a double.
std::optional<int64_t> IntegralValue(std::string_view literal);

// Removes insignificant whitespace; strings and numbers are kept as they are.
Result<std::string> Compact(std::string_view text);
// Compact for text already known to be valid JSON, with < > & U+2028 and
// U+2029 inside strings escaped as the writer escapes them; every other byte
// (escapes included) stays as it is.
std::string CompactEscaped(std::string_view valid_json);
// The same text handed to out(arg, piece) in pieces (long runs of unchanged
// bytes at once), for a caller that only streams it on (a digest).
void CompactEscapedTo(std::string_view valid_json, void (*out)(void* arg, std::string_view piece), void* arg);
// Lays text out like Go's json.Indent: no leading prefix, no trailing newline.
Result<std::string> Indent(std::string_view text, std::string_view prefix, std::string_view indent);
// The canonical form: object members sorted by name (bytewise) at every
// level, compact, strings re-escaped with the escaping above, numbers kept
// as their literal text. When a member name repeats, its last value is kept
// (the one a reader sees). With CanonicalNumbers::kShortest every number is
// rewritten in the shortest form that reads back to the same double
// (FormatDouble); a number out of the double's range is then an error.
enum class CanonicalNumbers : uint8_t { kAsWritten, kShortest };
Result<std::string> Canonical(std::string_view text, CanonicalNumbers numbers = CanonicalNumbers::kAsWritten);

// ---------------------------------------------------------------------------
// Record descriptors.

namespace internal {

// Only argument-dependent lookup finds the customisation functions.
void WriteJson() = delete;
void ReadJson() = delete;
void IsEmptyJson() = delete;
void TwJsonFieldsOf() = delete;
void TwJsonWriteRecord() = delete;
void TwJsonReadRecord() = delete;

// Names exactly one record type, so an out-of-line writer declared for a
// base record is never picked for a record derived from it.
template <class T>
struct RecordTag {};

template <class C, class M>
struct Field {
  using Class = C;
  using Type = M;
  M C::* member;
  std::string_view name;
  FieldOptions options;
};

template <class C, class M, class... Opts>
constexpr Field<C, M> MakeField(M C::* member, std::string_view name, Opts... opts) {
  return Field<C, M>{member, name, (FieldOptions() | ... | FieldOptions(opts))};
}

// A descriptor visitor that only counts; the record concept calls the
// descriptor with it.
struct CountFields {
  template <class... F>
  constexpr size_t operator()(const F&...) const {
    return sizeof...(F);
  }
};

template <class T>
concept HasFields = requires(const T* p) { TwJsonFieldsOf(p, CountFields{}); };

// Calls visit with every member descriptor of record T (internal::Field
// values) as one argument pack, in declaration order, and returns what it
// returns. The descriptors are passed straight to the visitor, never stored
// in a tuple: a tuple of fifty member types costs every file that visits
// the record thousands of instantiations.
template <class T, class V>
constexpr decltype(auto) EachField(V&& visit) {
  return TwJsonFieldsOf(static_cast<const T*>(nullptr), std::forward<V>(visit));
}
template <class T>
concept HasWriteHook = requires(Writer& w, const T& v) { WriteJson(w, v); };
template <class T>
concept HasReadHook = requires(const Value& j, T& v) {
  { ReadJson(j, v) } -> std::convertible_to<Error>;
};
template <class T>
concept HasOutOfLineRecord = requires(Writer& w, const T& v, const Value& j, T& o) {
  TwJsonWriteRecord(w, v, RecordTag<T>{});
  { TwJsonReadRecord(j, o, RecordTag<T>{}) } -> std::same_as<Error>;
};
template <class T>
concept HasEmptyHook = requires(const T& v) {
  { IsEmptyJson(v) } -> std::convertible_to<bool>;
};

}  // namespace internal

// Records declared with TW_JSON_FIELDS.
template <class T>
concept Record = internal::HasFields<T>;

// The descriptor tuple of a record: a std::tuple of internal::Field values
// with `member` (a member pointer), `name` and `options`.
template <Record T>
constexpr auto FieldsOf() {
  return internal::EachField<T>([](const auto&... f) { return std::make_tuple(f...); });
}

// Calls visit(std::string_view name, FieldOptions options, M& member) for
// each declared member of record, in declaration order; `member` is const
// when record is.
template <Record T, class F>
  requires(!std::is_const_v<T>)
void VisitFields(T& record, F&& visit) {
  internal::EachField<T>([&](const auto&... f) { (visit(f.name, f.options, record.*(f.member)), ...); });
}
template <Record T, class F>
void VisitFields(const T& record, F&& visit) {
  internal::EachField<T>([&](const auto&... f) { (visit(f.name, f.options, record.*(f.member)), ...); });
}

}  // namespace tw::json

// Declares the JSON members of Type; see the top of this file. Use at
// namespace scope in Type's namespace, after Type is complete.
#define TW_JSON_FIELDS(Type, ...)                                                                   \
  template <class TwJsonVisitor>                                                                    \
  [[maybe_unused]] constexpr decltype(auto) TwJsonFieldsOf(const Type*, TwJsonVisitor&& tw_visit) { \
    using TwJsonSelf [[maybe_unused]] = Type;                                                       \
    return tw_visit(__VA_ARGS__);                                                                   \
  }                                                                                                 \
  static_assert(true, "")

// Declares the JSON members of Type like TW_JSON_FIELDS, and the record's
// writer and reader, which one .cpp defines with TW_JSON_DEFINE(Type).
// For headers; see the top of this file.
#define TW_JSON_RECORD(Type, ...)                                                                           \
  TW_JSON_FIELDS(Type, __VA_ARGS__);                                                                        \
  void TwJsonWriteRecord(::tw::json::Writer& w, const Type& v, ::tw::json::internal::RecordTag<Type>);      \
  ::tw::Error TwJsonReadRecord(const ::tw::json::Value& j, Type& v, ::tw::json::internal::RecordTag<Type>); \
  static_assert(true, "")

// Defines the writer and reader that TW_JSON_RECORD declared for Type. Use
// once, in the .cpp that owns the record, in the record's namespace.
#define TW_JSON_DEFINE(Type)                                                                                 \
  void TwJsonWriteRecord(::tw::json::Writer& w, const Type& v, ::tw::json::internal::RecordTag<Type>) {      \
    ::tw::json::internal::EncodeRecord(w, v);                                                                \
  }                                                                                                          \
  ::tw::Error TwJsonReadRecord(const ::tw::json::Value& j, Type& v, ::tw::json::internal::RecordTag<Type>) { \
    return ::tw::json::internal::DecodeRecord(j, v);                                                         \
  }                                                                                                          \
  static_assert(true, "")

// One member: TW_JSON_FIELD(member, "name"[, options...]).
#define TW_JSON_FIELD(member, ...) ::tw::json::internal::MakeField(&TwJsonSelf::member, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Encoding and decoding of every supported type.

namespace tw::json {
namespace internal {

// Set while writing a record member: an empty vector or map writes null
// unless AlwaysList is set.
inline constexpr FieldOptions kMemberContext{0x100u};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<Boxed<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T, class D>
struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
inline constexpr bool kIsStringLike =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*> || (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>);

template <class T>
inline constexpr bool kIsScalar = std::is_arithmetic_v<T>;

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Non-template helpers (json.cpp).
void WriteQuotedScalar(Writer& w, bool v);
void WriteQuotedScalar(Writer& w, int64_t v);
void WriteQuotedScalar(Writer& w, uint64_t v);
void WriteQuotedScalar(Writer& w, double v);
void WriteQuotedScalar(Writer& w, float v);
Error ReadScalar(const Value& j, bool& out);
Error ReadInteger(const Value& j, int64_t& out, int64_t min, int64_t max);
Error ReadUnsigned(const Value& j, uint64_t& out, uint64_t max);
Error ReadDouble(const Value& j, double& out);
Error ReadFloat(const Value& j, float& out);
Error ReadString(const Value& j, std::string& out);
// Unwraps a ",string" member: the JSON literal inside the string j, or an error.
Result<Value> Unquote(const Value& j, std::string_view want);
// Adds a member name or an element index in front of err's member path.
Error AtField(const Error& err, std::string_view name);
Error AtIndex(const Error& err, size_t index);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, RawMessage>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (HasEmptyHook<T>) {
    return IsEmptyJson(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (kIsStringLike<T>) {
    return std::string_view(v).empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    return v == nullptr;
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void Encode(Writer& w, const T& v, FieldOptions opts);

template <Record T>
void EncodeRecord(Writer& w, const T& v) {
  w.BeginObject();
  EachField<T>([&](const auto&... f) {
    (
        [&] {
          const auto& m = v.*(f.member);
          if (f.options.Has(OmitEmpty) && IsEmpty(m)) return;
          w.Key(f.name);
          Encode(w, m, f.options | kMemberContext);
        }(),
        ...);
  });
  w.EndObject();
}

template <class T>
void Encode(Writer& w, const T& v, FieldOptions opts) {
  const bool quoted = opts.Has(AsString);
  if constexpr (std::is_same_v<T, RawMessage>) {
    w.Raw(v.str());
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteValue(w, v);
  } else if constexpr (kIsStringLike<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        w.Null();
        return;
      }
    }
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    quoted ? WriteQuotedScalar(w, v) : (void)w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    quoted ? WriteQuotedScalar(w, static_cast<int64_t>(v)) : (void)w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    quoted ? WriteQuotedScalar(w, static_cast<uint64_t>(v)) : (void)w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    quoted ? WriteQuotedScalar(w, v) : (void)w.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    quoted ? WriteQuotedScalar(w, static_cast<double>(v)) : (void)w.Double(static_cast<double>(v));
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value || IsUniquePtr<T>::value) {
    if (!v) {
      w.Null();
    } else {
      Encode(w, *v, opts.Without(kMemberContext));
    }
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && opts.Has(kMemberContext) && !opts.Has(AlwaysList)) {
      w.Null();
      return;
    }
    using E = typename T::value_type;
    w.BeginArray();
    for (const auto& e : v) Encode<E>(w, e, FieldOptions());
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    if (v.empty() && opts.Has(kMemberContext) && !opts.Has(AlwaysList)) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Encode(w, e, FieldOptions());
    }
    w.EndObject();
  } else if constexpr (HasWriteHook<T>) {
    WriteJson(w, v);
  } else if constexpr (HasOutOfLineRecord<T>) {
    TwJsonWriteRecord(w, v, RecordTag<T>{});
  } else if constexpr (Record<T>) {
    EncodeRecord(w, v);
  } else {
    static_assert(kAlwaysFalse<T>,
                  "json: no encoding for this type; declare TW_JSON_FIELDS or a WriteJson(json::Writer&, const T&)");
  }
}

template <class T>
Error Decode(const Value& j, T& out, FieldOptions opts);

// The decode options in force on this thread, set for the length of one
// read (UnmarshalValue with options, UnmarshalStrict). The default decode
// has none and pays one thread-local read per record for them.
struct DecodeState {
  DecodeOptions options;
  // UnmarshalStrict's form of the unknown-member error: the member path in
  // front of it ("json: field inner: json: unknown field \"x\"").
  bool strict_paths = false;
  // The Presence step the decode is inside; -1 at the top.
  int32_t step = -1;
};
DecodeState* CurrentDecode();
// Sets the state of this thread (null: the default decode) until destroyed.
class DecodeScope {
 public:
  explicit DecodeScope(DecodeState* state);
  ~DecodeScope();
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

 private:
  DecodeState* saved_;
};
Error UnknownField(std::string_view key);
bool FoldEqual(std::string_view a, std::string_view b);
// Whether keep_going reads on past err.
bool Recoverable(const Error& err);
// Presence bookkeeping: Enter* extend st.path (and note the member) while a
// Presence is being filled and return the mark that Leave goes back to;
// without a Presence they do nothing.
size_t NoteMember(DecodeState& st, std::string_view name, const Value& v);
size_t PushIndex(DecodeState& st, size_t index);
size_t PushKey(DecodeState& st, std::string_view key);
inline size_t EnterMember(DecodeState& st, std::string_view name, const Value& v) {
  return st.options.presence ? NoteMember(st, name, v) : 0;
}
inline size_t EnterIndex(DecodeState& st, size_t index) {
  return st.options.presence ? PushIndex(st, index) : 0;
}
inline size_t EnterKey(DecodeState& st, std::string_view key) {
  return st.options.presence ? PushKey(st, key) : 0;
}
inline void Leave(DecodeState& st, size_t mark) {
  st.step = static_cast<int32_t>(mark);
}
// Whether a T can hold records, whose members a Presence notes.
template <class T>
inline constexpr bool kMayHoldMembers = !kIsScalar<T> && !std::is_same_v<T, std::string>;

template <Record T>
Error DecodeRecordWith(const Value& j, T& out, DecodeState& st) {
  const DecodeOptions& o = st.options;
  Error first;
  const size_t n = j.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = j.KeyAt(i);
    const Value value = j.ValueAt(i);
    Error err;
    const auto take = [&](const auto& f) {
      const size_t mark = EnterMember(st, f.name, value);
      err = Decode(value, out.*(f.member), f.options);
      Leave(st, mark);
      if (err) err = AtField(err, key);
      return true;
    };
    bool matched = false;
    EachField<T>([&](const auto&... f) { matched = ((key == f.name && take(f)) || ...); });
    if (!matched && o.fold_case) {
      EachField<T>([&](const auto&... f) { matched = ((FoldEqual(key, f.name) && take(f)) || ...); });
    }
    if (!matched) {
      if (!o.refuse_unknown) continue;
      err = UnknownField(key);
    }
    if (err) {
      if (!o.keep_going || !Recoverable(err)) return err;
      if (!first) first = std::move(err);
    }
  }
  return first;
}

template <Record T>
Error DecodeRecord(const Value& j, T& out) {
  if (j.IsNull()) return Error();
  if (!j.IsObject()) return TypeMismatch(j, "object");
  if (DecodeState* st = CurrentDecode()) return DecodeRecordWith(j, out, *st);
  const size_t n = j.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view key = j.KeyAt(i);
    Error err;
    EachField<T>([&](const auto&... f) {
      (void)((key == f.name ? (err = Decode(j.ValueAt(i), out.*(f.member), f.options), true) : false) || ...);
    });
    if (err) return AtField(err, key);
  }
  return Error();
}

template <class T>
Error Decode(const Value& j, T& out, FieldOptions opts) {
  if constexpr (std::is_same_v<T, RawMessage>) {
    out = RawMessage(SharedText(j.Raw()));
    return Error();
  } else if constexpr (std::is_same_v<T, Value>) {
    out = j;
    return Error();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ReadString(j, out);
  } else if constexpr (kIsScalar<T>) {
    if (opts.Has(AsString) && !j.IsNull()) {
      constexpr std::string_view want = std::is_same_v<T, bool>       ? "boolean"
                                        : std::is_floating_point_v<T> ? "number"
                                        : std::is_signed_v<T>         ? "integer"
                                                                      : "unsigned integer";
      TW_ASSIGN_OR_RETURN(Value inner, Unquote(j, want));
      return Decode(inner, out, FieldOptions());
    }
    if constexpr (std::is_same_v<T, bool>) {
      return ReadScalar(j, out);
    } else if constexpr (std::is_same_v<T, float>) {
      return ReadFloat(j, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      Error err = ReadDouble(j, d);
      if (!err && !j.IsNull()) out = static_cast<T>(d);
      return err;
    } else if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      Error err = ReadInteger(j, x, static_cast<int64_t>(std::numeric_limits<T>::min()),
                              static_cast<int64_t>(std::numeric_limits<T>::max()));
      if (!err && !j.IsNull()) out = static_cast<T>(x);
      return err;
    } else {
      uint64_t x = 0;
      Error err = ReadUnsigned(j, x, static_cast<uint64_t>(std::numeric_limits<T>::max()));
      if (!err && !j.IsNull()) out = static_cast<T>(x);
      return err;
    }
  } else if constexpr (IsOptional<T>::value) {
    if (j.IsNull()) {
      out.reset();
      return Error();
    }
    if (!out) out.emplace();
    return Decode(j, *out, opts);
  } else if constexpr (IsUniquePtr<T>::value) {
    if (j.IsNull()) {
      out.reset();
      return Error();
    }
    if (!out) out.reset(new typename T::element_type());
    return Decode(j, *out, opts);
  } else if constexpr (IsSharedPtr<T>::value) {
    // A fresh object: the old one may be shared with other owners.
    if (j.IsNull()) {
      out.reset();
      return Error();
    }
    // The pointee may be const (shared immutable sub-records): build it mutable.
    auto fresh = std::make_shared<std::remove_const_t<typename T::element_type>>();
    TW_TRY(Decode(j, *fresh, opts));
    out = std::move(fresh);
    return Error();
  } else if constexpr (IsVector<T>::value) {
    if (j.IsNull()) {
      out.clear();
      return Error();
    }
    if (!j.IsArray()) return TypeMismatch(j, "array");
    out.clear();
    const size_t n = j.size();
    out.reserve(n);
    DecodeState* const st = CurrentDecode();
    Error first;
    for (size_t i = 0; i < n; ++i) {
      typename T::value_type e{};
      Error err;
      if (st && kMayHoldMembers<typename T::value_type>) {
        const size_t mark = EnterIndex(*st, i);
        err = Decode(j.At(i), e, FieldOptions());
        Leave(*st, mark);
      } else {
        err = Decode(j.At(i), e, FieldOptions());
      }
      if (err) {
        err = AtIndex(err, i);
        // Read on: the element stays, as far as it was read, so that later indices keep their places.
        if (!st || !st->options.keep_going || !Recoverable(err)) return err;
        if (!first) first = std::move(err);
      }
      out.push_back(std::move(e));
    }
    return first;
  } else if constexpr (IsStringMap<T>::value) {
    if (j.IsNull()) {
      out.clear();
      return Error();
    }
    if (!j.IsObject()) return TypeMismatch(j, "object");
    const size_t n = j.size();
    DecodeState* const st = CurrentDecode();
    Error first;
    for (size_t i = 0; i < n; ++i) {
      typename T::mapped_type e{};
      const std::string_view key = j.KeyAt(i);
      Error err;
      if (st && kMayHoldMembers<typename T::mapped_type>) {
        const size_t mark = EnterKey(*st, key);
        err = Decode(j.ValueAt(i), e, FieldOptions());
        Leave(*st, mark);
      } else {
        err = Decode(j.ValueAt(i), e, FieldOptions());
      }
      if (err) {
        err = AtField(err, key);
        if (!st || !st->options.keep_going || !Recoverable(err)) return err;
        if (!first) first = std::move(err);
      }
      out.insert_or_assign(std::string(key), std::move(e));
    }
    return first;
  } else if constexpr (HasReadHook<T>) {
    DecodeScope own_rules(nullptr);
    return ReadJson(j, out);
  } else if constexpr (HasOutOfLineRecord<T>) {
    return TwJsonReadRecord(j, out, RecordTag<T>{});
  } else if constexpr (Record<T>) {
    return DecodeRecord(j, out);
  } else {
    static_assert(
        kAlwaysFalse<T>,
        "json: no decoding for this type; declare TW_JSON_FIELDS or an Error ReadJson(const json::Value&, T&)");
    return Error();
  }
}

}  // namespace internal

template <class T>
Writer& Writer::Write(const T& value) {
  internal::Encode(*this, value, FieldOptions());
  return *this;
}

// value as JSON text. Fails for NaN, infinities and invalid raw JSON.
template <class T>
Result<std::string> Marshal(const T& value, WriteOptions options = {}) {
  Writer w(std::move(options));
  internal::Encode(w, value, FieldOptions());
  std::string out = w.Take();
  if (w.error()) return w.error();
  return out;
}

// value laid out like Go's json.MarshalIndent (no trailing newline).
template <class T>
Result<std::string> MarshalIndent(const T& value, std::string_view prefix, std::string_view indent) {
  WriteOptions o;
  o.indented = true;
  o.prefix = std::string(prefix);
  o.indent = std::string(indent);
  return Marshal(value, std::move(o));
}

// Reads an already parsed value into out (rules at the top of this file).
// On failure out may be partly filled.
template <class T>
Error UnmarshalValue(const Value& value, T& out) {
  return internal::Decode(value, out, FieldOptions());
}

// Reads value into out with the options (see DecodeOptions); all off is
// UnmarshalValue. On failure out may be partly filled.
template <class T>
Error UnmarshalValue(const Value& value, T& out, const DecodeOptions& options) {
  if (options.presence) options.presence->Clear();
  internal::DecodeState state{options, false, -1};
  internal::DecodeScope scope(&state);
  return internal::Decode(value, out, FieldOptions());
}

// Parses text and reads it into out. On failure out may be partly filled.
template <class T>
Error UnmarshalInto(std::string_view text, T& out) {
  TW_ASSIGN_OR_RETURN(Value v, Value::Parse(text));
  return UnmarshalValue(v, out);
}
template <class T>
Error UnmarshalInto(std::string_view text, T& out, const DecodeOptions& options) {
  TW_ASSIGN_OR_RETURN(Value v, Value::Parse(text));
  return UnmarshalValue(v, out, options);
}

// Parses text into a new T (default-constructed first).
template <class T>
Result<T> Unmarshal(std::string_view text) {
  T out{};
  TW_TRY(UnmarshalInto(text, out));
  return out;
}
template <class T>
Result<T> Unmarshal(std::string_view text, const DecodeOptions& options) {
  T out{};
  TW_TRY(UnmarshalInto(text, out, options));
  return out;
}

// The first JSON value of a text; what follows it is left unread.
struct FirstValue {
  Value value;
  size_t end = 0;  // offset in the text just after the value
};

// Parses the first value of text (leading whitespace allowed) the way a
// stream decoder reads one document, and stops after it: "1 2", "{} }" and
// "[] garbage" all give their first value. Empty or all-white text fails with
// "unexpected EOF", a broken first value with its syntax error.
Result<FirstValue> ParseFirst(std::string_view text);

// What the rest of a text holds after its first value (rest =
// text.substr(FirstValue::end)), for callers that word their own texts about
// trailing JSON.
enum class Remainder : uint8_t {
  kNone,     // nothing but whitespace
  kValue,    // a second whole value (what follows that one is not read)
  kInvalid,  // something that does not begin a valid value
};
// With kInvalid, *syntax (when given) receives the remainder's syntax error,
// its offsets counted from the start of rest.
Remainder ClassifyRemainder(std::string_view rest, Error* syntax = nullptr);

// Reads the first value of text into out and returns the offset just after
// it; the rest is left unread (see ParseFirst, ClassifyRemainder).
template <class T>
Result<size_t> UnmarshalFirst(std::string_view text, T& out, const DecodeOptions& options = {}) {
  TW_ASSIGN_OR_RETURN(FirstValue first, ParseFirst(text));
  TW_TRY(UnmarshalValue(first.value, out, options));
  return first.end;
}

// Parses exactly one JSON value the way a stream decoder reads its first
// document: empty or all-white input fails with "unexpected EOF", a second
// value after it with "multiple JSON values", any other remainder with its
// syntax error.
Result<Value> ParseSingle(std::string_view text);

// Strict reading for stored records: one value as ParseSingle, and every
// record on the way refuses a member it does not declare
// ("json: unknown field \"x\"") and matches member names regardless of ASCII
// case (an exact match wins). A type with its own ReadJson reads itself by
// its own rules. On failure out may be partly filled.
template <class T>
Error UnmarshalStrict(std::string_view text, T& out) {
  TW_ASSIGN_OR_RETURN(Value v, ParseSingle(text));
  DecodeOptions options;
  options.refuse_unknown = true;
  options.fold_case = true;
  internal::DecodeState state{options, true, -1};
  internal::DecodeScope scope(&state);
  return internal::Decode(v, out, FieldOptions());
}

}  // namespace tw::json
