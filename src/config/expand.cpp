/*
 * Replaces variable references in text with one scan from left to right. The lookup is passed in
 * as a function, so the same scanner serves the process environment alone and the process
 * environment backed by a project's values. Config::setExpansionEnv shares one read-only map with
 * the plug-ins present at that moment, and ExpandedPlugin builds its lookup from it later.
 * Plug-ins added afterwards do not receive the map until it is called again.
 */
#include "config/expand.h"

#include "base/environment.h"
#include "config/activation.h"
#include "config/internal.h"

namespace tw::config {
namespace {

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}

std::optional<std::string> ProcessLookup(std::string_view name) {
  std::optional<std::string> v = env::Lookup(name);
  // An empty value is reported as missing, so that a default after ":-" can apply.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string expandVarsWithLookup(std::string_view text, const EnvLookup& lookup) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A match: "${" name ( ":-" default-up-to-"}" )? "}".
    if (text[i] == '$' && i + 2 < text.size() && text[i + 1] == '{' && IsNameStart(text[i + 2])) {
      size_t j = i + 3;
      while (j < text.size() && IsNameChar(text[j])) ++j;
      std::string_view name = text.substr(i + 2, j - i - 2);
      std::optional<std::string_view> def;
      size_t end = std::string_view::npos;
      if (j < text.size() && text[j] == '}') {
        end = j + 1;
      } else if (text.substr(j, 2) == ":-") {
        // The default ends at the first closing brace and so cannot contain one: with A set to 1,
        // "${A:-{x}}" gives "1}".
        size_t close = text.find('}', j + 2);
        if (close != std::string_view::npos) {
          def = text.substr(j + 2, close - j - 2);
          end = close + 1;
        }
      }
      if (end != std::string_view::npos) {
        // The value is appended without being scanned again, so a reference inside it stays as
        // text. An unset name without a default is replaced by nothing.
        if (std::optional<std::string> v = lookup(name)) {
          out.append(*v);
        } else if (def) {
          out.append(*def);
        }
        i = end;
        continue;
      }
    }
    // What is not a complete reference is copied one character at a time; "${1A}" and an unclosed
    // "${A" come out unchanged.
    out.push_back(text[i++]);
  }
  return out;
}

std::string ExpandVars(std::string_view text) {
  return expandVarsWithLookup(text, ProcessLookup);
}

EnvLookup scopedEnvLookup(ExpansionEnv scoped) {
  return [scoped = std::move(scoped)](std::string_view name) -> std::optional<std::string> {
    // A variable that exists but is empty ends the search here, so the project's value cannot
    // replace it.
    if (std::optional<std::string> v = env::Lookup(name)) {
      if (v->empty()) return std::nullopt;
      return v;
    }
    if (scoped) {
      auto it = scoped->find(std::string(name));
      if (it != scoped->end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
  };
}

StringMap expandMap(const StringMap& values, const EnvLookup& lookup) {
  if (values.empty()) return values;
  StringMap out;
  // Values are expanded, keys are not.
  for (const auto& [k, v] : values) out.emplace(k, expandVarsWithLookup(v, lookup));
  return out;
}

std::string Config::expandVars(std::string_view text) const {
  return expandVarsWithLookup(text, scopedEnvLookup(expansion_env));
}

PluginEntry PluginEntry::ExpandedPlugin() const {
  // The work is done on a copy, so the stored entry keeps its references.
  PluginEntry out = *this;
  const EnvLookup lookup = scopedEnvLookup(expansion_env);
  out.command = expandVarsWithLookup(command, lookup);
  out.url = expandVarsWithLookup(url, lookup);
  for (std::string& arg : out.args) arg = expandVarsWithLookup(arg, lookup);
  out.env = expandMap(env, lookup);
  out.headers = expandMap(headers, lookup);
  return out;
}

void Config::setExpansionEnv(const StringMap* values) {
  expansion_env = (values != nullptr && !values->empty()) ? std::make_shared<const StringMap>(*values) : nullptr;
  for (PluginEntry& p : plugins) {
    // Cleared first so that a repeated call leaves no old map behind. Plug-ins outside the
    // workspace scope do not get to see the project's values.
    p.expansion_env = nullptr;
    if (ActivationIdentity("", p).scope == kScopeWorkspace) p.expansion_env = expansion_env;
  }
}

}  // namespace tw::config
