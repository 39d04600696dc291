#pragma once

namespace tw::buildinfo {
// The program version, the commit it was built from and the UTC build time,
// fixed when the build tree was configured.
const char* Version();
const char* Commit();
const char* BuildDate();
}  // namespace tw::buildinfo
