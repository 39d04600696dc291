/*
 * Decides which programs named by a project's configuration take effect and remembers what the
 * user approved. A candidate is written as a JSON declaration, the workspace files its words name
 * are collected, and a SHA-256 digest over both identifies it. gatePrograms compares the merged
 * configuration with the user's held values, asks the store about that digest and falls back to
 * the user's value without an approval. A changed declaration or file gives another digest, so the
 * old approval no longer matches. The store rewrites its JSON file under a mutex and a lock file.
 */
#include "config/project_programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "base/context.h"
#include "base/crypto.h"
#include "base/environment.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/internal.h"
#include "config/paths.h"
#include "filelock/filelock.h"
#include "fileutil/atomic_write.h"
#include "fileutil/private_dirs.h"
#include "sandbox/writable_roots.h"
#include "workspaceid/fingerprint.h"

namespace tw::config {

const Error kErrProjectProgramApprovals = Error::New("project program approvals unavailable");
const Error kErrProjectProgramChanged = Error::New("workspace program changed since it was approved");

namespace {

// An empty list is written as null, not as []. The text feeds the digest, so changing this form
// would make stored approvals stop matching.
void WriteStringList(json::Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Follows the same rule as the lists: an empty map becomes null.
void WriteStringMap(json::Writer& w, const StringMap& m) {
  if (m.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

// Follows symbolic links, so a link is judged by its target. A failure for whatever reason reads
// as "not there".
bool StatFollow(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0;
}

// A TMPDIR that is set but empty counts as unset.
std::string TmpDirOrDefault() {
  std::string tmp = env::Get("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

// Streams a file into the hasher; false when it cannot be opened.
bool HashFile(Sha256Hasher& h, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Works in 64 KiB pieces, so a large program file never has to fit in memory.
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before data arrives, which is no reason to stop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return true;
}

// Compares the same six fields that DeclLSPServer writes. A field added to one belongs in the
// other too, or a changed server could pass as the user's own or get a digest that ignores the
// change.
bool SameLSPServer(const LSPServer& a, const LSPServer& b) {
  return std::tie(a.command, a.args, a.env, a.language_id, a.extensions, a.install_hint) ==
         std::tie(b.command, b.args, b.env, b.language_id, b.extensions, b.install_hint);
}

}  // namespace

// ---------------------------------------------------------------------------
// Declarations.

DeclWriter DeclString(std::string_view s) {
  // The text is copied into the closure, because the writer runs later and the view might no
  // longer be valid then.
  return [v = std::string(s)](json::Writer& w) { w.String(v); };
}

// Key names and their order are part of the digested text. Renaming or moving one changes the
// digest of every server and makes users approve them again.
DeclWriter DeclLSPServer(const LSPServer& server) {
  return [s = server](json::Writer& w) {
    w.BeginObject();
    w.Key("Command").String(s.command);
    w.Key("Args");
    WriteStringList(w, s.args);
    w.Key("Env");
    WriteStringMap(w, s.env);
    w.Key("LanguageID").String(s.language_id);
    w.Key("Extensions");
    WriteStringList(w, s.extensions);
    w.Key("InstallHint").String(s.install_hint);
    w.EndObject();
  };
}

// gatePrograms passes a copy with Enabled, Headless and ChromePath reset, so those three keys are
// constant in the browser declarations it builds.
DeclWriter DeclBrowser(const BrowserConfig& browser) {
  return [b = browser](json::Writer& w) {
    w.BeginObject();
    w.Key("Enabled").Bool(b.enabled);
    w.Key("Endpoint").String(b.endpoint);
    w.Key("AllowRemoteEndpoint").Bool(b.allow_remote_endpoint);
    w.Key("ChromePath").String(b.chrome_path);
    w.Key("ChromeArgs");
    WriteStringList(w, b.chrome_args);
    w.Key("UserDataDir").String(b.user_data_dir);
    w.Key("Headless").Bool(b.headless);
    w.EndObject();
  };
}

DeclWriter DeclProvider(const ProviderEntry& entry) {
  return [p = entry](json::Writer& w) {
    // An unset option becomes null, which keeps it apart from an explicit false in the digest.
    auto opt_bool = [&w](const std::optional<bool>& v) {
      if (v) {
        w.Bool(*v);
      } else {
        w.Null();
      }
    };
    w.BeginObject();
    w.Key("DisplayName").String(p.display_name);
    w.Key("Name").String(p.name);
    w.Key("Kind").String(p.kind);
    w.Key("BaseURL").String(p.base_url);
    w.Key("RequestURL").String(p.request_url);
    w.Key("Models");
    WriteStringList(w, p.models);
    w.Key("ModelsURL").String(p.models_url);
    w.Key("Default").String(p.default_model);
    w.Key("APIKeyEnv").String(p.api_key_env);
    w.Key("PresetID").String(p.preset_id);
    w.Key("PresetVersion").Int(p.preset_version);
    w.Key("Headers");
    WriteStringMap(w, p.headers);
    w.Key("ExtraBody");
    if (p.extra_body.empty()) {
      w.Null();
    } else {
      w.BeginObject();
      // The value is already JSON text, so it goes in as it stands. String would turn it into one
      // quoted string.
      for (const auto& [k, v] : p.extra_body) w.Key(k).Raw(v.str());
      w.EndObject();
    }
    w.Key("AuthHeader").Bool(p.auth_header);
    w.Key("ResponsesMode").String(p.responses_mode);
    w.Key("BalanceURL").String(p.balance_url);
    w.Key("ContextWindow").Int(p.context_window);
    w.Key("MaxOutputTokens").Int(p.max_output_tokens);
    w.Key("Prices");
    if (p.prices.empty()) {
      w.Null();
    } else {
      w.BeginObject();
      for (const auto& [k, v] : p.prices) {
        w.Key(k);
        w.Write(v);
      }
      w.EndObject();
    }
    w.Key("BillingCurrency").String(p.billing_currency);
    w.Key("BillingMode").String(p.billing_mode);
    w.Key("Thinking").String(p.thinking);
    w.Key("Effort").String(p.effort);
    w.Key("VisionDetail").String(p.vision_detail);
    w.Key("WebSearch");
    opt_bool(p.web_search);
    w.Key("ReasoningProtocol").String(p.reasoning_protocol);
    w.Key("SupportedEfforts");
    WriteStringList(w, p.supported_efforts);
    w.Key("DefaultEffort").String(p.default_effort);
    w.Key("ModelOverrides");
    if (p.model_overrides.empty()) {
      w.Null();
    } else {
      w.BeginObject();
      for (const auto& [k, o] : p.model_overrides) {
        w.Key(k).BeginObject();
        w.Key("DisplayName").String(o.display_name);
        w.Key("ReasoningProtocol").String(o.reasoning_protocol);
        w.Key("SupportedEfforts");
        // Unlike the plain lists, an override tells an absent list (null) from an empty one ([]),
        // so the two give different declarations.
        if (o.supported_efforts) {
          w.BeginArray();
          for (const std::string& e : *o.supported_efforts) w.String(e);
          w.EndArray();
        } else {
          w.Null();
        }
        w.Key("DefaultEffort").String(o.default_effort);
        w.Key("Vision");
        opt_bool(o.vision);
        w.Key("WebSearch");
        opt_bool(o.web_search);
        w.Key("ContextWindow").Int(o.context_window);
        w.Key("MaxOutputTokens").Int(o.max_output_tokens);
        w.EndObject();
      }
      w.EndObject();
    }
    w.Key("NoProxy").Bool(p.no_proxy);
    w.EndObject();
  };
}

// Wraps the kind's own fields with kind and name, so that equal settings under two names do not
// share a digest. The result is empty when the writer reports an error.
std::string projectProgramDeclaration(std::string_view kind, std::string_view name, const DeclWriter& decl) {
  json::Writer w;
  w.BeginObject();
  w.Key("Kind").String(kind);
  w.Key("Name").String(name);
  w.Key("Decl");
  decl(w);
  w.EndObject();
  std::string out = w.Take();
  return w.error() ? "" : out;
}

// ---------------------------------------------------------------------------
// Programs.

std::string projectProgramDigest(std::string_view declaration, const std::vector<std::string>& files) {
  // Hashes the declaration, then NUL, path, NUL and contents for each file. The separators keep
  // path and contents apart: path "a" with contents "bc" differs from path "ab" with contents "c".
  // File order counts as well.
  Sha256Hasher h;
  h.Update(declaration);
  for (const std::string& f : files) {
    // The length is given because a view built from the bare literal would stop at the NUL and be
    // empty.
    h.Update(std::string_view("\0", 1));
    h.Update(f);
    h.Update(std::string_view("\0", 1));
    // The marker, eleven bytes with its leading NUL, stands in for the contents, so a missing file
    // that appears later changes the digest.
    if (!HashFile(h, f)) h.Update(std::string_view("\0unreadable", 11));
  }
  return HexEncode(h.Finish());
}

// Reads the files again on every call, while the digest field keeps the state from when the
// program was built.
std::string ProjectProgram::currentDigest() const {
  return projectProgramDigest(declaration, files);
}

Error ProjectProgram::Verify() const {
  // Without files the digest rests on the declaration alone, which this object carries itself, so
  // there is nothing on disk to compare.
  if (files.empty()) return {};
  if (currentDigest() == digest) return {};
  return Errorf("%w: %s %q; approve it again with `tarnwick trust`", kErrProjectProgramChanged, kind, name);
}

// Returns the trimmed words plus the part after the first "=": "--config=./a.json" gives itself
// and "./a.json", and "a=b=c" gives itself and "b=c". Blank words and blank values are left out.
std::vector<std::string> namedWords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& raw : words) {
    std::string word(TrimSpace(raw));
    if (word.empty()) continue;
    out.push_back(word);
    if (size_t eq = word.find('='); eq != std::string::npos) {
      std::string value(TrimSpace(std::string_view(word).substr(eq + 1)));
      if (!value.empty()) out.push_back(std::move(value));
    }
  }
  return out;
}

std::vector<std::string> workspaceFilesNamed(std::string_view root, std::string_view base,
                                             const std::vector<std::string>& words) {
  std::vector<std::string> out;
  // Without a workspace root no file can belong to the workspace, so the digest covers the
  // declaration only.
  if (root.empty()) return out;
  std::vector<std::string> writable;
  for (const std::string& word : namedWords(words)) {
    std::string candidate;
    if (HasPrefix(word, "/")) {
      // A path with ".." skips the root check and stays a candidate wherever it leads.
      if (!Contains(word, "..")) {
        // The roots are built at the first absolute word that needs them and reused for the rest.
        if (writable.empty()) {
          writable = {std::string(root), TmpDirOrDefault()};
          for (std::string& r : sandbox::DefaultWritableRoots()) writable.push_back(std::move(r));
        }
        if (!inRoots(word, writable)) continue;  // an installed program: covered by its path
      }
      candidate = word;
    } else {
      // With base "/w" the word "tools/run.sh" becomes "/w/tools/run.sh". The path is not cleaned,
      // so "./a.json" is kept as "/w/./a.json".
      candidate = std::string(base.empty() ? root : base) + "/" + word;
    }
    struct stat st;
    // Something that exists must be a regular file, which also admits a bare word naming a file in
    // the base directory. Something missing stays if the word looks like a path: "build/x.sh" is
    // then hashed as unreadable, and creating it later calls for a new approval.
    if (StatFollow(candidate, st)) {
      if (!S_ISREG(st.st_mode)) continue;
    } else if (word.find_first_of("/\\.") == std::string::npos) {
      continue;  // a bare word: an option or a program on the search path
    }
    // Keeps the first occurrence, so the order follows the words and the digest is stable for the
    // same command line.
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(std::move(candidate));
  }
  return out;
}

ProjectProgram NewProjectProgram(std::string_view kind, std::string_view name, std::string_view detail,
                                 std::string_view root, std::string_view base, const DeclWriter& decl,
                                 const std::vector<std::string>& words) {
  ProjectProgram p;
  p.kind = std::string(kind);
  p.name = std::string(name);
  p.declaration = projectProgramDeclaration(kind, name, decl);
  p.files = workspaceFilesNamed(root, base, words);
  // The detail is what the user gets to see. It is not part of the digest, so its wording can
  // change without ending approvals.
  p.detail = TrimSpace(detail).empty() ? std::string(name) : std::string(detail);
  // Has to come last, as it reads the declaration and file list set above.
  p.digest = projectProgramDigest(p.declaration, p.files);
  return p;
}

// Describes a program given as one path instead of a command line. An absolute path to an existing
// regular file is hashed even outside the writable roots, unlike in workspaceFilesNamed, so
// replacing an installed tool with a different build needs a new approval. For other paths, such
// as "rg", the digest covers just the text.
ProjectProgram newSingleProgram(std::string_view kind, std::string_view name, std::string_view path,
                                std::string_view workspace) {
  ProjectProgram p = NewProjectProgram(kind, name, path, workspace, workspace, DeclString(path), {});
  struct stat st;
  if (HasPrefix(path, "/") && StatFollow(std::string(path), st) && S_ISREG(st.st_mode)) {
    p.files = {CleanPath(path)};
    // The digest made by NewProjectProgram saw an empty file list, so it has to be computed again.
    p.digest = projectProgramDigest(p.declaration, p.files);
  }
  return p;
}

// Puts a space before each pair so the result can be appended to a command: A=1 gives " A=1". It
// serves the displayed detail; the digest takes the environment from the declaration.
std::string EnvSummary(const StringMap& env) {
  std::string out;
  for (const auto& [k, v] : env) {
    out += ' ';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Walks from the path up to the top and compares device and inode with dir. This finds a directory
// reached under another spelling, as on a file system that ignores case, which a comparison of
// texts would miss. Parts that do not exist are stepped over.
bool sameFileAncestor(std::string_view dir, std::string_view path) {
  struct stat d;
  if (!StatFollow(std::string(dir), d)) return false;
  std::string cur(path);
  for (;;) {
    struct stat st;
    if (StatFollow(cur, st) && st.st_dev == d.st_dev && st.st_ino == d.st_ino) return true;
    std::string parent = Dir(cur);
    // The parent of "/" is "/" itself, which ends the walk.
    if (parent == cur) return false;
    cur = std::move(parent);
  }
}

bool inRoots(std::string_view path, const std::vector<std::string>& roots) {
  Result<std::string> resolved = evalSymlinksAllowMissing(path);
  // A path that cannot be resolved counts as inside, so callers treat it as writable rather than
  // as installed.
  if (!resolved.ok()) return true;
  for (const std::string& root : roots) {
    if (TrimSpace(root).empty()) continue;
    Result<std::string> r = evalSymlinksAllowMissing(root);
    // A root that cannot be resolved is still compared as written instead of being dropped.
    const std::string rr = r.ok() ? *r : root;
    if (pathWithinRoot(rr, *resolved) || sameFileAncestor(rr, *resolved)) return true;
  }
  return false;
}

// Collects the places treated as writable: the workspace, the temporary directory, the sandbox
// defaults and the configured allow_write entries with their variables expanded.
std::vector<std::string> Config::writableRoots(std::string_view workspace) const {
  std::vector<std::string> roots = {std::string(workspace), TmpDirOrDefault()};
  for (std::string& r : sandbox::DefaultWritableRoots()) roots.push_back(std::move(r));
  const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> v = env::Lookup(name);
    // An empty variable is passed on as unset, in line with how TMPDIR is handled.
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  for (const std::string& entry : sandbox.allow_write) {
    std::string expanded = expandVarsWithLookup(entry, lookup);
    // An entry that expands to nothing names no directory and is left out.
    if (!expanded.empty()) roots.push_back(std::move(expanded));
  }
  return roots;
}

// A bare name such as "rg" is not a path and gives false. An absolute path without ".." is tested
// against the writable roots if the workspace is known. The remaining forms, such as "./rg" or
// "/usr/../tmp/rg", count as writable without a look at the disk.
bool Config::namesWritablePath(std::string_view workspace, std::string_view raw) const {
  const std::string_view value = TrimSpace(raw);
  if (value.empty()) return false;
  if (value.find_first_of("/\\") == std::string_view::npos) return false;
  if (HasPrefix(value, "/") && !Contains(value, "..") && !workspace.empty()) {
    return inRoots(value, writableRoots(workspace));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The approval store.

Result<std::string> readWholeFile(std::string_view path) {
  // Errors keep their errno, which lets the stores tell a missing file from one that cannot be
  // read.
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", p, errno);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return ErrnoError("read", p, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Waits at most five seconds in one of two ways. With bound_local_wait the deadline sits in the
// context and covers the whole acquisition; otherwise the limit goes to the lock call as its
// external timeout under a background context. The caller must run the returned function to
// release the lock.
Result<std::function<void()>> lockTrustFile(std::string_view lock_path, bool bound_local_wait) {
  if (bound_local_wait) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    Result<filelock::Release> rel = filelock::Acquire(ctx, lock_path);
    cancel();
    if (!rel.ok()) return rel.error();
    return std::function<void()>(*rel);
  }
  Result<filelock::Release> rel =
      filelock::AcquireWithExternalTimeout(Background(), lock_path, std::chrono::seconds(5));
  if (!rel.ok()) return rel.error();
  return std::function<void()>(*rel);
}

// A null clock selects the real one. A clock passed in is not owned and must outlive the store. A
// blank dir leaves the path empty, which load and update report as an error, whereas the grants
// store reads it as no grants.
ProjectProgramStore::ProjectProgramStore(std::string_view dir, Clock* clock) : clock_(clock ? clock : &RealClock()) {
  if (!TrimSpace(dir).empty()) path_ = JoinPath(dir, "project-programs.json");
}

std::unique_ptr<ProjectProgramStore> NewProjectProgramStore(std::string_view dir) {
  return std::make_unique<ProjectProgramStore>(dir);
}

Result<ProgramApprovalFile> ProjectProgramStore::load() const {
  if (path_.empty()) return Errorf("%w: no Tarnwick home", kErrProjectProgramApprovals);
  ProgramApprovalFile file;
  Result<std::string> bytes = readWholeFile(path_);
  if (!bytes.ok()) {
    // No file yet means nothing has been approved, which is not a failure.
    if (Is(bytes.error(), kErrNotExist)) return file;
    return Errorf("%w: %w", kErrProjectProgramApprovals, bytes.error());
  }
  if (Error err = json::UnmarshalInto(*bytes, file)) {
    return Errorf("%w: %s: %w", kErrProjectProgramApprovals, path_, err);
  }
  return file;
}

// Workspace, kind, name and digest must all match. The digest is the one stored in the program;
// the files are not read again here, which is the job of Verify.
Result<bool> ProjectProgramStore::Approved(std::string_view workspace, const ProjectProgram& program) const {
  TW_ASSIGN_OR_RETURN(ProgramApprovalFile file, load());
  const std::string ws = workspaceid::PathFingerprint(workspace);
  if (ws.empty()) return false;
  for (const ProgramApproval& a : file.approvals) {
    if (a.workspace == ws && a.kind == program.kind && a.name == program.name && a.digest == program.digest) {
      return true;
    }
  }
  return false;
}

Error ProjectProgramStore::Approve(std::string_view workspace, const std::vector<ProjectProgram>& programs) {
  const std::string ws = workspaceid::PathFingerprint(workspace);
  if (ws.empty()) return Errorf("%w: no workspace to approve for", kErrProjectProgramApprovals);
  const std::string now = FormatRFC3339Nano(clock_->Now());
  return update([&](std::vector<ProgramApproval>& approvals) {
    for (const ProjectProgram& p : programs) {
      // Removing the earlier entry first leaves one approval per workspace, kind and name, so a
      // former digest stops counting. If the list names a program twice, the later one wins.
      std::erase_if(approvals, [&](const ProgramApproval& a) {
        return a.workspace == ws && a.kind == p.kind && a.name == p.name;
      });
      approvals.push_back(ProgramApproval{ws, p.kind, p.name, p.digest, now});
    }
  });
}

// Drops the workspace's approvals of every kind. The file is written again even when none matched.
Error ProjectProgramStore::Revoke(std::string_view workspace) {
  const std::string ws = workspaceid::PathFingerprint(workspace);
  return update([&](std::vector<ProgramApproval>& approvals) {
    std::erase_if(approvals, [&](const ProgramApproval& a) { return a.workspace == ws; });
  });
}

Error ProjectProgramStore::update(const std::function<void(std::vector<ProgramApproval>&)>& change) {
  if (path_.empty()) return Errorf("%w: no Tarnwick home", kErrProjectProgramApprovals);
  // The mutex orders threads that share this store, and the lock file below orders other stores
  // and processes.
  std::lock_guard lock(mu_);
  const std::string dir = Dir(path_);
  // The directory must exist before the lock file can be created in it.
  if (Error err = fileutil::MakePrivateDirs(CleanPath(dir))) return Errorf("%w: %w", kErrProjectProgramApprovals, err);
  Result<std::function<void()>> release = lockTrustFile(JoinPath(dir, ".project-programs.lock"), true);
  if (!release.ok()) return Errorf("%w: %w", kErrProjectProgramApprovals, release.error());
  // Declared after the mutex guard and so destroyed before it: the lock file is released while the
  // mutex is still held.
  struct Unlock {
    std::function<void()> fn;
    ~Unlock() { fn(); }
  } unlock{*release};
  // Read under the lock, so the change applies to the latest state. A file that does not decode
  // returns here and stays as it is.
  TW_ASSIGN_OR_RETURN(ProgramApprovalFile file, load());
  change(file.approvals);
  file.version = 1;
  Result<std::string> text = json::MarshalIndent(file, "", "  ");
  if (!text.ok()) return Errorf("%w: %w", kErrProjectProgramApprovals, text.error());
  if (Error err = fileutil::AtomicWriteFileStrict(path_, *text + "\n", 0600)) {
    return Errorf("%w: %w", kErrProjectProgramApprovals, err);
  }
  return {};
}

// ---------------------------------------------------------------------------
// The gate.

bool admit(Config& cfg, const ProjectProgramStore& store, std::string_view workspace, std::string_view key,
           ProjectProgram program) {
  // A failed lookup refuses the program just as a missing approval does, but with its own reason,
  // so the user can tell a broken store from a pending decision.
  Result<bool> approved = store.Approved(workspace, program);
  if (!approved.ok()) {
    cfg.ignoreProject(key, program.detail, kReasonApprovalStoreUnavailable);
  } else if (!*approved) {
    cfg.ignoreProject(key, program.detail, kReasonAwaitingApproval);
  }
  // The program is recorded either way, as admitted or pending. It is moved last because its
  // detail is needed above.
  const bool ok = approved.ok() && *approved;
  (ok ? cfg.project_scope.admitted : cfg.project_scope.pending).push_back(std::move(program));
  return ok;
}

// On entry cfg holds the merged values and held the user's own. Each part that differs is gated
// separately, so one refusal leaves the others in force. On return the differing values that
// remain are approved ones.
void gatePrograms(const HeldScope& held, Config& cfg, const ProjectProgramStore& store, std::string_view workspace) {
  // current points into cfg and user into held, so a refusal can restore the field in place.
  struct Single {
    std::string_view kind;
    std::string_view key;
    std::string* current;
    const std::string* user;
  };
  const Single singles[] = {
      {"shell_path", "tools.shell.path", &cfg.tools.shell.path, &held.shell.path},
      {"rg_path", "tools.search.rg_path", &cfg.tools.search.rg_path, &held.rg_path},
      {"browser", "browser.chrome_path", &cfg.browser.chrome_path, &held.browser.chrome_path},
  };
  for (const Single& s : singles) {
    if (*s.current == *s.user) continue;
    // Checked before the approval, so a program in a writable place is refused even if its digest
    // was approved once.
    if (cfg.namesWritablePath(workspace, *s.current)) {
      cfg.ignoreProject(s.key, *s.current, kReasonProgramInWritableLocation);
      *s.current = *s.user;
      continue;
    }
    ProjectProgram p = newSingleProgram(s.kind, s.key, *s.current, workspace);
    if (!admit(cfg, store, workspace, s.key, std::move(p))) *s.current = *s.user;
  }

  // The remaining browser settings form one program of their own, next to the chrome path gated
  // above.
  BrowserConfig& b = cfg.browser;
  const BrowserConfig& hb = held.browser;
  if (std::tie(b.endpoint, b.allow_remote_endpoint, b.chrome_args, b.user_data_dir) !=
      std::tie(hb.endpoint, hb.allow_remote_endpoint, hb.chrome_args, hb.user_data_dir)) {
    // Resets what this approval should not depend on: switching headless on or off asks for
    // nothing new, and the chrome path has its own approval.
    BrowserConfig decl = b;
    decl.enabled = false;
    decl.headless = false;
    decl.chrome_path.clear();
    ProjectProgram p =
        NewProjectProgram("browser", "browser", b.chrome_path, workspace, workspace, DeclBrowser(decl), b.chrome_args);
    if (!admit(cfg, store, workspace, "browser", std::move(p))) {
      // The four settings were approved as a unit, so they are restored as a unit, without mixing
      // project and user values.
      b.endpoint = hb.endpoint;
      b.allow_remote_endpoint = hb.allow_remote_endpoint;
      b.chrome_args = hb.chrome_args;
      b.user_data_dir = hb.user_data_dir;
    }
  }

  // Starts from the user's servers and adds approved ones. A refused server thus leaves the user's
  // server of that name, or none, and user servers absent from cfg stay.
  std::map<std::string, LSPServer> result = held.lsp_servers;
  for (const auto& [name, server] : cfg.lsp.servers) {
    auto user = held.lsp_servers.find(name);
    if (user != held.lsp_servers.end() && SameLSPServer(user->second, server)) continue;
    // The same words serve twice, as the displayed command and as the source of file names for the
    // digest.
    std::vector<std::string> words = {server.command};
    words.insert(words.end(), server.args.begin(), server.args.end());
    const std::string detail(TrimSpace(Join(words, " ") + EnvSummary(server.env)));
    ProjectProgram p = NewProjectProgram("lsp", name, detail, workspace, workspace, DeclLSPServer(server), words);
    if (admit(cfg, store, workspace, "lsp.servers." + name, std::move(p))) result[name] = server;
  }
  // Assigned after the loop, because the loop still walks the old map.
  cfg.lsp.servers = std::move(result);

  // The programs of environment.tools run at every session start (their
  // version probe), so a project's entry is a project program like any
  // other: it stands only once approved, the user's entry otherwise.
  StringMap tools = held.environment_tools;
  for (const auto& [name, path] : cfg.environment.tools) {
    auto user = held.environment_tools.find(name);
    if (user != held.environment_tools.end() && user->second == path) continue;
    const std::string key = "environment.tools." + name;
    // Here a refusal needs no restoring, as tools already holds the user's entry if there is one.
    if (cfg.namesWritablePath(workspace, path)) {
      cfg.ignoreProject(key, path, kReasonProgramInWritableLocation);
      continue;
    }
    // The full key, such as "environment.tools.go", is also the program's name, so an approval for
    // one tool does not cover another with the same path.
    if (admit(cfg, store, workspace, key, newSingleProgram("environment_tool", key, path, workspace))) {
      tools[name] = path;
    }
  }
  cfg.environment.tools = std::move(tools);
}

TW_JSON_DEFINE(ProgramApproval);
TW_JSON_DEFINE(ProgramApprovalFile);

}  // namespace tw::config
