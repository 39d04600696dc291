/*
 * Decides by path text which root a file belongs to, then opens it through that root's directory
 * handle. The constructor builds the ordered root list once; resolve makes the asked path absolute
 * in the same way, so both sides compare as cleaned text. The file type is checked on the open
 * descriptor, which is the one the caller receives.
 */
#include "browser/cdp/upload.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/dir_handle.h"

namespace tw::browser::cdp {

namespace {

// Relative and empty paths are joined to the working directory of the moment, so the result
// depends on when this is called.
Result<std::string> absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return ErrnoError("getwd", "", errno);
  return CleanPath(JoinPath(cwd, path));
}

// rel of path below root, when path lies below it.
std::optional<std::string> below(const std::string& root, const std::string& path) {
  if (path == root) return ".";
  // The added slash keeps /work from matching /workshop. The root / already ends in one, and a
  // second would match nothing.
  const std::string prefix = root == "/" ? root : root + "/";
  if (!HasPrefix(path, prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace

UploadRoots::UploadRoots(const std::vector<std::string>& configured, std::string_view artifact_dir) {
  std::vector<std::string> all = configured;
  all.emplace_back(artifact_dir);
  for (const std::string& given : all) {
    const std::string_view trimmed = TrimSpace(given);
    if (trimmed.empty()) continue;
    Result<std::string> abs = absolute(trimmed);
    if (!abs.ok()) continue;
    roots_.push_back(*abs);
    char real[PATH_MAX];
    // A path may be spelled through the link or through its target, and the comparison is textual,
    // so both forms are needed. A directory that does not exist yet keeps only its given form.
    if (::realpath(abs->c_str(), real) != nullptr && *abs != real) roots_.emplace_back(real);
  }
}

Result<UploadFile> UploadRoots::resolve(std::string_view path) const {
  Result<std::string> abs = absolute(path);
  if (!abs.ok()) return Errorf("file %s: %v", path, abs.error());
  for (const std::string& root : roots_) {
    std::optional<std::string> rel = below(root, *abs);
    if (!rel) continue;
    Result<fileutil::DirHandle> dir = fileutil::DirHandle::Open(root);
    // A root that does not open passes the path on to the next one, whereas a file that does not
    // open ends the search.
    if (!dir.ok()) continue;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check then
    // rejects it.
    Result<fileutil::UniqueFd> fd = dir->OpenFile(*rel, O_RDONLY | O_NONBLOCK);
    if (!fd.ok()) return Errorf("file %s is not readable: %v", path, fd.error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0)
      return Errorf("file %s is not readable: %v", path, ErrnoError("stat", *abs, errno));
    if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", path);
    return UploadFile{*abs, std::move(*fd)};
  }
  return Errorf("file %s is outside this task's directories, so it cannot be attached to a page", path);
}

}  // namespace tw::browser::cdp
