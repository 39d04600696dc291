#include "frontmatter/frontmatter.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "base/strings.h"

namespace tw::frontmatter {
namespace {

struct Raw {
  bool has_front = false;
  std::string front;
  std::string body;
};

Raw SplitRaw(std::string_view text) {
  Raw raw;
  const std::string normalized = ReplaceAll(text, "\r\n", "\n");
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

void AddValue(std::map<std::string, std::string>& out, const std::string& key, const YAML::Node& value,
              std::string_view source, std::set<int>& expanded) {
  if (value.IsMap()) {
    if (!FirstVisit(value, expanded)) return;
    for (const auto& pair : value) {
      std::string k = NormalizeKey(pair.first, source);
      if (!k.empty()) AddValue(out, k, pair.second, source, expanded);
    }
    return;
  }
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

}  // namespace

SplitResult Split(std::string_view text) {
  Raw raw = SplitRaw(text);
  SplitResult out;
  out.body = std::move(raw.body);
  if (!raw.has_front || TrimSpace(raw.front).empty()) return out;
  try {
    YAML::Node root = YAML::Load(raw.front);
    if (!root.IsMap()) return out;
    std::set<int> expanded;
    FirstVisit(root, expanded);
    for (const auto& pair : root) {
      std::string key = NormalizeKey(pair.first, raw.front);
      if (!key.empty()) AddValue(out.fields, key, pair.second, raw.front, expanded);
    }
  } catch (const YAML::Exception&) {
    out.fields.clear();
  }
  return out;
}

Result<std::string> Decode(std::string_view text, const Fields& target, bool strict) {
  Raw raw = SplitRaw(text);
  if (!raw.has_front || TrimSpace(raw.front).empty()) return std::move(raw.body);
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
