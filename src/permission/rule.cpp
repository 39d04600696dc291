#include "permission/rule.h"

#include "base/json.h"
#include "base/strings.h"

namespace tw::permission {

std::string canonicalRuleTool(std::string_view tool) {
  std::string_view t = TrimSpace(tool);
  if (t == "Bash" || t == "bash" || t == "Pwsh" || t == "pwsh" || t == "PowerShell" || t == "powershell") {
    return "bash";
  }
  if (t == "Edit" || t == "edit" || t == "file_mutation") return "file_mutation";
  return std::string(tool);
}

std::optional<Rule> ParseRule(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  const std::string lower = ToLowerASCII(t);
  if (lower == "out-file" || lower == "add-content" || lower == "set-content") return std::nullopt;
  const size_t open = t.find('(');
  const size_t eq = t.find('=', 1);
  if (eq != std::string_view::npos && (open == std::string_view::npos || eq < open)) return std::nullopt;
  if (open == std::string_view::npos || t.back() != ')') return Rule{std::string(t), "", false};
  Rule rule;
  rule.tool = std::string(TrimSpace(t.substr(0, open)));
  if (rule.tool.empty()) return std::nullopt;
  std::string_view inner = t.substr(open + 1, t.size() - open - 2);
  if (!inner.empty() && inner[0] == '"') {
    Result<json::Value> v = json::Value::Parse(inner);
    if (v.ok() && v->IsString()) {
      rule.subject = std::string(v->AsString());
      rule.literal = true;
      return rule;
    }
  }
  if (canonicalRuleTool(rule.tool) == "bash" && inner.size() >= 2 && HasSuffix(inner, " *")) return std::nullopt;
  rule.subject = std::string(inner);
  return rule;
}

}  // namespace tw::permission
