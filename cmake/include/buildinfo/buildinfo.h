#pragma once

namespace tw::buildinfo {
// The program version, the commit it was built from and the UTC build time,
// fixed when the build tree was configured.
const char* Version();
const char* Commit();
const char* BuildDate();
// A build setting recorded when the tree was configured ("vcs.revision":
// the full commit id; "vcs.modified": "true" when tracked files had
// changes, else "false"); "" when unknown.
const char* Setting(const char* key);
}  // namespace tw::buildinfo
