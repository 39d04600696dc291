#pragma once

// The places that sandboxed commands may write without any configuration:
// the device directory, the temporary directories and shared memory, and
// the tool caches under the user's home. Code that must refuse a program
// another command could replace (project program approval) checks against
// this list, so it is the union of what the sandbox of every supported
// system grants.

#include <string>
#include <vector>

namespace tw::sandbox {

// The default writable roots, absolute and cleaned, without repeats: /dev,
// /dev/shm, /tmp, /var/tmp, /private/tmp, /private/var/folders, $TMPDIR (or
// /tmp), and under $HOME: Library/Caches, .cache, .npm, .cargo and go. The
// home entries are left out when HOME is unset. Reads the environment on
// every call.
std::vector<std::string> DefaultWritableRoots();

}  // namespace tw::sandbox
