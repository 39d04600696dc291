/*
 * Binds tasks to tmux sessions through two records that have to agree: a mapping file under the
 * task root and a token stored in the session itself. Attach, Status and Detach load the mapping,
 * check its contents with validateMapping, and only then ask tmux through the runner whether the
 * session still carries the token. Open builds on Status and switches the client only for a
 * mapping that is not stale. A new mapping is saved after the session exists and is marked, and
 * Detach removes it only once the token no longer answers. Failures become results through
 * tmuxError, so tmux and file errors do not reach the caller as they are.
 */
#include "taskmonitor/tmux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "proc/command.h"
#include "secrets/redact.h"
#include "taskmonitor/codec.h"
#include "taskmonitor/fs.h"
#include "taskmonitor/store.h"

namespace tw::taskmonitor {

namespace {

// The name given to new-session, stored in the mapping and demanded again by validateMapping. A
// different value here would make every mapping file already on disk invalid.
constexpr std::string_view kTmuxWindow = "task";
constexpr std::string_view kTmuxMappingDir = ".tmux";
// Counted in bytes and shared by validateTmuxName and defaultTmuxSessionName, so a generated name
// always meets the length rule.
constexpr size_t kTmuxMaxName = 64;

// Leaves every other field at its default, so a failure built here never claims availability or
// carries a mapping.
TmuxResult tmuxError(const std::string& task_id, std::string code, std::string message) {
  TmuxResult r;
  r.TaskID = task_id;
  r.Error = CtrlError{std::move(code), std::move(message)};
  return r;
}

// Gives "tarnwick-t1:task.0" for "tarnwick-t1". validateMapping recomputes this string and
// compares it with the stored pane, so both sides have to come from here.
std::string tmuxSessionPaneTarget(std::string_view session) {
  return std::string(session) + ":" + std::string(kTmuxWindow) + ".0";
}

// The exact target of a session's current window: no prefix matching.
std::string tmuxExactTarget(std::string_view session) {
  // Without the leading "=", tmux would take "tarnwick-t1" as a prefix and could pick
  // "tarnwick-t10" when the shorter name is gone. The trailing ":" ends the session part of the
  // target.
  return "=" + std::string(session) + ":";
}

// An empty string passes and either letter case is accepted, so the caller checks the length
// first.
bool allHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Makes two spellings of one directory comparable: with /work as the working directory, "p/x"
// becomes "/work/p/x". If getcwd fails the path stays relative and is only cleaned.
std::string absoluteClean(const std::string& p) {
  if (IsAbs(p)) return CleanPath(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return CleanPath(p);
  return CleanPath(JoinPath(buf, p));
}

// Creates the task root and its mapping directory (0700 each), refusing
// links on the way.
Result<std::string> prepareTmuxDir(const std::string& root) {
  const std::string dir = JoinPath(root, kTmuxMappingDir);
  // The link check comes before the first directory is made, so nothing is created through a link
  // that is already there.
  TW_TRY(internal::RejectSymlinkChain(root, dir));
  TW_TRY(internal::MakePrivateDir(root));
  TW_TRY(internal::MakePrivateDir(dir));
  return dir;
}

}  // namespace

// The same bytes serve as the mapping file and as the "mapping" member of a result, so a change of
// key order or format shows in both.
std::string EncodeTmuxMapping(const TmuxMapping& m) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema_version").Int(m.SchemaVersion);
  w.Key("task_id").String(m.TaskID);
  w.Key("project_dir").String(m.ProjectDir);
  w.Key("session").String(m.Session);
  w.Key("window").String(m.Window);
  w.Key("pane").String(m.Pane);
  internal::WriteText(w, "owner_token", m.OwnerToken, true);
  internal::WriteTime(w, "created_at", m.CreatedAt);
  w.Key("stale").Bool(m.Stale);
  w.EndObject();
  return w.Take();
}

Result<TmuxMapping> DecodeTmuxMapping(std::string_view text) {
  TW_ASSIGN_OR_RETURN(json::Value obj, internal::ParseObject(text));
  TmuxMapping m;
  // The struct defaults to 1, so the version is cleared first. A file with no "schema_version", or
  // with null there, then stays at 0 and is refused by validateMapping.
  m.SchemaVersion = 0;
  for (const auto& [key, v] : obj.Members()) {
    Error err;
    if (key == "schema_version") {
      int64_t n = 0;
      err = internal::ReadInt(v, key, n);
      // The range is checked before the narrowing cast. Otherwise 4294967297 (2^32 + 1) would wrap
      // to 1 in a 32-bit int and pass as the supported version.
      if (!err && (n < INT32_MIN || n > INT32_MAX)) err = Errorf("json: %s out of range", key);
      if (!err && !v.IsNull()) m.SchemaVersion = static_cast<int>(n);
    } else if (key == "task_id") {
      err = internal::ReadText(v, key, m.TaskID);
    } else if (key == "project_dir") {
      err = internal::ReadText(v, key, m.ProjectDir);
    } else if (key == "session") {
      err = internal::ReadText(v, key, m.Session);
    } else if (key == "window") {
      err = internal::ReadText(v, key, m.Window);
    } else if (key == "pane") {
      err = internal::ReadText(v, key, m.Pane);
    } else if (key == "owner_token") {
      err = internal::ReadText(v, key, m.OwnerToken);
    } else if (key == "created_at") {
      err = internal::ReadTime(v, key, m.CreatedAt);
    } else if (key == "stale") {
      err = internal::ReadBool(v, key, m.Stale);
    }
    // An unknown key leaves err empty and is skipped, while the first bad value ends the decoding
    // and no partly filled mapping is returned.
    if (err) return err;
  }
  return m;
}

std::string EncodeTmuxResult(const TmuxResult& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("schema_version").Int(r.SchemaVersion);
  w.Key("task_id").String(r.TaskID);
  w.Key("available").Bool(r.Available);
  w.Key("idempotent").Bool(r.Idempotent);
  if (r.Mapping) w.Key("mapping").Raw(EncodeTmuxMapping(*r.Mapping));
  if (r.Error) {
    w.Key("error").BeginObject();
    w.Key("code").String(r.Error->Code);
    w.Key("message").String(r.Error->Message);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<std::string> execTmuxRunner::Run(const Context& ctx, const std::vector<std::string>& args) {
  proc::Cmd cmd = proc::CommandContext(ctx, binary_, args);
  // The environment is taken anew for each command, so a change of TMUX or TMUX_TMPDIR in this
  // process affects the next run.
  cmd.env = secrets::ProcessEnv();
  cmd.stdin_from = proc::InputSpec::Null();
  cmd.stderr_to = proc::OutputSpec::Null();
  return cmd.Output();
}

std::shared_ptr<TmuxRunner> newDefaultTmuxRunner() {
  Result<std::string> path = proc::LookPath("tmux");
  // A null runner is an ordinary state for the adapter: Attach reports tmux as unavailable, while
  // Status and Detach still work on the mapping file.
  if (!path.ok() || path->empty()) return nullptr;
  return std::make_shared<execTmuxRunner>(*path);
}

Result<std::string> RecordingTmuxRunner::Run(const Context& ctx, const std::vector<std::string>& args) {
  {
    // The lock covers only the append, so a slow command does not block Calls or Clear. The call
    // is recorded before it runs and therefore stays in the list even when it fails.
    std::lock_guard lock(mu_);
    calls_.push_back(args);
  }
  if (!inner_) return std::string();
  return inner_->Run(ctx, args);
}

std::vector<std::vector<std::string>> RecordingTmuxRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingTmuxRunner::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Works on bytes, so a non-ASCII letter fails on its first byte. ":" and "=" are refused because
// they have a meaning in tmux targets, and spaces because killOwnedSession puts the name into a
// command string that tmux parses. An empty name passes here, so callers that need a real one test
// for that themselves.
Error validateTmuxName(std::string_view name) {
  if (name.empty()) return Error();
  bool ok = name.size() <= kTmuxMaxName;
  for (char c : name) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.');
  }
  if (!ok) return Error::New("tmux name contains invalid characters");
  return Error();
}

std::string defaultTmuxSessionName(std::string_view task_id) {
  std::string name = "tarnwick-" + std::string(task_id);
  // The prefix has 9 characters, so an id of 55 gives exactly 64 and is kept, while one of 56
  // gives 65 and is hashed. The hashed form has 9 + 32 = 41 characters.
  if (name.size() <= kTmuxMaxName) return name;
  return "tarnwick-" + HexEncode(Sha256(task_id).substr(0, 16));
}

TmuxAdapter::TmuxAdapter(std::shared_ptr<WriteStore> store, std::shared_ptr<TmuxRunner> runner, std::string task_dir)
    : store_(std::move(store)), runner_(std::move(runner)), task_dir_(std::move(task_dir)) {}

Result<std::string> TmuxAdapter::mappingPath(const std::string& project_dir, const std::string& task_id) const {
  // The id becomes a file name, so it is checked before any path is built from it; "../x" ends
  // here.
  TW_TRY(internal::SafeID(task_id));
  TW_ASSIGN_OR_RETURN(std::string root, internal::TaskRoot(project_dir, task_dir_));
  const std::string path = JoinPath(root, kTmuxMappingDir, task_id + ".json");
  TW_TRY(internal::RejectSymlinkChain(root, path));
  return path;
}

// Tells three cases apart: no file gives an empty optional, a readable file gives its mapping, and
// anything else, text that does not parse included, is an error. The content is not checked
// against the task; callers pass it to validateMapping.
Result<std::optional<TmuxMapping>> TmuxAdapter::load(const std::string& project_dir, const std::string& task_id) const {
  TW_ASSIGN_OR_RETURN(std::string path, mappingPath(project_dir, task_id));
  Result<std::string> raw = internal::ReadWholeFile(path);
  if (!raw.ok()) {
    if (Is(raw.error(), kErrNotExist)) return std::optional<TmuxMapping>();
    return raw.error();
  }
  TW_ASSIGN_OR_RETURN(TmuxMapping m, DecodeTmuxMapping(*raw));
  return std::optional<TmuxMapping>(std::move(m));
}

// Writes a temporary file in the mapping directory and renames it over the target, so a reader
// sees the old mapping or the new one and never a part. The temporary file has to be in the same
// directory because rename does not cross file systems.
Error TmuxAdapter::save(const TmuxMapping& m) const {
  TW_ASSIGN_OR_RETURN(std::string path, mappingPath(m.ProjectDir, m.TaskID));
  TW_ASSIGN_OR_RETURN(std::string root, internal::TaskRoot(m.ProjectDir, task_dir_));
  TW_ASSIGN_OR_RETURN(std::string dir, prepareTmuxDir(root));
  const std::string tmp = JoinPath(dir, ".tmux-" + RandomHex(8) + ".tmp");
  // Removes the temporary file on every early return. After a successful rename the name is gone
  // and the unlink finds nothing. It is declared before fd, so the descriptor is closed first.
  struct removeOnExit {
    const std::string& path;
    ~removeOnExit() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  TW_ASSIGN_OR_RETURN(fileutil::UniqueFd fd, internal::OpenNoFollow(tmp, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0600));
  TW_TRY(internal::WriteAll(fd.get(), EncodeTmuxMapping(m), tmp));
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return ErrnoError("sync", tmp, errno);
  // Release hands the descriptor over, so it is not closed a second time by its owner, and a close
  // error can still be reported before the rename.
  if (::close(fd.Release()) != 0) return ErrnoError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ErrnoError("rename", tmp, errno);
  return Error();
}

Error TmuxAdapter::removeMapping(const std::string& project_dir, const std::string& task_id) const {
  Result<std::string> path = mappingPath(project_dir, task_id);
  if (!path.ok()) return Errorf("remove tmux mapping: %w", path.error());
  // A file that is already gone counts as removed, so two callers removing the same mapping both
  // succeed.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove tmux mapping: %w", ErrnoError("remove", *path, errno));
  }
  return Error();
}

// An Error that tests true means the mapping is invalid, so callers read "!validateMapping" as
// valid. It never asks tmux; ownership is a separate question for ownsSession.
Error TmuxAdapter::validateMapping(const std::string& project_dir, const std::string& task_id,
                                   const std::optional<TmuxMapping>& m) const {
  if (!m || m->SchemaVersion != 1 || m->TaskID != task_id) return Error::New("tmux mapping identity mismatch");
  if (m->Session.empty() || validateTmuxName(m->Session) || m->Window != kTmuxWindow ||
      m->Pane != tmuxSessionPaneTarget(m->Session)) {
    return Error::New("tmux mapping target is invalid");
  }
  // The length goes first because allHex accepts any length, even none. 32 digits are what
  // RandomHex(16) yields in Attach.
  if (m->OwnerToken.size() != 32) return Error::New("tmux mapping owner token is missing");
  if (!allHex(m->OwnerToken)) return Error::New("tmux mapping owner token is invalid");
  TW_ASSIGN_OR_RETURN(std::string want, internal::TaskRoot(project_dir, task_dir_));
  TW_ASSIGN_OR_RETURN(std::string got, internal::TaskRoot(m->ProjectDir, task_dir_));
  // The task roots are compared in absolute form rather than the ProjectDir strings, so a mapping
  // made with a relative project path still matches the absolute one.
  if (absoluteClean(want) != absoluteClean(got)) return Error::New("tmux mapping project mismatch");
  return Error();
}

// With -v tmux prints only the option's value, and the newline after it is trimmed. A failed
// command, such as for a missing session or server, counts as not owned. Callers validate the
// mapping first, so an empty answer cannot equal the token.
bool TmuxAdapter::ownsSession(const Context& ctx, const std::optional<TmuxMapping>& m) const {
  if (!runner_ || !m) return false;
  Result<std::string> out =
      runner_->Run(ctx, {"show-options", "-v", "-t", tmuxExactTarget(m->Session), std::string(kTmuxOwnerOption)});
  if (!out.ok()) return false;
  return TrimSpace(*out) == m->OwnerToken;
}

// For the token "ab12" the condition reads "#{==:#{@tarnwick-owner},ab12}", which tmux expands to
// 1 or 0. The returned error tells whether tmux ran the command, not whether a session was killed,
// so Detach asks ownsSession again.
Error TmuxAdapter::killOwnedSession(const Context& ctx, const std::optional<TmuxMapping>& m) const {
  if (!runner_ || !m) return Error();
  // tmux compares the owner option with the token when it runs the kill,
  // so a session whose option changed in between is never killed.
  const std::string condition = Sprintf("#{==:#{%s},%s}", kTmuxOwnerOption, m->OwnerToken);
  return runner_
      ->Run(ctx, {"if-shell", "-t", tmuxExactTarget(m->Session), "-F", condition, "kill-session -t =" + m->Session, ""})
      .error();
}

// The checks run in a fixed order: given name, task, runner, existing mapping. The first failure
// decides the error code, and none of them has started a session yet.
TmuxResult TmuxAdapter::Attach(const Context& ctx, const std::string& project_dir, const std::string& task_id,
                               const std::string& session_name) {
  if (!session_name.empty()) {
    if (Error err = validateTmuxName(session_name)) return tmuxError(task_id, "tmux_invalid_name", err.Message());
  }
  Result<std::optional<TaskSnapshot>> task =
      store_ ? store_->GetTask(ctx, project_dir, task_id) : Result<std::optional<TaskSnapshot>>(Error::New("no store"));
  if (!task.ok()) return tmuxError(task_id, "tmux_task_error", "task lookup failed");
  if (!task->has_value()) return tmuxError(task_id, "task_not_found", "task not found");
  if (!runner_) return tmuxError(task_id, "tmux_unavailable", "tmux is not available");
  Result<std::optional<TmuxMapping>> existing = load(project_dir, task_id);
  if (!existing.ok()) return tmuxError(task_id, "tmux_mapping_failed", "mapping read failed");
  if (existing->has_value()) {
    if (!validateMapping(project_dir, task_id, *existing)) {
      // Once a mapping is marked stale, tmux is no longer asked about it; a new session with a new
      // token follows.
      if (!(*existing)->Stale && ownsSession(ctx, *existing)) {
        TmuxResult r;
        r.TaskID = task_id;
        r.Available = true;
        r.Idempotent = true;
        r.Mapping = **existing;
        return r;
      }
      (*existing)->Stale = true;
      // The mark is saved before the new session is tried, so if creation fails the file does not
      // go on describing a live session.
      if (save(**existing)) return tmuxError(task_id, "tmux_mapping_failed", "mapping update failed");
    } else if (removeMapping(project_dir, task_id)) {
      return tmuxError(task_id, "tmux_mapping_failed", "invalid mapping removal failed");
    }
  }
  const std::string name = session_name.empty() ? defaultTmuxSessionName(task_id) : session_name;
  // A generated name needs the check as well: the task id "a b" gives "tarnwick-a b", which has a
  // space.
  if (Error err = validateTmuxName(name)) return tmuxError(task_id, "tmux_invalid_name", err.Message());
  const std::string token = RandomHex(16);
  if (Error err = runner_->Run(ctx, {"new-session", "-d", "-s", name, "-n", std::string(kTmuxWindow)}).error()) {
    return tmuxError(task_id, "tmux_command_failed", "tmux session creation failed");
  }
  TmuxMapping m;
  m.SchemaVersion = 1;
  m.TaskID = task_id;
  m.ProjectDir = project_dir;
  m.Session = name;
  m.Window = std::string(kTmuxWindow);
  m.Pane = tmuxSessionPaneTarget(name);
  m.OwnerToken = token;
  m.CreatedAt = Now();
  m.Stale = false;
  // The marker is set before the mapping is saved, so a saved mapping never names a session that
  // was not yet marked.
  if (runner_->Run(ctx, {"set-option", "-t", tmuxExactTarget(name), std::string(kTmuxOwnerOption), token}).error()) {
    (void)killOwnedSession(ctx, m);
    return tmuxError(task_id, "tmux_command_failed", "tmux ownership marker failed");
  }
  if (save(m)) {
    (void)killOwnedSession(ctx, m);
    return tmuxError(task_id, "tmux_mapping_failed", "mapping write failed");
  }
  TmuxResult r;
  r.TaskID = task_id;
  r.Available = true;
  r.Mapping = std::move(m);
  return r;
}

TmuxResult TmuxAdapter::Status(const Context& ctx, const std::string& project_dir, const std::string& task_id) {
  Result<std::optional<TmuxMapping>> m = load(project_dir, task_id);
  if (!m.ok()) return tmuxError(task_id, "tmux_mapping_failed", "mapping read failed");
  TmuxResult r;
  r.TaskID = task_id;
  if (!m->has_value()) {
    // With no mapping, Available says only whether there is a runner to use.
    r.Available = runner_ != nullptr;
    return r;
  }
  if (validateMapping(project_dir, task_id, *m)) {
    return tmuxError(task_id, "tmux_mapping_failed", "mapping ownership validation failed");
  }
  // Without tmux the session cannot be checked, so only the returned copy is marked stale. The
  // file stays as it was, and a later call with tmux can still find the session alive.
  if (!runner_) {
    r.Mapping = **m;
    r.Mapping->Stale = true;
    return r;
  }
  if (!ownsSession(ctx, *m)) {
    (*m)->Stale = true;
    if (save(**m)) return tmuxError(task_id, "tmux_mapping_failed", "mapping update failed");
  }
  // Available stays true for a stale mapping, so callers have to look at Stale to learn whether
  // there is a session.
  r.Available = true;
  r.Mapping = **m;
  return r;
}

TmuxResult TmuxAdapter::Open(const Context& ctx, const std::string& project_dir, const std::string& task_id) {
  TmuxResult r = Status(ctx, project_dir, task_id);
  // Covers a failed Status, a task without a mapping and a stale mapping; each returns what Status
  // found without an error from the switch.
  if (!r.Mapping || r.Mapping->Stale) return r;
  if (!runner_ || runner_->Run(ctx, {"switch-client", "-t", r.Mapping->Pane}).error()) {
    r.Error = CtrlError{"tmux_command_failed", "tmux open failed"};
  }
  return r;
}

TmuxResult TmuxAdapter::Detach(const Context& ctx, const std::string& project_dir, const std::string& task_id) {
  Result<std::optional<TmuxMapping>> m = load(project_dir, task_id);
  if (!m.ok()) return tmuxError(task_id, "tmux_mapping_failed", "mapping read failed");
  TmuxResult r;
  r.TaskID = task_id;
  if (!m->has_value()) {
    r.Available = runner_ != nullptr;
    r.Idempotent = true;
    return r;
  }
  if (validateMapping(project_dir, task_id, *m)) {
    // An invalid mapping does not prove which session it means, so tmux is left alone and only the
    // file goes. The call still reports an error, and the next Detach finds nothing and succeeds
    // as idempotent.
    if (removeMapping(project_dir, task_id)) {
      return tmuxError(task_id, "tmux_mapping_failed", "invalid mapping removal failed");
    }
    return tmuxError(task_id, "tmux_mapping_failed", "mapping ownership validation failed");
  }
  // Without a runner, or for a mapping already marked stale, the file is removed and no command is
  // sent.
  if (runner_ && !(*m)->Stale) {
    if (!ownsSession(ctx, *m)) {
      (*m)->Stale = true;
    } else {
      (void)killOwnedSession(ctx, *m);
      // The kill's own result is ignored, and a token that still answers is the proof that it
      // failed. Returning here keeps the mapping, so Detach can be tried again.
      if (ownsSession(ctx, *m)) return tmuxError(task_id, "tmux_command_failed", "tmux detach failed");
    }
  }
  if (removeMapping(project_dir, task_id)) return tmuxError(task_id, "tmux_mapping_failed", "mapping removal failed");
  r.Available = runner_ != nullptr;
  // The mapping as it was before removal, with Stale set when the session did not carry the token.
  r.Mapping = **m;
  return r;
}

}  // namespace tw::taskmonitor
