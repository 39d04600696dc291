/*
 * Finds and checks the active version of an installation laid out as a root directory with a
 * current.json pointer and one directory per version under versions/. Reading the pointer goes
 * from the root check through strict decoding to checks on disk, and the functions that look for a
 * desktop binary or a relaunch path build on that result. Nothing is cached, so each call reads
 * the file system again. Paths are inspected with lstat, so a symlink is seen as a link and not as
 * its target.
 */
#include "installlayout/installlayout.h"

#include <errno.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"

namespace tw::installlayout {

TW_JSON_DEFINE(CurrentPointer);

namespace {

const RE2& versionPattern() {
  static const RE2* re = new RE2(R"(^v[0-9]+(?:\.[0-9]+){1,3}(?:-[0-9A-Za-z.-]+)?$)");
  return *re;
}
// Compiled when the package is loaded, not at the first check.
[[maybe_unused]] const RE2& kVersionPatternAtLoad = versionPattern();

Result<struct stat> lstatOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return ErrnoError("lstat", path, errno);
  return st;
}

// A failed lstat counts as not regular, so a missing file and an unreadable path look the same to
// callers.
bool isRegular(const std::string& path) {
  Result<struct stat> st = lstatOf(path);
  return st.ok() && S_ISREG(st->st_mode);
}

}  // namespace

Result<std::string> cleanInstallRoot(std::string_view path) {
  std::string root = CleanPath(TrimSpace(path));
  if (TrimSpace(path).empty() || root == ".") return Error::New("installlayout: install root is empty");
  if (!IsAbs(root)) return Error::New("installlayout: install root must be absolute");
  // lstat reports a link in the last component as a link, so a root that is itself a symlink fails
  // the directory test below.
  Result<struct stat> st = lstatOf(root);
  if (!st.ok()) return Errorf("installlayout: install root: %w", st.error());
  if (!S_ISDIR(st->st_mode)) return Error::New("installlayout: install root must be a real directory");
  return root;
}

// Works on the bytes alone and does not touch the disk; ReadCurrent adds the directory check.
// Unknown fields are refused, while field names match in any letter case.
Result<CurrentPointer> DecodeCurrent(std::string_view bytes) {
  CurrentPointer p;
  json::DecodeOptions options;
  options.refuse_unknown = true;
  options.fold_case = true;
  Result<size_t> end = json::UnmarshalFirst(bytes, p, options);
  if (!end.ok()) return Errorf("installlayout: decode current.json: %w", end.error());
  Error syntax;
  // UnmarshalFirst stops after the first value, so the rest is classified separately: a second
  // JSON value and malformed text each get their own error.
  switch (json::ClassifyRemainder(bytes.substr(*end), &syntax)) {
    case json::Remainder::kNone:
      break;
    case json::Remainder::kValue:
      return Error::New("installlayout: decode current.json: trailing JSON value");
    case json::Remainder::kInvalid:
      return Errorf("installlayout: decode current.json: %w", syntax);
  }
  if (p.schema_version != 1) return Errorf("installlayout: current.json schema %d is unsupported", p.schema_version);
  TW_TRY(ValidateVersionName(p.active_version));
  TW_TRY(ValidateActiveDirRelative(p.active_version, p.active_dir));
  return p;
}

Result<CurrentPointer> ReadCurrent(std::string_view root_view) {
  TW_ASSIGN_OR_RETURN(std::string root, cleanInstallRoot(root_view));
  TW_ASSIGN_OR_RETURN(std::string bytes, ReadWholeFile(JoinPath(root, "current.json")));
  TW_ASSIGN_OR_RETURN(CurrentPointer p, DecodeCurrent(bytes));
  // Needs the decoded pointer, and makes a successful read mean that the version directory existed
  // at that moment.
  TW_TRY(ValidateActiveDir(root, p.active_version, p.active_dir));
  return p;
}

// False for each kind of failure: no file, malformed JSON, an unsupported schema or a missing
// version directory. Callers that need the reason use ReadCurrent.
bool HasCurrent(std::string_view root) {
  return ReadCurrent(root).ok();
}

Error ValidateVersionName(std::string_view version) {
  std::string_view v = TrimSpace(version);
  if (v.empty()) return Error::New("installlayout: activeVersion is empty");
  // The pattern's suffix may contain dots, so "v1.2-a..b" would match it; the separate ".." search
  // is what refuses such a name.
  if (v.find('\\') != std::string_view::npos || v.find('/') != std::string_view::npos ||
      v.find("..") != std::string_view::npos || !RE2::FullMatch(v, versionPattern())) {
    return Errorf("installlayout: activeVersion %q is invalid", std::string(v));
  }
  return {};
}

std::string VersionDirRelative(std::string_view version) {
  return "versions/" + std::string(version);
}

Error ValidateActiveDirRelative(std::string_view version, std::string_view active_dir) {
  TW_TRY(ValidateVersionName(version));
  std::string_view dir = TrimSpace(active_dir);
  if (dir.empty()) return Error::New("installlayout: activeDir is empty");
  if (dir.starts_with('/')) return Error::New("installlayout: activeDir must be relative");
  if (dir.starts_with("../") || dir.find("/../") != std::string_view::npos || dir.ends_with("/..") || dir == "..") {
    return Error::New("installlayout: activeDir must not contain path traversal");
  }
  // The comparison is exact and the path is not cleaned first: for v1.2.0 only "versions/v1.2.0"
  // passes, and "versions/v1.2.0/" fails. The checks above give common mistakes a clearer message.
  const std::string want = VersionDirRelative(version);
  if (dir != want) return Errorf("installlayout: activeDir %q must equal %q", std::string(dir), want);
  return {};
}

Error ValidateActiveDir(std::string_view root_view, std::string_view version, std::string_view active_dir) {
  TW_ASSIGN_OR_RETURN(std::string root, cleanInstallRoot(root_view));
  TW_TRY(ValidateActiveDirRelative(version, active_dir));
  const std::string rel_dir(TrimSpace(active_dir));
  const std::string joined = JoinPath(root, rel_dir);
  Result<std::string> rel = RelPath(root, joined);
  if (!rel.ok() || rel->starts_with("..") || IsAbs(*rel))
    return Error::New("installlayout: activeDir escapes install root");
  Result<struct stat> st = lstatOf(joined);
  if (!st.ok()) return Errorf("installlayout: active version directory: %w", st.error());
  if (!S_ISDIR(st->st_mode)) return Error::New("installlayout: active version path is not a real directory");
  // The lstat above tests only the last component. This walk also catches a link higher up, such
  // as versions/ itself.
  return rejectSymlinkPathComponents(root, *rel);
}

// For base "/opt/app" and rel "versions/v1.2.0" it inspects /opt/app/versions, then
// /opt/app/versions/v1.2.0. The base is not inspected, and a missing component is an error.
Error rejectSymlinkPathComponents(std::string_view base, std::string_view rel) {
  std::string at(base);
  for (const std::string& part : Split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    at = JoinPath(at, part);
    Result<struct stat> st = lstatOf(at);
    if (!st.ok()) return Errorf("installlayout: inspect %s: %w", part, st.error());
    if (S_ISLNK(st->st_mode)) return Errorf("installlayout: symlink component %q is not allowed", part);
  }
  return {};
}

Result<std::string> ActiveDesktopPath(std::string_view root_view) {
  TW_ASSIGN_OR_RETURN(std::string root, cleanInstallRoot(root_view));
  TW_ASSIGN_OR_RETURN(CurrentPointer p, ReadCurrent(root));
  // Validation ignores whitespace around activeDir but the decoded pointer still carries it, so it
  // is trimmed again before joining.
  const std::string path = JoinPath(root, TrimSpace(p.active_dir), "tarnwick-desktop");
  Result<struct stat> st = lstatOf(path);
  if (!st.ok()) return Errorf("installlayout: active desktop binary: %w", st.error());
  if (!S_ISREG(st->st_mode)) return Error::New("installlayout: active desktop binary is not a regular file");
  return path;
}

// Walks upward from the path's directory to the nearest one with a valid pointer. From
// /opt/app/versions/v1.2.0/tarnwick-desktop it reaches /opt/app/versions and returns /opt/app by
// name alone, so a returned root need not have a valid current.json.
Result<std::string> ResolveInstallRoot(std::string_view path_view) {
  std::string path = CleanPath(TrimSpace(path_view));
  if (TrimSpace(path_view).empty()) return Error::New("installlayout: empty path");
  TW_ASSIGN_OR_RETURN(struct stat st, lstatOf(path));
  const std::string start = S_ISDIR(st.st_mode) ? path : Dir(path);
  std::string at = start;
  for (;;) {
    if (HasCurrent(at)) return at;
    // At the top without a match, the answer is the starting directory, not the last one visited.
    if (at == "/" || at == "." || Dir(at) == at) return start;
    if (Base(at) == "versions") return Dir(at);
    at = Dir(at);
  }
}

std::string siblingDesktopPath(std::string_view dir) {
  std::string path = JoinPath(dir, "tarnwick-desktop");
  return isRegular(path) ? path : "";
}

Result<std::string> StableRelaunchPath(std::string_view root_view) {
  TW_ASSIGN_OR_RETURN(std::string root, cleanInstallRoot(root_view));
  // The launcher comes first because its path lies outside versions/ and stays the same when the
  // active version changes.
  const std::string launcher = JoinPath(root, "tarnwick-launcher");
  if (isRegular(launcher)) return launcher;
  // Once a valid pointer exists its result is final: a missing desktop binary is returned as an
  // error and the sibling is not tried.
  if (HasCurrent(root)) return ActiveDesktopPath(root);
  if (std::string sibling = siblingDesktopPath(root); !sibling.empty()) return sibling;
  return Errorf("installlayout: no stable relaunch path under %s", root);
}

Result<bool> IsActiveDesktopExecutable(std::string_view executable) {
  std::string exe = CleanPath(TrimSpace(executable));
  if (TrimSpace(executable).empty()) return Error::New("installlayout: empty executable path");
  TW_ASSIGN_OR_RETURN(std::string root, ResolveInstallRoot(exe));
  // Without a valid pointer there is no version to compare with, so an existing executable counts
  // as active.
  if (!HasCurrent(root)) return true;
  TW_ASSIGN_OR_RETURN(std::string active, ActiveDesktopPath(root));
  return SameRegularFile(exe, active);
}

// Compares device and inode, so two hard links to one file match, while a symlink is compared as
// itself and not as its target.
Result<bool> SameRegularFile(std::string_view a, std::string_view b) {
  TW_ASSIGN_OR_RETURN(struct stat sa, lstatOf(std::string(a)));
  TW_ASSIGN_OR_RETURN(struct stat sb, lstatOf(std::string(b)));
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string ShellExecutableNameFor(std::string_view os) {
  return os == "windows" ? "Tarnwick.exe" : "Tarnwick";
}

}  // namespace tw::installlayout
