#pragma once

// The installation's machine identity: a 32-byte key kept in the state
// directory, and the opaque session ids that machine clients see instead of
// the real ones.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::cli {

// Loads machine-id.key of the state directory, creating it (32 random
// bytes, 0600, the directory 0700) on first use, under its lock and within
// 5 seconds.
Result<std::string> loadMachineIdentityKey();
// The same in the given directory.
Result<std::string> loadMachineIdentityKeyIn(std::string_view state_dir);

// "session_" and 32 lower-case hex digits keyed by the machine key; empty
// for a blank session id or a key that is not 32 bytes long.
std::string machineSessionIDWithKey(std::string_view session_id, std::string_view key);

}  // namespace tw::cli
