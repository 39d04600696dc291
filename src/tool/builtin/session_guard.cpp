/*
 * Decides whether a tool may write to a path that belongs to the app itself. NewSessionDataGuard
 * resolves the state root, the allow roots and the stores once; Check and CommandHint later
 * compare resolved, lower-cased paths or command text against them. Check returns an error that
 * refuses the write, whereas CommandHint only returns a warning text. ManagedConfigPaths is
 * separate: it recognises config files by their resolved path and puts a write to the user through
 * the approver found in the context.
 */
#include "tool/builtin/session_guard.h"

#include <cstdlib>

#include "base/path.h"
#include "base/strings.h"
#include "sandbox/writable_roots.h"
#include "tool/bindings.h"
#include "tool/builtin/confine.h"

namespace tw::tool::builtin {
namespace {

constexpr std::string_view kStateRefusal =
    "path %q is inside Tarnwick's own session/state data (%s); the app is the only writer of these files, and edits "
    "from a chat race its saves — that surfaces as repeated save-conflict copies. Do not modify session or "
    "runtime-state files directly; report the underlying problem instead. If raw access is truly intended, add the "
    "directory to [sandbox] allow_write in tarnwick.toml";

constexpr std::string_view kSecurityRefusal =
    "path %q is a Tarnwick security boundary file (%s holds the global hooks; hooks execute arbitrary shell commands "
    "on every future session). Agents may not modify it. Ask the user to edit it themselves, or to add the directory "
    "to [sandbox] allow_write in tarnwick.toml if raw access is truly intended";

// Names no allow_write entry as a way out, because Check refuses stores before it looks at the
// allow roots.
constexpr std::string_view kStoreRefusal =
    "path %q is one of Tarnwick's own trust, credential, configuration or session stores (%s); only Tarnwick "
    "writes it, and nothing a tool writes there is ever trusted. Do not modify it; ask the user to make the change "
    "through Tarnwick itself (its approval prompts, `tarnwick trust`, or the settings)";

constexpr std::string_view kLoadedRefusal =
    "path %q is part of what Tarnwick loads into every later session (%s: plug-ins and their hooks, skills, "
    "commands, presets or instructions for every workspace of the user); no tool writes it, so nothing a session "
    "writes runs or instructs a later one. Install or change these through install_source, or ask the user to do it";

constexpr std::string_view kHolderRefusal =
    "path %q holds Tarnwick's own stores (%s among them); moving or replacing it would put whatever takes its place "
    "in their stead. Do not move it; ask the user to make the change themselves";

constexpr std::string_view kCommandWarning =
    "WARNING: this command referenced Tarnwick's own session/state data under %s. The app is actively saving those "
    "files; external modifications conflict with its saves and are preserved as conflict copies, so an edit can look "
    "like it \"did not take\". Do not modify session files from a chat — stop retrying and report the underlying "
    "problem instead.";

// An unset or relative HOME gives an empty string, which the callers take as no known home.
std::string homeFromEnvironment() {
  const char* h = std::getenv("HOME");
  return h != nullptr && IsAbs(h) ? CleanPath(h) : "";
}

// An absolute XDG_CONFIG_HOME wins; otherwise .config below the home, and empty when there is no
// home either.
std::string configDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  if (x != nullptr && IsAbs(x)) return CleanPath(x);
  const std::string home = homeFromEnvironment();
  return home.empty() ? "" : JoinPath(home, ".config");
}

std::string absClean(std::string_view p) {
  Result<std::string> a = sandbox::AbsPath(p);
  return a.ok() ? CleanPath(*a) : CleanPath(p);
}

// The relative path of p below dir when it is local (not "." and not
// leaving dir).
std::optional<std::string> localRel(std::string_view dir, std::string_view p) {
  // An empty dir is an unknown home or config directory; nothing is relative to it.
  if (dir.empty()) return std::nullopt;
  Result<std::string> rel = RelPath(dir, p);
  // The prefix is tested with its slash, so a name that merely begins with two dots, such as
  // "..data", still counts as local.
  if (!rel.ok() || *rel == "." || *rel == ".." || HasPrefix(*rel, "../")) return std::nullopt;
  return *rel;
}

// Collects the spellings under which a command may mention the session data. With HOME=/home/u and
// the root /home/u/.app, "sessions" gives /home/u/.app/sessions, ~/.app/sessions,
// $home/.app/sessions and ${home}/.app/sessions. All are in lower case because CommandHint lowers
// the command before it searches.
std::vector<std::string> sessionHintNeedles(std::string_view state_root, std::string_view real_root,
                                            const std::vector<std::string>& allow) {
  std::vector<std::string> bases{absClean(state_root)};
  // The root as configured and the resolved root differ when a link is involved; a command may use
  // either.
  if (bases[0] != real_root) bases.emplace_back(real_root);
  const std::string home = homeFromEnvironment();
  const std::string config = configDir();
  std::vector<std::string> needles;
  for (const std::string& base : bases) {
    for (std::string_view name : {"sessions", "projects", "desktop-", "metrics-pending.json", "crash-pending.json"}) {
      // Built from the resolved root, since the allow roots it is compared with are resolved too.
      const std::string area = JoinPath(real_root, name);
      bool skip = false;
      for (const std::string& r : allow) skip = skip || withinFold(area, r);
      if (skip) continue;
      const std::string joined = JoinPath(base, name);
      needles.push_back(ToLower(joined));
      if (auto rel = localRel(home, joined)) {
        for (std::string_view prefix : {"~", "$home", "${home}"}) {
          needles.push_back(std::string(prefix) + "/" + ToLower(*rel));
        }
      }
      if (auto rel = localRel(config, joined)) {
        for (std::string_view prefix : {"%appdata%", "$env:appdata"}) {
          needles.push_back(std::string(prefix) + "/" + ToLower(*rel));
        }
      }
    }
  }
  return needles;
}

}  // namespace

SessionDataGuard NewSessionDataGuard(std::string_view state_root, const std::vector<std::string>& allow,
                                     const std::vector<SecurityStore>& stores) {
  SessionDataGuard g;
  const std::string_view trimmed = TrimSpace(state_root);
  // A blank or unresolvable root gives a guard whose state_root_ stays empty, which Check and
  // CommandHint take as nothing to guard.
  if (trimmed.empty()) return g;
  Result<std::string> real = realPath(trimmed);
  if (!real.ok()) return g;
  g.state_root_ = *real;
  g.allow_roots_ = realRoots(allow);
  // Has to follow the two assignments above, as it reads both the resolved root and the resolved
  // allow roots.
  g.hint_needles_ = sessionHintNeedles(trimmed, g.state_root_, g.allow_roots_);
  for (const SecurityStore& store : stores) {
    if (TrimSpace(store.path).empty()) continue;
    Result<std::string> r = realPath(TrimSpace(store.path));
    if (r.ok()) g.stores_.push_back({*r, store.tree, store.loaded});
  }
  return g;
}

// Expects p resolved and in lower case. A tree store covers what lies below it, any other store
// just its own path. The pointer leads into stores_ and is valid only as long as the guard.
const SecurityStore* SessionDataGuard::storeOf(std::string_view p) const {
  for (const SecurityStore& store : stores_) {
    const std::string folded = ToLower(store.path);
    if (store.tree ? within(folded, p) : folded == p) return &store;
  }
  return nullptr;
}

// The allow root must hold the path and itself lie within the area. For the area /s/sessions and
// the path /s/sessions/a/x, the root /s/sessions/a lifts the refusal; the wider root /s does not,
// so allowing a large directory never opens the session data by accident. Both arguments must
// already be in lower case.
bool SessionDataGuard::lifted(std::string_view area, std::string_view folded_path) const {
  for (const std::string& root : allow_roots_) {
    const std::string r = ToLower(root);
    if (within(r, folded_path) && within(area, r)) return true;
  }
  return false;
}

bool SessionDataGuard::denies(std::string_view p) const {
  const std::string s = ToLower(state_root_);
  const std::string sessions = JoinPath(s, "sessions");
  if (within(sessions, p)) return !lifted(sessions, p);
  // Only direct children of the state root are judged by these names; the same name deeper down is
  // not.
  if (Dir(p) == s) {
    const std::string name = Base(p);
    if (HasPrefix(name, "desktop-") || name == "crash-pending.json" || name == "metrics-pending.json") {
      // With the file as its own area, only an allow root equal to that file meets both conditions
      // of lifted.
      return !lifted(p, p);
    }
  }
  const std::string projects = JoinPath(s, "projects");
  if (within(projects, p)) {
    Result<std::string> rel = RelPath(projects, p);
    if (!rel.ok()) return false;
    // For projects/p1/sessions-v4/x the parts are p1, sessions-v4 and x, and the area becomes
    // projects/p1/sessions-v4. Other entries of a project, such as projects/p1/notes, are not
    // denied.
    const std::vector<std::string> parts = Split(*rel, "/");
    if (parts.size() == 2 && parts[1] == ".workspace-root") return !lifted(p, p);
    // "sessions" and the store roots beside it ("sessions-v4").
    if (parts.size() >= 2 && HasPrefix(parts[1], "sessions")) {
      return !lifted(JoinPath(projects, parts[0], parts[1]), p);
    }
  }
  return false;
}

Error SessionDataGuard::Check(std::string_view path) const {
  if (state_root_.empty()) return {};
  Result<std::string> real = realPath(path);
  if (!real.ok()) return {};
  // Lower-cased, so that another spelling of the same name is caught on file systems that ignore
  // case. The messages still show the path as the caller gave it.
  const std::string p = ToLower(*real);
  // Stores come first: no allow root is consulted for them, and their message is more specific
  // than the one for state data, in which they may lie.
  if (const SecurityStore* store = storeOf(p)) {
    return Errorf(store->loaded ? kLoadedRefusal : kStoreRefusal, path, store->path);
  }
  // A directory that holds stores (the data home, the state root or one
  // above them) moved away and replaced would hand its stores' place over.
  for (const SecurityStore& store : stores_) {
    // The arguments are the other way round than in storeOf: here p is the directory and the store
    // lies inside it.
    if (within(p, ToLower(store.path))) return Errorf(kHolderRefusal, path, store.path);
  }
  const std::string s = ToLower(state_root_);
  Result<std::string> rel = RelPath(s, p);
  if (rel.ok() && *rel == "settings.json") {
    const std::string area = JoinPath(s, "settings.json");
    if (!lifted(area, p)) return Errorf(kSecurityRefusal, path, state_root_);
  }
  if (denies(p)) return Errorf(kStateRefusal, path, state_root_);
  return {};
}

std::string SessionDataGuard::CommandHint(std::string_view work_dir, std::string_view command) const {
  if (state_root_.empty() || command.empty()) return "";
  const std::string warning = Sprintf(kCommandWarning, state_root_);
  const std::string cmd = ToLower(command);
  // A plain text search: it finds a mention of the data, not proof of a write, which is why the
  // result is a warning and not a refusal.
  for (const std::string& needle : hint_needles_) {
    if (Contains(cmd, needle)) return warning;
  }
  if (!work_dir.empty()) {
    Result<std::string> real = realPath(work_dir);
    if (real.ok()) {
      const std::string wd = ToLower(*real);
      // Inside the session data any command earns the warning, since it can reach the files
      // without naming their directory.
      if (denies(wd)) return warning;
      const std::string s = ToLower(state_root_);
      // Covers relative paths typed from within the state root: from the root itself the text
      // sought is "sessions", from a subdirectory "../sessions".
      if (within(s, wd)) {
        for (std::string_view name : {"sessions", "projects"}) {
          Result<std::string> rel = RelPath(wd, JoinPath(s, name));
          if (rel.ok() && Contains(cmd, ToLower(*rel))) return warning;
        }
      }
    }
  }
  return "";
}

ManagedConfigPaths NewManagedConfigPaths(const std::vector<std::string>& paths) {
  ManagedConfigPaths m;
  for (const std::string& p : paths) {
    if (TrimSpace(p).empty()) continue;
    Result<std::string> real = realPath(p);
    if (real.ok()) m.paths_.push_back(*real);
  }
  return m;
}

// Both sides are resolved, so a link to a managed file matches too. Unlike in the guard, case
// counts here.
bool ManagedConfigPaths::Match(std::string_view path) const {
  if (paths_.empty()) return false;
  Result<std::string> real = realPath(path);
  if (!real.ok()) return false;
  for (const std::string& p : paths_) {
    if (p == *real) return true;
  }
  return false;
}

// Returns no error only when the write is approved. Without an approver in the context there is
// nobody to ask, so the write is refused at once.
Error ManagedConfigPaths::approve(const Context& ctx, std::string_view path) const {
  std::shared_ptr<const ConfigWriteApprover> approver = ConfigWriteApproverFrom(ctx);
  if (!approver) {
    return Errorf(
        "path %q is a Tarnwick-managed config file; writing it requires interactive user approval, which this "
        "session cannot provide. Ask the user to retry in an interactive session; widening [sandbox] allow_write "
        "does not authorize Tarnwick config edits",
        path);
  }
  ConfigWriteRequest request{std::string(path)};
  // Remembering consent is an optional ability of an approver; one that has it can answer from
  // earlier consent, and the user is not asked again.
  if (const auto* checker = dynamic_cast<const ConfigWriteSessionChecker*>(approver.get())) {
    if (checker->ManagedConfigWriteSessionAllowed(ctx, request)) return {};
  }
  Result<ConfigWriteApprover::Decision> decision = approver->ApproveManagedConfigWrite(ctx, request);
  if (!decision.ok()) return decision.error();
  if (decision->approved) return {};
  // A text given with the refusal becomes the error message in place of the standard one, so the
  // model reads the stated reason.
  if (!TrimSpace(decision->text).empty()) return Error::New(decision->text);
  return Error::New(
      "the user declined this Tarnwick config write — do not retry it; ask how they would like to proceed.");
}

}  // namespace tw::tool::builtin
