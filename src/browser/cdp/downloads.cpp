/*
 * Turns the name a site suggests into a plain file name and moves a finished download to it within
 * the same directory. The rename cleans the name first, then tries numbered candidates until one
 * is free, and leaves the file where it was when there is no usable name or no free candidate.
 */
#include "browser/cdp/downloads.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"

namespace tw::browser::cdp {

namespace {

constexpr size_t kNameLimit = 180;
constexpr int kMaxCandidates = 500;

}  // namespace

std::string safeFilename(std::string_view suggested) {
  std::string name(suggested);
  for (char& c : name) {
    // Folding backslashes first lets one search find the last separator of either kind.
    if (c == '\\') c = '/';
  }
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // "dir/" leaves nothing after its slash; it becomes "." and is refused below.
  if (name.empty()) name = ".";
  name = std::string(TrimSpace(name));
  if (name == "." || name == ".." || name == "/" || name.empty()) return "";
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  if (name.size() > kNameLimit) {
    // A cut inside a character would leave a name that is not text.
    size_t cut = kNameLimit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

Result<std::string> renameDownload(const std::string& path, std::string_view suggested) {
  const std::string name = safeFilename(suggested);
  if (name.empty()) return path;
  const std::string dir = Dir(path);
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  // Candidate 0 is the plain name, so up to 501 names are tried.
  for (int n = 0; n <= kMaxCandidates; ++n) {
    const std::string candidate = JoinPath(dir, n == 0 ? name : Sprintf("%s (%d)%s", stem, n, ext));
    struct stat st;
    // lstat does not follow links, so a dangling link counts as taken; a path that cannot be
    // examined is skipped as well.
    if (::lstat(candidate.c_str(), &st) == 0 || errno != ENOENT) continue;
    Error err = fileutil::RenameNoReplace(path, candidate);
    if (!err) return candidate;
    // Another file took the name between the check and the rename.
    if (Is(err, kErrExist)) continue;
    return err;
  }
  return path;
}

}  // namespace tw::browser::cdp
