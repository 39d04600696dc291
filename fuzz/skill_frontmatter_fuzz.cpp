// Skill files: parsing a skill's text never fails and gives a record whose
// choice fields hold only their accepted values, a valid name, and list
// items that are trimmed and non-empty; the marker test agrees with the
// parse of a marker-requiring root; the list and profile value parsers keep
// their forms on any text; and a file rendered from the parsed values reads
// back to the same name, description, run mode and body.

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "frontmatter/frontmatter.h"
#include "fuzz.h"
#include "skill/mutate.h"
#include "skill/parse.h"

namespace tw::fuzz {
namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

void checkList(const std::vector<std::string>& items, const std::string& what) {
  for (const std::string& item : items) {
    TW_FUZZ_CHECK(!item.empty(), "an empty item in " + what);
    // Items are trimmed before their quotes go, so a quoted " a" keeps its
    // blank: only the ends' quote characters are certain to be gone.
    TW_FUZZ_CHECK(item.front() != '"' && item.front() != '\'' && item.back() != '"' && item.back() != '\'',
                  "a quoted item in " + what + ": " + Show(item));
  }
}

// Plain printable text that a YAML writer and reader carry unchanged.
bool plain(std::string_view s) {
  if (!ValidUTF8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

TW_FUZZ_TARGET(skill_frontmatter) {
  const std::string text = skill::normalizeSkillText(in.Text());
  TW_FUZZ_CHECK(text.find("\r\n") == std::string::npos || in.Text().find("\r\r") != std::string_view::npos,
                "a line end left as \\r\\n");

  std::optional<skill::Skill> s = skill::parseSkillText(text, "deploy", false, true);
  TW_FUZZ_CHECK(s.has_value(), "a text without a marker requirement is not a skill");
  TW_FUZZ_CHECK(skill::IsValidName(s->Name), "an invalid name: " + Show(s->Name));
  TW_FUZZ_CHECK(oneOf(s->RunAs, {"inline", "subagent"}), "runAs " + Show(s->RunAs));
  TW_FUZZ_CHECK(oneOf(s->Invocation, {"auto", "manual"}), "invocation " + Show(s->Invocation));
  TW_FUZZ_CHECK(oneOf(s->AutoUse, {"", "off", "suggest", "prefer", "require"}), "auto-use " + Show(s->AutoUse));
  TW_FUZZ_CHECK(oneOf(s->Cost, {"", "low", "medium", "high"}), "cost " + Show(s->Cost));
  TW_FUZZ_CHECK(TrimSpace(s->Description) == s->Description, "an untrimmed description");
  TW_FUZZ_CHECK(TrimSpace(s->Body) == s->Body, "an untrimmed body");
  checkList(s->AllowedTools, "allowed-tools");
  checkList(s->Triggers, "triggers");
  checkList(s->Requires, "requires");
  for (const std::string& p : s->Profiles) {
    TW_FUZZ_CHECK(oneOf(p, {"economy", "balanced", "delivery"}), "an unknown recognised profile " + Show(p));
  }
  TW_FUZZ_CHECK(std::set<std::string>(s->Profiles.begin(), s->Profiles.end()).size() == s->Profiles.size(),
                "a repeated profile");
  TW_FUZZ_CHECK(
      std::set<std::string>(s->InvalidProfiles.begin(), s->InvalidProfiles.end()).size() == s->InvalidProfiles.size(),
      "a repeated invalid profile");
  for (const std::string& p : s->InvalidProfiles) {
    TW_FUZZ_CHECK(!p.empty() && ToLower(p) == p, "an invalid profile not lower-cased: " + Show(p));
  }

  // A marker-requiring root takes exactly the texts that carry a marker.
  const frontmatter::SplitResult split = frontmatter::Split(text, {.normalized = true});
  const bool marked = skill::hasSkillMarker(text, split.fields);
  TW_FUZZ_CHECK_EQ(skill::parseSkillText(text, "deploy", true, false).has_value(), marked,
                   "the marker test and the marker-requiring parse disagree");

  // The value parsers on the raw text itself.
  checkList(skill::parseCSVFrontmatter(text), "a list");
  const skill::ProfileLists lists = skill::parseProfilesFrontmatter(text);
  for (const std::string& p : lists.invalid) {
    TW_FUZZ_CHECK(!oneOf(p, {"economy", "balanced", "delivery"}), "a recognised profile counted invalid");
  }

  // Written and read back.
  const std::string description = Join(Fields(s->Description), " ");
  if (!plain(description) || !plain(s->Model)) return;
  std::vector<std::string> tools;
  for (const std::string& t : s->AllowedTools) {
    if (plain(t) && t.find_first_of(",[]{}\"'#&*!|>%@`:") == std::string::npos) tools.push_back(t);
  }
  const std::string file = skill::RenderSkillFile(s->Name, description, s->Body, s->RunAs, s->Model, "", tools,
                                                  s->ReadOnly, "", s->Invocation);
  std::optional<skill::Skill> back = skill::parseSkillText(skill::normalizeSkillText(file), "other", true, true);
  TW_FUZZ_CHECK(back.has_value(), "a written file without a marker: " + Show(file));
  TW_FUZZ_CHECK_EQ(back->Name, s->Name, "the name read back");
  TW_FUZZ_CHECK_EQ(back->Description, std::string(TrimSpace(description)), "the description read back");
  TW_FUZZ_CHECK_EQ(back->RunAs, s->RunAs, "the run mode read back");
  TW_FUZZ_CHECK_EQ(back->Invocation, s->Invocation, "the invocation read back");
  if (s->RunAs == "subagent") {
    TW_FUZZ_CHECK(back->AllowedTools == tools, "the tools read back from " + Show(file));
  }
  TW_FUZZ_CHECK_EQ(back->Body, s->Body, "the body read back");
}

}  // namespace
}  // namespace tw::fuzz
