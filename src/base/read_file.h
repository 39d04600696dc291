#pragma once

// The whole of a small file, for the packages below fileutil.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace tw {

// Reads the file at `path`, opened with O_RDONLY | O_CLOEXEC and
// `extra_open_flags`. Fails with the open's or the read's error (errno
// errors: "open <path>: ...", ErrnoOf gives the code), and with "<path> is
// larger than <max_bytes> bytes" when it holds more.
Result<std::string> ReadWholeFile(const std::string& path, int extra_open_flags = 0, size_t max_bytes = SIZE_MAX);

}  // namespace tw
