// The composer's completion: the slash catalog, command names by fuzzy
// filter, arguments and subcommands, and @-references.

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "cli/chat/chat.h"
#include "cli/chat/settings_args.h"
#include "cli/render/theme.h"
#include "command/command.h"
#include "control/agent_presets.h"
#include "control/controller.h"
#include "fileref/fileref.h"
#include "i18n/messages.h"
#include "plugin/host.h"
#include "termtext/termtext.h"

namespace tw::cli::chat {
using namespace tw::cli::render;
namespace {

// Computes what the composer can complete at the caret and applies the chosen row. Each call to
// updateCompletion tries an @-reference first, then the "?" form of a subcommand word, then
// command names, then arguments, and stores the rows with the byte range they replace.
// acceptCompletion splices the selected row into that range and recomputes, so a folder or a
// command with arguments leads straight to its next list. Sources share two kinds of cache:
// slashCache for the catalog and argument data, and per-folder and per-query caches for files.
// renderCompletion draws a window of rows from the stored state and changes nothing.
constexpr int kMaxAtEntries = 200;
// Caps what is asked of the workspace search; the folder listing has its own, larger cap.
constexpr int kMaxSearchHits = 20;
constexpr int kShownRows = 8;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The end of the argument that starts at `from`: the first newline, or blank
// or tab not preceded by a backslash.
int argumentEnd(std::string_view text, int from) {
  for (size_t i = static_cast<size_t>(std::max(0, from)); i < text.size(); ++i) {
    if (text[i] == '\n') return static_cast<int>(i);
    if (isBlank(text[i]) && !(i > 0 && text[i - 1] == '\\')) return static_cast<int>(i);
  }
  return static_cast<int>(text.size());
}

// Words that stay quiet after a bare blank and list their subcommands when "?" is typed right
// after them. Matching is exact, so singular and plural forms need their own entries.
const char* const kSubcommandWords[] = {"/mcp", "/skill", "/memory", "/plugin", "/skills", "/plugins"};

bool isSubcommandWord(std::string_view w) {
  return std::find(std::begin(kSubcommandWords), std::end(kSubcommandWords), w) != std::end(kSubcommandWords);
}

}  // namespace

std::optional<atToken> activeAtToken(std::string_view text, int caret) {
  const int n = static_cast<int>(text.size());
  if (caret < 0 || caret > n) caret = n;
  int at = -1;
  for (int i = caret - 1; i >= 0; --i) {
    const char c = text[static_cast<size_t>(i)];
    if (c == '\n') return std::nullopt;
    if (isBlank(c)) {
      if (i > 0 && text[static_cast<size_t>(i - 1)] == '\\') {
        // Steps onto the backslash; the loop's own decrement then passes it, so an escaped blank
        // does not end the word.
        --i;
        continue;
      }
      return std::nullopt;
    }
    if (c == '@') {
      // An "@" counts only at the start of the text or after a blank or newline, so "a@b" opens no
      // list.
      if (i == 0 || isBlank(text[static_cast<size_t>(i - 1)]) || text[static_cast<size_t>(i - 1)] == '\n') {
        at = i;
        break;
      }
      return std::nullopt;
    }
  }
  if (at < 0) return std::nullopt;
  int end = argumentEnd(text, at + 1);
  atToken t;
  t.at = at;
  t.end = end;
  // The query stops at the caret while `end` covers the whole word: with the caret in the middle,
  // the left part filters and the full word is replaced. The text stays escaped here.
  t.query = std::string(text.substr(static_cast<size_t>(at + 1), static_cast<size_t>(std::min(caret, end) - at - 1)));
  return t;
}

// The folder part keeps its slash, so the two parts joined give the query back: "src/ma" becomes
// "src/" and "ma". Without a slash the folder is empty.
std::pair<std::string, std::string> splitPathToken(std::string_view query) {
  size_t slash = query.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(query)};
  return {std::string(query.substr(0, slash + 1)), std::string(query.substr(slash + 1))};
}

std::string padCompletionLine(std::string_view line, int width) {
  std::string out(line);
  int w = termtext::Width(line);
  // Pads with no-break spaces, two bytes but one column each, so the count runs on display width
  // and not on bytes. A line already wide enough is left as it is.
  for (; w < width; ++w) out += "\xc2\xa0";
  return out;
}

// ---- the catalog

std::vector<compItem> chatTUI::buildSlashCatalog() const {
  std::vector<compItem> items = builtinSlashItems();
  // Renames the built-in row in place, so it keeps its position when a command or skill claims the
  // name "docs".
  renameSlashItem(items, "/docs", "/" + control::ResolvedBuiltinSlashName("docs", commands, skills));
  auto skillNamed = [&](std::string_view slash) {
    return std::any_of(skills.begin(), skills.end(), [&](const skill::Skill& s) { return s.SlashName() == slash; });
  };
  auto commandNamed = [&](std::string_view name) {
    return std::any_of(commands.begin(), commands.end(), [&](const command::Command& c) { return c.Name == name; });
  };
  for (const command::Command& c : commands) {
    std::string hint = c.Description;
    if (!c.Plugin.empty()) {
      hint = "plugin " + c.Plugin;
      if (!c.Description.empty()) hint += " · " + c.Description;
    }
    // A custom command runs before a skill of its name: one row says so.
    if (skillNamed(c.Name)) {
      const std::string& over = i18n::Current().SlashCommandOverSkillHint;
      hint = hint.empty() ? over : hint + " · " + over;
    }
    items.push_back(compItem{"/" + c.Name, "/" + c.Name + " ", std::move(hint), false});
  }
  // Asked with an empty skill list, so the answer depends on the commands alone.
  const bool docs_by_command = control::ResolveSlashCommandOwner("docs", commands, {}) == 2;
  for (const skill::Skill& s : skills) {
    const std::string slash = s.SlashName();
    if (docs_by_command && slash == "docs") continue;
    // The command's row already stands for this name and mentions the skill in its hint; a second
    // row would show the same label twice.
    if (commandNamed(slash)) continue;
    std::string desc = s.Description;
    // The marker goes in before the plugin prefix is built, so a subagent skill without a
    // description still shows it.
    if (s.RunAs == "subagent") desc = "🧬 " + desc;
    std::string hint = desc;
    if (!s.Plugin.empty()) {
      hint = "plugin " + s.Plugin;
      if (!desc.empty()) hint += " · " + desc;
    }
    // The trailing blank in the insert makes acceptCompletion treat the row as one that leads on
    // to arguments.
    items.push_back(compItem{"/" + slash, "/" + slash + " ", std::move(hint), false});
  }
  if (host) {
    for (const plugin::Prompt& p : host->Prompts()) {
      items.push_back(compItem{"/" + p.Name, "/" + p.Name + " ", p.Description, false});
    }
  }
  if (ctrl) {
    for (const control::ExtensionActionView& a : ctrl->ExtensionActions()) {
      std::string hint = "plugin " + a.PluginID;
      if (!a.Label.empty()) hint += " · " + a.Label;
      items.push_back(compItem{a.Slash, a.Slash + " ", std::move(hint), false});
    }
  }
  return items;
}

// Builds the catalog on first use and hands out a reference into slashCache. It must not be kept
// past a reset of that cache.
const std::vector<compItem>& chatTUI::slashItems() {
  if (!slashCache) slashCache.emplace();
  if (!slashCache->items) slashCache->items = buildSlashCatalog();
  return *slashCache->items;
}

// ---- state

void chatTUI::closeCompletion() {
  completion = completionState{};
}

// Drops the argument data but keeps slashCache->items, so leaving an argument does not force the
// catalog to be rebuilt.
void chatTUI::clearArgCache() {
  if (!slashCache) return;
  slashCache->argData = control::ArgData{};
  slashCache->argModel.clear();
  slashCache->argContext.clear();
  slashCache->argBuilt = false;
}

// Leaves `completion` untouched: an open list stays until updateCompletion or closeCompletion
// runs.
void chatTUI::resetComposerInput() {
  input.Reset();
  clearArgCache();
}

int chatTUI::inputCursorByteOffset() {
  std::string text = input.Value();
  // With no width yet, the caret is taken to be at the end of the text; acceptCompletion makes the
  // same assumption.
  if (text.empty() || width == 0) return static_cast<int>(text.size());
  // The caret's logical line and column, as an offset into the text.
  int offset = 0;
  int line = 0;
  std::u32string cps = toCodePoints(text);
  size_t i = 0;
  for (; i < cps.size() && line < input.CursorRow(); ++i) {
    if (cps[i] == U'\n') ++line;
  }
  // Row and column count code points, so the sum needs converting to bytes. For "é\nx" with the
  // caret at row 1, column 1, the loop stops at 2, the offset is 3 and the byte offset is 4.
  offset = static_cast<int>(i) + input.CursorCol();
  return static_cast<int>(byteOffsetOf(text, offset));
}

bool chatTUI::completionExactLabel() const {
  if (!completion.active || completion.sel < 0 || completion.sel >= static_cast<int>(completion.items.size())) {
    return false;
  }
  return TrimSpace(input.Value()) == completion.items[static_cast<size_t>(completion.sel)].label;
}

bool chatTUI::completionBareOverlayCommand() const {
  const std::string value = input.Value();
  std::string_view t = TrimSpace(value);
  return t == "/mcp" || t == "/skills";
}

// Tells whether the range to be replaced already holds the selected insert, in which case
// accepting it again would change nothing. A bad start gives false, while a bad end is read as the
// end of the text.
bool chatTUI::completionSelectedInsertPresent() const {
  if (!completion.active || completion.sel < 0 || completion.sel >= static_cast<int>(completion.items.size())) {
    return false;
  }
  std::string text = input.Value();
  const int n = static_cast<int>(text.size());
  int from = completion.replaceFrom, to = completion.replaceTo;
  if (from < 0 || from > n) return false;
  if (to < from || to > n) to = n;
  return text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)) ==
         completion.items[static_cast<size_t>(completion.sel)].insert;
}

// ---- sources

bool chatTUI::bareSubcommandSpace(std::string_view text) {
  if (text.find_first_of(" \t") == std::string_view::npos) return false;
  if (text.empty() || !isBlank(text.back())) return false;
  std::string_view t = TrimSpace(text);
  if (t.find_first_of(" \t\n") != std::string_view::npos) return false;
  return isSubcommandWord(t);
}

chatTUI::argItemsResult chatTUI::explicitSubcommandItems(std::string_view text) {
  argItemsResult r;
  if (text.empty() || text.back() != '?') return r;
  std::string_view word = text.substr(0, text.size() - 1);
  if (!isSubcommandWord(word)) return r;
  // Uses empty argument data, so these rows come without asking the controller or the host for
  // anything.
  control::SlashArgItemsResult a = control::SlashArgItems(std::string(word) + " ", control::ArgData{});
  r.found = true;
  // The range starts at the "?", and the insert brings its own blank: an insert of "x" turns
  // "/mcp?" into "/mcp x".
  r.start = static_cast<int>(word.size());
  for (control::SlashItem& it : a.items) {
    r.items.push_back(compItem{it.Label, " " + it.Insert, it.Hint, it.Descend});
  }
  return r;
}

chatTUI::argItemsResult chatTUI::branchArgItems(std::string_view text) {
  argItemsResult r;
  size_t last = text.find_last_of(" \t");
  if (last == std::string_view::npos) return r;
  std::string_view head = text.substr(0, last + 1);
  std::string_view word = TrimSpace(head);
  // Everything before the last blank must be just "/switch". "/switch ab a" leaves "/switch ab"
  // there and is turned down, as is text with leading blanks.
  if (word != "/switch" || !HasPrefix(head, "/switch")) return r;
  // Set before the controller is consulted: with no controller, or when listing branches fails,
  // the command still counts as handled and no later source is tried.
  r.found = true;
  r.start = static_cast<int>(last + 1);
  if (!ctrl) return r;
  auto branches = ctrl->Branches();
  if (!branches.ok()) return r;
  const std::string typed = ToLower(text.substr(last + 1));
  for (const control::BranchInfo& b : *branches) {
    // Compares in lower case against the ID or the name, so "ab" finds both the ID "abc123" and
    // the name "Abroad". An empty argument matches each branch.
    if (!HasPrefix(ToLower(b.ID), typed) && !HasPrefix(ToLower(b.Name), typed)) continue;
    std::string name = b.Name.empty() ? b.Preview : b.Name;
    // The preview stands in for a missing name in the hint. A branch with no turns, name or
    // preview gets no hint, and the insert is the ID either way.
    std::string hint = (b.Turns == 0 && name.empty()) ? "" : Sprintf("%d turns · %s", b.Turns, name);
    r.items.push_back(compItem{b.ID, b.ID, std::move(hint), false});
  }
  return r;
}

control::ArgData chatTUI::slashArgData() const {
  control::ArgData d;
  d.Skills = skills;
  if (host) d.ServerNames = host->ServerNames();
  d.CurrentModel = modelRef;
  d.ModelRefs = modelRefs();
  d.ProviderNames = providerNames();
  d.PluginNames = pluginArgNames();
  if (!TrimSpace(modelRef).empty()) {
    // An unknown model leaves the effort levels empty; the error is not reported while the user
    // types.
    if (auto p = currentConfigProvider(modelRef); p.ok()) d.EffortLevels = p->effortLevels;
  }
  // "local/m1" gives the provider "local"; a reference without a slash leaves it unset.
  size_t slash = modelRef.find('/');
  if (slash != std::string::npos) d.CurrentProvider = modelRef.substr(0, slash);
  if (ctrl) {
    d.DisabledSkills = ctrl->DisabledSkills();
    d.ConfiguredMCP = ctrl->ConfiguredMCPNames();
    d.DisconnectedMCP = ctrl->DisconnectedMCPNames();
    auto [refs, archives] = control::MemoryCompletionData(ctrl->Memory());
    d.MemoryRefs = std::move(refs);
    d.MemoryArchives = std::move(archives);
  }
  return d;
}

control::ArgData chatTUI::slashArgDataSnapshot() {
  if (!slashCache) slashCache.emplace();
  // The data depends on the current model, so a change of modelRef makes the snapshot stale even
  // inside the same command.
  if (slashCache->argBuilt && slashCache->argModel == modelRef) return slashCache->argData;
  slashCache->argData = slashArgData();
  slashCache->argModel = modelRef;
  slashCache->argBuilt = true;
  return slashCache->argData;
}

// Gathers argument data only if the controller's tables ask for it, and keeps it while the same
// command word is being edited. Typing on after "/model " reuses one snapshot, while moving to
// another command gathers afresh.
chatTUI::argItemsResult chatTUI::cachedSlashArgItems(std::string_view text) {
  size_t blank = text.find_first_of(" \t");
  std::string context = blank == std::string_view::npos ? "" : std::string(text.substr(0, blank));
  bool used = false;
  auto loader = [&]() -> control::ArgData {
    used = true;
    if (!context.empty() && slashCache && context == slashCache->argContext) return slashArgDataSnapshot();
    // Clearing comes before argContext is set, because clearArgCache empties that field too.
    clearArgCache();
    if (!slashCache) slashCache.emplace();
    slashCache->argContext = context;
    return slashArgDataSnapshot();
  };
  control::SlashArgItemsResult a = control::SlashArgItemsLazy(text, loader);
  // This text needed no data, so the old snapshot is dropped and the next command that needs some
  // sees current values.
  if (!used) clearArgCache();
  argItemsResult r;
  r.found = a.found;
  r.start = a.start;
  for (control::SlashItem& it : a.items) r.items.push_back(compItem{it.Label, it.Insert, it.Hint, it.Descend});
  return r;
}

// The first source that claims the text wins, even with no rows to offer. Those ahead of the
// controller's tables do not use the cached argument data and clear it on the way out.
chatTUI::argItemsResult chatTUI::slashArgItems(std::string_view text) {
  // Presets, saved sessions and themes answer for their own commands once
  // they exist; until then only branches and the controller's tables do.
  if (auto theme = themeArgItems(text)) {
    clearArgCache();
    argItemsResult r;
    r.items = std::move(theme->first);
    r.start = theme->second;
    r.found = true;
    return r;
  }
  if (argItemsResult r = resumeArgItems(text); r.found) {
    clearArgCache();
    return r;
  }
  if (argItemsResult r = branchArgItems(text); r.found) {
    clearArgCache();
    return r;
  }
  std::function<Result<control::AgentPresetList>()> presets;
  // The function holds its own copy of sessionController; without one it stays empty, and
  // presetArgItems is given that empty function.
  if (sessionController) presets = [c = sessionController] { return c->ListAgentPresets(); };
  if (presetArgResult p = presetArgItems(text, presets); p.handled) {
    clearArgCache();
    argItemsResult r;
    r.items = std::move(p.items);
    r.start = p.start;
    r.found = true;
    return r;
  }
  return cachedSlashArgItems(text);
}

// ---- @-references

bool chatTUI::isMCPServer(std::string_view name) const {
  if (!host) return false;
  for (const std::string& s : host->ServerNames()) {
    if (s == name) return true;
  }
  return false;
}

std::vector<compItem> chatTUI::resourceItems(std::string_view server, std::string_view prefix) const {
  std::vector<compItem> out;
  if (!host) return out;
  for (const plugin::Resource& r : host->Resources()) {
    std::string key = r.Server + ":" + r.URI;
    bool keep = server.empty() ? HasPrefix(key, prefix) : (r.Server == server && HasPrefix(r.URI, prefix));
    if (!keep) continue;
    out.push_back(compItem{"@" + key, "@" + key, r.Name.empty() ? "resource" : r.Name, false});
  }
  return out;
}

std::vector<std::string> chatTUI::searchFileRefs(std::string_view query) {
  std::string q(query);
  if (auto it = fileSearchCache.find(q); it != fileSearchCache.end()) return it->second;
  std::string root = ctrl ? ctrl->WorkspaceRoot() : "";
  if (root.empty()) root = ".";
  std::vector<std::string> paths;
  for (fileref::SearchResult& r : fileref::Search(root, q, kMaxSearchHits)) paths.push_back(std::move(r.Path));
  // Empty results are stored as well, so a query without hits does not search the workspace again
  // on its next use.
  fileSearchCache.emplace(q, paths);
  return paths;
}

// The returned reference points into the cache, or at a static empty list when the path is not a
// folder. Finish with it before listing the same folder again, since a fresh read replaces the
// entries.
const std::vector<std::pair<std::string, bool>>& chatTUI::listFolder(const std::string& dir) {
  struct stat st{};
  // Taken before the folder is read: a change during the read then shows up as a different time on
  // the next call.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    static const std::vector<std::pair<std::string, bool>> none;
    return none;
  }
  // A folder whose entries change gets a new modification time, so a
  // listing taken at the same time, of the same folder, is still whole.
  folderListing& cached = folderCache_[dir];
  // Device and inode are compared too, because the same path may by now name another folder.
  if (cached.valid && cached.dev == st.st_dev && cached.ino == st.st_ino && cached.mtime_sec == st.st_mtim.tv_sec &&
      cached.mtime_nsec == st.st_mtim.tv_nsec) {
    return cached.entries;
  }
  // Emptied before opening, so a folder that cannot be read yields no entries and stays marked as
  // not valid.
  cached = folderListing{};
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not report a type, and a link reports itself and not its target. Here
      // stat follows the link, so a link to a folder lists as a folder and a dangling one as a
      // file.
      if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
        struct stat est{};
        is_dir = stat((dir + "/" + name).c_str(), &est) == 0 && S_ISDIR(est.st_mode);
      }
      cached.entries.emplace_back(std::move(name), is_dir);
    }
    closedir(d);
    // A change within the clock's tick after the read keeps the time: only a
    // folder left alone for a while is trusted to be unchanged.
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A folder changed at second 100 and read at 101 is read again next time; read at 102, it is
    // kept. A modification time in the future gives a negative difference and is not kept either.
    cached.valid = now.tv_sec - st.st_mtim.tv_sec >= 2;
    cached.dev = st.st_dev;
    cached.ino = st.st_ino;
    cached.mtime_sec = st.st_mtim.tv_sec;
    cached.mtime_nsec = st.st_mtim.tv_nsec;
  }
  return cached.entries;
}

std::vector<compItem> chatTUI::fileItems(std::string_view query) {
  // folder_typed stays escaped, as typed, for building inserts; the unescaped copies are for the
  // disk and for comparing names.
  auto [folder_typed, base] = splitPathToken(query);
  const std::string prefix = control::UnescapeRefPath(base);
  const std::string folder = control::UnescapeRefPath(folder_typed);
  const std::string root = ctrl ? ctrl->WorkspaceRoot() : "";
  std::string dir;
  if (root.empty()) {
    // Without a workspace root, paths are relative to the process's working directory.
    dir = folder.empty() ? "." : folder;
  } else if (folder.empty()) {
    dir = root;
  } else if (folder.front() == '/') {
    dir = folder;
  } else {
    dir = JoinPath(root, folder);
  }
  std::vector<compItem> out;
  std::vector<std::pair<std::string, bool>> entries;
  for (const auto& [name, is_dir] : listFolder(dir)) {
    if (!HasPrefix(name, prefix)) continue;
    // Dot files stay out of the list until the typed name itself begins with a dot.
    if (name.front() == '.' && !HasPrefix(prefix, ".")) continue;
    entries.emplace_back(name, is_dir);
  }
  // Only the first entries are shown: order just those.
  auto before = [](const auto& a, const auto& b) {
    // Folders come first, then names in natural order, which puts map9.h before map10.h.
    if (a.second != b.second) return a.second;
    return fileref::NaturalLess(a.first, b.first);
  };
  const size_t shown = std::min(entries.size(), static_cast<size_t>(kMaxAtEntries));
  std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(shown), entries.end(), before);
  entries.resize(shown);
  for (const auto& [name, is_dir] : entries) {
    if (static_cast<int>(out.size()) >= kMaxAtEntries) break;
    std::string escaped = control::EscapeRefPath(name);
    if (is_dir) {
      // The closing slash and the descend flag keep the list going: after "@src/main/" is
      // accepted, the next rows come from inside that folder.
      out.push_back(compItem{name + "/", "@" + folder_typed + escaped + "/", "dir", true});
    } else {
      out.push_back(compItem{name, "@" + folder_typed + escaped, "", false});
    }
  }
  // A query with a slash names a folder and lists just that. A single word is also looked up
  // across the workspace and among the host's resources.
  if (query.find('/') == std::string_view::npos) {
    std::vector<std::string> present;
    // Inserts without their "@" are escaped paths, the same form the search hits are turned into
    // below, so a file found both ways appears once.
    for (const compItem& it : out) present.push_back(it.insert.substr(1));
    std::vector<std::string> hits = searchFileRefs(prefix);
    // With 195 rows already listed, room is min(20, 5) = 5. It limits the hits looked at, so a
    // skipped duplicate uses up a place. The resources added afterwards are not held to this
    // limit.
    const int room = std::min(kMaxSearchHits, kMaxAtEntries - static_cast<int>(out.size()));
    for (int i = 0; i < room && i < static_cast<int>(hits.size()); ++i) {
      if (static_cast<int>(out.size()) >= kMaxAtEntries) break;
      std::string escaped = control::EscapeRefPath(hits[static_cast<size_t>(i)]);
      if (std::find(present.begin(), present.end(), escaped) != present.end()) continue;
      out.push_back(compItem{hits[static_cast<size_t>(i)], "@" + escaped, "file", false});
    }
    for (compItem& it : resourceItems("", query)) out.push_back(std::move(it));
  }
  return out;
}

std::vector<compItem> chatTUI::atItems(std::string_view query) {
  size_t colon = query.find(':');
  // A name before the colon that is not a known server falls through to files, since a file name
  // may contain a colon.
  if (colon != std::string_view::npos && colon > 0 && isMCPServer(query.substr(0, colon))) {
    return resourceItems(query.substr(0, colon), query.substr(colon + 1));
  }
  return fileItems(query);
}

// ---- recomputation and acceptance

void chatTUI::updateCompletion() {
  const std::string text = input.Value();
  const int caret = inputCursorByteOffset();
  auto open = [&](compKind kind, std::vector<compItem> items, int from, int to) {
    // Keeps the selected position, not the selected item, while the kind stays the same and the
    // new list is long enough; otherwise it goes back to the first row.
    const bool keep = completion.active && completion.kind == kind && completion.sel < static_cast<int>(items.size());
    const int sel = keep ? completion.sel : 0;
    completion = completionState{true, kind, std::move(items), sel, from, std::max(from, to)};
  };
  if (std::optional<atToken> tok = activeAtToken(text, caret)) {
    std::vector<compItem> items = atItems(tok->query);
    // An "@" word with no matches does not end the search: text that starts with "/" can still
    // complete as a command.
    if (!items.empty()) {
      open(compAt, std::move(items), tok->at, tok->end);
      return;
    }
  }
  if (text.empty() || text.front() != '/') {
    closeCompletion();
    return;
  }
  // Must come before the test for a text without blanks, because "/mcp?" has none and would go to
  // the command filter.
  if (argItemsResult r = explicitSubcommandItems(text); r.found && !r.items.empty()) {
    open(compArg, std::move(r.items), r.start, argumentEnd(text, r.start));
    return;
  }
  if (text.find_first_of(" \t\n") == std::string::npos) {
    std::vector<compItem> items = fuzzyFilterSlash(slashItems(), text);
    if (items.empty()) {
      closeCompletion();
      return;
    }
    open(compSlash, std::move(items), 0, static_cast<int>(text.size()));
    return;
  }
  // Checked before slashArgItems, which would otherwise be asked for arguments as soon as the
  // blank is typed.
  if (bareSubcommandSpace(text)) {
    clearArgCache();
    closeCompletion();
    return;
  }
  argItemsResult r = slashArgItems(text);
  if (r.found && !r.items.empty()) {
    open(compArg, std::move(r.items), r.start, argumentEnd(text, r.start));
    return;
  }
  closeCompletion();
}

void chatTUI::acceptCompletion() {
  if (completion.sel < 0 || completion.sel >= static_cast<int>(completion.items.size())) {
    closeCompletion();
    clearArgCache();
    return;
  }
  // Copied, because updateCompletion below replaces the list this item lives in.
  const compItem item = completion.items[static_cast<size_t>(completion.sel)];
  std::string text = input.Value();
  const int n = static_cast<int>(text.size());
  int from = completion.replaceFrom, to = completion.replaceTo;
  if (from < 0 || from > n) from = 0;
  // An unset range, 0 to 0 in a text that is not empty, means the whole text. Any other bad end
  // also becomes the end of the text.
  if (to < from || to > n || (from == 0 && to == 0 && n > 0)) to = n;
  std::string next = text.substr(0, static_cast<size_t>(from)) + item.insert + text.substr(static_cast<size_t>(to));
  input.SetValue(next);
  // The caret goes right behind the insert, not to the end. In "see @sr x", replacing bytes 4 to 7
  // with "@src/" puts it at byte 9, before " x".
  const size_t caret_byte = std::min(next.size(), static_cast<size_t>(from) + item.insert.size());
  if (width == 0) {
    input.MoveToEnd();
  } else {
    setComposerCursor(codePointOffsetOf(next, caret_byte));
  }
  const bool descend = item.descend || (!item.insert.empty() && item.insert.back() == ' ');
  // Recomputed from the new text first, since what happens next depends on whether a list is still
  // open and what it holds.
  updateCompletion();
  if (descend) return;
  if (!completion.active) {
    clearArgCache();
    return;
  }
  // A single row that is already in the text has nothing left to offer, so the list closes.
  if (completion.items.size() == 1 && completionSelectedInsertPresent()) {
    closeCompletion();
    clearArgCache();
  }
}

std::string chatTUI::renderCompletion() const {
  if (!completion.active || completion.items.empty()) return "";
  const int n = static_cast<int>(completion.items.size());
  int start = 0;
  // Keeps four rows above the selection where it can. With 20 items, selection 15 starts at 11 and
  // shows 11 to 18; selection 19 would start at 15 but is held at 12, so the window stays full.
  if (n > kShownRows) start = std::clamp(completion.sel - 4, 0, n - kShownRows);
  const int w = std::max(10, width);
  std::string out;
  for (int i = start; i < std::min(n, start + kShownRows); ++i) {
    const compItem& it = completion.items[static_cast<size_t>(i)];
    std::string line = i == completion.sel ? accent("› ") + bold(accent(it.label)) : "  " + it.label;
    if (!it.hint.empty()) line += "  " + dim(it.hint);
    out += padCompletionLine(line, w) + "\n";
  }
  const i18n::Messages& t = i18n::Current();
  // The footer ends without a newline, unlike the rows. Argument lists share the footer text of
  // slash commands.
  out += padCompletionLine(dim(completion.kind == compAt ? t.CompHintFile : t.CompHintSlash), w);
  return out;
}

}  // namespace tw::cli::chat
