// "/skills" (also "/skill"): the skill manager, the list, one skill shown,
// a new skill from the template, the discovery roots, and switching a skill
// on or off (saved, then the session refreshed in the background).

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/skill_picker.h"
#include "cli/render/receipt.h"
#include "cli/render/theme.h"
#include "control/controller.h"
#include "skill/store.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// A width of zero or less counts as 80 columns, so the room the renderers below work out by
// subtraction starts from a usable number.
int skillBlockWidth(int width) {
  return width <= 0 ? 80 : width;
}

// Removes the whole run of trailing newlines, not just one, and leaves other trailing blanks
// alone.
std::string skillBlockTrim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// Draws one row per skill in the order given; skillList sorts before calling. The disabled set is
// matched against Name, not the slash name shown in the row. With no skills the result is just the
// header and the hint line.
std::string renderSkillList(int width, const std::vector<skill::Skill>& skills, const std::set<std::string>& disabled) {
  const int w = skillBlockWidth(width);
  std::string out = viewHeader(Sprintf("skills (%d)", skills.size())) + "\n";
  for (const skill::Skill& s : skills) {
    const std::string name = "/" + termtext::sanitizeExternalDisplayText(s.SlashName());
    const std::string scope = "(" + s.Scope + ")";
    std::string tags;
    if (s.RunAs == skill::kRunAsSubagent) tags += "  " + accent("subagent");
    if (disabled.count(s.Name) > 0) tags += "  " + dim("disabled");
    // Columns left for the description. The 5 is the fixed spacing: two before the name, one after
    // it, two after the scope; the tags bring their own blanks. At width 80 with a name of up to
    // 18 columns, a scope of 9 and no tags that is 80 - 18 - 9 - 0 - 5 = 48. A wider name counts
    // at its real width, and the floor of 1 keeps a narrow terminal from giving zero or a negative
    // number.
    const int d =
        std::max(1, w - std::max(18, termtext::Width(name)) - termtext::Width(scope) - termtext::Width(tags) - 5);
    out +=
        "  " + termtext::padRight(name, 18) + " " + dim(scope) + "  " + viewCompactText(s.Description, d) + tags + "\n";
  }
  out += dim("  " + viewCompactText("invoke: /<name> [args] \xc2\xb7 manage: /skills manage \xc2\xb7 author: /skills "
                                    "new <name>",
                                    std::max(1, w - 2)));
  return out;
}

std::string renderSkillShow(int width, bool disabled, const skill::Skill& s) {
  const int w = skillBlockWidth(width);
  // The 7 columns are "skill:" and the blank after it.
  std::string out = accent("skill:") + " " + viewCompactText(s.SlashName(), std::max(1, w - 7)) + "\n";
  out += "  " + dim(s.Scope);
  if (s.RunAs == skill::kRunAsSubagent) out += "  " + accent("subagent");
  out += "\n";
  if (!s.Plugin.empty()) out += "  " + dim("plugin " + termtext::sanitizeExternalDisplayText(s.Plugin)) + "\n";
  if (disabled) out += "  " + dim("disabled") + "\n";
  if (!TrimSpace(s.Description).empty()) out += "  " + viewCompactText(s.Description, std::max(1, w - 2)) + "\n";
  if (!TrimSpace(s.Path).empty()) out += "  " + dim(viewCompactPath(s.Path, std::max(1, w - 2))) + "\n";
  // The body is cut to a preview with a limit of 80; rest is what was left out and gets its own
  // closing line only when above zero.
  const auto [preview, rest] = viewBodyPreview(s.Body, 80);
  if (!TrimSpace(preview).empty()) out += "\n" + viewProtectLines(preview, width) + "\n";
  if (rest > 0) out += viewMore(rest, "lines") + "\n";
  // The parts above each end with a newline, whichever of them is last, so the end is trimmed once
  // here.
  return skillBlockTrim(std::move(out));
}

std::string renderSkillPaths(int width, const std::vector<skill::Root>& roots) {
  const int w = skillBlockWidth(width);
  std::string out = viewHeader("skill paths") + "\n";
  for (const skill::Root& r : roots) {
    // Status is padded before it is coloured, so the padding is counted on plain text.
    const std::string status = termtext::padRight(r.Status, 13);
    // Priority counts from zero and is shown from one; numbers below 10 get an extra blank so both
    // lengths end in the same column. The 29 taken from the width is 4 for the indented number, 2
    // for ". ", 8 for the scope, 13 for the status and 2 single blanks, which leaves 51 for the
    // path at width 80.
    out += std::string(r.Priority + 1 < 10 ? "   " : "  ") + std::to_string(r.Priority + 1) + ". " +
           dim(termtext::padRight(r.Scope, 8)) + " " + (r.Status == "ok" ? accent(status) : dim(status)) + " " +
           viewCompactPath(r.Dir, std::max(1, w - 29)) + "\n";
  }
  out +=
      dim("  " + viewCompactText("priority: project > custom > global \xc2\xb7 built-in names stay built-in \xc2\xb7 "
                                 "configure [skills] paths in tarnwick.toml",
                                 std::max(1, w - 2)));
  return out;
}

// Appends the slash list to the full list and lets VisibleSlashSkills choose from both. Without a
// controller the result is empty, so skillList and skillShow use the chat's own skills member
// instead.
std::vector<skill::Skill> chatTUI::managementSlashSkills() const {
  if (!sessionController) return {};
  std::vector<skill::Skill> all = sessionController->AllSkills();
  for (skill::Skill& s : sessionController->SlashSkills()) all.push_back(std::move(s));
  return skill::VisibleSlashSkills(all);
}

void chatTUI::skillList() {
  std::vector<skill::Skill> list = sessionController ? managementSlashSkills() : skills;
  if (list.empty()) {
    notice(
        "no skills found. Add SKILL.md / <name>.md under .tarnwick/skills (project) or ~/.tarnwick/skills (global); "
        ".agents/.agent/.claude skills dirs also work. Invoke with /<name> or run_skill.");
    return;
  }
  appendTranscriptBlock(renderSkillList(width, sortedSkills(list), disabledSkillNames()));
}

// Matches the name as typed against Name, or with one leading "/" removed against the slash name,
// so "foo" and "/foo" both find the slash name "foo". Case counts, and the first match in list
// order wins.
void chatTUI::skillShow(std::string_view name) {
  const std::vector<skill::Skill> list = sessionController ? managementSlashSkills() : skills;
  std::string_view bare = name;
  if (HasPrefix(bare, "/")) bare.remove_prefix(1);
  const skill::Skill* found = nullptr;
  for (const skill::Skill& s : list) {
    if (s.Name == name || s.SlashName() == bare) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) {
    notice("unknown skill: " + std::string(name));
    return;
  }
  // A copy, because the list is const and the body may be filled in below.
  skill::Skill s = *found;
  bool disabled = false;
  if (sessionController) {
    disabled = !sessionController->SkillEnabled(s.Name);
    // Listed records carry no body; the loaded skill has it.
    if (TrimSpace(s.Body).empty()) {
      // If nothing loads, the body stays empty and the skill is shown without a preview.
      if (std::optional<skill::Skill> loaded = sessionController->LoadSkill(s.Name)) s.Body = loaded->Body;
    }
  }
  appendTranscriptBlock(renderSkillShow(width, disabled, s));
}

// Falls back to the global scope when the store has no project scope, even without "--global". No
// session refresh is scheduled, which is why the notice asks for /new.
void chatTUI::skillNew(std::string_view name, bool global) {
  std::shared_ptr<skill::Store> store = skillStore();
  const std::string scope(global || !store->HasProjectScope() ? skill::kScopeGlobal : skill::kScopeProject);
  Result<std::string> path = store->Create(name, scope);
  if (!path.ok()) {
    notice("skill new: " + termtext::Visible(path.error().Message()));
    return;
  }
  notice(Sprintf("created skill %q at %s \xe2\x80\x94 edit it, then /new (or restart) to pick it up", name, *path));
}

void chatTUI::skillPaths() {
  // The store is built anew on each call, so the roots come from a fresh read of the configuration
  // and not from the running controller.
  appendTranscriptBlock(renderSkillPaths(width, skillStore()->Roots()));
}

// The first word is the command itself. The subcommand is lowered but the argument keeps its case:
// "/skills Enable Foo" gives "enable" and "Foo".
void chatTUI::runSkillSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  if (words.size() < 2 || words[1].empty()) {
    openSkillPicker();
    return;
  }
  const std::string sub = ToLowerASCII(words[1]);
  const std::string arg = words.size() > 2 ? words[2] : std::string();
  if (sub == "manage" || sub == "picker") {
    openSkillPicker();
  } else if (sub == "list" || sub == "ls") {
    skillList();
  } else if (sub == "show" || sub == "cat") {
    if (arg.empty()) {
      notice("usage: /skills show <name>");
    } else {
      skillShow(arg);
    }
  } else if (sub == "new" || sub == "init") {
    if (arg.empty()) {
      notice("usage: /skills new <name> [--global]");
    } else {
      // A non-empty argument means at least three words, so begin() + 3 is valid; with exactly
      // three it equals end() and the search is empty.
      const bool global =
          std::any_of(words.begin() + 3, words.end(), [](const std::string& w) { return w == "--global"; });
      skillNew(arg, global);
    }
  } else if (sub == "paths") {
    skillPaths();
  } else if (sub == "enable" || sub == "disable") {
    if (arg.empty()) {
      notice("usage: /skills " + sub + " <name>");
    } else {
      // Nothing is returned from here: the refresh shows only as modelSwitchPending, which
      // runSlashCommand compares before and after the call.
      skillSaveEnabledChanges({{arg, sub == "enable"}});
    }
  } else {
    std::string hint;
    // Only the flag of the pair is read, to tell whether the mistyped subcommand is itself a skill
    // that can be run.
    if (sessionController && sessionController->RunSkill("/" + words[1]).second) {
      hint = " (to run it, type /" + words[1] + ")";
    }
    notice("unknown /skills subcommand " + words[1] + hint +
           " \xe2\x80\x94 try: /skills, /skills manage, /skills show <name>, /skills enable <name>, /skills disable "
           "<name>, /skills new <name>, /skills paths");
  }
}

}  // namespace tw::cli::chat
