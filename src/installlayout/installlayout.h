#pragma once

// The versioned install layout of the desktop program: under one install
// root, versions/<version>/ holds each installed version, current.json
// names the active one, and tarnwick-launcher is the stable program to
// relaunch through. This package only reads and checks that layout (the
// installer writes it); every error begins "installlayout: ".

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tw::installlayout {

struct CurrentPointer {
  int schema_version = 0;
  std::string active_version;
  std::string active_dir;
};
TW_JSON_RECORD(CurrentPointer, TW_JSON_FIELD(schema_version, "schemaVersion"),
               TW_JSON_FIELD(active_version, "activeVersion"), TW_JSON_FIELD(active_dir, "activeDir"));

// <root>/current.json read, decoded and checked against the root; the read
// error is returned unchanged.
Result<CurrentPointer> ReadCurrent(std::string_view root);
// Exactly one JSON object, no unknown member, schema 1, valid names.
Result<CurrentPointer> DecodeCurrent(std::string_view bytes);
bool HasCurrent(std::string_view root);

// v, two to four dot-separated numbers, an optional "-" pre-release.
Error ValidateVersionName(std::string_view version);
std::string VersionDirRelative(std::string_view version);
Error ValidateActiveDirRelative(std::string_view version, std::string_view active_dir);
Error ValidateActiveDir(std::string_view root, std::string_view version, std::string_view active_dir);
Error rejectSymlinkPathComponents(std::string_view base, std::string_view rel);
Result<std::string> cleanInstallRoot(std::string_view path);

Result<std::string> ActiveDesktopPath(std::string_view root);
// The nearest directory at or above path with a valid current.json, else
// the parent of the nearest "versions" directory, else where it started.
Result<std::string> ResolveInstallRoot(std::string_view path);
Result<std::string> StableRelaunchPath(std::string_view root);
Result<bool> IsActiveDesktopExecutable(std::string_view executable);
// Same device and inode, final links not followed.
Result<bool> SameRegularFile(std::string_view a, std::string_view b);
std::string siblingDesktopPath(std::string_view dir);
std::string ShellExecutableNameFor(std::string_view os);

}  // namespace tw::installlayout
