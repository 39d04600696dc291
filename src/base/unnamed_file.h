#pragma once

// A file without a name in a directory, for data a process keeps out of
// memory for its own life (spilled texts, large turn events): nothing else
// can open it, and it goes with the last descriptor.

#include <string>
#include <string_view>

namespace tw {

// Opens a new file in dir with no name, read-write, mode 0600 and
// close-on-exec: O_TMPFILE where the file system has it, else a file named
// <dir>/<fallback_prefix>XXXXXX unlinked at once. -1 with errno set when
// neither can be made (ENOENT when dir is missing).
int OpenUnnamedFile(const std::string& dir, std::string_view fallback_prefix);

}  // namespace tw
