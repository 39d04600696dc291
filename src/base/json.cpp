#include "base/json.h"

namespace tw::json {

namespace internal {
struct Doc {};
}  // namespace internal

Writer::Writer() = default;
Writer::Writer(WriteOptions options) : opts_(std::move(options)) {}
Writer& Writer::BeginObject() { return *this; }
Writer& Writer::EndObject() { return *this; }
Writer& Writer::BeginArray() { return *this; }
Writer& Writer::EndArray() { return *this; }
Writer& Writer::Key(std::string_view) { return *this; }
Writer& Writer::String(std::string_view) { return *this; }
Writer& Writer::Int(int64_t) { return *this; }
Writer& Writer::Uint(uint64_t) { return *this; }
Writer& Writer::Double(double) { return *this; }
Writer& Writer::Float(float) { return *this; }
Writer& Writer::Bool(bool) { return *this; }
Writer& Writer::Null() { return *this; }
Writer& Writer::Raw(std::string_view) { return *this; }
std::string Writer::Take() { return std::move(out_); }

Result<Value> Value::Parse(std::string_view) { return Error::New("json: not implemented"); }
Value::Kind Value::kind() const { return Kind::kNull; }
bool Value::AsBool() const { return false; }
std::string_view Value::AsString() const { return {}; }
Result<int64_t> Value::AsInt64() const { return Error::New("json: not implemented"); }
Result<uint64_t> Value::AsUint64() const { return Error::New("json: not implemented"); }
Result<double> Value::AsDouble() const { return Error::New("json: not implemented"); }
std::string_view Value::NumberText() const { return {}; }
std::string_view Value::Raw() const { return "null"; }
size_t Value::size() const { return 0; }
Value Value::At(size_t) const { return Value(); }
std::string_view Value::KeyAt(size_t) const { return {}; }
Value Value::ValueAt(size_t) const { return Value(); }
std::optional<Value> Value::Find(std::string_view) const { return std::nullopt; }
std::vector<Value> Value::Elements() const { return {}; }
std::vector<std::pair<std::string_view, Value>> Value::Members() const { return {}; }

Error TypeMismatch(const Value&, std::string_view want) { return Error::New(std::string("json: want ") + std::string(want)); }
bool Valid(std::string_view) { return false; }
std::string Quote(std::string_view s) { return std::string(s); }
void AppendQuoted(std::string& out, std::string_view s, bool) { out += s; }
std::string FormatDouble(double) { return {}; }
std::string FormatFloat(float) { return {}; }
Result<std::string> Compact(std::string_view t) { return std::string(t); }
Result<std::string> Indent(std::string_view t, std::string_view, std::string_view) { return std::string(t); }
Result<std::string> Canonical(std::string_view t) { return std::string(t); }

namespace internal {
void WriteQuotedScalar(Writer&, bool) {}
void WriteQuotedScalar(Writer&, int64_t) {}
void WriteQuotedScalar(Writer&, uint64_t) {}
void WriteQuotedScalar(Writer&, double) {}
void WriteQuotedScalar(Writer&, float) {}
void WriteValue(Writer&, const Value&) {}
Error ReadScalar(const Value&, bool&) { return Error(); }
Error ReadInteger(const Value&, int64_t&, int64_t, int64_t) { return Error(); }
Error ReadUnsigned(const Value&, uint64_t&, uint64_t) { return Error(); }
Error ReadDouble(const Value&, double&) { return Error(); }
Error ReadFloat(const Value&, float&) { return Error(); }
Error ReadString(const Value&, std::string&) { return Error(); }
Result<Value> Unquote(const Value&, std::string_view) { return Error::New("json: not implemented"); }
Error AtField(const Error& err, std::string_view) { return err; }
Error AtIndex(const Error& err, size_t) { return err; }
}  // namespace internal

}  // namespace tw::json
