#pragma once

// Taking the program out of a downloaded release archive (gzip-compressed
// tar, or zip), all in memory.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::cli::upgrade {

// extractFromZip for names ending in ".zip", extractFromTarGz otherwise.
Result<std::string> extractBinary(std::string_view archive, std::string_view asset_name, std::string_view file_name);

// The content of the first regular file named file_name or ".../file_name";
// gzip and tar errors as they come, `"x" not found in archive` at the end.
Result<std::string> extractFromTarGz(std::string_view archive, std::string_view file_name);

// The content of the first entry, in archive order, that is not a directory
// and whose last path element is file_name; `"x" not found in zip archive`.
Result<std::string> extractFromZip(std::string_view archive, std::string_view file_name);

}  // namespace tw::cli::upgrade
