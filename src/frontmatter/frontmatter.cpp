#include "frontmatter/frontmatter.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <unordered_map>

#include "base/strings.h"

namespace tw::frontmatter {

const Error kErrTooLarge = Error::Sentinel(
    Sprintf("front matter is larger than %d bytes once its aliases are expanded", int64_t{kMaxExpandedBytes}));

namespace {

struct Raw {
  bool has_front = false;
  std::string front;
  std::string body;
};

Raw SplitRaw(std::string_view text, bool normalized_already = false) {
  Raw raw;
  const std::string normalized = normalized_already ? std::string(text) : ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string> lines = tw::Split(normalized, "\n");
  if (!lines.empty() && TrimSpace(lines[0]) == "---") {
    for (size_t i = 1; i < lines.size(); ++i) {
      if (TrimSpace(lines[i]) != "---") continue;
      raw.has_front = true;
      raw.front = Join(std::vector<std::string>(lines.begin() + 1, lines.begin() + static_cast<long>(i)), "\n");
      raw.body = Join(std::vector<std::string>(lines.begin() + static_cast<long>(i) + 1, lines.end()), "\n");
      return raw;
    }
  }
  raw.body = normalized;
  return raw;
}

// ---- the size bound
//
// The expanded size is the front matter's length plus, for every alias, the
// size of the node it names with the aliases inside that counted the same
// way (a scalar counts its bytes, at least one). Without a "*" there is no
// alias and the length alone decides; otherwise the events of the YAML
// reader are counted, stopping at the first alias that passes the bound,
// so refusing costs no more than reading kMaxExpandedBytes.

class expansionCounter final : public YAML::EventHandler {
 public:
  struct overBound {};

  explicit expansionCounter(size_t length) : total_(length) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor, 1); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    leaf(anchor, std::max<size_t>(1, value.size()));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = sizes_.find(anchor);
    // An alias inside the node it names (still open) expands without end.
    if (it == sizes_.end()) throw overBound{};
    content_ += it->second;
    total_ += it->second;
    if (total_ > kMaxExpandedBytes) throw overBound{};
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open_.push_back({anchor, content_});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open_.push_back({anchor, content_});
  }
  void OnMapEnd() override { close(); }

 private:
  void leaf(YAML::anchor_t anchor, size_t n) {
    content_ += n;
    if (anchor != YAML::NullAnchor) sizes_[anchor] = n;
  }
  void close() {
    if (open_.empty()) return;
    const auto [anchor, start] = open_.back();
    open_.pop_back();
    if (anchor != YAML::NullAnchor) sizes_[anchor] = content_ - start;
  }

  // The expanded size so far: the length and every alias's node. Bounded
  // by kMaxExpandedBytes, and so is content_.
  size_t total_;
  // The sizes of the scalars and expanded aliases met so far.
  size_t content_ = 0;
  std::vector<std::pair<YAML::anchor_t, size_t>> open_;
  std::unordered_map<YAML::anchor_t, size_t> sizes_;
};

// Whether the front matter is over the bound. Broken YAML is not: the
// reader after this reports it as it would.
bool OverBound(const std::string& front) {
  if (front.size() > kMaxExpandedBytes) return true;
  if (front.find('*') == std::string::npos) return false;
  std::istringstream in(front);
  expansionCounter counter(front.size());
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(counter);
  } catch (const expansionCounter::overBound&) {
    return true;
  } catch (const YAML::Exception&) {
  }
  return false;
}

// The text of a scalar as written. yaml-cpp gives null scalars ("~", "null")
// no text, so those are read back from the source.
std::string ScalarText(const YAML::Node& node, std::string_view source) {
  if (!node.IsNull()) return node.IsScalar() ? node.Scalar() : std::string();
  const YAML::Mark mark = node.Mark();
  if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= source.size()) return std::string();
  std::string_view rest = source.substr(static_cast<size_t>(mark.pos));
  for (std::string_view token : {"~", "null", "Null", "NULL"}) {
    if (!rest.starts_with(token)) continue;
    if (rest.size() == token.size()) return std::string(token);
    const char next = rest[token.size()];
    if (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == ',' || next == ']' || next == '}' ||
        next == '#') {
      return std::string(token);
    }
  }
  return std::string();
}

std::string NormalizeKey(const YAML::Node& key, std::string_view source) {
  return ToLower(TrimSpace(ScalarText(key, source)));
}

// The reader resolves an alias to the anchored node itself, so a mapping can
// contain itself ("a: &x {b: *x}") or be reached many times over: each
// mapping, told apart by where it starts in the source, is expanded once.
bool FirstVisit(const YAML::Node& map, std::set<int>& expanded) {
  return expanded.insert(map.Mark().pos).second;
}

// Whether the caller reads key (every key without a list).
bool Wanted(const std::vector<std::string_view>& keys, std::string_view key) {
  return keys.empty() || std::find(keys.begin(), keys.end(), key) != keys.end();
}

void AddValue(std::map<std::string, std::string>& out, const std::string& key, const YAML::Node& value,
              std::string_view source, std::set<int>& expanded, const std::vector<std::string_view>& keys) {
  if (value.IsMap()) {
    if (!FirstVisit(value, expanded)) return;
    for (const auto& pair : value) {
      std::string k = NormalizeKey(pair.first, source);
      if (!k.empty()) AddValue(out, k, pair.second, source, expanded, keys);
    }
    return;
  }
  if (!Wanted(keys, key)) return;
  if (value.IsSequence()) {
    std::vector<std::string> items;
    for (const auto& item : value) {
      if (item.IsMap() || item.IsSequence()) continue;
      std::string text(TrimSpace(ScalarText(item, source)));
      if (!text.empty()) items.push_back(std::move(text));
    }
    if (items.empty()) return;
    std::string joined = Join(items, ", ");
    out[key] = key == "argument-hint" ? "[" + joined + "]" : joined;
    return;
  }
  std::string text(TrimSpace(ScalarText(value, source)));
  if (!text.empty()) out[key] = std::move(text);
}

// ---- the fast path of Split
//
// Most front matter is a handful of "key: value" lines, perhaps with one
// level of nested "  key: value" lines, as the store's own writers produce.
// Such text is read here without the YAML reader (which costs tens of
// microseconds a document); anything else (lists, flow collections, single
// quotes, comments, block scalars, unusual escapes or spacing) returns false
// and goes to the YAML reader. For the text it accepts it gives exactly what
// the YAML reader gives (the fuzz target compares both).

bool SimpleKey(std::string_view k) {
  if (k.empty() || !((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= 'A' && k[0] <= 'Z') || k[0] == '_')) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return k != "null" && k != "Null" && k != "NULL";
}

bool SafeRune(char32_t r) {
  return r >= 0x20 && r != 0x7f && !(r >= 0x80 && r <= 0x9f) && r != 0x2028 && r != 0x2029 && r != 0xfeff && r != 0x85;
}

bool SafeText(std::string_view v) {
  if (!ValidUTF8(v)) return false;
  for (std::string_view rest = v; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    if (!SafeRune(r.rune)) return false;
    rest.remove_prefix(r.size);
  }
  return true;
}

bool PlainValue(std::string_view v, std::string* out) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (v.empty() || kIndicators.find(v[0]) != std::string_view::npos || v[0] == ' ') return false;
  if (v.back() == ' ' || v.back() == ':') return false;
  if (v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos) return false;
  if (v == "~" || v == "null" || v == "Null" || v == "NULL") return false;
  if (!SafeText(v)) return false;
  *out = std::string(v);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool QuotedValue(std::string_view v, std::string* out) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  v = v.substr(1, v.size() - 2);
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return false;
    if (c != '\\') {
      s += c;
      continue;
    }
    if (++i >= v.size()) return false;
    switch (v[i]) {
      case '"':
        s += '"';
        break;
      case '\\':
        s += '\\';
        break;
      case 'n':
        s += '\n';
        break;
      case 't':
        s += '\t';
        break;
      case 'r':
        s += '\r';
        break;
      case 'u':
      case 'U': {
        const size_t n = v[i] == 'u' ? 4 : 8;
        if (i + n >= v.size()) return false;
        uint32_t cp = 0;
        for (size_t j = 1; j <= n; ++j) {
          const int d = HexDigit(v[i + j]);
          if (d < 0) return false;
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        AppendRune(s, static_cast<char32_t>(cp));
        i += n;
        break;
      }
      default:
        return false;
    }
  }
  if (!ValidUTF8(s)) return false;
  *out = std::move(s);
  return true;
}

// One "key: value" (or "key:" opening a nested mapping) without indentation.
bool SimpleLine(std::string_view line, std::string_view* key, std::optional<std::string>* value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  *key = line.substr(0, colon);
  if (!SimpleKey(*key)) return false;
  std::string_view rest = line.substr(colon + 1);
  if (rest.empty()) {
    value->reset();
    return true;
  }
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ' || rest[1] == '\t') return false;
  rest.remove_prefix(1);
  std::string v;
  if (!(rest[0] == '"' ? QuotedValue(rest, &v) : PlainValue(rest, &v))) return false;
  *value = std::move(v);
  return true;
}

bool FastFields(std::string_view front, std::map<std::string, std::string>& out,
                const std::vector<std::string_view>& keys) {
  std::map<std::string, std::string> fields;
  const std::vector<std::string> lines = tw::Split(front, "\n");
  bool in_nested = false;
  bool nested_empty = false;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (TrimSpace(line).empty()) return false;
    std::string_view body = line;
    const bool indented = line[0] == ' ';
    if (indented) {
      if (!in_nested || line.size() < 3 || line[1] != ' ' || line[2] == ' ') return false;
      body.remove_prefix(2);
    } else {
      if (in_nested && nested_empty) return false;
      in_nested = false;
    }
    std::string_view key;
    std::optional<std::string> value;
    if (!SimpleLine(body, &key, &value)) return false;
    if (!value) {
      if (indented) return false;
      in_nested = true;
      nested_empty = true;
      continue;
    }
    if (indented) nested_empty = false;
    std::string text(TrimSpace(*value));
    const std::string k = ToLower(key);
    if (text.empty() || !Wanted(keys, k)) {
      // An empty value leaves an earlier one of the same key in place.
      continue;
    }
    fields[k] = std::move(text);
  }
  if (in_nested && nested_empty) return false;
  out = std::move(fields);
  return true;
}

// YAML errors name the line (1-based) of the node.
std::string Where(const YAML::Node& node) {
  const YAML::Mark m = node.Mark();
  return m.line >= 0 ? Sprintf("line %d: ", m.line + 1) : std::string();
}

const char* KindName(const YAML::Node& node) {
  if (node.IsMap()) return "!!map";
  if (node.IsSequence()) return "!!seq";
  return "!!str";
}

Error Mismatch(const YAML::Node& node, std::string_view type) {
  std::string shown = node.IsScalar() ? " `" + node.Scalar() + "`" : std::string();
  return Errorf("yaml: unmarshal errors:\n  %scannot unmarshal %s%s into %s", Where(node), KindName(node), shown, type);
}

Result<std::string> ScalarOf(const YAML::Node& node, std::string_view type) {
  if (!node.IsScalar()) return Mismatch(node, type);
  return node.Scalar();
}

Result<bool> ParseBool(const YAML::Node& node) {
  TW_ASSIGN_OR_RETURN(std::string s, ScalarOf(node, "bool"));
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
    if (s == t) return true;
  }
  for (const char* f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"}) {
    if (s == f) return false;
  }
  return Mismatch(node, "bool");
}

Result<std::vector<std::string>> ParseList(const YAML::Node& node) {
  if (!node.IsSequence()) return Mismatch(node, "[]string");
  std::vector<std::string> out;
  for (const auto& item : node) {
    if (item.IsNull()) {
      out.emplace_back();
      continue;
    }
    TW_ASSIGN_OR_RETURN(std::string s, ScalarOf(item, "string"));
    out.push_back(std::move(s));
  }
  return out;
}

Error Assign(const Fields::Target& target, const YAML::Node& node) {
  if (node.IsNull()) return Error();
  return std::visit(
      [&](auto* out) -> Error {
        using T = std::remove_pointer_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::string>) {
          TW_ASSIGN_OR_RETURN(*out, ScalarOf(node, "string"));
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
          TW_ASSIGN_OR_RETURN(bool v, ParseBool(node));
          *out = v;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          TW_ASSIGN_OR_RETURN(std::string s, ScalarOf(node, "int64"));
          errno = 0;
          char* end = nullptr;
          const long long v = std::strtoll(s.c_str(), &end, 0);
          if (s.empty() || *end != '\0' || errno != 0) return Mismatch(node, "int64");
          *out = v;
        } else if constexpr (std::is_same_v<T, double>) {
          TW_ASSIGN_OR_RETURN(std::string s, ScalarOf(node, "float64"));
          errno = 0;
          char* end = nullptr;
          const double v = std::strtod(s.c_str(), &end);
          if (s.empty() || *end != '\0' || errno != 0) return Mismatch(node, "float64");
          *out = v;
        } else {
          TW_ASSIGN_OR_RETURN(std::vector<std::string> v, ParseList(node));
          *out = std::move(v);
        }
        return Error();
      },
      target);
}

// YAML admits no NUL character in a stream, and yaml-cpp reads one as the
// end of its input in some places and as part of an escape in others (a NUL
// before "_" came back as a lone 0xA0 byte), so front matter that holds one
// is malformed rather than read in part.
bool HoldsNul(std::string_view front) {
  return front.find('\0') != std::string_view::npos;
}

// Whether raw has front matter worth reading: present, not blank, no NUL.
bool Readable(const Raw& raw) {
  return raw.has_front && !TrimSpace(raw.front).empty() && !HoldsNul(raw.front);
}

// The map through the YAML reader; raw is Readable and within the bound.
void SlowFields(const Raw& raw, const std::vector<std::string_view>& keys, SplitResult& out) {
  try {
    YAML::Node root = YAML::Load(raw.front);
    if (!root.IsMap()) return;
    std::set<int> expanded;
    FirstVisit(root, expanded);
    for (const auto& pair : root) {
      std::string key = NormalizeKey(pair.first, raw.front);
      if (!key.empty()) AddValue(out.fields, key, pair.second, raw.front, expanded, keys);
    }
  } catch (const YAML::Exception&) {
    out.fields.clear();
  }
}

SplitResult SplitWith(std::string_view text, const SplitOptions& options, bool fast) {
  Raw raw = SplitRaw(text, options.normalized);
  SplitResult out;
  out.body = std::move(raw.body);
  if (!Readable(raw)) return out;
  if (OverBound(raw.front)) {
    out.refused = kErrTooLarge;
    return out;
  }
  if (fast && FastFields(raw.front, out.fields, options.keys)) return out;
  SlowFields(raw, options.keys, out);
  return out;
}

}  // namespace

SplitResult Split(std::string_view text) {
  return SplitWith(text, SplitOptions{}, true);
}

SplitResult Split(std::string_view text, const SplitOptions& options) {
  return SplitWith(text, options, true);
}

namespace internal {
SplitResult SplitWithYamlReader(std::string_view text) {
  return SplitWith(text, SplitOptions{}, false);
}
}  // namespace internal

Result<std::string> Decode(std::string_view text, const Fields& target, bool strict) {
  Raw raw = SplitRaw(text);
  if (!raw.has_front || TrimSpace(raw.front).empty()) return std::move(raw.body);
  if (HoldsNul(raw.front)) return Error::New("yaml: control characters are not allowed");
  if (OverBound(raw.front)) return kErrTooLarge;
  try {
    YAML::Node root = YAML::Load(raw.front);
    if (root.IsNull()) return std::move(raw.body);
    if (!root.IsMap()) return Mismatch(root, "struct");
    std::vector<std::string> problems;
    for (const auto& pair : root) {
      const std::string key = pair.first.IsScalar() ? pair.first.Scalar() : std::string();
      auto it = target.targets().find(key);
      if (it == target.targets().end()) {
        if (strict) problems.push_back(Sprintf("%sfield %s not found", Where(pair.first), key));
        continue;
      }
      if (Error err = Assign(it->second, pair.second)) return err;
    }
    if (!problems.empty()) return Error::New("yaml: unmarshal errors:\n  " + Join(problems, "\n  "));
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  return std::move(raw.body);
}

}  // namespace tw::frontmatter
