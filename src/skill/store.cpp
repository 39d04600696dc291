/*
 * Turns the configured skill folders into an ordered list of roots, scans them for skill files,
 * and answers lookups from the catalog built out of those records. New settles the paths and
 * options; roots() then recomputes the candidate folders and their status on each call, and
 * discoverRoot walks one root through scanDir, which hands skill files to parseSkill. Scanned
 * records carry no body: a lookup picks a record from the installed catalog, and
 * loadCandidateContext reads its file again in full. Lookups hold a shared pointer to a const
 * snapshot or copy under catalogMu_, so a catalog replaced meanwhile does not disturb them.
 */
#include "skill/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "base/path.h"
#include "base/strings.h"
#include "config/edits.h"
#include "config/paths.h"
#include "config/tables.h"
#include "secrets/host_paths.h"
#include "skill/parse.h"
#include "skill/store_internal.h"
#include "textenc/textenc.h"

namespace tw::skill {

namespace {

// Empty when getcwd fails, for instance after the current directory was deleted; callers must cope
// with an empty base.
std::string workingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The result is absolute only when the working directory is known; otherwise a relative path comes
// back unchanged.
std::string absPath(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  const std::string cwd = workingDir();
  if (cwd.empty()) return std::string(p);
  return JoinPath(cwd, p);
}

// The convention folders of a base, in priority order (".tarnwick" first,
// ".claude" last), each joined with "skills".
std::vector<std::string> conventionSkillDirs(std::string_view base) {
  // The list arrives lowest priority first, hence the reversal; roots() relies on the last element
  // being the ".claude" folder.
  std::vector<std::string> dirs = config::conventionSubdirsAsc(base, "skills");
  std::reverse(dirs.begin(), dirs.end());
  return dirs;
}

// Blank entries vanish and the first of two equal paths stays, so list order still gives priority.
// With home /h and base /w, "~" gives /h, "~/s" gives /h/s and "s" gives /w/s. "~bob/s" is not
// expanded: it counts as relative and lands below /w.
std::vector<std::string> resolveCustomPaths(const std::vector<std::string>& paths, const std::string& home,
                                            const std::string& base) {
  std::vector<std::string> out;
  for (const std::string& entry : paths) {
    std::string p(TrimSpace(entry));
    if (p.empty()) continue;
    if (p == "~") {
      p = home;
    } else if (HasPrefix(p, "~/") || HasPrefix(p, "~\\")) {
      p = JoinPath(home, p.substr(2));
    } else if (!HasPrefix(p, "/")) {
      p = JoinPath(base, p);
    }
    p = CleanPath(p);
    // Compared after cleaning, so two spellings of one path collapse; the comparison is textual
    // and does not resolve links.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

// Rekeys the table by canonical path, the form roots() looks it up with. Keys that become equal
// share one list, merged without duplicates and sorted.
std::map<std::string, std::vector<std::string>> normalizePluginPaths(
    const std::map<std::string, std::vector<std::string>>& in) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, names] : in) {
    const std::string canon = config::CanonicalSkillPath(key);
    if (canon.empty()) continue;
    std::vector<std::string>& list = out[canon];
    for (const std::string& n : names) {
      std::string name(TrimSpace(n));
      if (!name.empty() && std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
    }
    std::sort(list.begin(), list.end());
  }
  return out;
}

// A key can be present with an empty list, since normalizePluginPaths creates the entry before it
// looks at the names; that counts as absent.
bool nonEmptyAt(const std::map<std::string, std::vector<std::string>>& table, const std::string& key) {
  auto it = table.find(key);
  return it != table.end() && !it->second.empty();
}

}  // namespace

// scanDir asks this only after it has looked for a SKILL.md in the folder, so the names here stop
// the descent, not the recognition of a skill.
bool shouldSkipScanDir(std::string_view name) {
  if (HasPrefix(name, ".")) return true;
  const std::string lower = ToLower(name);
  return lower == "assets" || lower == "scripts" || lower == "references" || lower == "node_modules";
}

namespace {

// A directory entry as the scan judges it, links followed.
enum class entryKind { kNone, kFile, kDir };

// The type from readdir settles plain files and folders without a stat. A link, or DT_UNKNOWN from
// a file system that reports no types, goes on to stat, which follows links; a dangling link or a
// device gives kNone.
entryKind kindOf(const std::string& path, unsigned char d_type) {
  if (d_type == DT_REG) return entryKind::kFile;
  if (d_type == DT_DIR) return entryKind::kDir;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return entryKind::kNone;
  if (S_ISREG(st.st_mode)) return entryKind::kFile;
  if (S_ISDIR(st.st_mode)) return entryKind::kDir;
  return entryKind::kNone;
}

}  // namespace

// Opens the folder as well, because stat succeeds on one whose entries the process may not list.
// Only ENOENT counts as missing; other stat errors, such as EACCES, give "unreadable".
std::string pathStatus(std::string_view dir) {
  const std::string p(dir);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return errno == ENOENT ? "missing" : "unreadable";
  if (!S_ISDIR(st.st_mode)) return "not-directory";
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return "unreadable";
  ::closedir(d);
  return "ok";
}

// The order matters: the home folder and project root must be settled before the path lists, which
// are resolved against them.
std::shared_ptr<Store> Store::New(Options o) {
  std::shared_ptr<Store> s(new Store());
  s->homeDir_ = o.HomeDir.empty() ? config::userHomeDir() : o.HomeDir;
  s->tarnwickHomeDir_ = o.DataHome;
  // A given home folder keeps the data folder below it: HomeDir /t without DataHome gives
  // /t/.tarnwick, whatever the process's own data home is.
  if (s->tarnwickHomeDir_.empty()) {
    s->tarnwickHomeDir_ = !o.HomeDir.empty() ? JoinPath(o.HomeDir, ".tarnwick") : config::TarnwickHomeDir();
  }
  if (!o.ProjectRoot.empty()) s->projectRoot_ = absPath(o.ProjectRoot);
  const std::string base = s->projectRoot_.empty() ? workingDir() : s->projectRoot_;
  s->customPaths_ = resolveCustomPaths(o.CustomPaths, s->homeDir_, base);
  s->pluginPaths_ = normalizePluginPaths(o.PluginPaths);
  s->pluginAgentPaths_ = normalizePluginPaths(o.PluginAgentPaths);
  // Exclusions are kept in canonical form because roots() compares the canonical form of each
  // candidate with them.
  for (const std::string& p : resolveCustomPaths(o.ExcludedPaths, s->homeDir_, base)) {
    s->excludedPaths_.insert(config::CanonicalSkillPath(p));
  }
  for (const std::string& name : o.DisabledSkills) {
    // Must be the same key that isDisabled computes, or a disabled name would not match.
    std::string key = config::SkillNameKey(name);
    if (!key.empty()) s->disabled_.insert(std::move(key));
  }
  // Zero selects 3; other values are clamped, so -4 gives 1 and 9 gives 5. The clamp runs in 64
  // bits before the cast, so a huge value cannot wrap.
  int64_t depth = o.MaxDepth == 0 ? 3 : o.MaxDepth;
  s->maxDepth_ = static_cast<int>(std::clamp<int64_t>(depth, 1, 5));
  s->disableBuiltins_ = o.DisableBuiltins;
  s->disableDiscovery_ = o.DisableDiscovery;
  s->autoWatch_ = o.AutoWatch;
  s->hostWatch_.service = std::move(o.WatchService);
  s->stderr_ = std::move(o.Stderr);
  s->readRefused_ = std::move(o.ReadRefused);
  return s;
}

Store::~Store() {
  Close();
}

// The lock covers only the swap. Invalidate follows it, so a discovery of the new generation
// already sees the new paths.
void Store::SetCustomPaths(const std::vector<std::string>& paths) {
  const std::string base = projectRoot_.empty() ? workingDir() : projectRoot_;
  std::vector<std::string> resolved = resolveCustomPaths(paths, homeDir_, base);
  {
    std::lock_guard lock(customPathsMu_);
    customPaths_ = std::move(resolved);
  }
  Invalidate("custom paths");
}

// The wait comes after catalogMu_ is released: a flight needs that lock to install its catalog, so
// waiting while holding it could deadlock.
void Store::Close() {
  closeWatching();
  {
    std::lock_guard lock(catalogMu_);
    if (catalogFlight_ && catalogFlight_->cancel) catalogFlight_->cancel();
  }
  tasks_.Wait();
}

void Store::warn(std::string_view text) const {
  if (stderr_) {
    stderr_(text);
  } else {
    std::cerr << text << std::flush;
  }
}

bool Store::isDisabled(std::string_view name) const {
  const std::string key = config::SkillNameKey(name);
  return !key.empty() && disabled_.count(key) > 0;
}

// Candidates are gathered in priority order: project folders, custom paths, the data home, then
// the home folder's conventions. Excluded ones drop out before numbering, so with the second of
// three excluded the others get 0 and 1. A folder that does not exist stays in the list with its
// status.
std::vector<Store::discoveryRoot> Store::roots() const {
  std::vector<discoveryRoot> out;
  if (disableDiscovery_) return out;
  struct candidate {
    std::string dir;
    std::string_view scope;
    bool claude = false;
  };
  std::vector<candidate> cands;
  if (!projectRoot_.empty()) {
    std::vector<std::string> dirs = conventionSkillDirs(projectRoot_);
    for (size_t i = 0; i < dirs.size(); ++i) cands.push_back({dirs[i], kScopeProject, i + 1 == dirs.size()});
  }
  {
    // Only the copying needs the lock; pathStatus below touches the disk without it.
    std::lock_guard lock(customPathsMu_);
    for (const std::string& p : customPaths_) cands.push_back({p, kScopeCustom, false});
  }
  if (!tarnwickHomeDir_.empty()) cands.push_back({JoinPath(tarnwickHomeDir_, "skills"), kScopeGlobal, false});
  // A non-blank TARNWICK_HOME turns off the home folder's convention roots, leaving the data
  // home's skills folder as the only global candidate.
  const char* moved = std::getenv("TARNWICK_HOME");
  if ((moved == nullptr || TrimSpace(moved).empty()) && !homeDir_.empty()) {
    const std::string data = tarnwickHomeDir_.empty() ? std::string() : config::CanonicalSkillPath(tarnwickHomeDir_);
    std::vector<std::string> dirs = conventionSkillDirs(homeDir_);
    for (size_t i = 0; i < dirs.size(); ++i) {
      // With the data home at /h/.tarnwick, /h/.tarnwick/skills was already added above; skipping
      // it here keeps it from becoming a root twice.
      if (!data.empty() && config::CanonicalSkillPath(Dir(dirs[i])) == data) continue;
      cands.push_back({dirs[i], kScopeGlobal, i + 1 == dirs.size()});
    }
  }
  for (candidate& c : cands) {
    // Taken before c.dir is moved away. It serves the table lookups only; the root keeps its text
    // as built.
    const std::string canon = config::CanonicalSkillPath(c.dir);
    if (excludedPaths_.count(canon) > 0) continue;
    discoveryRoot r;
    r.root.Dir = std::move(c.dir);
    r.root.Scope = std::string(c.scope);
    r.root.Priority = static_cast<int>(out.size());
    r.root.Status = pathStatus(r.root.Dir);
    // In such a root a lone .md file needs the marker to count as a skill. SKILL.md files are
    // exempt, since scanDir passes false for them.
    r.requireFlatMarker = c.claude || nonEmptyAt(pluginPaths_, canon) || nonEmptyAt(pluginAgentPaths_, canon);
    if (auto it = pluginPaths_.find(canon); it != pluginPaths_.end()) r.plugins = it->second;
    r.forceSubagent = nonEmptyAt(pluginAgentPaths_, canon);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Root> Store::Roots() const {
  std::vector<Root> out;
  for (discoveryRoot& r : roots()) out.push_back(std::move(r.root));
  return out;
}

// Changes when a root appears, vanishes, changes status, or has an entry added or removed directly
// in it. Editing a file in place, or changes deeper down, do not touch the root folder's own
// mtime. The NUL after each field keeps neighbours apart, as a path cannot contain one.
std::string Store::rootSignature() const {
  std::string sig;
  for (const discoveryRoot& r : roots()) {
    sig += r.root.Dir;
    sig += '\0';
    sig += r.root.Status;
    sig += '\0';
    struct stat st;
    if (::stat(r.root.Dir.c_str(), &st) == 0) {
      const int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      sig += std::to_string(ns);
      sig += '\0';
      sig += std::to_string(static_cast<int64_t>(st.st_size));
      sig += '\0';
    }
  }
  return sig;
}

// Judges the file's real path against its root first, then asks readRefused_. Both refusals warn
// and give false, so the caller simply skips the file.
bool Store::readableSkillFile(std::string_view path, std::string_view what) const {
  const std::string given = absPath(path);
  // The root the file was found under: the deepest that holds its path as
  // built (discovery joins names onto the root's own text).
  std::string root;
  for (const discoveryRoot& r : roots()) {
    const std::string dir = absPath(r.root.Dir);
    Result<std::string> rel = RelPath(dir, given);
    // A plain prefix test on the strings would take /a/bc to lie inside /a/b; the relative path
    // shows that it does not.
    if (!rel.ok() || *rel == ".." || HasPrefix(*rel, "../")) continue;
    // All matching roots are ancestors of the same path, so the longer text is the deeper one:
    // /w/s/x wins over /w/s.
    if (dir.size() > root.size()) root = dir;
  }
  char* real_file = ::realpath(given.c_str(), nullptr);
  if (real_file == nullptr) return true;  // gone: the read itself fails
  const std::string real(real_file);
  std::free(real_file);
  // Falls back to the path as given when it cannot be resolved.
  auto resolved = [](const std::string& p) {
    std::string out = p;
    if (char* r = ::realpath(p.c_str(), nullptr)) {
      out = r;
      std::free(r);
    }
    return out;
  };
  auto holds = [](const std::string& dir, const std::string& p) {
    Result<std::string> rel = RelPath(dir, p);
    return rel.ok() && *rel != ".." && !HasPrefix(*rel, "../");
  };
  if (!root.empty()) {
    std::string real_root = resolved(root);
    // A skill folder linked into the root from the workspace or the home
    // folder (what a linked install makes) is a root of its own.
    Result<std::string> below = RelPath(root, given);
    // For "foo/SKILL.md" the entry examined is foo directly below the root. A flat "foo.md" has no
    // slash and is judged against the root itself.
    if (below.ok() && Contains(*below, "/")) {
      const std::string entry = JoinPath(root, below->substr(0, below->find('/')));
      struct stat st;
      // lstat looks at the link itself; stat would follow it and never report one.
      if (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        const std::string target = resolved(entry);
        const bool home_or_workspace = (!projectRoot_.empty() && holds(resolved(projectRoot_), target)) ||
                                       (!homeDir_.empty() && holds(resolved(homeDir_), target));
        // From here the linked folder replaces the root, so a file inside it that links further
        // out is still skipped.
        if (home_or_workspace) real_root = target;
      }
    }
    if (!holds(real_root, real)) {
      // A link out of the root would hand the model whatever it points at
      // (a cloned repository's skill linked to a file of the host).
      warn(Sprintf("warning: %s %s leads outside %s (to %s); it is skipped\n", what, given, root, real));
      return false;
    }
  }
  // Asked for both spellings, since a rule may match the link's path or that of its target.
  if (readRefused_ && (readRefused_(given) || readRefused_(real))) {
    warn(
        Sprintf("warning: %s %s is a file the permission rules or [sandbox] forbid_read keep from being read; it is "
                "skipped\n",
                what, given));
    return false;
  }
  return true;
}

// Serves both discovery and loading. Without load_body it gives the bare record and warns about
// bad front matter or a missing description; with it, it adds the body and leaves those two
// warnings out. A refusal or read failure gives no skill instead of an error.
std::optional<Skill> Store::parseSkill(std::string_view path, std::string_view default_name, std::string_view scope,
                                       bool require_marker, bool load_body) const {
  // A skill file that links to a credential store is none.
  if (secrets::HostSecretPath(path)) return std::nullopt;
  if (!readableSkillFile(path, "skill file")) return std::nullopt;
  Result<std::string> raw = textenc::ReadFileUTF8(path);
  if (!raw.ok()) return std::nullopt;
  Error refused;
  std::optional<Skill> s = parseSkillText(normalizeSkillText(*raw), default_name, require_marker, load_body, &refused);
  if (!s) return std::nullopt;
  s->Scope = std::string(scope);
  s->Path = std::string(path);
  // Front matter over the size bound reads as broken YAML does (no keys),
  // and discovery says why.
  if (refused && !load_body) {
    warn(Sprintf("warning: skill file %s is malformed: %s; its front matter is ignored\n",
                 {std::string(path), refused.Message()}));
  } else if (s->Description.empty() && !load_body) {
    warn(Sprintf("warning: skill %q at %s has no description: — it will load but won't appear in the skills index\n",
                 {s->Name, std::string(path)}));
  }
  if (load_body) {
    auto readable = [this](const std::string& file) { return readableSkillFile(file, "skill reference"); };
    // The reference step runs first and its result goes into the script step. It receives the same
    // readability check that the skill file itself passed.
    s->Body = loadBodyWithScripts(path, loadBodyWithReferences(path, std::move(s->Body), readable));
  }
  return s;
}

void Store::scanDir(const Context& ctx, const discoveryRoot& root, const std::string& dir, int depth,
                    std::set<std::string>& visited, std::vector<Skill>& out) const {
  if (ctx.Done()) return;
  // The real path identifies a folder, so a link back to an ancestor ends here instead of looping,
  // and a folder linked twice is walked once.
  std::string identity = CleanPath(dir);
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    identity = real;
    std::free(real);
  }
  if (!visited.insert(identity).second) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Collected in full so that the directory is closed before the recursion and nested levels do
  // not pile up open descriptors.
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(name, e->d_type);
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes scans repeatable, which matters because the first
  // record of a name wins.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, d_type] : entries) {
    if (ctx.Done()) return;
    const std::string path = dir + "/" + name;
    const entryKind kind = kindOf(path, d_type);
    if (kind == entryKind::kNone) continue;
    std::optional<Skill> found;
    if (kind == entryKind::kFile) {
      const std::string ext = Ext(name);
      if (ToLower(ext) == ".md") {
        const std::string stem = name.substr(0, name.size() - ext.size());
        if (IsValidName(stem)) found = parseSkill(path, stem, root.root.Scope, root.requireFlatMarker, false);
      }
    } else if (IsValidName(name)) {
      const std::string file = path + "/SKILL.md";
      struct stat st;
      // Checking first spares ordinary folders a parse attempt. A link counts as present and is
      // left to parseSkill to judge.
      if (::lstat(file.c_str(), &st) == 0) found = parseSkill(file, name, root.root.Scope, false, false);
    }
    if (found) {
      // Below the top level a skill without a description is dropped, yet its folder is still not
      // searched, because the continue applies either way.
      if (depth == 1 || !TrimSpace(found->Description).empty()) out.push_back(std::move(*found));
      continue;
    }
    // Also reached when a SKILL.md exists but was refused or did not parse; the folder is then
    // searched like an ordinary one.
    if (kind == entryKind::kDir && depth < maxDepth_ && !shouldSkipScanDir(name)) {
      scanDir(ctx, root, path, depth + 1, visited, out);
    }
  }
}

// The visited set lasts for one root, so a folder reachable from two roots is recorded under both.
std::vector<Skill> Store::discoverRoot(const Context& ctx, const discoveryRoot& root) const {
  std::vector<Skill> out;
  std::set<std::string> visited;
  scanDir(ctx, root, root.root.Dir, 1, visited, out);
  if (root.forceSubagent) {
    for (Skill& s : out) applyAgentFileConversion(s);
  }
  return out;
}

// The flag separates a replaced catalog (false) from a matching one that lacks the name (true
// without a record); Load retries only the first. The record is copied while the lock is held.
std::pair<bool, std::optional<Skill>> Store::candidateAtVersion(uint64_t version, std::string_view name) const {
  std::lock_guard lock(catalogMu_);
  if (!catalog_ || catalog_->version != version) return {false, std::nullopt};
  auto it = catalog_->byName.find(name);
  if (it == catalog_->byName.end()) return {true, std::nullopt};
  return {true, catalog_->enabled[it->second]};
}

std::optional<Skill> Store::Load(const Context& ctx, std::string_view name) {
  if ((!IsValidName(name) && !IsQualifiedName(name)) || isDisabled(name)) return std::nullopt;
  // The catalog may be replaced between acquire and the lookup, so a version mismatch earns one
  // more try before giving up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<catalogRead> read = acquire(ctx);
    if (!read.ok()) return std::nullopt;
    auto [current, record] = candidateAtVersion(read->catalog->version, name);
    if (!current) continue;
    if (!record) return std::nullopt;
    return loadCandidateContext(ctx, read->catalog, *record, true);
  }
  return std::nullopt;
}

// Built-ins come from the given snapshot without a file read. Other records are parsed again, and
// the file must still declare the name it was discovered with; otherwise the catalog is rebuilt
// and the name looked up afresh.
std::optional<Skill> Store::loadCandidateContext(const Context& ctx,
                                                 const std::shared_ptr<const catalogSnapshot>& catalog,
                                                 const Skill& record, bool may_reload) {
  if (ctx.Done()) return std::nullopt;
  if (HasPrefix(record.Path, "(builtin")) {
    if (!catalog) return std::nullopt;
    auto it = catalog->builtins.find(record.Name);
    if (it == catalog->builtins.end()) return std::nullopt;
    return it->second;
  }
  // A record of a built-in's name is listed under its qualified name; its
  // file still declares its own.
  const std::string_view declared = DeclaredName(record.Name);
  std::optional<Skill> parsed = parseSkill(record.Path, declared, record.Scope, false, true);
  if (ctx.Done()) return std::nullopt;
  if (parsed && parsed->Name == declared && parsed->Path == record.Path) {
    // These fields were settled during discovery and the file alone cannot supply them; copying
    // them keeps the loaded skill in line with the listed one.
    parsed->Name = record.Name;
    parsed->Scope = record.Scope;
    parsed->Plugin = record.Plugin;
    parsed->SlashPrefix = record.SlashPrefix;
    // A fresh parse lacks the conversion that discoverRoot applies to agent files, so it is
    // repeated here.
    if (record.RunAs == kRunAsSubagent && !record.SlashPrefix.empty()) applyAgentFileConversion(*parsed);
    return parsed;
  }
  // The file changed since discovery: discover again, and load the new
  // winner of the name once when it lives elsewhere.
  Invalidate("selected skill changed");
  if (!may_reload) return std::nullopt;
  Result<catalogRead> read = acquire(ctx);
  if (!read.ok()) return std::nullopt;
  auto it = read->catalog->byName.find(record.Name);
  if (it == read->catalog->byName.end()) return std::nullopt;
  const Skill& winner = read->catalog->enabled[it->second];
  // The same path has just failed to load, so a second attempt is made only for a different file.
  // Passing false below ends the recursion after that one.
  if (winner.Path == record.Path) return std::nullopt;
  return loadCandidateContext(ctx, read->catalog, winner, false);
}

// Gives changed root folders a chance to raise the generation before the catalog is fetched;
// Candidate and ReadSlash go straight to catalogNow. Without a catalog the list is empty.
std::vector<Skill> Store::List() {
  invalidateChangedRoots();
  std::shared_ptr<const catalogSnapshot> c = catalogNow();
  return c ? c->enabled : std::vector<Skill>();
}

std::vector<Skill> Store::SlashList() {
  invalidateChangedRoots();
  std::shared_ptr<const catalogSnapshot> c = catalogNow();
  return c ? c->slash : std::vector<Skill>();
}

std::optional<Skill> Store::Candidate(std::string_view name) {
  if ((!IsValidName(name) && !IsQualifiedName(name)) || isDisabled(name)) return std::nullopt;
  std::shared_ptr<const catalogSnapshot> c = catalogNow();
  if (!c) return std::nullopt;
  auto it = c->byName.find(name);
  if (it == c->byName.end()) return std::nullopt;
  return c->enabled[it->second];
}

// Searches the discovered records, not just the winners, so one that lost its plain name can still
// be reached by its slash name. The load runs under Background(), so the caller cannot cancel it.
std::optional<Skill> Store::ReadSlash(std::string_view typed) {
  std::shared_ptr<const catalogSnapshot> c = catalogNow();
  if (!c) return std::nullopt;
  std::optional<Skill> match = ResolveSlashSkill(c->discovered, typed);
  if (!match) return std::nullopt;
  return loadCandidateContext(Background(), c, *match, true);
}

// The input order decides which record keeps a shared slash name; sorting happens afterwards.
// Pointers into the input avoid copying records that are dropped.
std::vector<Skill> VisibleSlashSkills(const std::vector<Skill>& skills) {
  std::vector<std::pair<std::string, const Skill*>> kept;
  std::set<std::string, std::less<>> seen;
  for (const Skill& s : skills) {
    std::string slash = s.SlashName();
    if (slash.empty() || !seen.insert(slash).second) continue;
    kept.emplace_back(std::move(slash), &s);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Skill> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(*k.second);
  return out;
}

// "/foo" and " foo " both find the slash name foo, while "//foo" looks for "/foo" because one
// slash is removed. The comparison is case-sensitive.
std::optional<Skill> ResolveSlashSkill(const std::vector<Skill>& skills, std::string_view typed) {
  std::string_view name = TrimSpace(typed);
  if (HasPrefix(name, "/")) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  for (const Skill& s : skills) {
    if (s.SlashName() == name) return s;
  }
  return std::nullopt;
}

}  // namespace tw::skill
