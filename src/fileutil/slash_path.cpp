/*
 * Cleans and matches slash paths by their text alone, so symbolic links play no part in the
 * result.
 */
#include "fileutil/slash_path.h"

#include "base/glob.h"
#include "base/path.h"

namespace tw::fileutil {

std::string NormalizeSlashPath(std::string_view path) {
  return CleanPath(path);
}

namespace {

bool GlobMatch(std::string_view pattern, std::string_view path) {
  auto compiled = glob::Pattern::Compile(pattern);
  return compiled.ok() && compiled->Match(path);
}

}  // namespace

bool MatchSlashGlob(std::string_view path, std::string_view pattern) {
  const std::string p = NormalizeSlashPath(path);
  const std::string pat = NormalizeSlashPath(pattern);
  if (GlobMatch(pat, p)) return true;
  if (pat.starts_with("**/")) return GlobMatch(std::string_view(pat).substr(3), p);
  return false;
}

namespace internal {

// Expects a cleaned path, where any remaining ".." stands in front; "..foo" is not caught.
bool EscapesUpward(std::string_view rel) {
  return rel == ".." || rel.substr(0, 3) == "../";
}

}  // namespace internal
}  // namespace tw::fileutil
