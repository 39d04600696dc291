/*
 * Turns a JSON Schema document into a graph of Node objects and checks instances against it.
 * Compile runs a Compiler, which picks the draft, walks the document in collect() to register URIs
 * and anchors, then builds nodes by JSON pointer; a reference becomes a plain pointer to the node
 * it names, so the graph may hold cycles. Schema keeps the finished graph and starts a new
 * Validator per call, which recurses through run() and tracks the current paths, the dynamic scope
 * and which members or items were evaluated. Numbers are compared through Decimal, so comparisons
 * stay exact.
 */
#include "jsonschema/jsonschema.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "jsonschema/decimal.h"

namespace tw::jsonschema {

namespace {

// Compiling and validating recurse; deeper nesting than this (a reference
// loop that consumes nothing, or a hostile document) fails instead of
// overflowing the stack.
constexpr int kMaxDepth = 256;

// Escapes one token: "a/b~c" becomes "a~1b~0c". The compiler keys its maps by pointers built this
// way, so new code that builds a pointer must escape alike or its lookups miss.
std::string escapeToken(std::string_view t) {
  if (t.find_first_of("~/") == std::string_view::npos) return std::string(t);
  std::string out;
  for (char c : t) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// An empty list gives the empty string, which as a pointer means the whole document; "properties"
// and "a/b" give "/properties/a~1b".
std::string JSONPointer(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    out += '/';
    out += escapeToken(t);
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------
// URI references (RFC 3986, section 5.2).

struct Uri {
  std::string scheme;
  // The optional parts tell absent from empty: "x#" has an empty fragment and formatUri writes the
  // '#' back, while "x" has none.
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

Uri parseUri(std::string_view s) {
  Uri u;
  // The fragment comes off first because it may contain '?', ':' or '/' itself, and then the query
  // for the same reason. What remains is scheme, authority and path.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  size_t colon = s.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]))) {
    // A colon alone doesn't prove a scheme: in "a/b:c" the slash before it is no scheme character,
    // so the whole text stays a path.
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      u.scheme = std::string(s.substr(0, colon));
      s = s.substr(colon + 1);
    }
  }
  if (s.substr(0, 2) == "//") {
    s = s.substr(2);
    size_t slash = s.find('/');
    u.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  }
  u.path = std::string(s);
  return u;
}

// Works on a stack of segments: "/a/b/../c" splits into "", "a", "b", "..", "c"; ".." pops "b",
// and the rest joins to "/a/c". The empty first segment is what yields the leading slash.
std::string removeDotSegments(std::string_view in) {
  std::vector<std::string> out;
  bool absolute = !in.empty() && in[0] == '/';
  bool trailing = false;
  for (const std::string& seg : Split(in, "/")) {
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.emplace_back(seg);
    }
  }
  std::string path;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) path += '/';
    path += out[i];
  }
  // Surplus ".." segments can pop the empty segment too: "/../a" leaves just "a", and the slash is
  // put back here.
  if (absolute && (path.empty() || path[0] != '/')) path.insert(0, "/");
  // A final "." or ".." stands for a directory, so "/a/b/.." ends as "/a/" with its slash.
  if (trailing && (path.empty() || path.back() != '/')) path += '/';
  return path;
}

std::string formatUri(const Uri& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (u.authority) out += "//" + *u.authority;
  out += u.path;
  if (u.query) out += "?" + *u.query;
  if (u.fragment) out += "#" + *u.fragment;
  return out;
}

std::string resolveUri(std::string_view base_text, std::string_view ref_text) {
  Uri ref = parseUri(ref_text);
  Uri base = parseUri(base_text);
  Uri t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    if (ref.authority) {
      t.authority = ref.authority;
      t.path = removeDotSegments(ref.path);
      t.query = ref.query;
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        // An empty path means the same document, so the base's query stays unless the reference
        // brings its own.
        t.query = ref.query ? ref.query : base.query;
      } else {
        if (ref.path[0] == '/') {
          t.path = removeDotSegments(ref.path);
        } else if (base.authority && base.path.empty()) {
          t.path = removeDotSegments("/" + ref.path);
        } else {
          // The reference replaces everything after the base's last slash. If the base has no
          // slash at all, the reference's path is taken as it stands, with its dot segments.
          size_t slash = base.path.rfind('/');
          std::string merged = slash == std::string::npos ? ref.path : base.path.substr(0, slash + 1) + ref.path;
          t.path = base.path.find('/') == std::string::npos && slash == std::string::npos ? merged
                                                                                          : removeDotSegments(merged);
        }
        t.query = ref.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  t.fragment = ref.fragment;
  return formatUri(t);
}

std::string withoutFragment(std::string_view uri) {
  return std::string(uri.substr(0, uri.find('#')));
}

// Decodes "%24defs" to "$defs". A '%' without two hex digits after it is copied unchanged, so
// malformed input passes through instead of failing.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Expects an empty pointer or one that starts with '/', as the first character is dropped unseen.
// Empty means no tokens, whereas "/" means one empty token.
std::vector<std::string> pointerTokens(std::string_view pointer) {
  std::vector<std::string> out;
  if (pointer.empty()) return out;
  for (const std::string& raw : Split(pointer.substr(1), "/")) {
    std::string t;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are undone in a single pass: "~01" becomes "~1". Replacing one kind after the
      // other could decode that result again and give "/".
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        t += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        t += raw[i];
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The value at an (escaped) JSON pointer below root.
std::optional<json::Value> valueAt(const json::Value& root, std::string_view pointer) {
  json::Value cur = root;
  for (const std::string& t : pointerTokens(pointer)) {
    if (cur.IsObject()) {
      std::optional<json::Value> next = cur.Find(t);
      if (!next) return std::nullopt;
      cur = *next;
    } else if (cur.IsArray()) {
      // An array index must be plain digits without a leading zero, so "0" passes and "01"
      // doesn't. The limit of nine digits keeps stoul within range.
      if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos ||
          (t.size() > 1 && t[0] == '0')) {
        return std::nullopt;
      }
      size_t i = std::stoul(t);
      if (i >= cur.size()) return std::nullopt;
      cur = cur.At(i);
    } else {
      return std::nullopt;
    }
  }
  return cur;
}

// ---------------------------------------------------------------------------
// JSON helpers.

enum TypeBit : uint8_t {
  // One bit per type name, so a set fits in a byte: "string" with "null" is 32 | 1 = 33. Integer
  // has a bit of its own because it depends on the number's value, not on its JSON kind.
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

std::optional<uint8_t> typeBit(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return std::nullopt;
}

// Works from the number's text, not a double, so long literals keep all their digits. Text that
// Decimal can't parse counts as zero.
Decimal numberOf(const json::Value& v) {
  return Decimal::Parse(v.NumberText()).value_or(Decimal());
}

// Equality by value, as enum, const and uniqueItems need it: 1 equals 1.0, arrays compare in
// order, and objects regardless of member order.
bool jsonEqual(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Value::Kind::kNull:
      return true;
    case json::Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case json::Value::Kind::kNumber:
      return numberOf(a) == numberOf(b);
    case json::Value::Kind::kString:
      return a.AsString() == b.AsString();
    case json::Value::Kind::kArray: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!jsonEqual(a.At(i), b.At(i))) return false;
      }
      return true;
    }
    case json::Value::Kind::kObject: {
      auto ma = a.Members();
      auto mb = b.Members();
      // With equal member counts it is enough to look up a's members in b; without this check
      // extra members of b would go unnoticed.
      if (ma.size() != mb.size()) return false;
      for (const auto& [k, v] : ma) {
        std::optional<json::Value> other = b.Find(k);
        if (!other || !jsonEqual(v, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

// Counts the bytes that don't continue a UTF-8 character, so a two-byte "é" has length 1, as
// minLength and maxLength expect.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

const char* kindName(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return "null";
    case json::Value::Kind::kBool:
      return "boolean";
    case json::Value::Kind::kNumber:
      // Named by value, so 2.0 is reported as an integer, in line with typeMatches.
      return numberOf(v).IsInteger() ? "integer" : "number";
    case json::Value::Kind::kString:
      return "string";
    case json::Value::Kind::kArray:
      return "array";
    case json::Value::Kind::kObject:
      return "object";
  }
  return "?";
}

}  // namespace

// ---------------------------------------------------------------------------
// Compiled form.

namespace internal {

struct Node;

// A bound for a count. The text goes into messages and ValidationError::limit, the value into
// comparisons.
struct Limit {
  uint64_t value = 0;
  std::string text;
};

struct Num {
  Decimal value;
  std::string text;
};

// RE2 objects can't be copied or moved, so the pointer is what lets a Pattern move into a Node or
// a vector. The source is kept for messages and keyword paths.
struct Pattern {
  std::string source;
  std::unique_ptr<RE2> re;
};

// One compiled schema. The Node pointers are borrowed from Compiled::nodes, are null when the
// keyword is absent, and may lead back to this node through a reference. A default Node accepts
// everything.
struct Node {
  bool is_bool = false;
  bool bool_value = true;
  Draft draft = Draft::kDraft2020_12;
  int resource = -1;  // index in Compiled::resources when this node starts a resource

  // Target of "$ref". In draft 7 it is the only keyword filled in beside it, as fill() returns
  // right after.
  const Node* ref = nullptr;
  // The target found while compiling. The validator uses it unless dynamic_ref_anchor is set and a
  // resource in the dynamic scope declares that anchor.
  const Node* dynamic_ref = nullptr;
  std::string dynamic_ref_anchor;  // set when the reference is dynamic
  std::string dynamic_anchor;

  // Kept apart from types because an empty "type" array leaves the mask at 0 but still rejects
  // every value.
  bool has_type = false;
  uint8_t types = 0;
  std::vector<std::string> type_names;
  std::optional<std::vector<json::Value>> enum_values;
  std::optional<json::Value> const_value;

  std::optional<Num> multiple_of, maximum, exclusive_maximum, minimum, exclusive_minimum;
  std::optional<Limit> max_length, min_length, max_items, min_items, max_properties, min_properties;
  std::optional<Limit> min_contains, max_contains;
  std::optional<Pattern> pattern;

  std::vector<const Node*> prefix_items;
  bool legacy_tuple = false;  // prefix_items came from an "items" array
  const Node* items = nullptr;
  // Set only together with legacy_tuple; otherwise items covers whatever follows the prefix.
  const Node* additional_items = nullptr;
  bool unique_items = false;
  const Node* contains = nullptr;

  std::vector<std::string> required;
  std::vector<std::pair<std::string, const Node*>> properties;
  std::vector<std::pair<Pattern, const Node*>> pattern_properties;
  const Node* additional_properties = nullptr;
  // Empty unless the draft 7 keyword was read. The validator uses it to choose the keyword name it
  // reports.
  std::string dependencies_keyword;  // "dependencies" or the 2019+ keywords
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<std::pair<std::string, const Node*>> dependent_schemas;
  const Node* property_names = nullptr;

  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_ = nullptr;
  const Node* unevaluated_items = nullptr;
  const Node* unevaluated_properties = nullptr;
};

struct Resource {
  std::string uri;
  // Anchor name to node for this resource, searched by the validator when it follows a dynamic
  // reference.
  std::map<std::string, const Node*> dynamic_anchors;
};

struct Compiled {
  // A deque, because appending to it leaves existing elements in place; a vector would move them
  // and break the Node pointers that other nodes and memo_ hold.
  std::deque<Node> nodes;
  std::vector<Resource> resources;
  const Node* root = nullptr;
  std::string uri;
  // Some schema uses unevaluatedItems or unevaluatedProperties, so every
  // passing branch's annotations count.
  bool has_unevaluated = false;
};

}  // namespace internal

using internal::Limit;
using internal::Node;
using internal::Num;
using internal::Pattern;

namespace {

// ---------------------------------------------------------------------------
// The compiler.

class Compiler {
 public:
  Compiler(const json::Value& doc, const CompileOptions& opts, internal::Compiled& out) : doc_(doc), out_(out) {
    draft_ = opts.default_draft;
    base_ = opts.resource_uri;
  }

  Error Run() {
    TW_TRY(chooseDraft());
    // The document is reachable under the URI given in the options as well as under its own "$id",
    // which collect() registers next. References are resolved only afterwards, so they may point
    // forward.
    resources_[withoutFragment(base_)] = "";
    collect(doc_, "", withoutFragment(base_));
    TW_ASSIGN_OR_RETURN(out_.root, compile("", withoutFragment(base_)));
    // Dynamic anchors take part in resolution even when nothing refers to
    // them statically.
    for (const auto& [pointer, name] : dynamic_anchor_pointers_) {
      // Compiling such a node is what enters its anchor in the resource's dynamic_anchors. One
      // that was already compiled comes straight from memo_.
      TW_ASSIGN_OR_RETURN(const Node* n, compile(pointer, baseOf(pointer)));
      (void)n;
      (void)name;
    }
    out_.uri = withoutFragment(base_);
    return Error();
  }

 private:
  // Without "$schema", or for a boolean document, the draft from the options stays. An unknown URI
  // is an error instead of a silent fallback.
  Error chooseDraft() {
    if (!doc_.IsObject()) return Error();
    std::optional<json::Value> s = doc_.Find("$schema");
    if (!s) return Error();
    if (!s->IsString()) return fail("", "$schema must be a string");
    std::string uri = std::string(TrimSuffix(s->AsString(), "#"));
    if (HasPrefix(uri, "https://")) uri = "http://" + uri.substr(8);
    // Draft 6 documents are handled by the draft 7 rules.
    if (uri == "http://json-schema.org/draft-07/schema" || uri == "http://json-schema.org/draft-06/schema") {
      draft_ = Draft::kDraft7;
    } else if (uri == "http://json-schema.org/draft/2019-09/schema") {
      draft_ = Draft::kDraft2019_09;
    } else if (uri == "http://json-schema.org/draft/2020-12/schema") {
      draft_ = Draft::kDraft2020_12;
    } else {
      return fail("", Sprintf("unsupported $schema %q", s->AsString()));
    }
    return Error();
  }

  // True for 2019-09 and 2020-12. Many keywords below are read or ignored depending on this alone.
  bool modern() const { return draft_ != Draft::kDraft7; }

  Error fail(std::string_view pointer, std::string_view what) const {
    return Errorf("jsonschema: %s#%s: %s", withoutFragment(base_), pointer, what);
  }

  // Pointers that collect() didn't reach, such as a reference into an unknown keyword, fall back
  // to the document's base.
  std::string baseOf(const std::string& pointer) const {
    auto it = base_of_.find(pointer);
    return it != base_of_.end() ? it->second : withoutFragment(base_);
  }

  // Records identifiers and anchors of every subschema reachable through
  // known keywords.
  void collect(const json::Value& v, const std::string& pointer, std::string base) {
    if (!v.IsObject()) {
      base_of_[pointer] = base;
      return;
    }
    // Draft 7 ignores the siblings of "$ref", and that includes an "$id", which must then not
    // change the base.
    const bool draft7_ref = !modern() && v.Find("$ref").has_value();
    if (std::optional<json::Value> id = v.Find("$id"); id && id->IsString() && !draft7_ref) {
      std::string resolved = resolveUri(base, id->AsString());
      std::string frag;
      if (size_t h = resolved.find('#'); h != std::string::npos) frag = resolved.substr(h + 1);
      std::string doc_uri = withoutFragment(resolved);
      // An "$id" such as "#foo" only names an anchor. Any other starts a new resource: relative
      // references below it resolve against its URI, and its pointer becomes a resource root.
      if (!HasPrefix(id->AsString(), "#")) {
        base = doc_uri;
        resources_[doc_uri] = pointer;
        resource_roots_.insert(pointer);
      }
      // An "$id" with both parts, like "b.json#foo", registers the resource and also the anchor
      // within it.
      if (!frag.empty()) anchors_[doc_uri + "#" + frag] = pointer;
    }
    if (modern()) {
      if (std::optional<json::Value> a = v.Find("$anchor"); a && a->IsString()) {
        anchors_[base + "#" + std::string(a->AsString())] = pointer;
      }
      if (std::optional<json::Value> a = v.Find("$dynamicAnchor"); a && a->IsString()) {
        // A dynamic anchor is also an ordinary one, so a plain "$ref" can reach it too.
        anchors_[base + "#" + std::string(a->AsString())] = pointer;
        dynamic_anchor_pointers_.emplace_back(pointer, std::string(a->AsString()));
      }
    }
    // Recorded after "$id" was applied, so the base of a resource root is its own URI. base is a
    // by-value parameter, so the change reaches this subtree but not its siblings.
    base_of_[pointer] = base;
    // Only keywords that hold schemas are followed. An "$id" or "$anchor" inside "const", "enum"
    // or an unknown keyword is plain data and must not be registered.
    for (const auto& [key, sub] : v.Members()) {
      const std::string p = pointer + "/" + escapeToken(key);
      if (isSchemaMap(key)) {
        if (!sub.IsObject()) continue;
        for (const auto& [k2, s2] : sub.Members()) {
          // Skips what can't be a schema, such as the name lists that "dependencies" may hold.
          if (s2.IsObject() || s2.IsBool()) collect(s2, p + "/" + escapeToken(k2), base);
        }
      } else if (isSchemaList(key) || (key == "items" && sub.IsArray())) {
        if (!sub.IsArray()) continue;
        for (size_t i = 0; i < sub.size(); ++i) collect(sub.At(i), p + "/" + std::to_string(i), base);
      } else if (isSchemaValued(key)) {
        collect(sub, p, base);
      }
    }
  }

  bool isSchemaMap(std::string_view key) const {
    return key == "properties" || key == "patternProperties" || key == "definitions" || key == "$defs" ||
           key == "dependentSchemas" || key == "dependencies";
  }
  bool isSchemaList(std::string_view key) const {
    return key == "allOf" || key == "anyOf" || key == "oneOf" || key == "prefixItems";
  }
  bool isSchemaValued(std::string_view key) const {
    return key == "items" || key == "additionalItems" || key == "additionalProperties" || key == "contains" ||
           key == "propertyNames" || key == "if" || key == "then" || key == "else" || key == "not" ||
           key == "unevaluatedItems" || key == "unevaluatedProperties";
  }

  // Gives one index per URI, adding the resource on first use. Nodes inside a resource may be
  // compiled before its root, through a reference into it, and their anchors must still end up in
  // the same entry.
  int resourceIndex(const std::string& uri) {
    for (size_t i = 0; i < out_.resources.size(); ++i) {
      if (out_.resources[i].uri == uri) return static_cast<int>(i);
    }
    out_.resources.push_back(internal::Resource{uri, {}});
    return static_cast<int>(out_.resources.size() - 1);
  }

  // Resolves a reference to the document pointer of its target.
  Result<std::string> resolveRef(const std::string& pointer, const std::string& base, std::string_view ref) {
    std::string resolved = resolveUri(base, ref);
    std::string doc_uri = withoutFragment(resolved);
    std::string frag;
    // Decoding comes before the split into tokens: "#/%24defs/a" turns into "/$defs/a". The '~'
    // escapes stay, because pointers are stored with them.
    if (size_t h = resolved.find('#'); h != std::string::npos) frag = percentDecode(resolved.substr(h + 1));
    auto res = resources_.find(doc_uri);
    // Only resources within this document are known, so a reference to any other URI ends the
    // compilation.
    if (res == resources_.end()) {
      return fail(pointer, Sprintf("cannot load %q: no loader for referenced documents", resolved));
    }
    if (frag.empty()) return res->second;
    if (frag[0] == '/') {
      // A pointer fragment counts from the root of its resource: if that sits at "/$defs/a", the
      // fragment "/properties/x" means "/$defs/a/properties/x" in the whole document.
      std::string target = res->second + frag;
      if (!valueAt(doc_, target)) return fail(pointer, Sprintf("reference %q points at nothing", ref));
      return target;
    }
    auto a = anchors_.find(doc_uri + "#" + frag);
    if (a == anchors_.end()) return fail(pointer, Sprintf("anchor of reference %q not found", ref));
    return a->second;
  }

  // An absent keyword gives a null node and no error, so callers can assign the result directly.
  Result<const Node*> compileSub(const json::Value& parent, const std::string& pointer, std::string_view key,
                                 const std::string& base) {
    std::optional<json::Value> v = parent.Find(key);
    if (!v) return static_cast<const Node*>(nullptr);
    return compileAt(*v, pointer + "/" + escapeToken(key), base);
  }

  // For subschemas whose value is already at hand, which spares compile() the walk from the
  // document's root. Both share memo_, so a schema reached by keyword and by reference is one
  // node.
  Result<const Node*> compileAt(const json::Value& v, const std::string& pointer, const std::string& base) {
    if (auto it = memo_.find(pointer); it != memo_.end()) return it->second;
    if (!v.IsObject() && !v.IsBool()) return fail(pointer, "a schema must be an object or a boolean");
    // A place that collect() didn't visit inherits the base of the schema around it, so baseOf()
    // gives the same answer later.
    if (!base_of_.count(pointer)) base_of_[pointer] = base;
    return compile(pointer, base, v);
  }

  Result<const Node*> compile(const std::string& pointer, std::string base,
                              std::optional<json::Value> found = std::nullopt) {
    if (auto it = memo_.find(pointer); it != memo_.end()) return it->second;
    if (!found) found = valueAt(doc_, pointer);
    if (!found) return fail(pointer, "no schema here");
    const json::Value v = *found;
    Node& n = out_.nodes.emplace_back();
    n.draft = draft_;
    // Stored before the node is filled, which is what ends reference loops. In a list schema whose
    // "next" property has "$ref": "#", the inner reference finds the root here, still unfinished,
    // and keeps its address.
    memo_[pointer] = &n;
    if (v.IsBool()) {
      n.is_bool = true;
      n.bool_value = v.AsBool();
      return &n;
    }
    if (!v.IsObject()) return fail(pointer, "a schema must be an object or a boolean");
    // The recorded base overrides the caller's, since this schema may start a resource of its own.
    if (auto it = base_of_.find(pointer); it != base_of_.end()) base = it->second;
    // Marks the node so the validator enters the resource in its dynamic scope. Nodes that merely
    // lie inside a resource keep -1.
    if (pointer.empty() || resource_roots_.count(pointer)) n.resource = resourceIndex(base);
    if (depth_ >= kMaxDepth) return fail(pointer, Sprintf("schemas nested deeper than %d levels", kMaxDepth));
    ++depth_;
    Error err = fill(n, v, pointer, base);
    // Lowered before an error returns, so the count stays balanced on both paths.
    --depth_;
    TW_TRY(err);
    return &n;
  }

  // Judged by value, not by spelling: 2.0 is accepted as 2, while 2.5 and -1 are refused.
  Result<Limit> limitOf(const json::Value& v, const std::string& at) {
    if (!v.IsNumber()) return fail(at, "must be a non-negative integer");
    Decimal d = numberOf(v);
    if (!d.IsInteger() || d.IsNegative()) return fail(at, "must be a non-negative integer");
    Limit l;
    l.text = d.String();
    if (l.text.size() > 19) {
      l.value = UINT64_MAX;
    } else {
      l.value = std::stoull(l.text);
    }
    return l;
  }

  Result<Num> numOf(const json::Value& v, const std::string& at) {
    if (!v.IsNumber()) return fail(at, "must be a number");
    Decimal d = numberOf(v);
    return Num{d, d.String()};
  }

  // RE2 supports neither backreferences nor lookaround, so patterns that use them are refused
  // here, while compiling, and not during validation. Logging is off because the error is
  // returned.
  Result<Pattern> patternOf(std::string_view source, const std::string& at) {
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(source.data(), source.size()), o);
    if (!re->ok()) return fail(at, Sprintf("invalid regular expression %q: %s", source, re->error()));
    return Pattern{std::string(source), std::move(re)};
  }

  Result<std::vector<std::string>> stringList(const json::Value& v, const std::string& at) {
    if (!v.IsArray()) return fail(at, "must be an array of strings");
    std::vector<std::string> out;
    for (const json::Value& e : v.Elements()) {
      if (!e.IsString()) return fail(at, "must be an array of strings");
      std::string s(e.AsString());
      if (std::find(out.begin(), out.end(), s) != out.end()) return fail(at, "items must be unique");
      out.push_back(std::move(s));
    }
    return out;
  }

  // Each element is compiled under its own index, as in "/allOf/0", so references to a single
  // element find the same node.
  Result<std::vector<const Node*>> schemaList(const json::Value& v, const std::string& at, const std::string& base,
                                              bool non_empty) {
    if (!v.IsArray() || (non_empty && v.size() == 0)) {
      return fail(at, non_empty ? "must be a non-empty array of schemas" : "must be an array of schemas");
    }
    std::vector<const Node*> out;
    for (size_t i = 0; i < v.size(); ++i) {
      TW_ASSIGN_OR_RETURN(const Node* s, compileAt(v.At(i), at + "/" + std::to_string(i), base));
      out.push_back(s);
    }
    return out;
  }

  // Reads the keywords of one schema object into n and stops at the first malformed one. Order
  // matters at the start: the dynamic anchor must be set before references are followed, because
  // those may come back to this unfinished node.
  Error fill(Node& n, const json::Value& v, const std::string& pointer, const std::string& base) {
    auto at = [&](std::string_view key) { return pointer + "/" + escapeToken(key); };
    // The identifier and reference keywords are checked up front, so the code below can call
    // AsString on them without asking again.
    for (const char* key : {"$id", "$anchor", "$dynamicAnchor", "$ref", "$dynamicRef", "$comment", "format"}) {
      std::optional<json::Value> s = v.Find(key);
      if (s && !s->IsString()) return fail(at(key), "must be a string");
    }
    if (modern()) {
      for (const char* key : {"$anchor", "$dynamicAnchor"}) {
        std::optional<json::Value> s = v.Find(key);
        if (!s) continue;
        static const RE2 kAnchor("[A-Za-z_][-A-Za-z0-9._]*");
        if (!RE2::FullMatch(re2::StringPiece(s->AsString().data(), s->AsString().size()), kAnchor)) {
          return fail(at(key), Sprintf("invalid anchor %q", s->AsString()));
        }
      }
      if (std::optional<json::Value> s = v.Find("$dynamicAnchor")) {
        n.dynamic_anchor = std::string(s->AsString());
        const int r = resourceIndex(base);
        // emplace keeps the first node when a name occurs twice in one resource.
        out_.resources[static_cast<size_t>(r)].dynamic_anchors.emplace(n.dynamic_anchor, &n);
      }
    }

    if (std::optional<json::Value> r = v.Find("$ref")) {
      TW_ASSIGN_OR_RETURN(std::string target, resolveRef(at("$ref"), base, r->AsString()));
      TW_ASSIGN_OR_RETURN(n.ref, compile(target, baseOf(target)));
      // The validator returns at the same point, right after the reference.
      if (!modern()) return Error();  // draft 7 ignores every keyword beside "$ref"
    }
    if (std::optional<json::Value> r = v.Find(draft_ == Draft::kDraft2019_09 ? "$recursiveRef" : "$dynamicRef");
        r && modern()) {
      if (!r->IsString()) return fail(at("$dynamicRef"), "must be a string");
      TW_ASSIGN_OR_RETURN(std::string target, resolveRef(at("$dynamicRef"), base, r->AsString()));
      TW_ASSIGN_OR_RETURN(n.dynamic_ref, compile(target, baseOf(target)));
      std::string_view ref = r->AsString();
      size_t hash = ref.find('#');
      if (hash != std::string_view::npos) {
        std::string name(ref.substr(hash + 1));
        // The reference counts as dynamic only if it names an anchor and its target declares the
        // same name as a dynamic anchor. Pointer fragments and ordinary anchors keep their fixed
        // target.
        if (!name.empty() && name[0] != '/' && n.dynamic_ref->dynamic_anchor == name) n.dynamic_ref_anchor = name;
      }
    }

    if (std::optional<json::Value> t = v.Find("type")) {
      n.has_type = true;
      auto add = [&](const json::Value& e) -> Error {
        std::optional<uint8_t> bit = e.IsString() ? typeBit(e.AsString()) : std::nullopt;
        if (!bit) return fail(at("type"), "must be a type name or an array of unique type names");
        // The mask doubles as a record of the names seen, so a set bit means a repeated name.
        if (n.types & *bit) return fail(at("type"), "type names must be unique");
        n.types |= *bit;
        n.type_names.emplace_back(e.AsString());
        return Error();
      };
      if (t->IsArray()) {
        for (const json::Value& e : t->Elements()) TW_TRY(add(e));
      } else {
        TW_TRY(add(*t));
      }
    }
    if (std::optional<json::Value> e = v.Find("enum")) {
      if (!e->IsArray()) return fail(at("enum"), "must be an array");
      n.enum_values = e->Elements();
    }
    // The optional keeps "const": null, which demands null, apart from a missing "const".
    if (std::optional<json::Value> c = v.Find("const")) n.const_value = *c;

    // Pairs a keyword with a pointer to its Node field, so one loop reads all five and a new bound
    // needs only another entry.
    struct NumKey {
      const char* key;
      std::optional<internal::Num> Node::* member;
    };
    for (NumKey k : {NumKey{"multipleOf", &Node::multiple_of}, NumKey{"maximum", &Node::maximum},
                     NumKey{"exclusiveMaximum", &Node::exclusive_maximum}, NumKey{"minimum", &Node::minimum},
                     NumKey{"exclusiveMinimum", &Node::exclusive_minimum}}) {
      std::optional<json::Value> x = v.Find(k.key);
      if (!x) continue;
      TW_ASSIGN_OR_RETURN(internal::Num num, numOf(*x, at(k.key)));
      n.*(k.member) = std::move(num);
    }
    // IsMultipleOf needs a positive divisor, so zero and negative values must be stopped here.
    if (n.multiple_of && (n.multiple_of->value.IsZero() || n.multiple_of->value.IsNegative())) {
      return fail(at("multipleOf"), "must be greater than 0");
    }
    struct LimitKey {
      const char* key;
      std::optional<internal::Limit> Node::* member;
      bool modern_only;
    };
    for (LimitKey k :
         {LimitKey{"maxLength", &Node::max_length, false}, LimitKey{"minLength", &Node::min_length, false},
          LimitKey{"maxItems", &Node::max_items, false}, LimitKey{"minItems", &Node::min_items, false},
          LimitKey{"maxProperties", &Node::max_properties, false},
          LimitKey{"minProperties", &Node::min_properties, false}, LimitKey{"minContains", &Node::min_contains, true},
          LimitKey{"maxContains", &Node::max_contains, true}}) {
      // Draft 7 doesn't know minContains and maxContains, so there they are skipped without even
      // checking their type.
      if (k.modern_only && !modern()) continue;
      std::optional<json::Value> x = v.Find(k.key);
      if (!x) continue;
      TW_ASSIGN_OR_RETURN(internal::Limit l, limitOf(*x, at(k.key)));
      n.*(k.member) = std::move(l);
    }
    if (std::optional<json::Value> p = v.Find("pattern")) {
      if (!p->IsString()) return fail(at("pattern"), "must be a string");
      TW_ASSIGN_OR_RETURN(n.pattern, patternOf(p->AsString(), at("pattern")));
    }

    // Arrays.
    if (modern()) {
      // In 2019-09 the keyword is unknown and ignored; a tuple is written there as an "items"
      // array, read below into the same field.
      if (std::optional<json::Value> p = v.Find("prefixItems"); p && draft_ == Draft::kDraft2020_12) {
        TW_ASSIGN_OR_RETURN(n.prefix_items, schemaList(*p, at("prefixItems"), base, true));
      }
    }
    if (std::optional<json::Value> it = v.Find("items")) {
      if (it->IsArray()) {
        if (draft_ == Draft::kDraft2020_12) return fail(at("items"), "must be a schema");
        TW_ASSIGN_OR_RETURN(n.prefix_items, schemaList(*it, at("items"), base, false));
        n.legacy_tuple = true;
        // "additionalItems" has a meaning only beside an "items" array, so otherwise it is not
        // compiled at all.
        TW_ASSIGN_OR_RETURN(n.additional_items, compileSub(v, pointer, "additionalItems", base));
      } else {
        TW_ASSIGN_OR_RETURN(n.items, compileSub(v, pointer, "items", base));
      }
    }
    if (std::optional<json::Value> u = v.Find("uniqueItems")) {
      if (!u->IsBool()) return fail(at("uniqueItems"), "must be a boolean");
      n.unique_items = u->AsBool();
    }
    TW_ASSIGN_OR_RETURN(n.contains, compileSub(v, pointer, "contains", base));

    // Objects.
    if (std::optional<json::Value> r = v.Find("required")) {
      TW_ASSIGN_OR_RETURN(n.required, stringList(*r, at("required")));
    }
    // Compiles an object of named schemas in member order. An absent keyword leaves the list
    // empty.
    auto schemaMap = [&](std::string_view key, std::vector<std::pair<std::string, const Node*>>& out) -> Error {
      std::optional<json::Value> m = v.Find(key);
      if (!m) return Error();
      if (!m->IsObject()) return fail(at(key), "must be an object of schemas");
      for (const auto& [k, s] : m->Members()) {
        TW_ASSIGN_OR_RETURN(const Node* node, compileAt(s, at(key) + "/" + escapeToken(k), base));
        out.emplace_back(std::string(k), node);
      }
      return Error();
    };
    TW_TRY(schemaMap("properties", n.properties));
    if (std::optional<json::Value> m = v.Find("patternProperties")) {
      if (!m->IsObject()) return fail(at("patternProperties"), "must be an object of schemas");
      for (const auto& [k, s] : m->Members()) {
        const std::string p = at("patternProperties") + "/" + escapeToken(k);
        // The member name is the regular expression itself, so a bad one is reported at that
        // member's pointer.
        TW_ASSIGN_OR_RETURN(internal::Pattern re, patternOf(k, p));
        TW_ASSIGN_OR_RETURN(const Node* node, compileAt(s, p, base));
        n.pattern_properties.emplace_back(std::move(re), node);
      }
    }
    TW_ASSIGN_OR_RETURN(n.additional_properties, compileSub(v, pointer, "additionalProperties", base));
    if (!modern()) {
      if (std::optional<json::Value> d = v.Find("dependencies")) {
        if (!d->IsObject()) return fail(at("dependencies"), "must be an object");
        n.dependencies_keyword = "dependencies";
        for (const auto& [k, s] : d->Members()) {
          const std::string p = at("dependencies") + "/" + escapeToken(k);
          // Under "dependencies" an array lists required names and anything else must be a schema.
          // The later drafts split the two into separate keywords, but both forms end in the same
          // fields.
          if (s.IsArray()) {
            TW_ASSIGN_OR_RETURN(std::vector<std::string> names, stringList(s, p));
            n.dependent_required.emplace_back(std::string(k), std::move(names));
          } else {
            TW_ASSIGN_OR_RETURN(const Node* node, compileAt(s, p, base));
            n.dependent_schemas.emplace_back(std::string(k), node);
          }
        }
      }
    } else {
      if (std::optional<json::Value> d = v.Find("dependentRequired")) {
        if (!d->IsObject()) return fail(at("dependentRequired"), "must be an object");
        for (const auto& [k, s] : d->Members()) {
          TW_ASSIGN_OR_RETURN(std::vector<std::string> names,
                              stringList(s, at("dependentRequired") + "/" + escapeToken(k)));
          n.dependent_required.emplace_back(std::string(k), std::move(names));
        }
      }
      TW_TRY(schemaMap("dependentSchemas", n.dependent_schemas));
    }
    TW_ASSIGN_OR_RETURN(n.property_names, compileSub(v, pointer, "propertyNames", base));

    // Applicators.
    TW_ASSIGN_OR_RETURN(n.if_, compileSub(v, pointer, "if", base));
    // Compiled even without "if", so a malformed "then" or "else" is still reported; the validator
    // looks at them only when there is an "if".
    TW_ASSIGN_OR_RETURN(n.then_, compileSub(v, pointer, "then", base));
    TW_ASSIGN_OR_RETURN(n.else_, compileSub(v, pointer, "else", base));
    for (auto [key, member] :
         {std::pair{"allOf", &Node::all_of}, std::pair{"anyOf", &Node::any_of}, std::pair{"oneOf", &Node::one_of}}) {
      std::optional<json::Value> l = v.Find(key);
      if (!l) continue;
      TW_ASSIGN_OR_RETURN(n.*member, schemaList(*l, at(key), base, true));
    }
    TW_ASSIGN_OR_RETURN(n.not_, compileSub(v, pointer, "not", base));
    if (modern()) {
      TW_ASSIGN_OR_RETURN(n.unevaluated_items, compileSub(v, pointer, "unevaluatedItems", base));
      TW_ASSIGN_OR_RETURN(n.unevaluated_properties, compileSub(v, pointer, "unevaluatedProperties", base));
      // One flag for the whole document, since an unevaluated keyword may depend on marks made in
      // schemas reached through references.
      if (n.unevaluated_items || n.unevaluated_properties) out_.has_unevaluated = true;
    }
    // Schemas kept under the definition keywords must be valid schemas too,
    // even when nothing refers to them.
    for (const char* key : {"definitions", "$defs"}) {
      std::optional<json::Value> m = v.Find(key);
      if (!m) continue;
      if (!m->IsObject()) return fail(at(key), "must be an object of schemas");
      for (const auto& [k, s] : m->Members()) {
        TW_ASSIGN_OR_RETURN(const Node* node, compileAt(s, at(key) + "/" + escapeToken(k), base));
        (void)node;
      }
    }
    return Error();
  }

  // Borrowed like out_ below: both must outlive the Compiler, which Compile sees to by using it
  // within one call.
  const json::Value& doc_;
  internal::Compiled& out_;
  Draft draft_;
  std::string base_;
  std::map<std::string, std::string> resources_;  // document URI -> pointer of its root
  std::map<std::string, std::string> anchors_;    // URI#name -> pointer
  std::map<std::string, std::string> base_of_;    // pointer -> base URI
  std::set<std::string> resource_roots_;
  std::vector<std::pair<std::string, std::string>> dynamic_anchor_pointers_;
  // Document pointer to its node, including nodes still being filled.
  std::unordered_map<std::string, const Node*> memo_;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------
// Validation.

// Which members (by index) or elements of the instance were evaluated.
using Evaluated = std::vector<bool>;

// Only adds marks, never clears them. The target grows when needed, since a list of marks starts
// out empty and a missing entry counts as not evaluated.
void mergeInto(Evaluated& into, const Evaluated& from) {
  if (into.size() < from.size()) into.resize(from.size(), false);
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i]) into[i] = true;
  }
}

// Holds the state of one validation: depth, paths and dynamic scope. When errs is null only the
// verdict is wanted, and checks stop at the first failure; otherwise they go on to gather more
// failures. Callers of run() pass a fresh ev, so a schema sees the marks of its own subschemas but
// not those of its parent or siblings.
class Validator {
 public:
  explicit Validator(const internal::Compiled& c) : c_(c) {}

  // Validates v against n. On success `ev` gets what n evaluated; failures
  // are appended to errs when errs is not null.
  bool run(const Node* n, const json::Value& v, Evaluated& ev, std::vector<ValidationError>* errs) {
    if (depth_ >= kMaxDepth) {
      if (errs) {
        ValidationError e = makeError("", Sprintf("validation nested deeper than %d levels", kMaxDepth));
        e.keyword.clear();
        errs->push_back(std::move(e));
      }
      return false;
    }
    ++depth_;
    bool ok = runNode(n, v, ev, errs);
    --depth_;
    return ok;
  }

  bool runNode(const Node* n, const json::Value& v, Evaluated& ev, std::vector<ValidationError>* errs) {
    if (n->is_bool) {
      if (!n->bool_value && errs) {
        ValidationError e = makeError("", "false schema allows nothing");
        e.keyword.clear();  // no keyword failed: the schema itself is false
        errs->push_back(std::move(e));
      }
      // A boolean schema has no keywords, so it evaluates nothing: "true"
      // leaves every item and member to the unevaluated keywords.
      return n->bool_value;
    }
    const bool pushed = n->resource >= 0;
    // The scope grows on the way into a resource and shrinks on the way out, whether reached by
    // keyword or by reference, so it mirrors the path taken and not the document's layout.
    if (pushed) scope_.push_back(n->resource);
    bool ok = keywords(n, v, ev, errs);
    if (pushed) scope_.pop_back();
    return ok;
  }

  ValidationError makeError(std::string_view keyword, std::string message) const {
    ValidationError e;
    e.instance_location = instance_;
    e.keyword_location.assign(keywords_.begin(), keywords_.end());
    if (!keyword.empty()) e.keyword_location.emplace_back(keyword);
    // Without a keyword argument this picks the last token of the path, which belongs to the
    // parent schema; that is why the callers in run() and runNode() clear it.
    e.keyword = e.keyword_location.empty() ? "" : e.keyword_location.back();
    e.message = std::move(message);
    return e;
  }

 private:
  static bool isFalse(const Node* n) { return n->is_bool && !n->bool_value; }

  static void markAll(const json::Value& v, Evaluated& ev) {
    if (v.IsObject() || v.IsArray()) ev.assign(v.size(), true);
  }

  // Adds one or two tokens to the keyword path for the life of the object. The destructor removes
  // them, so an early return in the middle of a loop can't leave the path too long.
  struct KeywordScope {
    KeywordScope(Validator& val, std::string_view k) : v(val) { v.keywords_.emplace_back(k); }
    KeywordScope(Validator& val, std::string_view k1, std::string_view k2) : v(val), two(true) {
      v.keywords_.emplace_back(k1);
      v.keywords_.emplace_back(k2);
    }
    ~KeywordScope() {
      v.keywords_.pop_back();
      if (two) v.keywords_.pop_back();
    }
    Validator& v;
    bool two = false;
  };
  // The same for the path into the instance, one member name or index at a time.
  struct InstanceScope {
    InstanceScope(Validator& val, std::string token) : v(val) { v.instance_.push_back(std::move(token)); }
    ~InstanceScope() { v.instance_.pop_back(); }
    Validator& v;
  };

  // Runs a subschema under keyword path tokens; on success merges what it
  // evaluated into ev.
  bool sub(const Node* n, const json::Value& v, Evaluated* ev, std::vector<ValidationError>* errs) {
    // A list of its own, because a subschema that fails may have left marks behind, and those must
    // not count for the caller.
    Evaluated local;
    bool ok = run(n, v, local, errs);
    if (ok && ev) mergeInto(*ev, local);
    return ok;
  }

  // Checks the keywords in a fixed order: references, simple assertions, array and object
  // keywords, combinators, and the unevaluated keywords last because they depend on the marks left
  // by the rest.
  bool keywords(const Node* n, const json::Value& v, Evaluated& ev, std::vector<ValidationError>* errs) {
    bool ok = true;
    auto failWith = [&](ValidationError e) {
      ok = false;
      if (errs) errs->push_back(std::move(e));
    };
    // Short-circuit when only the verdict is wanted.
    auto done = [&] { return !ok && errs == nullptr; };

    if (n->ref) {
      KeywordScope k(*this, "$ref");
      if (!sub(n->ref, v, &ev, errs)) ok = false;
      if (n->draft == Draft::kDraft7) return ok;
    }
    if (n->dynamic_ref && !done()) {
      const Node* target = n->dynamic_ref;
      if (!n->dynamic_ref_anchor.empty()) {
        // Searched from the outermost resource inward, and the first one with the anchor wins.
        // This lets a schema that wraps another replace the inner one's target; without a match
        // the fixed target stays.
        for (int r : scope_) {
          const auto& anchors = c_.resources[static_cast<size_t>(r)].dynamic_anchors;
          if (auto it = anchors.find(n->dynamic_ref_anchor); it != anchors.end()) {
            target = it->second;
            break;
          }
        }
      }
      KeywordScope k(*this, n->draft == Draft::kDraft2019_09 ? "$recursiveRef" : "$dynamicRef");
      if (!sub(target, v, &ev, errs)) ok = false;
    }
    if (done()) return false;

    if (n->has_type && !typeMatches(n->types, v)) {
      ValidationError e =
          makeError("type", Sprintf("expected %s, but got %s", Join(n->type_names, " or "), kindName(v)));
      // The names go into the error as data too, so callers needn't parse the message.
      e.types = n->type_names;
      failWith(std::move(e));
    }
    if (n->enum_values) {
      bool found = false;
      for (const json::Value& e : *n->enum_values) {
        if (jsonEqual(e, v)) {
          found = true;
          break;
        }
      }
      if (!found) {
        ValidationError e = makeError("enum", "value is not one of the allowed values");
        e.values = *n->enum_values;
        failWith(std::move(e));
      }
    }
    if (n->const_value && !jsonEqual(*n->const_value, v)) {
      ValidationError e = makeError("const", "value is not the required constant");
      e.values = {*n->const_value};
      failWith(std::move(e));
    }
    if (done()) return false;

    // These two report through failWith, which sets ok; the array and object variants return a
    // verdict instead, because they also fill ev.
    if (v.IsNumber()) numberKeywords(n, v, failWith);
    if (v.IsString()) stringKeywords(n, v, failWith);
    if (done()) return false;
    if (v.IsArray() && !arrayKeywords(n, v, ev, errs)) ok = false;
    if (done()) return false;
    if (v.IsObject() && !objectKeywords(n, v, ev, errs)) ok = false;
    if (done()) return false;

    if (n->if_) {
      Evaluated if_ev;
      bool cond;
      {
        KeywordScope k(*this, "if");
        // Run without an error list, as a failing condition only selects the branch. Its marks
        // count only when it holds.
        cond = run(n->if_, v, if_ev, nullptr);
      }
      if (cond) {
        mergeInto(ev, if_ev);
        if (n->then_) {
          KeywordScope k(*this, "then");
          if (!sub(n->then_, v, &ev, errs)) ok = false;
        }
      } else if (n->else_) {
        KeywordScope k(*this, "else");
        if (!sub(n->else_, v, &ev, errs)) ok = false;
      }
    }
    // Goes through all branches when errors are wanted, so each failing one is reported; otherwise
    // it ends at the first failure.
    for (size_t i = 0; i < n->all_of.size() && !done(); ++i) {
      KeywordScope k(*this, "allOf", std::to_string(i));
      if (!sub(n->all_of[i], v, &ev, errs)) ok = false;
    }
    if (!n->any_of.empty() && !done()) {
      std::vector<ValidationError> branch_errs;
      bool any = false;
      for (size_t i = 0; i < n->any_of.size(); ++i) {
        KeywordScope k(*this, "anyOf", std::to_string(i));
        // Failures go to a separate list, because a branch that fails doesn't matter once another
        // passes. They surface as causes only if none does.
        if (sub(n->any_of[i], v, &ev, errs ? &branch_errs : nullptr)) {
          any = true;
          if (!c_.has_unevaluated) break;  // no one reads the other branches' annotations
        }
      }
      if (!any) {
        ValidationError e = makeError("anyOf", "value does not match any of the alternatives");
        e.causes = std::move(branch_errs);
        failWith(std::move(e));
      }
    }
    if (!n->one_of.empty() && !done()) {
      std::vector<ValidationError> branch_errs;
      std::vector<size_t> matched;
      Evaluated matched_ev;
      for (size_t i = 0; i < n->one_of.size(); ++i) {
        KeywordScope k(*this, "oneOf", std::to_string(i));
        Evaluated local;
        // Uses run() and not sub(), so the marks stay aside until it is certain that exactly one
        // branch matched.
        if (run(n->one_of[i], v, local, errs ? &branch_errs : nullptr)) {
          matched.push_back(i);
          matched_ev = std::move(local);
          // Two matches already decide the failure. The message names both by their index from 0.
          if (matched.size() > 1) break;
        }
      }
      if (matched.empty()) {
        ValidationError e = makeError("oneOf", "value does not match any of the alternatives");
        e.causes = std::move(branch_errs);
        failWith(std::move(e));
      } else if (matched.size() > 1) {
        failWith(makeError("oneOf", Sprintf("value matches alternatives %d and %d; exactly one is allowed",
                                            static_cast<unsigned long long>(matched[0]),
                                            static_cast<unsigned long long>(matched[1]))));
      } else {
        mergeInto(ev, matched_ev);
      }
    }
    if (n->not_ && !done()) {
      // Marks from a schema that must not match are thrown away.
      Evaluated ignored;
      bool matched;
      {
        KeywordScope k(*this, "not");
        matched = run(n->not_, v, ignored, nullptr);
      }
      if (matched) failWith(makeError("not", "value must not match the schema"));
    }
    if (done()) return false;

    // The unevaluated keywords see the annotations of everything above, so
    // they are only exact when the rest passed; a failure above fails the
    // schema anyway.
    if (n->unevaluated_items && v.IsArray() && isFalse(n->unevaluated_items)) {
      for (size_t i = 0; i < v.size(); ++i) {
        // An index past the end of ev counts as unevaluated, as on an array whose keywords failed
        // and so merged nothing.
        if (i < ev.size() && ev[i]) continue;
        failWith(makeError("unevaluatedItems", Sprintf("item %d is not allowed", static_cast<unsigned long long>(i))));
        // For a schema of false the first leftover item is enough; the properties variant below
        // lists all the leftovers in a single failure.
        break;
      }
    } else if (n->unevaluated_items && v.IsArray()) {
      KeywordScope k(*this, "unevaluatedItems");
      for (size_t i = 0; i < v.size(); ++i) {
        if (i < ev.size() && ev[i]) continue;
        InstanceScope is(*this, std::to_string(i));
        Evaluated ignored;
        if (!run(n->unevaluated_items, v.At(i), ignored, errs)) {
          ok = false;
          if (done()) return false;
        }
      }
      // Everything left over has now been checked, so an enclosing schema's unevaluated keyword
      // finds nothing more to do here.
      if (ok) markAll(v, ev);
    }
    if (n->unevaluated_properties && v.IsObject() && isFalse(n->unevaluated_properties)) {
      std::vector<std::string> extra;
      auto members = v.Members();
      for (size_t i = 0; i < members.size(); ++i) {
        if (i >= ev.size() || !ev[i]) extra.emplace_back(members[i].first);
      }
      if (!extra.empty()) {
        ValidationError e =
            makeError("unevaluatedProperties", "unevaluated properties not allowed: " + Join(extra, ", "));
        e.properties = std::move(extra);
        failWith(std::move(e));
      }
    } else if (n->unevaluated_properties && v.IsObject()) {
      KeywordScope k(*this, "unevaluatedProperties");
      auto members = v.Members();
      for (size_t i = 0; i < members.size(); ++i) {
        if (i < ev.size() && ev[i]) continue;
        InstanceScope is(*this, std::string(members[i].first));
        Evaluated ignored;
        if (!run(n->unevaluated_properties, members[i].second, ignored, errs)) {
          ok = false;
          if (done()) return false;
        }
      }
      if (ok) markAll(v, ev);
    }
    return ok;
  }

  // A number passes if either bit allows it: 3.0 satisfies "integer" as its value is whole, and
  // 3.5 needs "number".
  static bool typeMatches(uint8_t types, const json::Value& v) {
    switch (v.kind()) {
      case json::Value::Kind::kNull:
        return types & kNull;
      case json::Value::Kind::kBool:
        return types & kBoolean;
      case json::Value::Kind::kObject:
        return types & kObject;
      case json::Value::Kind::kArray:
        return types & kArray;
      case json::Value::Kind::kString:
        return types & kString;
      case json::Value::Kind::kNumber:
        if (types & kNumber) return true;
        return (types & kInteger) && numberOf(v).IsInteger();
    }
    return false;
  }

  template <class F>
  void numberKeywords(const Node* n, const json::Value& v, F& failWith) {
    // Leaves before the number's text is parsed, which most schemas without bounds would pay for
    // in vain.
    if (!(n->multiple_of || n->maximum || n->exclusive_maximum || n->minimum || n->exclusive_minimum)) return;
    const Decimal d = numberOf(v);
    auto limited = [&](const char* kw, const internal::Num& lim, std::string msg) {
      ValidationError e = makeError(kw, std::move(msg));
      e.limit = lim.text;
      failWith(std::move(e));
    };
    if (n->multiple_of && !d.IsMultipleOf(n->multiple_of->value)) {
      limited("multipleOf", *n->multiple_of, Sprintf("%s is not a multiple of %s", d.String(), n->multiple_of->text));
    }
    // The four bounds are independent, so a value can break "maximum" and "exclusiveMaximum"
    // together and yield two failures. At a limit of 5, the value 5 passes the first and fails the
    // second.
    if (n->maximum && Compare(d, n->maximum->value) > 0) {
      limited("maximum", *n->maximum, Sprintf("must be at most %s", n->maximum->text));
    }
    if (n->exclusive_maximum && Compare(d, n->exclusive_maximum->value) >= 0) {
      limited("exclusiveMaximum", *n->exclusive_maximum, Sprintf("must be less than %s", n->exclusive_maximum->text));
    }
    if (n->minimum && Compare(d, n->minimum->value) < 0) {
      limited("minimum", *n->minimum, Sprintf("must be at least %s", n->minimum->text));
    }
    if (n->exclusive_minimum && Compare(d, n->exclusive_minimum->value) <= 0) {
      limited("exclusiveMinimum", *n->exclusive_minimum,
              Sprintf("must be greater than %s", n->exclusive_minimum->text));
    }
  }

  template <class F>
  void stringKeywords(const Node* n, const json::Value& v, F& failWith) {
    std::string_view s = v.AsString();
    if (n->max_length || n->min_length) {
      const size_t len = codePoints(s);
      if (n->max_length && len > n->max_length->value) {
        ValidationError e = makeError("maxLength", Sprintf("length must be at most %s", n->max_length->text));
        e.limit = n->max_length->text;
        failWith(std::move(e));
      }
      if (n->min_length && len < n->min_length->value) {
        ValidationError e = makeError("minLength", Sprintf("length must be at least %s", n->min_length->text));
        e.limit = n->min_length->text;
        failWith(std::move(e));
      }
    }
    // PartialMatch searches anywhere in the string, so the pattern "b" accepts "abc"; a schema
    // that means the whole string must anchor it.
    if (n->pattern && !RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *n->pattern->re)) {
      failWith(makeError("pattern", Sprintf("does not match pattern %q", n->pattern->source)));
    }
  }

  // Collects marks in own and merges them into ev only if every check passed.
  bool arrayKeywords(const Node* n, const json::Value& v, Evaluated& ev, std::vector<ValidationError>* errs) {
    bool ok = true;
    auto failWith = [&](ValidationError e) {
      ok = false;
      if (errs) errs->push_back(std::move(e));
    };
    const size_t size = v.size();
    auto limit = [&](const char* kw, const internal::Limit& lim, std::string msg) {
      ValidationError e = makeError(kw, std::move(msg));
      e.limit = lim.text;
      failWith(std::move(e));
    };
    if (n->max_items && size > n->max_items->value) {
      limit("maxItems", *n->max_items, Sprintf("must have at most %s items", n->max_items->text));
    }
    if (n->min_items && size < n->min_items->value) {
      limit("minItems", *n->min_items, Sprintf("must have at least %s items", n->min_items->text));
    }
    if (!ok && !errs) return false;

    Evaluated own(size, false);
    size_t prefix = 0;
    if (!n->prefix_items.empty()) {
      const char* kw = n->legacy_tuple ? "items" : "prefixItems";
      for (size_t i = 0; i < n->prefix_items.size() && i < size; ++i) {
        KeywordScope k(*this, kw, std::to_string(i));
        InstanceScope is(*this, std::to_string(i));
        Evaluated ignored;
        if (!run(n->prefix_items[i], v.At(i), ignored, errs)) {
          ok = false;
          if (!errs) return false;
        }
        own[i] = true;
      }
      // The prefix may be longer than the array. With two prefix schemas and five items, the rest
      // schema gets indexes 2 to 4; with one item, prefix is 1 and nothing remains.
      prefix = std::min(n->prefix_items.size(), size);
    }
    // Picks the schema for items after the prefix. Without a prefix it starts at index 0 and so
    // covers the whole array.
    const Node* rest = n->legacy_tuple ? n->additional_items : n->items;
    if (rest && isFalse(rest)) {
      // One failure for the whole array names the keyword that refused.
      if (size > prefix) {
        ValidationError e = makeError(n->legacy_tuple ? "additionalItems" : "items",
                                      Sprintf("at most %d items allowed", static_cast<unsigned long long>(prefix)));
        e.limit = std::to_string(prefix);
        failWith(std::move(e));
        if (!errs) return false;
      }
    } else if (rest) {
      const char* kw = n->legacy_tuple ? "additionalItems" : "items";
      KeywordScope k(*this, kw);
      for (size_t i = prefix; i < size; ++i) {
        InstanceScope is(*this, std::to_string(i));
        Evaluated ignored;
        if (!run(rest, v.At(i), ignored, errs)) {
          ok = false;
          if (!errs) return false;
        }
        own[i] = true;
      }
    }
    if (n->unique_items) {
      // Compares pairs, so the cost grows with the square of the length. It runs only while
      // nothing has failed and ends at the first equal pair.
      for (size_t i = 0; i < size && ok; ++i) {
        for (size_t j = i + 1; j < size; ++j) {
          if (jsonEqual(v.At(i), v.At(j))) {
            failWith(makeError("uniqueItems", Sprintf("items %d and %d are equal", static_cast<unsigned long long>(i),
                                                      static_cast<unsigned long long>(j))));
            break;
          }
        }
        if (!ok) break;
      }
    }
    if (n->contains) {
      size_t count = 0;
      {
        KeywordScope k(*this, "contains");
        for (size_t i = 0; i < size; ++i) {
          Evaluated ignored;
          // Items that don't match are no failure, only the total counts, so no error list is
          // passed.
          if (run(n->contains, v.At(i), ignored, nullptr)) {
            ++count;
            own[i] = true;
          }
        }
      }
      // Plain "contains" needs one match, so it fails on an empty array; "minContains": 0 lifts
      // that demand.
      const uint64_t min = n->min_contains ? n->min_contains->value : 1;
      if (count < min) {
        ValidationError e =
            makeError(n->min_contains ? "minContains" : "contains",
                      n->min_contains ? Sprintf("must contain at least %s matching items", n->min_contains->text)
                                      : std::string("must contain a matching item"));
        if (n->min_contains) e.limit = n->min_contains->text;
        failWith(std::move(e));
      }
      if (n->max_contains && count > n->max_contains->value) {
        limit("maxContains", *n->max_contains,
              Sprintf("must contain at most %s matching items", n->max_contains->text));
      }
    }
    if (ok) mergeInto(ev, own);
    return ok;
  }

  // The marks in own follow the order of members. keywords() reads them back by the same index
  // through its own call to Members(), so both must see the same order.
  bool objectKeywords(const Node* n, const json::Value& v, Evaluated& ev, std::vector<ValidationError>* errs) {
    bool ok = true;
    auto failWith = [&](ValidationError e) {
      ok = false;
      if (errs) errs->push_back(std::move(e));
    };
    const auto members = v.Members();
    const size_t size = members.size();
    auto limit = [&](const char* kw, const internal::Limit& lim, std::string msg) {
      ValidationError e = makeError(kw, std::move(msg));
      e.limit = lim.text;
      failWith(std::move(e));
    };
    if (n->max_properties && size > n->max_properties->value) {
      limit("maxProperties", *n->max_properties, Sprintf("must have at most %s properties", n->max_properties->text));
    }
    if (n->min_properties && size < n->min_properties->value) {
      limit("minProperties", *n->min_properties, Sprintf("must have at least %s properties", n->min_properties->text));
    }
    if (!n->required.empty()) {
      // The missing names are gathered into one failure instead of one each.
      std::vector<std::string> missing;
      for (const std::string& r : n->required) {
        if (!v.Find(r)) missing.push_back(r);
      }
      if (!missing.empty()) {
        ValidationError e = makeError("required", "missing properties: " + Join(missing, ", "));
        e.properties = std::move(missing);
        failWith(std::move(e));
      }
    }
    if (!ok && !errs) return false;

    Evaluated own(size, false);
    std::vector<std::string> extra;
    for (size_t i = 0; i < size; ++i) {
      const auto& [key, value] = members[i];
      // A member is checked by its "properties" entry and by each pattern that matches its name.
      // "additionalProperties" gets it only if neither applied.
      bool matched = false;
      for (const auto& [name, schema] : n->properties) {
        if (name != key) continue;
        matched = true;
        KeywordScope k(*this, "properties", name);
        InstanceScope is(*this, std::string(key));
        Evaluated ignored;
        if (!run(schema, value, ignored, errs)) {
          ok = false;
          if (!errs) return false;
        }
      }
      for (const auto& [re, schema] : n->pattern_properties) {
        if (!RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *re.re)) continue;
        matched = true;
        KeywordScope k(*this, "patternProperties", re.source);
        InstanceScope is(*this, std::string(key));
        Evaluated ignored;
        if (!run(schema, value, ignored, errs)) {
          ok = false;
          if (!errs) return false;
        }
      }
      if (matched) {
        own[i] = true;
        continue;
      }
      if (n->additional_properties) {
        own[i] = true;
        if (n->additional_properties->is_bool && !n->additional_properties->bool_value) {
          // With a schema of false the refused names are collected for one failure after the loop.
          extra.emplace_back(key);
          continue;
        }
        KeywordScope k(*this, "additionalProperties");
        InstanceScope is(*this, std::string(key));
        Evaluated ignored;
        if (!run(n->additional_properties, value, ignored, errs)) {
          ok = false;
          if (!errs) return false;
        }
      }
    }
    if (!extra.empty()) {
      ValidationError e = makeError("additionalProperties", "additional properties not allowed: " + Join(extra, ", "));
      e.properties = std::move(extra);
      failWith(std::move(e));
    }
    for (const auto& [name, needs] : n->dependent_required) {
      // The condition is mere presence: a member whose value is null triggers the dependency too.
      if (!v.Find(name)) continue;
      std::vector<std::string> missing;
      for (const std::string& r : needs) {
        if (!v.Find(r)) missing.push_back(r);
      }
      if (!missing.empty()) {
        const bool legacy = !n->dependencies_keyword.empty();
        ValidationError e = makeError(legacy ? "dependencies" : "dependentRequired",
                                      Sprintf("properties %s required when %q is present", Join(missing, ", "), name));
        e.properties = std::move(missing);
        failWith(std::move(e));
      }
    }
    for (const auto& [name, schema] : n->dependent_schemas) {
      if (!v.Find(name)) continue;
      KeywordScope k(*this, n->dependencies_keyword.empty() ? "dependentSchemas" : "dependencies", name);
      // The schema applies to the whole object, not to the named member, so what it evaluates is
      // merged into this object's marks.
      if (!sub(schema, v, &own, errs)) {
        ok = false;
        if (!errs) return false;
      }
    }
    if (n->property_names) {
      KeywordScope k(*this, "propertyNames");
      for (const auto& [key, value] : members) {
        InstanceScope is(*this, std::string(key));
        Evaluated ignored;
        // The name has to be a JSON value before a schema can check it, so it is quoted into a
        // JSON string and parsed back.
        if (!run(n->property_names, json::Value::Parse(json::Quote(key)).value_or(json::Value()), ignored, errs)) {
          ok = false;
          if (!errs) return false;
        }
      }
    }
    if (ok) mergeInto(ev, own);
    return ok;
  }

  const internal::Compiled& c_;
  std::vector<int> scope_;  // dynamic scope: resources entered, outermost first
  int depth_ = 0;
  std::vector<std::string> instance_;
  std::vector<std::string> keywords_;
};

}  // namespace

// Constructor and destructor stand here, below Compiled, because a unique_ptr needs the complete
// type to delete what it owns.
Schema::Schema(std::unique_ptr<internal::Compiled> compiled) : compiled_(std::move(compiled)) {}
Schema::~Schema() = default;

std::optional<ValidationError> Schema::Validate(const json::Value& instance) const {
  // A new Validator per call keeps paths, depth and scope out of the Schema, which stays
  // unchanged.
  Validator v(*compiled_);
  std::vector<ValidationError> errs;
  Evaluated ev;
  if (v.run(compiled_->root, instance, ev, &errs)) return std::nullopt;
  // By now the scopes have been unwound, so this error points at the root of both instance and
  // schema; the real failures hang below it as causes.
  ValidationError root = v.makeError("", "doesn't validate with " + compiled_->uri + "#");
  root.causes = std::move(errs);
  return root;
}

bool Schema::IsValid(const json::Value& instance) const {
  Validator v(*compiled_);
  Evaluated ev;
  // Without an error list the check stops at the first failure and builds no tree of causes.
  return v.run(compiled_->root, instance, ev, nullptr);
}

// On an error the half-built graph is dropped with the unique_ptr. On success only the pointer is
// moved, so the nodes keep the addresses they hold of one another.
Result<std::shared_ptr<const Schema>> Compile(const json::Value& document, const CompileOptions& options) {
  auto compiled = std::make_unique<internal::Compiled>();
  Compiler c(document, options, *compiled);
  TW_TRY(c.Run());
  return std::make_shared<const Schema>(std::move(compiled));
}

}  // namespace tw::jsonschema
