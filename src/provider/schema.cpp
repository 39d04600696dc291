/*
 * Turns the JSON text of a tool's parameter schema into an in-memory document, edits or checks
 * that document, and writes it back as text. Decode and Encode are the two ends of this path, and
 * the rewriting passes between them change the document in place. The text-returning functions
 * hand back their input when either end fails, so bad JSON passes through them unreported and only
 * the validating functions return an error for it. Validation runs SchemaCompiler over the
 * document, where Load must come before Compile because it gathers the names that references are
 * looked up in. Errors a provider sends back about a tool take a separate route, which maps an
 * index in the response body to a tool name.
 */
#include "provider/schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/json_kind.h"
#include "base/json_nlohmann.h"
#include "base/strings.h"
#include "base/url.h"
#include "provider/errors.h"
#include "provider/vendor_hosts.h"

namespace tw::provider {

namespace {

using Json = nlohmann::json;

// Written into legacy parts after a tuple rewrite. Comparisons use the form from
// NormalizeDialectURI instead, which has no scheme.
constexpr std::string_view kDraft202012URI = "https://json-schema.org/draft/2020-12/schema";

// Schemas are decoded the way a generic JSON decoder with double numbers
// reads them, so 1.0 and 1 are the same number. Fails on numbers a double
// cannot hold.
Result<Json> ToDoubleDom(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return Json(nullptr);
    case json::Value::Kind::kBool:
      return Json(v.AsBool());
    case json::Value::Kind::kString:
      return Json(std::string(v.AsString()));
    case json::Value::Kind::kNumber: {
      TW_ASSIGN_OR_RETURN(double d, v.AsDouble());
      return Json(d);
    }
    case json::Value::Kind::kArray: {
      Json out = Json::array();
      for (size_t i = 0; i < v.size(); ++i) {
        TW_ASSIGN_OR_RETURN(Json e, ToDoubleDom(v.At(i)));
        out.push_back(std::move(e));
      }
      return out;
    }
    case json::Value::Kind::kObject: {
      // nlohmann objects keep their members ordered by name, which is where the sorted output of
      // Encode comes from. If a name comes up twice, the assignment below lets the later value
      // win.
      Json out = Json::object();
      for (size_t i = 0; i < v.size(); ++i) {
        TW_ASSIGN_OR_RETURN(Json e, ToDoubleDom(v.ValueAt(i)));
        out[std::string(v.KeyAt(i))] = std::move(e);
      }
      return out;
    }
  }
  // Reached only for a kind outside the cases above, which all return.
  return Json(nullptr);
}

// Fails both on text that does not parse and on a number that does not fit a double, so callers
// cannot tell the two apart without reading the error.
Result<Json> Decode(std::string_view raw) {
  TW_ASSIGN_OR_RETURN(json::Value v, json::Value::Parse(raw));
  return ToDoubleDom(v);
}

// Compact, sorted, HTML-escaped form of j.
Result<std::string> Encode(const Json& j) {
  json::Writer w;
  json::WriteNlohmann(w, j);
  std::string out = w.Take();
  if (w.error()) return w.error();
  return out;
}

// Serves as a sort key only, so a value that cannot be encoded gets the empty key and sorts first
// instead of stopping the sort.
std::string CanonicalText(const Json& j) {
  Result<std::string> s = Encode(j);
  return s.ok() ? *s : std::string();
}

// Orders elements by their encoded text, which gives lists of mixed types an order too. Numbers
// therefore compare as text, 10 before 9, and strings compare with their closing quote, so "a b"
// comes before "a" because a space is below the quote character. Duplicates are kept.
void SortSchemaArray(Json& arr) {
  std::vector<std::pair<std::string, Json>> keyed;
  keyed.reserve(arr.size());
  // The std::move here is only a cast. The element is moved inside emplace_back, after
  // CanonicalText has already read it, so the key is never taken from an emptied value.
  for (Json& e : arr) keyed.emplace_back(CanonicalText(e), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [k, e] : keyed) out.push_back(std::move(e));
  arr = std::move(out);
}

void CanonicalizeValue(Json& v);

// Under these keys the member names are chosen by the schema's writer and are not keywords.
// Without the distinction, {"properties":{"required":{"type":"string"}}} would lose its property,
// because "required" would be taken for a keyword whose value is not a list.
bool IsNamedSchemasKey(std::string_view key) {
  return key == "$defs" || key == "properties" || key == "definitions" || key == "dependentSchemas" ||
         key == "patternProperties";
}

// Works from the leaves up: members are canonicalized first, then this object's own "required" is
// sorted or dropped. It visits values under unknown keys as well, so a "required" list inside a
// "const" is sorted too. Other arrays, such as "enum", keep their order.
void CanonicalizeValue(Json& v) {
  if (v.is_array()) {
    for (Json& e : v) CanonicalizeValue(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    Json& member = it.value();
    if (IsNamedSchemasKey(key)) {
      if (member.is_object()) {
        // Skips one level: the map itself is not treated as a schema, only the values in it are.
        for (auto& [name, sub] : member.items()) CanonicalizeValue(sub);
      } else {
        CanonicalizeValue(member);
      }
    } else if (key == "dependentRequired") {
      if (member.is_object()) {
        for (auto m = member.begin(); m != member.end();) {
          if (m.value().is_array()) {
            SortSchemaArray(m.value());
            ++m;
          } else {
            // erase returns the iterator after the removed entry, so only the branch that keeps an
            // entry advances. {"a":["c","b"],"x":5} becomes {"a":["b","c"]}.
            m = member.erase(m);
          }
        }
      }
    } else {
      CanonicalizeValue(member);
    }
  }
  // Done after the loop because erasing a member during it would invalidate its iterator. The
  // elements are canonical by now, so the sort keys do not depend on how nested objects were first
  // written.
  if (auto it = v.find("required"); it != v.end()) {
    if (it->is_array()) {
      SortSchemaArray(*it);
    } else {
      v.erase(it);
    }
  }
  // An object value was already cleaned in the loop above, so only the wrong shape is left to
  // remove.
  if (auto it = v.find("dependentRequired"); it != v.end() && !it->is_object()) v.erase(it);
}

// Applies to the root only. Nested schemas get no defaults, so a property without a type stays
// without one.
void EnsureRootObjectProperties(Json& v) {
  if (!v.is_object()) return;
  if (!v.contains("type")) v["type"] = "object";
  const Json& type = v["type"];
  // A "type" that is present but null, or a list such as ["object","null"], ends here and gets
  // neither "properties" nor "required".
  if (!type.is_string() || type.get<std::string>() != "object") return;
  if (!v.contains("properties")) v["properties"] = Json::object();
  if (!v.contains("required")) v["required"] = Json::array();
}

// --- tuple items rewrite ---------------------------------------------------

enum class Dialect { kNone, kLegacy, k202012, kOther };

std::string NormalizeDialectURI(std::string_view uri) {
  std::string_view s = TrimSpace(uri);
  if (HasSuffix(s, "#")) s.remove_suffix(1);
  s = TrimPrefix(s, "http://");
  s = TrimPrefix(s, "https://");
  return std::string(s);
}

// Legacy here means the drafts before 2020-12, where an array under "items" was still the way to
// write a tuple. The address without a draft name counts as legacy too.
bool IsLegacyJSONSchemaDialect(std::string_view normalized) {
  return normalized == "json-schema.org/draft-03/schema" || normalized == "json-schema.org/draft-04/schema" ||
         normalized == "json-schema.org/draft-06/schema" || normalized == "json-schema.org/draft-07/schema" ||
         normalized == "json-schema.org/draft/2019-09/schema" || normalized == "json-schema.org/schema";
}

bool IsDraft202012Dialect(std::string_view normalized) {
  return normalized == "json-schema.org/draft/2020-12/schema";
}

// A "$schema" that is not a string counts as undeclared here; Load rejects that case on its own.
Dialect DeclaredDialect(const Json& s) {
  auto it = s.find("$schema");
  if (it == s.end() || !it->is_string()) return Dialect::kNone;
  std::string n = NormalizeDialectURI(it->get<std::string>());
  if (IsLegacyJSONSchemaDialect(n)) return Dialect::kLegacy;
  if (IsDraft202012Dialect(n)) return Dialect::k202012;
  return Dialect::kOther;
}

// What one part of the schema reports to the part around it. "changed" decides whether the caller
// encodes the document again, while "tuple" climbs until it meets a part that declares a dialect.
struct RewriteResult {
  bool changed = false;
  bool tuple = false;  // a tuple was rewritten in a part without its own dialect
  void Add(const RewriteResult& r) {
    changed = changed || r.changed;
    tuple = tuple || r.tuple;
  }
};

// Rewrites children before the part itself, so a tuple anywhere below is known by the time this
// part decides about its "$schema". A part with an unknown dialect returns at once, which leaves
// everything beneath it untouched as well.
RewriteResult NormalizeDraft202012Schema(Json& s) {
  RewriteResult res;
  if (!s.is_object()) return res;
  const Dialect dialect = DeclaredDialect(s);
  if (dialect == Dialect::kOther) return res;

  static constexpr std::string_view kSubSchemas[] = {"additionalItems",
                                                     "additionalProperties",
                                                     "contains",
                                                     "contentSchema",
                                                     "else",
                                                     "if",
                                                     "items",
                                                     "not",
                                                     "propertyNames",
                                                     "then",
                                                     "unevaluatedItems",
                                                     "unevaluatedProperties"};
  static constexpr std::string_view kSchemaLists[] = {"allOf", "anyOf", "oneOf", "prefixItems"};
  static constexpr std::string_view kSchemaMaps[] = {
      "$defs", "definitions", "dependentSchemas", "patternProperties", "properties", "dependencies"};
  // An array under "items" is not an object, so the call returns without effect and the tuple step
  // further down handles it. "additionalItems" is rewritten here, before that step may move it to
  // "items".
  for (std::string_view key : kSubSchemas) {
    if (auto it = s.find(key); it != s.end()) res.Add(NormalizeDraft202012Schema(*it));
  }
  for (std::string_view key : kSchemaLists) {
    if (auto it = s.find(key); it != s.end() && it->is_array()) {
      for (Json& e : *it) res.Add(NormalizeDraft202012Schema(e));
    }
  }
  // Under "dependencies" a value may be a list of names instead of a schema; the recursive call
  // ignores whatever is not an object.
  for (std::string_view key : kSchemaMaps) {
    if (auto it = s.find(key); it != s.end() && it->is_object()) {
      for (auto& [name, sub] : it->items()) res.Add(NormalizeDraft202012Schema(sub));
    }
  }

  if (auto it = s.find("items"); it != s.end() && it->is_array()) {
    // The array is moved out before the erase, which destroys the member and invalidates the
    // iterator.
    Json tuple = std::move(*it);
    s.erase("items");
    for (Json& e : tuple) res.Add(NormalizeDraft202012Schema(e));
    // An "prefixItems" that is already present wins and the tuple is discarded. An empty tuple is
    // dropped too, since Check rejects an empty "prefixItems".
    if (!tuple.empty() && !s.contains("prefixItems")) s["prefixItems"] = std::move(tuple);
    // In 2020-12 "items" describes the elements after the prefix, the role "additionalItems" had
    // beside a tuple. So "items":[A,B] with "additionalItems":false becomes "prefixItems":[A,B]
    // with "items":false. The old "items" must be gone first, as the name is reused.
    if (auto ai = s.find("additionalItems"); ai != s.end()) {
      Json additional = std::move(*ai);
      s.erase("additionalItems");
      if (additional.is_boolean() || additional.is_object()) s["items"] = std::move(additional);
    }
    res.changed = true;
    res.tuple = true;
  }
  // The new keywords mean nothing under a legacy draft, so the declaration has to move along with
  // them. A legacy part without a tuple keeps the draft it declared.
  if (res.tuple && dialect == Dialect::kLegacy) {
    s["$schema"] = std::string(kDraft202012URI);
    res.changed = true;
  }
  // A part with its own dialect has dealt with the flag, so it stops here. An undeclared part
  // passes it up: a tuple in a property of a draft-04 root changes the root's "$schema".
  if (dialect != Dialect::kNone) res.tuple = false;
  return res;
}

// --- schema compilation checks --------------------------------------------

// What ValidateToolSchema compiles: the dialect of the document and every
// keyword whose value has a fixed JSON type, plus every reference, which
// must resolve inside the document itself (or name a standard meta-schema).
class SchemaCompiler {
 public:
  explicit SchemaCompiler(const Json& root) : root_(root) {}

  Error Load() {
    Dialect d = DeclaredDialect(root_);
    if (d == Dialect::kOther) {
      // Indexing a const object needs the key to exist. kOther is returned only for a "$schema"
      // that is present and a string, so both the lookup and the conversion hold.
      return Errorf("load schema: unknown $schema %q", root_["$schema"].get<std::string>());
    }
    if (auto it = root_.find("$schema"); it != root_.end() && !it->is_string()) {
      return Error::New("load schema: $schema must be a string");
    }
    // Must finish before Compile, because a reference may point at an anchor or identifier that
    // appears later in the document.
    Collect(root_);
    return Error();
  }

  Error Compile() { return Check(root_, "#"); }

 private:
  // Gathers the plain-name anchors and identifiers a reference may point at.
  void Collect(const Json& s) {
    if (s.is_object()) {
      for (const char* key : {"$anchor", "$dynamicAnchor"}) {
        if (auto it = s.find(key); it != s.end() && it->is_string()) anchors_.insert("#" + it->get<std::string>());
      }
      for (const char* key : {"$id", "id"}) {
        if (auto it = s.find(key); it != s.end() && it->is_string()) {
          const std::string id = it->get<std::string>();
          // Older drafts named a place inside the document with an identifier such as "#item", so
          // these join the anchors.
          if (HasPrefix(id, "#")) {
            anchors_.insert(id);
          } else {
            // A reference is cut at its "#" before the lookup, so the identifier is stored without
            // a trailing one: "a.json#" is kept as "a.json" and matches the document part of
            // "a.json#/x".
            ids_.insert(std::string(TrimSuffix(id, "#")));
          }
        }
      }
      for (const auto& [k, v] : s.items()) Collect(v);
    } else if (s.is_array()) {
      for (const Json& e : s) Collect(e);
    }
  }

  // The two prefixes also admit the vocabulary documents that belong to those drafts, beside the
  // main schema of each.
  static bool IsMetaSchema(std::string_view ref) {
    std::string n = NormalizeDialectURI(ref);
    return IsLegacyJSONSchemaDialect(n) || IsDraft202012Dialect(n) || HasPrefix(n, "json-schema.org/draft/2020-12/") ||
           HasPrefix(n, "json-schema.org/draft/2019-09/");
  }

  // Tests only that the target exists and does not descend into it, so a schema that refers to
  // itself cannot cause endless recursion. "#/$defs/s" splits into an empty document part and the
  // fragment "#/$defs/s".
  Error ResolveRef(const std::string& ref, const std::string& at) {
    if (IsMetaSchema(ref)) return Error();
    std::string doc = ref;
    std::string fragment;
    if (size_t hash = ref.find('#'); hash != std::string::npos) {
      doc = ref.substr(0, hash);
      fragment = ref.substr(hash);
    }
    // An empty document part, the schema's own resource name and identifiers found by Collect all
    // stay inside this document. Any other name would need a load.
    if (!doc.empty() && doc != kToolSchemaURI && !ids_.count(doc)) {
      return Errorf("compile schema: %s: cannot load %q: no loader for referenced documents", at, ref);
    }
    if (fragment.empty() || fragment == "#") return Error();
    if (HasPrefix(fragment, "#/")) {
      // The fragment is percent-encoded and the pointer is not, so "#/$defs/a%20b" must become
      // "/$defs/a b" before the lookup.
      Result<std::string> pointer = url::PathUnescape(fragment.substr(1));
      if (!pointer.ok()) return Errorf("compile schema: %s: invalid $ref %q", at, ref);
      // nlohmann throws when a pointer is malformed, for example on "~2", where only "~0" and "~1"
      // are valid escapes. The catch turns that into an ordinary error.
      try {
        if (root_.contains(Json::json_pointer(*pointer))) return Error();
      } catch (const std::exception&) {
        return Errorf("compile schema: %s: invalid $ref %q", at, ref);
      }
      return Errorf("compile schema: %s: $ref %q does not resolve", at, ref);
    }
    // Anchors are stored with their leading "#", so the fragment can be looked up as it is.
    if (anchors_.count(fragment)) return Error();
    return Errorf("compile schema: %s: $ref %q does not resolve", at, ref);
  }

  static bool IsSimpleType(const Json& t) {
    // "any" was a type name in draft-03 and is accepted whatever dialect the document declares.
    static const std::set<std::string> kTypes = {"array",  "boolean", "integer", "null",
                                                 "number", "object",  "string",  "any"};
    return t.is_string() && kTypes.count(t.get<std::string>());
  }

  // Accepts 3 and 3.0 alike, as both are the same double. 3.5 fails because the cast truncates it
  // to 3, which no longer equals the value.
  static bool IsNonNegativeInteger(const Json& v) {
    return v.is_number() && v.get<double>() >= 0 &&
           v.get<double>() == static_cast<double>(static_cast<int64_t>(v.get<double>()));
  }

  Error Fail(const std::string& at, std::string_view what) { return Errorf("compile schema: %s: %s", at, what); }

  Error CheckSchemaOrBool(const Json& v, const std::string& at) {
    if (v.is_boolean()) return Error();
    return Check(v, at);
  }

  // Stops at the first failure. Members are visited in name order, so a schema with several faults
  // gives the same error each time. Keywords not listed below are accepted without a look at their
  // value.
  Error Check(const Json& s, const std::string& at) {
    if (s.is_boolean()) return Error();
    if (!s.is_object()) return Fail(at, "schema must be an object or a boolean");
    for (const auto& [key, v] : s.items()) {
      // Most keys need neither the location nor a match past the first few
      // lengths: the location is built only where it is used, and the key is
      // compared as a view (length first).
      const std::string_view k = key;
      auto here = [&] { return at + "/" + key; };
      if (k == "$ref") {
        if (!v.is_string()) return Fail(here(), "$ref must be a string");
        TW_TRY(ResolveRef(v.get<std::string>(), here()));
      } else if (k == "type") {
        if (v.is_array()) {
          std::set<std::string> seen;
          for (const Json& t : v) {
            // Draft-03 allowed schemas inside a type list, so an object entry passes, though its
            // contents are not examined. Only the string entries are tested for repeats.
            if (!IsSimpleType(t) && !t.is_object()) return Fail(here(), "invalid type");
            if (t.is_string() && !seen.insert(t.get<std::string>()).second) return Fail(here(), "repeated type");
          }
        } else if (!IsSimpleType(v)) {
          return Fail(here(), "invalid type");
        }
      } else if (k == "properties" || k == "patternProperties" || k == "$defs" || k == "definitions" ||
                 k == "dependentSchemas") {
        if (!v.is_object()) return Fail(here(), "must be an object");
        for (const auto& [name, sub] : v.items()) {
          if (k == "patternProperties" && !RE2(name, RE2::Quiet).ok()) return Fail(here(), "invalid pattern " + name);
          TW_TRY(CheckSchemaOrBool(sub, here() + "/" + name));
        }
      } else if (k == "additionalProperties" || k == "additionalItems" || k == "not" || k == "contains" ||
                 k == "propertyNames" || k == "if" || k == "then" || k == "else" || k == "unevaluatedItems" ||
                 k == "unevaluatedProperties" || k == "contentSchema") {
        TW_TRY(CheckSchemaOrBool(v, here()));
      } else if (k == "items") {
        // Accepts the single schema as well as the older tuple form, whose elements get their
        // index in the location, as in "#/properties/a/items/1".
        if (v.is_array()) {
          for (size_t i = 0; i < v.size(); ++i) TW_TRY(CheckSchemaOrBool(v[i], here() + "/" + std::to_string(i)));
        } else {
          TW_TRY(CheckSchemaOrBool(v, here()));
        }
      } else if (k == "allOf" || k == "anyOf" || k == "oneOf" || k == "prefixItems") {
        if (!v.is_array() || v.empty()) return Fail(here(), "must be a non-empty array");
        for (size_t i = 0; i < v.size(); ++i) TW_TRY(CheckSchemaOrBool(v[i], here() + "/" + std::to_string(i)));
      } else if (k == "required") {
        if (v.is_boolean()) continue;  // draft-03
        if (!v.is_array()) return Fail(here(), "must be an array");
        for (const Json& r : v) {
          if (!r.is_string()) return Fail(here(), "must list strings");
        }
      } else if (k == "enum") {
        if (!v.is_array()) return Fail(here(), "must be an array");
      } else if (k == "pattern") {
        if (!v.is_string()) return Fail(here(), "must be a string");
        // The syntax accepted is RE2's, which has no lookahead or backreferences, so a pattern
        // that uses them is rejected here.
        if (!RE2(v.get<std::string>(), RE2::Quiet).ok()) return Fail(here(), "invalid regular expression");
      } else if (k == "minLength" || k == "maxLength" || k == "minItems" || k == "maxItems" || k == "minProperties" ||
                 k == "maxProperties" || k == "minContains" || k == "maxContains") {
        if (!IsNonNegativeInteger(v)) return Fail(here(), "must be a non-negative integer");
      } else if (k == "minimum" || k == "maximum" || k == "multipleOf") {
        if (!v.is_number()) return Fail(here(), "must be a number");
        if (k == "multipleOf" && v.get<double>() <= 0) return Fail(here(), "must be greater than 0");
      } else if (k == "exclusiveMinimum" || k == "exclusiveMaximum") {
        // Draft-04 used a boolean that modifies "minimum" or "maximum", later drafts a number of
        // its own. Both pass in any dialect.
        if (!v.is_number() && !v.is_boolean()) return Fail(here(), "must be a number");
      } else if (k == "uniqueItems") {
        if (!v.is_boolean()) return Fail(here(), "must be a boolean");
      } else if (k == "dependencies") {
        if (!v.is_object()) return Fail(here(), "must be an object");
        for (const auto& [name, dep] : v.items()) {
          // A list of property names, or draft-03's single name, is not a schema and has nothing
          // further to check.
          if (dep.is_array() || dep.is_string()) continue;
          TW_TRY(CheckSchemaOrBool(dep, here() + "/" + name));
        }
      } else if (k == "dependentRequired") {
        if (!v.is_object()) return Fail(here(), "must be an object");
      }
    }
    return Error();
  }

  // A reference, not a copy: the document must outlive the compiler and stay unchanged between
  // Load and Compile.
  const Json& root_;
  std::set<std::string> anchors_;
  std::set<std::string> ids_;
};

// The extent of the JSON value that starts at text[pos] (no leading
// whitespace), for telling a second value apart from trailing garbage.
size_t ValueEnd(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  const char c = text[pos];
  if (c == '"') {
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t i = pos; i < text.size(); ++i) {
      const char d = text[i];
      if (d == '"') {
        // Jumps over the string so brackets inside it are not counted; the -1 makes up for the
        // loop's own increment. In {"a}":1} the string covers 1 to 4, i becomes 4, and the scan
        // goes on at the colon.
        i = ValueEnd(text, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  size_t i = pos;
  while (i < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '+' || text[i] == '.')) {
    ++i;
  }
  // A character that starts no value, such as a comma, still gives an extent of one, so the parser
  // receives it and reports it.
  return i == pos ? pos + 1 : i;
}

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  return pos;
}

}  // namespace

std::string CanonicalizeSchema(std::string_view raw) {
  if (raw.empty()) return std::string(kDefaultToolSchema);
  Result<Json> doc = Decode(raw);
  if (!doc.ok()) return std::string(raw);
  if (doc->is_null()) return std::string(kDefaultToolSchema);
  CanonicalizeValue(*doc);
  // Has to follow CanonicalizeValue: with "required":"a" that pass drops the text first, and the
  // gap is then filled with an empty list. In the other order the member would vanish without a
  // default.
  EnsureRootObjectProperties(*doc);
  Result<std::string> out = Encode(*doc);
  return out.ok() ? *out : std::string(raw);
}

std::string NormalizeLegacyTupleItemsForDraft202012(std::string_view raw) {
  // A plain text search that spares most schemas the parse.
  if (raw.empty() || !Contains(raw, "\"items\"")) return std::string(raw);
  Result<Json> doc = Decode(raw);
  if (!doc.ok()) return std::string(raw);
  // Without a rewrite the caller gets its own bytes back, not the canonical form.
  if (!NormalizeDraft202012Schema(*doc).changed) return std::string(raw);
  Result<std::string> out = Encode(*doc);
  return out.ok() ? *out : std::string(raw);
}

bool IsMiMoEndpoint(std::string_view base_url) {
  return MatchesVendorHost(base_url, CurrentVendorHosts()->mimo_domain, {});
}

Error ValidateToolSchema(std::string_view raw) {
  const size_t start = SkipSpace(raw, 0);
  if (start >= raw.size()) return Error::New("invalid JSON: unexpected end of JSON input");
  const size_t end = ValueEnd(raw, start);
  Result<json::Value> first = json::Value::Parse(raw.substr(start, end - start));
  if (!first.ok()) return Errorf("invalid JSON: %w", first.error());
  const size_t next = SkipSpace(raw, end);
  if (next < raw.size()) {
    Result<json::Value> second = json::Value::Parse(raw.substr(next, ValueEnd(raw, next) - next));
    // A syntax error in the second value is reported before the complaint that there is a second
    // value. Every branch returns, so a third value is never looked at.
    if (!second.ok()) return Errorf("invalid JSON: %w", second.error());
    // Follows a decoder that reads the extra value into an empty struct: an object or null would
    // fit and so means multiple values, while {"type":"object"} 5 gives the type error naming
    // "number".
    if (second->IsObject() || second->IsNull()) return Error::New("invalid JSON: multiple values");
    return Errorf("invalid JSON: %w",
                  Errorf("json: cannot unmarshal %s into Go value of type struct {}", json::KindName(*second)));
  }
  const json::Value& v = *first;
  if (!v.IsObject()) return Error::New("root must be an object");
  std::optional<json::Value> type = v.Find("type");
  // A null type is reported like a missing one, not as a wrong type.
  if (!type || type->IsNull()) return Errorf("root schema must declare type %q", "object");
  if (type->IsString()) {
    if (type->AsString() != "object") return Errorf("root type must be %q, got %q", "object", type->AsString());
  } else {
    return Errorf("root type must be %q, got %s", "object", type->Raw());
  }
  // The value parsed above is the document: no second parse of its text.
  Result<Json> doc = ToDoubleDom(v);
  if (!doc.ok()) return Errorf("load schema: %w", doc.error());
  SchemaCompiler compiler(*doc);
  TW_TRY(compiler.Load());
  return compiler.Compile();
}

Result<std::string> CanonicalizeAndValidateToolSchema(std::string_view raw) {
  // The canonical text decodes to the very document it was encoded from
  // (numbers are doubles written shortest, strings valid UTF-8 once
  // decoded), so that document is checked instead of a parse of the text.
  if (!raw.empty()) {
    if (Result<Json> doc = Decode(raw); doc.ok() && doc->is_object()) {
      CanonicalizeValue(*doc);
      EnsureRootObjectProperties(*doc);
      // Looked up after the defaults are in place, so a schema without a type, such as
      // {"description":"x"}, already counts as an object here and takes the short path.
      auto type = doc->find("type");
      if (type != doc->end() && type->is_string() && type->get_ref<const std::string&>() == "object") {
        // If encoding fails, control falls through to the two separate calls, which then decide
        // the result.
        if (Result<std::string> canon = Encode(*doc); canon.ok()) {
          SchemaCompiler compiler(*doc);
          TW_TRY(compiler.Load());
          TW_TRY(compiler.Compile());
          return std::move(*canon);
        }
      }
    }
  }
  // Takes empty input, null, text that does not decode, roots that are not objects and other
  // types. Going through the text gives them the same messages ValidateToolSchema would.
  std::string canon = CanonicalizeSchema(raw);
  TW_TRY(ValidateToolSchema(canon));
  return canon;
}

Error AnnotateToolSchemaError(const Error& err, const std::vector<std::string>& tool_names) {
  const APIError* api = As<APIError>(err);
  if (api == nullptr || (api->status != 400 && api->status != 422)) return err;
  static const RE2 kToolIndex(R"((?i)\btool\s+(\d+)\s+function\b)");
  std::string digits;
  if (!RE2::PartialMatch(api->body, kToolIndex, &digits)) return err;
  // Nine digits always fit an unsigned long, so stoul cannot throw out_of_range on a very long
  // number in the body.
  if (digits.size() > 9) return err;
  const size_t index = static_cast<size_t>(std::stoul(digits));
  // The index counts from zero: "tool 3" is the fourth name and needs at least four entries.
  if (index >= tool_names.size()) return err;
  const std::string& name = tool_names[index];
  std::string context = Sprintf("Provider tool %d maps to Tarnwick tool %q.", static_cast<long long>(index), name);
  if (HasPrefix(name, "mcp__")) {
    std::string_view rest = std::string_view(name).substr(5);
    size_t sep = rest.find("__");
    // Splits at the first "__" and needs text on both sides. "mcp__files__read__all" gives server
    // "files" and tool "read__all"; a name with either part empty keeps the plain wording.
    if (sep != std::string_view::npos && sep > 0 && sep + 2 < rest.size()) {
      context = Sprintf("Provider tool %d maps to Tarnwick tool %q (MCP server %q, tool %q).",
                        static_cast<long long>(index), name, rest.substr(0, sep), rest.substr(sep + 2));
    }
  }
  // The original is reached through a const pointer, so the context is set on a copy. The returned
  // error is built from that copy alone, not from whatever wrapped it in err.
  APIError copy = *api;
  copy.tool_context = std::move(context);
  return copy.ToError();
}

}  // namespace tw::provider
