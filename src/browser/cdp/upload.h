#pragma once

// Upload roots: which local files an upload action may hand to a page. Only
// regular files below the task's own directories or below the executor's
// artifact directory pass, each looked up through a confined directory
// handle of its root, so no "..", link or later swap of a path element
// leads outside; the file comes back open, for the copy the browser gets.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fileutil/unique_fd.h"

namespace tw::browser::cdp {

// A file an upload may hand over: the absolute path as the model named it
// (not resolved through links) and the file, opened read-only through its
// root's handle.
struct UploadFile {
  std::string path;
  fileutil::UniqueFd fd;
};

class UploadRoots {
 public:
  // The configured roots, then the artifact directory: each trimmed, blank
  // ones skipped, made absolute and cleaned, and its link-resolved form
  // added too when that differs.
  UploadRoots(const std::vector<std::string>& configured, std::string_view artifact_dir);

  // The file at path (relative to the working directory when not absolute)
  // when it lies below a root: the first root it lies under and that opens
  // decides. The reasons quote the path as given: "file %s: %v", "file %s
  // is not readable: %v", "%s is not a regular file", "file %s is outside
  // this task's directories, so it cannot be attached to a page".
  Result<UploadFile> resolve(std::string_view path) const;

  const std::vector<std::string>& roots() const { return roots_; }

 private:
  std::vector<std::string> roots_;
};

}  // namespace tw::browser::cdp
