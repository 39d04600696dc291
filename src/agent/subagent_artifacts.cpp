/*
 * Reads the subagent metadata files of one directory and narrows them to those of one parent
 * session. The narrowing runs on top of the full listing, so a file that cannot be read fails the
 * query even when it belongs to another parent.
 */
#include "agent/subagent_artifacts.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "agent/subagent_store.h"
#include "base/path.h"
#include "base/strings.h"
#include "textenc/textenc.h"

namespace tw::agent {
namespace {

constexpr std::string_view kMetaSuffix = ".meta.json";

}  // namespace

Result<std::vector<SubagentArtifact>> ListSubagentArtifacts(std::string_view dir_arg) {
  std::vector<SubagentArtifact> out;
  const std::string dir(TrimSpace(dir_arg));
  if (dir.empty()) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return ErrnoError("open", dir, errno);
  }
  // All names are collected and the directory closed before any file is read, so the error returns
  // below cannot leak the handle. Sorting is needed because readdir promises no order.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The <= also rejects a file called just ".meta.json", whose stem would be empty.
    if (name.size() <= kMetaSuffix.size() ||
        name.compare(name.size() - kMetaSuffix.size(), kMetaSuffix.size(), kMetaSuffix) != 0) {
      continue;
    }
    const std::string stem = name.substr(0, name.size() - kMetaSuffix.size());
    if (!validSubagentRef(stem)) continue;
    const std::string path = JoinPath(dir, name);
    struct stat st{};
    // lstat does not follow links, so a symbolic link fails the regular-file test and is skipped.
    // A file removed since the directory was read ends the listing with an error.
    if (::lstat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) continue;
    TW_ASSIGN_OR_RETURN(std::string text, textenc::ReadFileUTF8(path));
    SubagentMeta meta;
    if (json::UnmarshalInto(text, meta)) continue;
    if (meta.ref != stem || TrimSpace(meta.parent_session).empty()) continue;
    out.push_back(SubagentArtifact{stem, path, std::move(meta)});
  }
  return out;
}

Result<std::vector<SubagentArtifact>> ListSubagentsByParent(std::string_view dir, std::string_view parent_arg) {
  const std::string parent(TrimSpace(parent_arg));
  if (TrimSpace(dir).empty() || parent.empty()) return std::vector<SubagentArtifact>{};
  TW_ASSIGN_OR_RETURN(std::vector<SubagentArtifact> all, ListSubagentArtifacts(dir));
  std::vector<SubagentArtifact> out;
  for (SubagentArtifact& a : all) {
    if (a.Meta.parent_session == parent) out.push_back(std::move(a));
  }
  return out;
}

TW_JSON_DEFINE(SubagentMeta);

}  // namespace tw::agent
