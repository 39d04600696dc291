#pragma once

// The skill manager of the chat ("/skills"): its state record, the
// filtering and ordering of skills, the source lines, the on/off choices
// collected until Enter, and the deletion of a skill's files with its
// safety rules (skill_picker.cpp); its screens and key hints
// (skill_picker_view.cpp); and the text blocks of "/skills list", "show"
// and "paths" (skills_command.cpp).
//
// Threads: everything here runs on the chat's update loop; the record is
// owned by the chat model and needs no lock.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "skill/skill.h"

namespace tw::skill {
class Store;
struct Root;
}  // namespace tw::skill

namespace tw::cli::chat {

// One line of the manager's source list.
struct skillRootLine {
  std::string dir;          // the root, or the label of the built-in line
  std::string scope;        // "project", "custom", "global" or "builtin"
  std::string status;       // "ok", "missing", "not-directory", "unreadable"
  int skills = 0;           // skills counted in this root
  bool configured = false;  // a configured custom path
  bool diagnostic = false;  // every other line
};

// One action of the detail screen.
struct skillActionItem {
  std::string kind;  // "toggle" or "delete"
  std::string label;
};

// What a deletion must never remove: the discovery roots (with their
// scopes), the data home, the home and the workspace root. Filled from the
// local skill store when the manager opens or refreshes.
struct skillDeleteGuard {
  std::vector<std::pair<std::string, std::string>> roots;  // (dir, scope)
  std::string dataHome, home, workspace;
};

// Where a skill's files are and whether they may be removed: the folder
// of a SKILL.md, else the skill's own regular file. Built-in skills and
// skills without a path are not removable and carry no error.
struct skillDeleteTargetResult {
  std::string path;
  bool removable = false;
  Error err;
};

struct skillPicker {
  std::string mode = "skills";       // "skills", "sources", "source-skills", "detail", "confirm-delete"
  std::vector<skill::Skill> skills;  // sorted
  std::vector<skillRootLine> roots;  // built-in line last
  std::map<std::string, bool> enabled;
  std::map<std::string, bool> originalEnabled;
  std::string query;
  int sel = 0;
  int sourceSel = 0;
  int sourceSkillSel = 0;
  bool showDiagnostics = false;
  bool searchActive = false;
  skill::Skill detailSkill;
  std::string detailBack;  // "skills" or "source-skills"
  int detailAction = 0;
  int confirm = 0;  // 0 Delete, 1 Cancel
  skill::Skill deleteSkill;
  skillDeleteGuard guard;

  // A name without an entry reads as on.
  bool skillEnabled(std::string_view name) const;
  void toggleSkill(const std::string& name);
  void toggleSelectedSkill();
  // Positions into `skills` of the skills the query keeps (all of them for
  // an empty query), in order.
  std::vector<int> filteredIndices() const;
  std::vector<skill::Skill> filteredSkills() const;
  // Whether the search result is what the list shows.
  bool searching() const { return searchActive && !query.empty(); }
  // The positions the skills screen shows: the search result while
  // searching with a query, else every skill.
  std::vector<int> shownIndices() const;
  const skill::Skill* selectedSkill();
  void openDetail(const skill::Skill& s, std::string_view back);
  void syncEnabledMaps(const std::vector<skill::Skill>& list, const std::set<std::string>& disabled);
  std::vector<skillRootLine> visibleRoots() const;
  const skillRootLine* selectedRoot();
  std::vector<skill::Skill> selectedRootSkills();
  std::map<std::string, bool> changedEnabled() const;

  // The key hint of the current mode; "" for an unknown one.
  std::string footerHint() const;
};

// Stable: scope rank (project, custom, global, builtin; others with
// project), then name in byte order.
std::vector<skill::Skill> sortedSkills(const std::vector<skill::Skill>& list);
int skillScopeRank(std::string_view scope);
// One line per root of the store, the built-in line appended when a skill
// is built in.
std::vector<skillRootLine> skillRootLines(const std::vector<skill::Root>& roots,
                                          const std::vector<skill::Skill>& sorted);
bool skillInRoot(const skillRootLine& line, const skill::Skill& s);
std::vector<skillActionItem> skillActionsFor(const skill::Skill& s, const skillDeleteGuard& guard);
skillDeleteTargetResult skillDeleteTarget(const skill::Skill& s, const skillDeleteGuard& guard);
// The guard of a store's roots and this process's homes and workspace.
skillDeleteGuard skillDeleteGuardFor(const std::vector<skill::Root>& roots, std::string_view workspace);
int clampSel(int i, int n);

// ---- screens (skill_picker_view.cpp); width and height are the chat's.
std::string renderSkillPicker(skillPicker& p, int width, int height);
std::string renderSkillPickerSkills(const skillPicker& p, int width, int height);
std::string renderSkillPickerSources(skillPicker& p, int width);
std::string renderSkillPickerSourceSkills(skillPicker& p, int width, int height);
std::string renderSkillPickerDetail(const skillPicker& p, int width);
std::string renderSkillPickerConfirmDelete(const skillPicker& p, int width);
std::string renderSkillSearchBox(std::string_view query, bool active, int width);
std::string renderSkillRow(int n, bool selected, bool on, int width, const skill::Skill& s);
std::string skillGroupLabel(std::string_view scope);
std::string skillRowMeta(const skill::Skill& s);
int approxSkillTokens(const skill::Skill& s);
std::string skillScopeLabel(std::string_view scope);
std::string skillStatusLabel(std::string_view status);
std::string skillPickerSummary(const skillPicker& p);
std::string skillSourceSummary(const std::vector<skillRootLine>& lines);
std::string renderSkillDetailHeader(int width, const skill::Skill& s);
std::string renderSkillBodyPreview(int width, int lines, const skill::Skill& s);
int skillPickerVisibleRows(int height);
// [start, end) of the window of n rows around sel.
std::pair<int, int> skillListWindow(int n, int sel, int rows);

// ---- "/skills" blocks (skills_command.cpp)
std::string renderSkillList(int width, const std::vector<skill::Skill>& skills, const std::set<std::string>& disabled);
std::string renderSkillShow(int width, bool disabled, const skill::Skill& s);
std::string renderSkillPaths(int width, const std::vector<skill::Root>& roots);

}  // namespace tw::cli::chat
