/*
 * Converts between json::Value and nlohmann's two DOM types with a pair of recursive templates:
 * one walks a Value and builds a DOM, the other walks a DOM and drives a Writer. The public
 * overloads only pick the DOM type, which decides whether members come out sorted or in insertion
 * order. The way back to a Value goes through text, which is written, checked for a writer error
 * and then parsed.
 */
#include "base/json_nlohmann.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace tw::json {

namespace {

template <class J>
J ToDom(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return J(nullptr);
    case Value::Kind::kBool:
      return J(v.AsBool());
    case Value::Kind::kString:
      return J(std::string(v.AsString()));
    case Value::Kind::kNumber: {
      const std::string_view lit = v.NumberText();
      if (lit.find_first_of(".eE") == std::string_view::npos) {
        int64_t i = 0;
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
        // The end pointer must reach the literal's end, so a partly read number is never taken.
        // 18446744073709551615 is out of range here and is caught by the unsigned try below.
        if (ec == std::errc() && p == lit.data() + lit.size()) return J(i);
        uint64_t u = 0;
        auto [pu, ecu] = std::from_chars(lit.data(), lit.data() + lit.size(), u);
        if (ecu == std::errc() && pu == lit.data() + lit.size()) return J(u);
      }
      // Out-of-range integers and fractions read as doubles (zero on underflow).
      auto d = v.AsDouble();
      if (d.ok()) return J(*d);
      // When no double can be had, the literal's sign picks the largest finite value, since an
      // infinity in the DOM could not be written back.
      return J(lit[0] == '-' ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max());
    }
    case Value::Kind::kArray: {
      J out = J::array();
      for (size_t i = 0; i < v.size(); ++i) out.push_back(ToDom<J>(v.At(i)));
      return out;
    }
    case Value::Kind::kObject: {
      J out = J::object();
      // Assigning through operator[] lets a repeated name overwrite the earlier value; in the
      // ordered DOM it keeps its first position.
      for (size_t i = 0; i < v.size(); ++i) out[std::string(v.KeyAt(i))] = ToDom<J>(v.ValueAt(i));
      return out;
    }
  }
  return J(nullptr);
}

template <class J>
void WriteDom(Writer& w, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      // These kinds have no JSON spelling, but something must be written or an enclosing member
      // would have a key and no value.
      w.Null();
      return;
    case nlohmann::json::value_t::boolean:
      w.Bool(j.template get<bool>());
      return;
    case nlohmann::json::value_t::number_integer:
      w.Int(j.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      w.Uint(j.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      w.Double(j.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      w.String(j.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& e : j) WriteDom(w, e);
      w.EndArray();
      return;
    case nlohmann::json::value_t::object:
      w.BeginObject();
      for (const auto& [k, e] : j.items()) {
        w.Key(k);
        WriteDom(w, e);
      }
      w.EndObject();
      return;
  }
}

template <class J>
Result<Value> FromDom(const J& j) {
  Writer w;
  WriteDom(w, j);
  std::string text = w.Take();
  // A NaN or infinity anywhere in j ends here, before its text reaches the parser.
  if (w.error()) return w.error();
  return Value::Parse(text);
}

}  // namespace

nlohmann::json ToNlohmann(const Value& v) {
  return ToDom<nlohmann::json>(v);
}
nlohmann::ordered_json ToOrderedNlohmann(const Value& v) {
  return ToDom<nlohmann::ordered_json>(v);
}
void WriteNlohmann(Writer& w, const nlohmann::json& j) {
  WriteDom(w, j);
}
void WriteNlohmann(Writer& w, const nlohmann::ordered_json& j) {
  WriteDom(w, j);
}
Result<Value> FromNlohmann(const nlohmann::json& j) {
  return FromDom(j);
}
Result<Value> FromNlohmann(const nlohmann::ordered_json& j) {
  return FromDom(j);
}

}  // namespace tw::json
