// Write access of shell calls and the hints added after sandbox denials.

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/unique_fd.h"
#include "sandbox/denial.h"
#include "sandbox/git_metadata.h"
#include "sandbox/writable_roots.h"
#include "tool/builtin/bash.h"

namespace tw::tool::builtin {

namespace {

// Written in lower case because they are searched for in the lowered text of denialText. One of
// them anywhere in that text is enough.
constexpr std::string_view kDenialPhrases[] = {
    "operation not permitted",
    "read-only file system",
    "erofs",
    "access is denied",
    "permissionerror: [errno 13] permission denied",
};

// A bare "permission denied" counts only on a line that starts with one of these commands: "mkdir:
// ... Permission denied" matches once lowered, "the build said: permission denied" does not. The
// pattern expects lowered text. The object is built once and never deleted, so it stays usable
// during program exit.
const RE2& shellUtilityDenial() {
  static const RE2* re = new RE2(
      R"((?m)^(?:bash|zsh|sh|dash|fish|mkdir|touch|cp|mv|rm|ln|install|tee|cat|chmod|chown):[^\n]*permission denied\b)");
  return *re;
}

const RE2& childProcessDenial() {
  static const RE2* re = new RE2(R"(\b(?:spawn(?:sync)?|exec(?:file|sync)?)\s+eperm\b)");
  return *re;
}

// Runs on the raw output, hence the case-insensitive flag: lowering the text first would spoil the
// captured path. From "touch: cannot touch '/r/refs/x': Read-only file system" it captures
// /r/refs/x.
const RE2& quotedDeniedPath() {
  static const RE2* re =
      new RE2(R"((?im)['"]([^'"\n]+)['"]:[ \t]*(?:operation not permitted|read-only file system|permission denied))");
  return *re;
}

constexpr std::string_view kChildProcessHint =
    "The command encountered a permission denial under the OS sandbox. Additional writable directories may not "
    "resolve a child-process or named-object denial.";

constexpr std::string_view kGeneralHint =
    "The OS sandbox blocked a write outside the approved writable roots. Retry the same command with structured "
    "additional_write_dirs naming the exact directories (no globs), plus a justification. Example: "
    "{\"command\":\"mkdir -p ~/.local/bin && cp tool ~/.local/bin/tool\",\"additional_write_dirs\":[\"~/.local\"],"
    "\"justification\":\"install the user-requested local command\"}. Do not retry unconfined and do not omit the "
    "directories.";

bool isPathByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/' || c == '\\' || c == '~';
}

// The newline between the parts lets a line-start pattern match at the start of the error message,
// and keeps a phrase from matching across the two.
std::string denialText(std::string_view output, const Error& err) {
  return ToLowerASCII(output) + "\n" + ToLowerASCII(err.Message());
}

// Resolves p (relative to base when not absolute).
std::string resolveAgainst(std::string_view base, std::string_view p) {
  // Failure to resolve is told by an empty string, which the callers must test for.
  std::string joined = IsAbs(p) ? std::string(p) : JoinPath(base, p);
  Result<std::string> r = sandbox::EvalSymlinks(joined);
  return r.ok() ? *r : "";
}

// A directory, or a regular file, at path without following a final link.
bool isKind(const std::string& path, mode_t kind) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

}  // namespace

// Checks the arguments alone and touches no file. An empty Error means they are acceptable. The
// permission rules come before the early return for an empty directory list, so they hold for
// calls that name no directories too.
Error validateBashWriteDirs(const bashParams& params) {
  const std::string_view perm = TrimSpace(params.sandbox_permissions);
  if (!perm.empty() && perm != "workspace-write" && perm != "danger-full-access") {
    return Error::New("sandbox_permissions must be workspace-write or danger-full-access");
  }
  const bool justified = !TrimSpace(params.justification).empty();
  if (!perm.empty() && !justified) return Error::New("justification is required when sandbox_permissions is set");
  // The identifier is the one that appendSandboxWriteHint hands out after a denial, so full access
  // cannot be asked for without naming one.
  if (perm == "danger-full-access" && TrimSpace(params.denial_id).empty()) {
    return Error::New("denial_id is required when sandbox_permissions is danger-full-access");
  }
  if (params.additional_write_dirs.empty()) return {};
  if (!justified) return Error::New("justification is required when additional_write_dirs is set");
  for (const std::string& raw : params.additional_write_dirs) {
    // Entries are checked and quoted in trimmed form: " /a/b* " is reported as "/a/b*".
    const std::string_view dir = TrimSpace(raw);
    if (dir.empty()) return Error::New("additional_write_dirs entries must be non-empty directories");
    if (dir.find_first_of("*?[") != std::string_view::npos) {
      return Errorf("additional_write_dirs %q must be a concrete directory, not a glob", dir);
    }
  }
  return {};
}

// Returns the output unchanged or with one hint appended; runJob relies on this when it compares
// lengths to find the added part. The cases are tried from the most specific to the general one.
std::string appendSandboxWriteHint(std::string_view output, const Error& err, std::string_view preset,
                                   std::string_view work_dir, const bashParams& params,
                                   const sandbox::Confinement& confinement) {
  const std::string_view trimmed_preset = TrimSpace(preset);
  if (!confinement.Enforce() || trimmed_preset == "danger-full-access") return std::string(output);
  // This check comes before the denial test and does not look at err, since a command can hide the
  // failed write and still exit 0.
  std::vector<std::string> named = gitMetadataNamedIn(output, work_dir, confinement);
  if (!named.empty()) {
    std::string hint = "[host] sandbox.git_metadata_protected: " + Join(named, ", ") +
                       " is Git configuration or hooks that the host's own git reads, so the sandbox keeps it "
                       "read-only; a write there did not happen even if the command exited 0. additional_write_dirs "
                       "cannot grant it, and everything else under .git stays writable.";
    std::string id = sandbox::IssueDenial(params.command, trimmed_preset);
    // Without an identifier the hint simply leaves out the full-access route.
    if (!id.empty()) {
      hint +=
          " If the user asked for exactly this change, request danger-full-access for this exact retry with "
          "denial_id " +
          id + ".";
    }
    return appendHint(output, hint);
  }
  if (!looksLikeSandboxWriteDenial(output, err)) return std::string(output);
  std::string hint;
  // Child-process denials are tested before the worktree case, because naming more directories may
  // not cure them.
  if (RE2::PartialMatch(denialText(output, err), childProcessDenial())) {
    hint = kChildProcessHint;
  } else if (std::vector<std::string> dirs = gitWorktreeWriteDirs(work_dir, output, confinement.write_roots);
             !dirs.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (i > 0) list += ",";
      list += json::Quote(dirs[i]);
    }
    list += "]";
    hint = "Git worktree metadata is outside the writable workspace. Retry this command with additional_write_dirs: " +
           list + " and a justification; the host will request approval for these directories.";
  } else if (!params.additional_write_dirs.empty()) {
    // The call already named extra directories and was still denied, so the general advice to name
    // some would only repeat what was tried.
    hint = kChildProcessHint;
  } else {
    hint = kGeneralHint;
  }
  std::string id = sandbox::IssueDenial(params.command, trimmed_preset);
  if (!id.empty()) {
    hint +=
        " If the command cannot be expressed with additional_write_dirs, request danger-full-access for this "
        "exact retry with denial_id " +
        id + ".";
  }
  return appendHint(output, hint);
}

bool looksLikeSandboxWriteDenial(std::string_view output, const Error& err) {
  // A command that succeeded is not treated as denied, whatever its output says.
  if (!err) return false;
  const std::string text = denialText(output, err);
  for (std::string_view phrase : kDenialPhrases) {
    if (Contains(text, phrase)) return true;
  }
  return RE2::PartialMatch(text, shellUtilityDenial()) || RE2::PartialMatch(text, childProcessDenial());
}

// Finds spelling as a whole path and not as part of a longer one. For ".git/hooks/", the text
// "sub/.git/hooks/x" does not count because a path byte stands before the match.
bool containsPathToken(std::string_view text, std::string_view spelling) {
  if (spelling.empty()) return false;
  // A spelling that ends in a slash names a directory, so anything may follow it; other spellings
  // must end where the path ends.
  const bool open_end = HasSuffix(spelling, "/");
  // A rejected match does not end the search: in "x .git/config.bak .git/config" the first hit
  // fails on the dot after it and the second is accepted.
  for (size_t at = text.find(spelling); at != std::string_view::npos; at = text.find(spelling, at + 1)) {
    if (at > 0 && isPathByte(static_cast<unsigned char>(text[at - 1]))) continue;
    const size_t after = at + spelling.size();
    if (!open_end && after < text.size() && isPathByte(static_cast<unsigned char>(text[after]))) continue;
    return true;
  }
  return false;
}

// Returns the protected git paths that the output mentions, each in the spelling that was found.
std::vector<std::string> gitMetadataNamedIn(std::string_view output, std::string_view work_dir,
                                            const sandbox::Confinement& confinement) {
  std::vector<std::string> named;
  if (output.empty()) return named;
  std::string base;
  if (!TrimSpace(work_dir).empty()) {
    Result<std::string> r = sandbox::ResolveAbsPath(work_dir);
    if (r.ok()) base = *r;
  }
  for (const std::string& path : sandbox::GitMetadataPaths(confinement)) {
    std::vector<std::string> spellings = {path};
    if (!base.empty() && sandbox::PathWithin(base, path)) {
      Result<std::string> rel = RelPath(base, path);
      // The trailing slash is put back so that the relative form still matches files below the
      // directory. With base /w, the path /w/.git/hooks/ is also searched for as .git/hooks/.
      if (rel.ok() && *rel != ".") spellings.push_back(HasSuffix(path, "/") ? *rel + "/" : *rel);
    }
    for (const std::string& s : spellings) {
      if (containsPathToken(output, s)) {
        named.push_back(s);
        // One spelling is enough; without the break a path could be listed twice.
        break;
      }
    }
  }
  return named;
}

// Gives the directories to request when a linked worktree's command was denied inside the main
// repository. It is empty when the denial is not of that kind or the roots already cover them, and
// the caller then moves on to its next hint.
std::vector<std::string> gitWorktreeWriteDirs(std::string_view work_dir, std::string_view output,
                                              const std::vector<std::string>& roots) {
  std::optional<std::pair<std::string, std::string>> dirs = linkedGitMetadataDirs(work_dir);
  if (!dirs) return {};
  std::string denied;
  // Only a quoted absolute path is used; a relative one depends on the directory the command was
  // in at that moment.
  if (!RE2::PartialMatch(output, quotedDeniedPath(), &denied) || !HasPrefix(denied, "/")) return {};
  Result<std::string> resolved = sandbox::ResolveAbsPath(denied);
  if (!resolved.ok()) return {};
  const std::string& meta = dirs->first;
  const std::string objects = JoinPath(dirs->second, "objects");
  const std::string refs = JoinPath(dirs->second, "refs");
  const std::string logs = JoinPath(dirs->second, "logs");
  const std::string& p = *resolved;
  if (!sandbox::PathWithin(meta, p) && !sandbox::PathWithin(objects, p) && !sandbox::PathWithin(refs, p) &&
      !sandbox::PathWithin(logs, p)) {
    return {};
  }
  // The worktree's own metadata and the object store are proposed together whichever was denied;
  // refs and logs only when the denied path lies in them. A denial at refs/x therefore gives meta,
  // objects and refs.
  std::vector<std::string> candidates = {meta, objects};
  if (sandbox::PathWithin(refs, p)) candidates.push_back(refs);
  if (sandbox::PathWithin(logs, p)) candidates.push_back(logs);
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    bool covered = std::any_of(roots.begin(), roots.end(),
                               [&](const std::string& r) { return sandbox::PathWithin(sandbox::canonicalDir(r), c); });
    if (!covered) out.push_back(c);
  }
  return out;
}

// Climbs from work_dir to the nearest .git and returns the worktree's metadata directory and the
// common git directory. The links are checked in both directions, so a .git file that merely
// points at some directory is not enough. A relative work_dir gives nothing.
std::optional<std::pair<std::string, std::string>> linkedGitMetadataDirs(std::string_view work_dir) {
  std::string dir = CleanPath(work_dir);
  while (IsAbs(dir)) {
    const std::string dot_git = JoinPath(dir, ".git");
    Result<std::string> text = readSmallGitFile(dot_git);
    if (text.ok()) {
      if (!HasPrefix(*text, "gitdir: ")) return std::nullopt;
      // The 8 is the length of "gitdir: ". A relative target counts from the directory that holds
      // the .git file.
      std::string meta = resolveAgainst(dir, TrimSpace(std::string_view(*text).substr(8)));
      if (meta.empty()) return std::nullopt;
      Result<std::string> commondir = readSmallGitFile(JoinPath(meta, "commondir"));
      if (!commondir.ok()) return std::nullopt;
      std::string common = resolveAgainst(meta, *commondir);
      // The metadata must sit directly under worktrees of the common directory, as in
      // /r/.git/worktrees/wt with /r/.git.
      if (common.empty() || Dir(meta) != JoinPath(common, "worktrees")) return std::nullopt;
      Result<std::string> gitdir = readSmallGitFile(JoinPath(meta, "gitdir"));
      if (!gitdir.ok()) return std::nullopt;
      std::string back = IsAbs(*gitdir) ? *gitdir : JoinPath(meta, *gitdir);
      Result<std::string> back_resolved = sandbox::ResolveAbsPath(back);
      Result<std::string> found = sandbox::ResolveAbsPath(dot_git);
      // The metadata's gitdir file has to lead back to the .git file that was found; otherwise it
      // belongs to another worktree.
      if (!back_resolved.ok() || !found.ok() || *back_resolved != *found) return std::nullopt;
      if (!isKind(JoinPath(common, "objects"), S_IFDIR) || !isKind(JoinPath(common, "refs"), S_IFDIR) ||
          !isKind(JoinPath(common, "HEAD"), S_IFREG)) {
        return std::nullopt;
      }
      return std::make_pair(meta, common);
    }
    // Only a missing .git lets the climb go on. In an ordinary repository .git is a directory,
    // which fails the regular-file check, so the search ends there without a result.
    if (!Is(text.error(), kErrNotExist)) return std::nullopt;
    std::string parent = Dir(dir);
    // The root is its own parent, which ends the loop.
    if (parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

Result<std::string> readSmallGitFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. The type is then checked on the open descriptor, so the file that was
  // checked is the one that is read.
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return ErrnoError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) {
    return Errorf("not a small regular Git metadata file: %s", path);
  }
  // One byte more than the limit, so that a file that grew after fstat is noticed: 4097 bytes read
  // means too large.
  std::string buf(4097, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 4096) return Errorf("not a small regular Git metadata file: %s", path);
  buf.resize(got);
  return std::string(TrimSpace(buf));
}

}  // namespace tw::tool::builtin
