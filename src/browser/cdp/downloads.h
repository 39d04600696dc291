#pragma once

// The naming of finished downloads: the browser saves each download under
// its GUID, and once it is complete the file gets the name the site
// suggested, made safe, beside it; a name already taken gets " (1)" to
// " (500)" before its extension.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::browser::cdp {

// The suggested name as a plain file name: its last path element (either
// slash), trimmed, with control characters and /\:*?"<>| made underscores,
// cut to at most 180 bytes on a character boundary; "" for ".", ".." and
// "/" (no rename).
std::string safeFilename(std::string_view suggested);

// Renames the file at path to the first free candidate of the safe name in
// its directory and returns the new path; path itself when the name is
// empty or every candidate is taken. The rename never replaces a file: a
// candidate that appears meanwhile is passed over for the next one.
Result<std::string> renameDownload(const std::string& path, std::string_view suggested);

}  // namespace tw::browser::cdp
