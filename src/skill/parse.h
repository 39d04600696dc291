#pragma once

// The skill file format: the front-matter keys and their value forms, the
// skill-marker test of flat files, the folding of a folder skill's
// `references` and `scripts` into its body, and the conversion of plug-in
// agent files into subagent skills. Pure functions of text, apart from the
// two folding steps, which list and read the folders beside a SKILL.md.
// Safe from any thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace tw::skill {

// The 18 front-matter keys that make a flat file in a marker-requiring root
// a skill.
extern const std::vector<std::string_view> skillMarkerKeys;

// Value forms, each of the raw text of one key.
// A list: "[...]" unwrapped, split at ",", items trimmed and stripped of
// quote characters, empty items dropped; order and repeats kept.
std::vector<std::string> parseCSVFrontmatter(std::string_view value);
// "true", "yes", "on", "1" (trimmed, any case) are true; all else false.
bool parseBoolFrontmatter(std::string_view value);
// "off", "suggest", "prefer", "require" in any case, lower-cased; else "".
std::string parseAutoUse(std::string_view value);
// "low", "medium", "high" in any case, lower-cased; else "".
std::string parseCost(std::string_view value);
// "manual" in any case gives "manual"; everything else "auto".
std::string parseInvocation(std::string_view value);
// "subagent" when runas is exactly "subagent" (after trimming), context is
// "fork" in any case, or agent is not blank; else "inline".
std::string parseRunAs(std::string_view runas, std::string_view context, std::string_view agent);
// The list form lower-cased and split into the recognised runtime profiles
// and the rest, each keeping the first of equal items.
struct ProfileLists {
  std::vector<std::string> recognised;
  std::vector<std::string> invalid;
};
ProfileLists parseProfilesFrontmatter(std::string_view value);

// The text as the parser reads it: "\r\n" turned into "\n", a leading UTF-8
// byte-order mark removed.
std::string normalizeSkillText(std::string_view text);
// Whether the front matter carries a marker key: one with a value in the
// key table, or a raw line "key:" of the block naming one (so a bare
// "description:" counts, and so does a marker inside broken YAML).
bool hasSkillMarker(std::string_view text, const std::map<std::string, std::string>& fields);
bool frontmatterHasSkillMarkerKey(std::string_view text);

// The record of a normalized skill text: the name from "name" when valid,
// else default_name; every front-matter field; Body the trimmed body when
// with_body, else empty. Nothing when require_marker is set and the front
// matter has no marker. Scope, Path, Plugin and SlashPrefix stay empty.
// Front matter over the size bound gives no keys, as broken YAML does, and
// sets *refused (when given) to the frontmatter reader's refusal.
std::optional<Skill> parseSkillText(std::string_view text, std::string_view default_name, bool require_marker,
                                    bool with_body, Error* refused = nullptr);

// For a file named exactly "SKILL.md": the body with each non-empty
// references/*.md beside it appended (byte order of names) as
// "\n\n## Reference: <stem>\n\n<content>". A reference for which
// `readable` (when given) says false is left out.
std::string loadBodyWithReferences(std::string_view path, std::string body,
                                   const std::function<bool(const std::string& file)>& readable = {});
// For a "SKILL.md": the body with the list of the scripts/ files beside it
// (no extension or a script extension, not hidden), never read or run.
std::string loadBodyWithScripts(std::string_view path, std::string body);
// Whether the lower-cased extension (dot included, "" for none) is a script's.
bool isScriptExt(std::string_view ext);

// Claude agent tool names mapped to this system's (case-insensitive), empty
// entries dropped, first of equal names kept.
std::vector<std::string> mapClaudeAgentTools(const std::vector<std::string>& tools);
// "opus", "sonnet", "haiku", "inherit" (trimmed, any case).
bool isClaudeModelAlias(std::string_view model);
// A plug-in agent file as a skill: a manual subagent with mapped tools and
// no Claude model alias.
void applyAgentFileConversion(Skill& s);

}  // namespace tw::skill
