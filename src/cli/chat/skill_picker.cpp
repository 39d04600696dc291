// The skill manager: opening it over the session's skills, its keys per
// mode, searching, the on/off choices handed over on Enter, the rescan, and
// the deletion of a skill's files (only inside a skill root of its scope).

#include "cli/chat/skill_picker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/path.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "config/paths.h"
#include "control/controller.h"
#include "i18n/messages.h"
#include "skill/store.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {

namespace {

namespace fs = std::filesystem;

// The key's one name: its text, or the keystroke name for a key that types
// nothing or a blank.
std::string skillKeyName(const tui::KeyMsg& key) {
  // A space carries the text " ", so it is reported under its key name, which lets the handler
  // compare against "space" just as it compares against "up" or "esc".
  if (key.text.empty() || key.text == " ") return key.key;
  return key.text;
}

// Applied to both the query and the searched fields. Folding covers ASCII letters, so "LINT" finds
// "lint" while an accented capital still differs from its small form.
std::string skillLower(std::string_view s) {
  return ToLowerASCII(s);
}

// The query without its last code point.
void skillDropLastChar(std::string& q) {
  // size() - 1 below would wrap around on an empty string.
  if (q.empty()) return;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte. For "l é", bytes 6C 20
  // C3 A9, i goes from 3 to 2 and the erase leaves "l ".
  size_t i = q.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(q[i]) & 0xC0) == 0x80) --i;
  q.erase(i);
}

// The absolute, symbolic-link-free form of a path that may not exist; ""
// for an empty one.
std::string skillCanonical(std::string_view p) {
  // A blank path must stay empty: made absolute it would turn into the working directory, and the
  // covering tests would then compare against a folder nobody named.
  if (TrimSpace(p).empty()) return "";
  std::error_code ec;
  // The error_code overloads keep a file system failure from throwing into the update loop; on
  // failure the path is merely cleaned as text.
  fs::path abs = fs::absolute(fs::path(std::string(p)), ec);
  if (ec) return CleanPath(p);
  fs::path c = fs::weakly_canonical(abs, ec);
  if (ec) return CleanPath(abs.string());
  return CleanPath(c.string());
}

// a is b or an ancestor of b (both clean and absolute).
bool skillCovers(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  if (a == "/") return true;
  // The character after the prefix has to be a slash: "/a/skills" covers "/a/skills/x" but not
  // "/a/skills2/x", although both start with the same text.
  return b.size() > a.size() && HasPrefix(b, a) && b[a.size()] == '/';
}

// True when the folder must not be removed. It has to lie strictly below a root of the skill's own
// scope, and it may not be, or contain, a discovery root, the data home, the home or the
// workspace. Both sides are compared in canonical form, so a skill folder that is a link to
// somewhere outside the root counts as outside.
bool skillUnsafeDirectory(const std::string& dir, const skill::Skill& s, const skillDeleteGuard& g) {
  const std::string target = skillCanonical(dir);
  if (target.empty() || target == "/") return true;
  bool inside = false;
  // The loop does not stop at the first root that contains the target, because a later root may
  // lie inside the target and must still veto the removal.
  for (const auto& [root, scope] : g.roots) {
    const std::string r = skillCanonical(root);
    if (skillCovers(target, r)) return true;  // a root or one above it
    if (scope == s.Scope && target != r && skillCovers(r, target)) inside = true;
  }
  if (!inside) return true;
  // Being inside a root is not enough: a home or workspace nested below the target would be
  // removed along with it. An unset path canonicalizes to "" and covers nothing.
  for (const std::string* p : {&g.dataHome, &g.home, &g.workspace}) {
    if (skillCovers(target, skillCanonical(*p))) return true;
  }
  return false;
}

// The skill with its body for the detail screen: listed records carry
// none, the loaded skill has it.
skill::Skill skillWithBody(const std::shared_ptr<control::Controller>& c, skill::Skill s) {
  // Without a controller, or when the load finds nothing, the record is returned with its empty
  // body and the detail screen still opens.
  if (c && TrimSpace(s.Body).empty()) {
    if (std::optional<skill::Skill> loaded = c->LoadSkill(s.Name)) s.Body = loaded->Body;
  }
  return s;
}

}  // namespace

// ---- the record

bool skillPicker::skillEnabled(std::string_view name) const {
  auto it = enabled.find(std::string(name));
  return it == enabled.end() || it->second;
}

// Flips the pending choice; nothing is saved here. The starting state is recorded the first time a
// name without one is toggled, before the flip, so a second toggle brings the name back to its
// start and changedEnabled leaves it out.
void skillPicker::toggleSkill(const std::string& name) {
  const bool now = skillEnabled(name);
  if (originalEnabled.find(name) == originalEnabled.end()) originalEnabled[name] = now;
  enabled[name] = !now;
}

void skillPicker::toggleSelectedSkill() {
  if (const skill::Skill* s = selectedSkill()) toggleSkill(s->Name);
}

// Matches the lower-cased query as a plain substring of the slash name, the plugin or the
// description. The results are positions rather than copies, so a row can be traced back to its
// record in skills.
std::vector<int> skillPicker::filteredIndices() const {
  std::vector<int> out;
  out.reserve(skills.size());
  if (query.empty()) {
    for (size_t i = 0; i < skills.size(); ++i) out.push_back(static_cast<int>(i));
    return out;
  }
  const std::string q = skillLower(query);
  for (size_t i = 0; i < skills.size(); ++i) {
    const skill::Skill& s = skills[i];
    if (skillLower(s.SlashName()).find(q) != std::string::npos || skillLower(s.Plugin).find(q) != std::string::npos ||
        skillLower(s.Description).find(q) != std::string::npos) {
      out.push_back(static_cast<int>(i));
    }
  }
  return out;
}

std::vector<skill::Skill> skillPicker::filteredSkills() const {
  std::vector<skill::Skill> out;
  for (int i : filteredIndices()) out.push_back(skills[static_cast<size_t>(i)]);
  return out;
}

std::vector<int> skillPicker::shownIndices() const {
  if (searching()) return filteredIndices();
  std::vector<int> out(skills.size());
  for (size_t i = 0; i < skills.size(); ++i) out[i] = static_cast<int>(i);
  return out;
}

// sel counts rows of the shown list, not positions in skills, so it is mapped through
// shownIndices. It is clamped here too, since the list may have shrunk since the last key. The
// pointer refers into skills and goes stale once a rescan replaces that vector.
const skill::Skill* skillPicker::selectedSkill() {
  const std::vector<int> shown = shownIndices();
  if (shown.empty()) return nullptr;
  sel = clampSel(sel, static_cast<int>(shown.size()));
  return &skills[static_cast<size_t>(shown[static_cast<size_t>(sel)])];
}

// Stores a copy, so the detail screen does not depend on the skills vector. back is the mode that
// the h, left and esc keys return to.
void skillPicker::openDetail(const skill::Skill& s, std::string_view back) {
  detailSkill = s;
  detailBack = std::string(back);
  detailAction = 0;
  mode = "detail";
}

// Rebuilds both maps for a fresh listing. Names still listed keep their pending choice and their
// original state, new names start from the saved disabled set, and vanished names drop out. For
// example, a skill switched off but not yet saved stays at enabled false, original true, and so
// still counts as a change.
void skillPicker::syncEnabledMaps(const std::vector<skill::Skill>& list, const std::set<std::string>& disabled) {
  std::map<std::string, bool> en, orig;
  for (const skill::Skill& s : list) {
    const bool start = disabled.count(s.Name) == 0;
    auto e = enabled.find(s.Name);
    en[s.Name] = e != enabled.end() ? e->second : start;
    auto o = originalEnabled.find(s.Name);
    orig[s.Name] = o != originalEnabled.end() ? o->second : start;
  }
  enabled = std::move(en);
  originalEnabled = std::move(orig);
}

// With diagnostics hidden, a root that is not a configured custom path shows up just when it holds
// at least one skill.
std::vector<skillRootLine> skillPicker::visibleRoots() const {
  if (showDiagnostics) return roots;
  std::vector<skillRootLine> out;
  for (const skillRootLine& l : roots) {
    if (!l.diagnostic || l.configured || l.skills > 0) out.push_back(l);
  }
  return out;
}

// Applies the same filter as visibleRoots but returns a pointer into roots, so sourceSel has to
// count rows of the filtered list. The two filters must change together, or the cursor would open
// a different source from the one displayed. Null when no line is visible.
const skillRootLine* skillPicker::selectedRoot() {
  if (showDiagnostics) {
    if (roots.empty()) return nullptr;
    sourceSel = clampSel(sourceSel, static_cast<int>(roots.size()));
    return &roots[static_cast<size_t>(sourceSel)];
  }
  std::vector<size_t> visible;
  for (size_t i = 0; i < roots.size(); ++i) {
    const skillRootLine& l = roots[i];
    if (!l.diagnostic || l.configured || l.skills > 0) visible.push_back(i);
  }
  if (visible.empty()) return nullptr;
  sourceSel = clampSel(sourceSel, static_cast<int>(visible.size()));
  return &roots[visible[static_cast<size_t>(sourceSel)]];
}

// Collects the skills of the source under the cursor in their sorted order, as copies; the list is
// empty when no source is visible.
std::vector<skill::Skill> skillPicker::selectedRootSkills() {
  std::vector<skill::Skill> out;
  const skillRootLine* line = selectedRoot();
  if (line == nullptr) return out;
  for (const skill::Skill& s : skills) {
    if (skillInRoot(*line, s)) out.push_back(s);
  }
  return out;
}

// The difference that Enter saves: names whose current state differs from their starting state,
// mapped to the new state. A name without a recorded start counts as having been on, which matches
// skillEnabled.
std::map<std::string, bool> skillPicker::changedEnabled() const {
  std::map<std::string, bool> out;
  for (const auto& [name, on] : enabled) {
    auto o = originalEnabled.find(name);
    const bool start = o == originalEnabled.end() || o->second;
    if (on != start) out[name] = on;
  }
  return out;
}

// ---- free functions

int clampSel(int i, int n) {
  // An empty list gives 0, and the early return also keeps std::clamp from being called with an
  // upper bound of -1, which is undefined.
  if (n <= 0) return 0;
  return std::clamp(i, 0, n - 1);
}

int skillScopeRank(std::string_view scope) {
  if (scope == skill::kScopeCustom) return 1;
  if (scope == skill::kScopeGlobal) return 2;
  if (scope == skill::kScopeBuiltin) return 3;
  return 0;
}

// Grouping by scope first is what lets the screen put one heading over each run of rows. Skills
// equal in scope and name keep the order of the listing.
std::vector<skill::Skill> sortedSkills(const std::vector<skill::Skill>& list) {
  std::vector<skill::Skill> out = list;
  std::stable_sort(out.begin(), out.end(), [](const skill::Skill& a, const skill::Skill& b) {
    const int ra = skillScopeRank(a.Scope), rb = skillScopeRank(b.Scope);
    if (ra != rb) return ra < rb;
    return a.Name < b.Name;
  });
  return out;
}

std::vector<skillRootLine> skillRootLines(const std::vector<skill::Root>& roots,
                                          const std::vector<skill::Skill>& sorted) {
  std::vector<skillRootLine> out;
  // Cleaned once, in step with out, so that index i names the same root in both vectors.
  std::vector<std::string> cleanDirs;
  for (const skill::Root& r : roots) {
    skillRootLine l;
    l.dir = r.Dir;
    l.scope = r.Scope;
    l.status = r.Status;
    l.configured = r.Scope == skill::kScopeCustom;
    l.diagnostic = !l.configured;
    out.push_back(std::move(l));
    cleanDirs.push_back(CleanPath(r.Dir));
  }
  // Built-in skills have no folder among the roots, so they are counted apart and get a line of
  // their own at the end.
  int builtins = 0;
  for (const skill::Skill& s : sorted) {
    if (s.Scope == skill::kScopeBuiltin) {
      ++builtins;
      continue;
    }
    const std::string p = CleanPath(s.Path);
    for (size_t i = 0; i < out.size(); ++i) {
      // The scope must match as well as the folder, and the slash keeps "/a/skills" from claiming
      // "/a/skills2/x.md". The break counts a skill once, for the first root that fits.
      if (out[i].scope == s.Scope && HasPrefix(p, cleanDirs[i] + "/")) {
        ++out[i].skills;
        break;
      }
    }
  }
  if (builtins > 0) {
    skillRootLine l;
    l.dir = i18n::Current().SkillPickerBuiltinSource;
    l.scope = std::string(skill::kScopeBuiltin);
    l.status = "ok";
    l.skills = builtins;
    l.diagnostic = true;
    out.push_back(std::move(l));
  }
  return out;
}

// The built-in line carries a label instead of a folder in dir, so it is matched by scope alone
// and its label is not treated as a path.
bool skillInRoot(const skillRootLine& line, const skill::Skill& s) {
  if (line.scope == skill::kScopeBuiltin) return s.Scope == skill::kScopeBuiltin;
  if (s.Scope != line.scope || s.Path.empty() || s.Scope == skill::kScopeBuiltin) return false;
  const std::string p = CleanPath(s.Path), d = CleanPath(line.dir);
  return p == d || HasPrefix(p, d + "/");
}

skillDeleteGuard skillDeleteGuardFor(const std::vector<skill::Root>& roots, std::string_view workspace) {
  skillDeleteGuard g;
  for (const skill::Root& r : roots) g.roots.emplace_back(r.Dir, r.Scope);
  g.dataHome = config::TarnwickHomeDir();
  g.home = config::userHomeDir();
  g.workspace = std::string(workspace);
  return g;
}

// Three outcomes: removable with a path, refused with an error, or neither, which means there is
// nothing on disk to remove. Both the detail screen's action list and the deletion itself call it,
// so the decision is taken anew right before files go.
skillDeleteTargetResult skillDeleteTarget(const skill::Skill& s, const skillDeleteGuard& guard) {
  skillDeleteTargetResult r;
  if (s.Scope == skill::kScopeBuiltin) return r;
  const std::string trimmed(TrimSpace(s.Path));
  if (trimmed.empty() || trimmed == "(builtin)" || HasPrefix(trimmed, "(builtin:")) return r;
  const std::string path = CleanPath(trimmed);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    r.err = Errorf("stat %s: %s", path, std::strerror(errno));
    return r;
  }
  // A skill kept as SKILL.md owns its whole folder, so the folder is the target:
  // ".../deploy/SKILL.md" yields ".../deploy". That is why the folder has to pass the directory
  // rules first.
  if (Base(path) == "SKILL.md") {
    const std::string dir = Dir(path);
    if (dir == "." || dir == "/" || skillUnsafeDirectory(dir, s, guard)) {
      r.err = Errorf("refusing to remove unsafe skill directory %q", dir);
      return r;
    }
    r.path = dir;
    r.removable = true;
    return r;
  }
  // A path that does not end in SKILL.md has to be a regular file; a directory in that place is
  // refused rather than removed with its contents.
  if (!S_ISREG(st.st_mode)) {
    r.err = Errorf("skill path is not removable: %s", path);
    return r;
  }
  r.path = path;
  r.removable = true;
  return r;
}

std::vector<skillActionItem> skillActionsFor(const skill::Skill& s, const skillDeleteGuard& guard) {
  const i18n::Messages& t = i18n::Current();
  std::vector<skillActionItem> out{{"toggle", t.SkillPickerActionToggle}};
  skillDeleteTargetResult target = skillDeleteTarget(s, guard);
  // Delete is offered just when the files could be removed at this moment; a refused target leaves
  // toggle as the single action and its error is not shown.
  if (target.removable && !target.err) out.push_back({"delete", t.SkillPickerActionDelete});
  return out;
}

// ---- the chat's side

void chatTUI::openSkillPicker() {
  std::shared_ptr<skill::Store> store = skillStore();
  // The session's own listing is preferred; the local store stands in while no controller is
  // attached. The roots and the guard below come from the store in both cases.
  std::vector<skill::Skill> list = sessionController ? sessionController->AllSkills() : store->List();
  if (list.empty()) {
    notice(i18n::Current().SkillPickerNoSkills);
    return;
  }
  auto p = std::make_shared<skillPicker>();
  p->skills = sortedSkills(list);
  const std::set<std::string> disabled = disabledSkillNames();
  // Both maps start out equal, so pressing Enter right after opening finds no change.
  for (const skill::Skill& s : p->skills) {
    const bool on = disabled.count(s.Name) == 0;
    p->enabled[s.Name] = on;
    p->originalEnabled[s.Name] = on;
  }
  const std::vector<skill::Root> roots = store->Roots();
  p->roots = skillRootLines(roots, p->skills);
  p->guard = skillDeleteGuardFor(roots, skillWorkspaceRoot());
  // The completion popup is closed before the manager takes over the keys.
  closeCompletion();
  skillPick = std::move(p);
}

// Reads the skills anew from the store. The chat's own list is replaced and its slash cache
// dropped even when the manager is closed; an open manager also gets new rows, sources and guard
// while its pending choices are carried over.
void chatTUI::refreshSkillPickerData() {
  std::shared_ptr<skill::Store> store = skillStore();
  std::vector<skill::Skill> list = store->List();
  skills = list;
  slashCache.reset();
  if (!skillPick) return;
  skillPicker& p = *skillPick;
  p.skills = sortedSkills(list);
  const std::vector<skill::Root> roots = store->Roots();
  p.roots = skillRootLines(roots, p.skills);
  p.guard = skillDeleteGuardFor(roots, skillWorkspaceRoot());
  p.syncEnabledMaps(p.skills, disabledSkillNames());
  // The new lists may be shorter than the cursors. The source cursor is settled before the skill
  // cursor inside it, because the second list depends on which source is selected.
  p.sel = clampSel(p.sel, static_cast<int>(p.shownIndices().size()));
  p.sourceSel = clampSel(p.sourceSel, static_cast<int>(p.visibleRoots().size()));
  p.sourceSkillSel = clampSel(p.sourceSkillSel, static_cast<int>(p.selectedRootSkills().size()));
}

void chatTUI::rescanSkills() {
  refreshSkillPickerData();
  notice(i18n::Current().SkillPickerRescanned);
}

void chatTUI::applySkillAction(std::string_view kind, const skill::Skill& s) {
  if (!skillPick) return;
  if (kind == "delete") {
    skillPick->deleteSkill = s;
    // The dialog opens on Cancel, so pressing Enter twice in a row does not delete.
    skillPick->confirm = 1;
    skillPick->mode = "confirm-delete";
  } else if (kind == "toggle") {
    skillPick->toggleSkill(s.Name);
  }
}

tui::Cmd chatTUI::saveSkillPick() {
  if (!skillPick) return tui::Cmd();
  // Taken before the reset, which destroys the record the changes are computed from.
  const std::map<std::string, bool> changes = skillPick->changedEnabled();
  skillPick.reset();
  if (changes.empty()) {
    notice(i18n::Current().SkillPickerNoChanges);
    return tui::Cmd();
  }
  const bool wasPending = modelSwitchPending;
  skillSaveEnabledChanges(changes);
  // The pending command is handed to the loop just when this save started it. If a switch was
  // already pending its command is running, and returning it again would run that rebuild twice.
  return !wasPending && modelSwitchPending ? pendingModelSwitch : tui::Cmd();
}

tui::Cmd chatTUI::deleteSkillPick(const skill::Skill& s) {
  if (!skillPick) return tui::Cmd();
  // Checked again here, since the files may have changed after the detail screen listed its
  // actions.
  const skillDeleteTargetResult target = skillDeleteTarget(s, skillPick->guard);
  if (target.err || !target.removable) {
    notice(target.err ? "skill delete: " + termtext::Visible(target.err.Message())
                      : std::string("skill delete: built-in skills cannot be removed"));
    skillPick->mode = "detail";
    return tui::Cmd();
  }
  // Symbolic links inside the folder are removed themselves, never followed.
  std::error_code ec;
  // Removal can fail halfway, in which case the files already gone stay gone; the error is
  // reported and the manager returns to the detail screen.
  fs::remove_all(fs::path(target.path), ec);
  if (ec) {
    notice("skill delete: remove " + target.path + ": " + ec.message());
    skillPick->mode = "detail";
    return tui::Cmd();
  }
  // Erased before the refresh: if the new listing still has a skill of this name, syncEnabledMaps
  // would otherwise carry the deleted skill's pending choice over to it.
  skillPick->enabled.erase(s.Name);
  skillPick->originalEnabled.erase(s.Name);
  skillPick->mode = "skills";
  skillPick->detailAction = 0;
  notice(Sprintf(i18n::Current().SkillPickerDeletedFmt, s.Name));
  refreshSkillPickerData();
  // The files are already removed by now. A refused session refresh therefore does not undo the
  // deletion; it just leaves no command to return.
  const bool wasPending = modelSwitchPending;
  scheduleSkillSessionRefresh("skill delete", "deleted skill " + s.Name + " \xe2\x80\x94 refreshing session");
  return !wasPending && modelSwitchPending ? pendingModelSwitch : tui::Cmd();
}

tui::Cmd chatTUI::handleSkillPickerKey(const tui::KeyMsg& key) {
  if (!skillPick) return tui::Cmd();
  skillPicker& p = *skillPick;
  const std::string k = skillKeyName(key);
  // Search is handled ahead of the modes because ordinary letters are text here. "j" and "k"
  // remain movement keys, and Enter saves directly from the search.
  if (p.searchActive) {
    const int n = static_cast<int>(p.shownIndices().size());
    if (k == "k" || k == "up") {
      p.sel = std::max(0, p.sel - 1);
    } else if (k == "j" || k == "down") {
      p.sel = std::min(p.sel + 1, std::max(0, n - 1));
    } else if (k == "esc") {
      // The query text is kept, but searching() turns false, so the full list returns and sel now
      // counts rows of that list.
      p.searchActive = false;
    } else if (k == "enter") {
      return saveSkillPick();
    } else if (k == "backspace") {
      if (!p.query.empty()) {
        skillDropLastChar(p.query);
        p.sel = clampSel(p.sel, static_cast<int>(p.shownIndices().size()));
      }
    } else if (!key.text.empty()) {
      p.query += key.text;
      // Typing can shorten the result, so the cursor is pulled back into it after each change of
      // the query.
      p.sel = clampSel(p.sel, static_cast<int>(p.shownIndices().size()));
    } else {
      // Reached for a key that carries no text: a name that is one printable ASCII character is
      // typed as itself and "space" as a blank, while names such as "tab" add nothing.
      if (k.size() == 1 && k[0] >= ' ' && k[0] <= '~') p.query += k;
      if (k == "space") p.query += ' ';
      p.sel = clampSel(p.sel, static_cast<int>(p.shownIndices().size()));
    }
    return tui::Cmd();
  }
  if (p.mode == "skills") {
    const int n = static_cast<int>(p.skills.size());
    if (k == "k" || k == "up") {
      p.sel = std::max(0, p.sel - 1);
    } else if (k == "j" || k == "down") {
      p.sel = std::min(p.sel + 1, std::max(0, n - 1));
    } else if (k == "space") {
      p.toggleSelectedSkill();
    } else if (k == "/") {
      p.searchActive = true;
      p.query.clear();
    } else if (k == "l" || k == "right") {
      // The body is loaded on opening, since the rows do not carry one.
      if (const skill::Skill* s = p.selectedSkill()) p.openDetail(skillWithBody(sessionController, *s), "skills");
    } else if (k == "s") {
      p.mode = "sources";
      p.searchActive = false;
      p.sourceSel = 0;
    } else if (k == "r") {
      rescanSkills();
    } else if (k == "enter") {
      return saveSkillPick();
    } else if (k == "esc") {
      skillPick.reset();
    }
    return tui::Cmd();
  }
  if (p.mode == "sources") {
    const int n = static_cast<int>(p.visibleRoots().size());
    if (k == "k" || k == "up") {
      p.sourceSel = std::max(0, p.sourceSel - 1);
    } else if (k == "j" || k == "down") {
      p.sourceSel = std::min(p.sourceSel + 1, std::max(0, n - 1));
    } else if (k == "l" || k == "enter" || k == "right") {
      // With no visible source there is nothing to open, so the mode stays.
      if (n > 0) {
        p.mode = "source-skills";
        p.sourceSkillSel = 0;
      }
    } else if (k == "d") {
      p.showDiagnostics = !p.showDiagnostics;
      // Hiding the diagnostic lines can leave the cursor beyond the end, and it then lands on the
      // last visible line.
      p.sourceSel = clampSel(p.sourceSel, static_cast<int>(p.visibleRoots().size()));
    } else if (k == "s") {
      p.mode = "skills";
      p.sourceSel = 0;
      p.showDiagnostics = false;
    } else if (k == "r") {
      rescanSkills();
    } else if (k == "esc") {
      skillPick.reset();
    }
    return tui::Cmd();
  }
  if (p.mode == "source-skills") {
    const std::vector<skill::Skill> list = p.selectedRootSkills();
    const int n = static_cast<int>(list.size());
    // An empty source can be opened, so Space and Enter have to check that a row exists before
    // indexing.
    const bool inList = p.sourceSkillSel >= 0 && p.sourceSkillSel < n;
    if (k == "k" || k == "up") {
      p.sourceSkillSel = std::max(0, p.sourceSkillSel - 1);
    } else if (k == "j" || k == "down") {
      p.sourceSkillSel = std::min(p.sourceSkillSel + 1, std::max(0, n - 1));
    } else if (k == "space") {
      if (inList) p.toggleSkill(list[static_cast<size_t>(p.sourceSkillSel)].Name);
    } else if (k == "l" || k == "enter" || k == "right") {
      if (inList)
        p.openDetail(skillWithBody(sessionController, list[static_cast<size_t>(p.sourceSkillSel)]), "source-skills");
    } else if (k == "h" || k == "left" || k == "esc") {
      p.mode = "sources";
    }
    p.sourceSkillSel = clampSel(p.sourceSkillSel, n);
    return tui::Cmd();
  }
  if (p.mode == "detail") {
    // Recomputed for every key, which looks at the disk again: if the files vanish meanwhile the
    // list shrinks from two actions to one, and the clamp keeps the index valid.
    const std::vector<skillActionItem> actions = skillActionsFor(p.detailSkill, p.guard);
    const int n = static_cast<int>(actions.size());
    p.detailAction = clampSel(p.detailAction, n);
    if (k == "k" || k == "up") {
      p.detailAction = std::max(0, p.detailAction - 1);
    } else if (k == "j" || k == "down") {
      p.detailAction = std::min(p.detailAction + 1, std::max(0, n - 1));
    } else if (k == "space") {
      p.toggleSkill(p.detailSkill.Name);
    } else if (k == "enter") {
      if (n > 0) {
        const skillActionItem a = actions[static_cast<size_t>(p.detailAction)];
        const skill::Skill s = p.detailSkill;
        applySkillAction(a.kind, s);
      }
    } else if (k == "h" || k == "left" || k == "esc") {
      p.mode = p.detailBack.empty() ? std::string("skills") : p.detailBack;
      p.detailAction = 0;
    }
    if (skillPick) skillPick->detailAction = clampSel(skillPick->detailAction, n);
    return tui::Cmd();
  }
  if (p.mode == "confirm-delete") {
    // "y" deletes whichever option is marked; Enter follows the mark instead.
    if (k == "y") {
      p.confirm = 0;
      // deleteSkillPick takes a reference and edits the record, so it gets a copy that does not
      // live inside that record.
      const skill::Skill s = p.deleteSkill;
      return deleteSkillPick(s);
    }
    if (k == "n" || k == "esc") {
      p.mode = "detail";
    } else if (k == "j" || k == "k" || k == "up" || k == "down") {
      // With two options, a step in either direction is the same flip.
      p.confirm = p.confirm == 0 ? 1 : 0;
    } else if (k == "enter") {
      if (p.confirm == 0) {
        const skill::Skill s = p.deleteSkill;
        return deleteSkillPick(s);
      }
      p.mode = "detail";
    }
  }
  return tui::Cmd();
}

std::string chatTUI::renderSkillPickerView() const {
  if (!skillPick) return "";
  // The renderer takes the record by non-const reference. That works in this const method because
  // constness applies to the pointer, not to the record it points to.
  return renderSkillPicker(*skillPick, width, height);
}

}  // namespace tw::cli::chat
