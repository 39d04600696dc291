#pragma once

// Permission rules as users and configuration files write them:
// "Tool", "Tool(pattern)", "Tool(\"literal\")" and, for the shell tool,
// "Bash(prefix:*)".

#include <optional>
#include <string>
#include <string_view>

namespace tw::permission {

struct Rule {
  std::string tool;      // as written, trimmed
  std::string subject;   // empty: every call of the tool
  bool literal = false;  // the subject was a JSON string, compared byte for byte

  bool operator==(const Rule&) const = default;
};

// The rule a text describes, or nothing when the text is not a rule.
std::optional<Rule> ParseRule(std::string_view text);

// The canonical name rules and calls are compared under: "bash" for the
// shell tool's names, "file_mutation" for the edit family, else the name.
std::string canonicalRuleTool(std::string_view tool);

}  // namespace tw::permission
