// The skill manager's screens: the grouped, searchable skills list with its
// window, the sources and the skills of one source, one skill's detail with
// its actions, the delete confirmation, and the key hint of each mode.
// Only the window of a list is drawn, so a frame costs the filtering of the
// list and at most 18 rows.

#include <algorithm>

#include "base/strings.h"
#include "cli/chat/dialog.h"
#include "cli/chat/mcp_manager.h"
#include "cli/chat/skill_picker.h"
#include "cli/render/receipt.h"
#include "cli/render/theme.h"
#include "i18n/messages.h"
#include "skill/skill.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;

namespace {

// Zero or negative means the width is unknown and becomes 80; anything narrower than 40 is raised
// to 40, so a width of 30 is still laid out at 40 columns.
int skillViewWidth(int width) {
  if (width <= 0) return 80;
  return std::max(40, width);
}

// Repeats a whole string rather than one char, because the box-drawing glyph passed in is three
// bytes of UTF-8. A count of zero or less gives an empty string.
std::string skillRepeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The screens end each row with a newline, so this strips the trailing ones and leaves the blank
// lines inside the text alone.
std::string skillTrimBreaks(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Counts UTF-8 code points, not bytes or columns.
int skillCodePoints(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the bit form 10xxxxxx, so skipping them counts each character once:
    // the two bytes C3 A9 add 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Counts the changes from space to non-space, so runs of blanks and leading or trailing blanks add
// nothing. Only ASCII whitespace separates words; text written without spaces counts as one word.
int skillWords(std::string_view s) {
  int n = 0;
  bool in = false;
  for (unsigned char c : s) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

}  // namespace

// Translates the four known scopes; any other value is shown as it stands, so a new scope still
// gets a label.
std::string skillScopeLabel(std::string_view scope) {
  const i18n::Messages& t = i18n::Current();
  if (scope == skill::kScopeProject) return t.SkillPickerScopeProject;
  if (scope == skill::kScopeCustom) return t.SkillPickerScopeCustom;
  if (scope == skill::kScopeGlobal) return t.SkillPickerScopeGlobal;
  if (scope == skill::kScopeBuiltin) return t.SkillPickerScopeBuiltin;
  return std::string(scope);
}

// Works like skillScopeLabel: an unknown status passes through untranslated. The literals must
// match the strings stored in skillRootLine::status.
std::string skillStatusLabel(std::string_view status) {
  const i18n::Messages& t = i18n::Current();
  if (status == "ok") return t.SkillPickerStatusOK;
  if (status == "missing") return t.SkillPickerStatusMissing;
  if (status == "not-directory") return t.SkillPickerStatusNotDir;
  if (status == "unreadable") return t.SkillPickerStatusUnreadable;
  return std::string(status);
}

int skillPickerVisibleRows(int height) {
  if (height <= 0) return 18;
  // Keeps 14 lines for everything around the rows, within 8 to 18: a height of 24 gives 10 rows,
  // 22 or less gives 8, and 32 or more gives 18.
  return std::clamp(height - 14, 8, 18);
}

// Returns a half-open range [start, end) that keeps the selection near the middle. With n = 30 and
// rows = 18, sel 20 gives [11, 29), sel 3 is pushed up to [0, 18) and sel 25 is pulled back to
// [12, 30).
std::pair<int, int> skillListWindow(int n, int sel, int rows) {
  // This also covers the empty list as {0, 0}. Past this point n is greater than rows, so n - rows
  // below cannot be negative.
  if (rows >= n) return {0, n};
  int start = clampSel(sel, n) - rows / 2;
  if (start < 0) start = 0;
  if (start + rows > n) start = n - rows;
  return {start, start + rows};
}

// A rough size estimate taken from the body, or from the description when the body is blank; 0
// means that both are blank.
int approxSkillTokens(const skill::Skill& s) {
  std::string_view text = TrimSpace(s.Body);
  if (text.empty()) text = TrimSpace(s.Description);
  if (text.empty()) return 0;
  // A quarter of the code points suits text with few spaces, while the word count wins for text
  // made of very short words.
  const int e = std::max(skillCodePoints(text) / 4, skillWords(text));
  if (e <= 10) return 10;
  // Rounds up to the next ten, so 101 becomes 110 and 100 stays 100. Together with the floor
  // above, non-blank text never shows less than 10.
  return (e + 9) / 10 * 10;
}

std::string skillRowMeta(const skill::Skill& s) {
  const i18n::Messages& t = i18n::Current();
  std::string out = skillScopeLabel(s.Scope);
  if (s.RunAs == skill::kRunAsSubagent) out += " \xc2\xb7 " + t.SkillPickerSubagent;
  out += " \xc2\xb7 " + Sprintf(t.SkillPickerTokenFmt, approxSkillTokens(s));
  return out;
}

// The list compares these labels to find where a group starts, so two scopes with the same label
// would share a heading. titleText is skipped for an empty label.
std::string skillGroupLabel(std::string_view scope) {
  const std::string label = skillScopeLabel(scope);
  return (label.empty() ? label : titleText(label)) + " skills";
}

std::string renderSkillRow(int n, bool selected, bool on, int width, const skill::Skill& s) {
  const i18n::Messages& t = i18n::Current();
  const std::string marker = selected ? accent("  \xe2\x80\xba ") : std::string("    ");
  // The name column takes a third of the width within 14 to 30 columns: 26 at width 80, 14 at
  // width 40.
  const int col = std::clamp(width / 3, 14, 30);
  // The name is sanitized before it is shortened, so the cut is made on the text that is really
  // displayed.
  const std::string name = termtext::compactMiddle(termtext::sanitizeExternalDisplayText(s.SlashName()), col);
  // Padding is measured on the plain name in display columns and added outside the bold, which
  // keeps the state column aligned for wide characters too.
  const std::string shownName =
      (selected ? bold(name) : name) + std::string(static_cast<size_t>(std::max(0, col - termtext::Width(name))), ' ');
  const std::string state =
      on ? accent("\xe2\x9c\x93 " + t.SkillPickerAvailableLabel) : dim("\xe2\x97\x8b " + t.SkillPickerDisabledLabel);
  // The extra space before one-digit numbers lines up rows 1 to 99.
  std::string row = marker + (n < 10 ? " " : "") + std::to_string(n) + ". " + shownName + " \xc2\xb7 " + state +
                    " \xc2\xb7 " + dim(skillRowMeta(s));
  if (termtext::Width(row) > width) row = viewCompactText(row, width);
  // Padding comes before reversing so that the highlight bar spans the full width, not just the
  // text.
  if (selected) row = reverse(termtext::padRight(row, width));
  return row;
}

std::string renderSkillSearchBox(std::string_view query, bool active, int width) {
  // An active but empty search shows a bare slash; the placeholder appears only when the box is
  // idle and empty.
  const std::string text =
      "/ " + ((active || !query.empty()) ? std::string(query) : i18n::Current().SkillPickerSearchPlaceholder);
  // At width 80 the box is 76 columns, the rule 74 and the text 72: the corners take two columns,
  // and the side bars with their inner spaces take four. The floor of 8 keeps inner at 4 or more.
  const int box = std::max(8, width - 4);
  const int inner = box - 4;
  const std::string rule = skillRepeat("\xe2\x94\x80", box - 2);
  std::string out = dim("  \xe2\x95\xad" + rule + "\xe2\x95\xae") + "\n";
  out += dim("  \xe2\x94\x82 " + termtext::padRight(viewCompactText(text, inner), inner) + " \xe2\x94\x82") + "\n";
  out += dim("  \xe2\x95\xb0" + rule + "\xe2\x95\xaf") + "\n";
  return out;
}

std::string skillPickerSummary(const skillPicker& p) {
  const i18n::Messages& t = i18n::Current();
  if (p.skills.empty()) return "";
  const int total = static_cast<int>(p.skills.size());
  // During a search the match count replaces the breakdown by scope.
  if (p.searching()) return Sprintf(t.SkillPickerMatchingFmt, p.filteredIndices().size(), total);
  std::string out = Sprintf(t.SkillPickerAvailableFmt, total);
  int counts[4] = {0, 0, 0, 0};
  for (const skill::Skill& s : p.skills) {
    if (s.Scope == skill::kScopeProject) ++counts[0];
    if (s.Scope == skill::kScopeCustom) ++counts[1];
    if (s.Scope == skill::kScopeGlobal) ++counts[2];
    if (s.Scope == skill::kScopeBuiltin) ++counts[3];
  }
  const std::string_view scopes[4] = {skill::kScopeProject, skill::kScopeCustom, skill::kScopeGlobal,
                                      skill::kScopeBuiltin};
  // Scopes without skills are left out. A skill with a scope outside these four counts in the
  // total but in none of the parts.
  for (int i = 0; i < 4; ++i) {
    if (counts[i] > 0) out += " \xc2\xb7 " + Sprintf("%d %s", counts[i], skillScopeLabel(scopes[i]));
  }
  return out;
}

std::string renderSkillPickerSkills(const skillPicker& p, int width, int height) {
  const i18n::Messages& t = i18n::Current();
  std::string out = viewHeader("Manage skills") + "\n";
  if (std::string summary = skillPickerSummary(p); !summary.empty()) out += dim(summary) + "\n";
  out += "\n";
  out += renderSkillSearchBox(p.query, p.searchActive, width) + "\n";
  // These are indices into p.skills, while p.sel is a position in this shown list, so the two must
  // not be mixed.
  const std::vector<int> shown = p.shownIndices();
  const int n = static_cast<int>(shown.size());
  if (n == 0) {
    out += dim(t.SkillPickerSearchEmpty) + "\n";
    return skillTrimBreaks(std::move(out));
  }
  const auto [start, end] = skillListWindow(n, p.sel, skillPickerVisibleRows(height));
  if (start > 0) out += dim(Sprintf(t.SkillPickerMoreAboveFmt, start)) + "\n";
  std::string lastGroup;
  bool first = true;
  for (int i = start; i < end; ++i) {
    const skill::Skill& s = p.skills[static_cast<size_t>(shown[static_cast<size_t>(i)])];
    const std::string group = skillGroupLabel(s.Scope);
    // A heading is drawn when the label differs from the previous row's, and always for the first
    // row, so a window that starts mid-group still names its group. One heading per group relies
    // on shownIndices keeping equal scopes together.
    if (first || group != lastGroup) {
      if (!first) out += "\n";
      out += "  " + bold(group) + "\n";
      lastGroup = group;
      first = false;
    }
    // The number is the position in the whole shown list, not in the window: a window starting at
    // 11 begins with row 12.
    out += renderSkillRow(i + 1, i == p.sel, p.skillEnabled(s.Name), width, s) + "\n";
  }
  if (end < n) out += dim(Sprintf(t.SkillPickerMoreBelowFmt, n - end)) + "\n";
  return skillTrimBreaks(std::move(out));
}

std::string skillSourceSummary(const std::vector<skillRootLine>& lines) {
  int active = 0;
  for (const skillRootLine& l : lines) {
    // A source counts as active when it holds at least one skill, whatever its status says.
    if (l.skills > 0) ++active;
  }
  if (active == 0) return "";
  return Sprintf(i18n::Current().SkillPickerSourceActiveFmt, active);
}

namespace {

std::string skillSourceRowLabel(const skillRootLine& l, int width) {
  const i18n::Messages& t = i18n::Current();
  const std::string status = l.status == "ok" ? accent(skillStatusLabel(l.status)) : dim(skillStatusLabel(l.status));
  // Leaves 40 columns for the scope, status and count; from width 48 down the path gets its
  // minimum of 8.
  return viewCompactPath(l.dir, std::max(8, width - 40)) + "  " + dim(skillScopeLabel(l.scope)) + "  " + status + "  " +
         dim(Sprintf("%d %s", l.skills, t.SkillPickerSkillsUnit));
}

}  // namespace

std::string renderSkillPickerSources(skillPicker& p, int width) {
  const i18n::Messages& t = i18n::Current();
  std::string out = accent(t.SkillPickerSourceTitle);
  // The summary covers all of p.roots, while the rows below come from visibleRoots, so its count
  // can include sources that are not listed.
  if (std::string summary = skillSourceSummary(p.roots); !summary.empty()) out += "  " + dim(summary);
  out += "\n";
  const std::vector<skillRootLine> visible = p.visibleRoots();
  for (size_t i = 0; i < visible.size(); ++i) {
    out += rowLine(static_cast<int>(i) == p.sourceSel, static_cast<int>(i) + 1, "",
                   skillSourceRowLabel(visible[i], width), false) +
           "\n";
  }
  out += dim("  " + (p.showDiagnostics ? t.SkillPickerDiagShown : t.SkillPickerDiagHidden));
  return out;
}

// Takes the picker by non-const reference because it can change the mode while drawing.
std::string renderSkillPickerSourceSkills(skillPicker& p, int width, int height) {
  const i18n::Messages& t = i18n::Current();
  const skillRootLine* line = p.selectedRoot();
  if (line == nullptr) {
    // With no selected source there is nothing to list, so the picker really moves back to the
    // sources screen; a footerHint call made after this one then matches what was drawn.
    p.mode = "sources";
    return renderSkillPickerSources(p, width);
  }
  const int w = width <= 0 ? 80 : width;
  std::string out =
      accent(t.SkillPickerSourceTitle) + "  " + dim(viewCompactPath(line->dir, std::max(8, w - 18))) + "\n\n";
  // sourceSkillSel is a position in this list, separate from p.sel, so each list keeps its own
  // selection.
  const std::vector<skill::Skill> list = p.selectedRootSkills();
  const int n = static_cast<int>(list.size());
  if (n == 0) return out + dim("  " + t.SkillPickerSourceSkillsEmpty) + "\n";
  const auto [start, end] = skillListWindow(n, p.sourceSkillSel, skillPickerVisibleRows(height));
  if (start > 0) out += dim("  " + Sprintf(t.SkillPickerMoreAboveFmt, start)) + "\n";
  for (int i = start; i < end; ++i) {
    const skill::Skill& s = list[static_cast<size_t>(i)];
    out += renderSkillRow(i + 1, i == p.sourceSkillSel, p.skillEnabled(s.Name), w, s) + "\n";
  }
  if (end < n) out += dim("  " + Sprintf(t.SkillPickerMoreBelowFmt, n - end)) + "\n";
  return out;
}

std::string renderSkillDetailHeader(int width, const skill::Skill& s) {
  const i18n::Messages& t = i18n::Current();
  std::string out = accent("/" + termtext::sanitizeExternalDisplayText(s.SlashName())) + "\n";
  out += dim("  " + Sprintf(t.SkillPickerDetailMetaFmt, skillScopeLabel(s.Scope), s.RunAs)) + "\n";
  const int v = std::max(8, width - 4);
  // The path is left out for built-in skills even if one is set.
  if (!s.Path.empty() && s.Scope != skill::kScopeBuiltin) out += dim("  " + viewCompactPath(s.Path, v)) + "\n";
  if (!TrimSpace(s.Description).empty()) out += "\n" + viewCompactText(s.Description, v) + "\n";
  return out;
}

// Returns an empty string when there is no preview, which lets the caller drop the separating
// blank line as well.
std::string renderSkillBodyPreview(int width, int lines, const skill::Skill& s) {
  const auto [preview, rest] = viewBodyPreview(s.Body, lines);
  if (preview.empty()) return "";
  std::string out = dim(viewProtectLines(preview, width)) + "\n";
  if (rest > 0) out += viewMore(rest, i18n::Current().SkillPickerLinesUnit) + "\n";
  return out;
}

std::string renderSkillPickerDetail(const skillPicker& p, int width) {
  const i18n::Messages& t = i18n::Current();
  const skill::Skill& s = p.detailSkill;
  std::string out = renderSkillDetailHeader(width, s) + "\n\n";
  // The state is looked up by name in the picker rather than read from the skill, the same way the
  // list rows get it.
  out += dim("  " + t.SkillPickerStatusLabel + ": " +
             (p.skillEnabled(s.Name) ? t.SkillPickerAvailableLabel : t.SkillPickerDisabledLabel)) +
         "\n";
  // The actions are worked out again on each draw from the skill and the guard; detailAction is a
  // position in this result and means nothing for another list.
  const std::vector<skillActionItem> actions = skillActionsFor(s, p.guard);
  for (size_t i = 0; i < actions.size(); ++i) {
    out += rowLine(static_cast<int>(i) == p.detailAction, static_cast<int>(i) + 1, "", actions[i].label, false) + "\n";
  }
  if (std::string preview = renderSkillBodyPreview(width, 6, s); !preview.empty()) out += "\n" + preview;
  return out;
}

std::string renderSkillPickerConfirmDelete(const skillPicker& p, int width) {
  const i18n::Messages& t = i18n::Current();
  std::string out = accent(Sprintf(t.SkillPickerDeleteTitleFmt, p.deleteSkill.Name)) + "\n";
  const skillDeleteTargetResult target = skillDeleteTarget(p.deleteSkill, p.guard);
  // The path is shown only when the target is removable, has no error and is not empty. Otherwise
  // the question appears without it; this function only draws and deletes nothing.
  if (target.removable && !target.err && !target.path.empty()) {
    out += dim("  " + viewCompactPath(target.path, std::max(8, width - 4))) + "\n";
  }
  out += "\n";
  // A confirm value of 0 highlights delete and 1 highlights cancel, so code that reads p.confirm
  // must keep this order.
  out += rowLine(p.confirm == 0, 1, "", t.SkillPickerDeleteConfirm, false) + "\n";
  out += rowLine(p.confirm == 1, 2, "", t.SkillPickerDeleteCancel, false);
  return out;
}

// Only the skills screen gets the normalized width. The source-skills screen replaces a
// non-positive width with 80 itself, and the others receive it raw and floor their path widths at
// 8. An unknown mode draws nothing.
std::string renderSkillPicker(skillPicker& p, int width, int height) {
  if (p.mode == "skills") return renderSkillPickerSkills(p, skillViewWidth(width), height);
  if (p.mode == "sources") return renderSkillPickerSources(p, width);
  if (p.mode == "source-skills") return renderSkillPickerSourceSkills(p, width, height);
  if (p.mode == "detail") return renderSkillPickerDetail(p, width);
  if (p.mode == "confirm-delete") return renderSkillPickerConfirmDelete(p, width);
  return "";
}

// Tests the same mode strings as renderSkillPicker, so a new mode needs a branch in both; without
// one here its hint is empty.
std::string skillPicker::footerHint() const {
  const i18n::Messages& t = i18n::Current();
  if (mode == "skills") return t.SkillPickerHint;
  if (mode == "sources") return t.SkillPickerSourceHint;
  if (mode == "source-skills") return t.SkillPickerSourceSkillsHint;
  if (mode == "detail") return t.SkillPickerDetailHint;
  if (mode == "confirm-delete") return t.SkillPickerDeleteHint;
  return "";
}

}  // namespace tw::cli::chat
