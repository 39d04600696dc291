#pragma once

// Repair of a session directory's small files: "manifest.json" rebuilt from
// the log when it cannot be read as this session's manifest, "header.json"
// set aside when it cannot be read. Each damaged file is kept beside as
// "<name>.damaged-<unix ns>", never deleted. A directory whose log is of a
// format this build does not read is left as it is.

#include <string_view>

#include "base/result.h"

namespace tw::session {

// The caller holds the session's writer. True when a file was rebuilt or
// set aside.
Result<bool> repairSessionFiles(std::string_view dir, std::string_view id);
// As repairSessionFiles under the session's writer, taken for the repair;
// false without a change when another writer holds it.
Result<bool> tryRepairSessionFiles(std::string_view dir, std::string_view id);

}  // namespace tw::session
