#pragma once

// The skill files compiled into the program: the guide skill
// `tarnwick-guide` with its reference pages, read through the embedded paths
// they have in the source tree ("tarnwick-guide/SKILL.md",
// "tarnwick-guide/references/skills.md", ...). Read-only data; safe from any
// thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw::skill::builtincontent {

// One parsed embedded skill file.
struct SkillMarkdown {
  std::string Name;
  std::string Description;
  std::string RunAs;  // the "runas" value as written
  std::string Context;
  std::string Agent;
  std::string Body;  // trimmed
  std::string Path;  // the embedded path
  std::map<std::string, std::string> Frontmatter;
};

// Every embedded SKILL.md in lexical path order, parsed; the first error
// ends the walk and comes back with the records gathered so far.
struct AllResult {
  std::vector<SkillMarkdown> skills;
  Error err;
};
AllResult All();

// Parses one embedded skill file. Fails with "embedded skill <path>: missing
// name" when neither the "name" key nor the file's folder names it.
Result<SkillMarkdown> ParseSkillMarkdown(std::string_view path, std::string_view text);

// The text of a reference page of an embedded skill: skill_path is the
// embedded path of its SKILL.md, reference a "references/*.md" path beside
// it. Fails with "invalid embedded skill path", "reference must name a
// relative references/*.md file", or the not-found error of the tree
// (Is kErrNotExist).
Result<std::string> ReadReference(std::string_view skill_path, std::string_view reference);

// The raw file at an embedded path (Is kErrNotExist when there is none).
Result<std::string_view> ReadFile(std::string_view path);

}  // namespace tw::skill::builtincontent
