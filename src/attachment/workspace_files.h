#pragma once

// The workspace attachment folder ".tarnwick/attachments": pasted and
// clipboard images saved under the workspace root so that a prompt can
// refer to them with an @-reference to the returned relative path. Nothing
// is written through a symbolic link: the folders below the root are opened
// one element at a time without following links, and files are created
// exclusively.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tw::attachment {

// A completion check of a save: called with the new file's relative path
// after its bytes are written and before it is kept; an error removes the
// file and fails the save.
using AttachmentCheck = std::function<tw::Error(const std::string& rel_path)>;

// Saves the image of a data URL ("data:<type>;base64,<data>") and returns
// ".tarnwick/attachments/clipboard-<local time>-<counter><ext>". Errors:
// "unsupported pasted image", "pasted image must be between 1 byte and 64
// MB", "decode pasted image: %w", "pasted data is not a supported image",
// "unsupported image type: %s".
Result<std::string> SaveImageDataURLInRoot(std::string_view root, std::string_view data_url,
                                           const std::vector<AttachmentCheck>& checks = {});

// Copies an image file into the attachment folder. Errors: the error of
// examining the path, "pasted image path must not be a symlink", the size
// message (also for a folder), "pasted image changed while opening",
// "pasted image changed while reading", "pasted data is not a supported
// image".
Result<std::string> SaveImageFileInRoot(std::string_view root, std::string_view path,
                                        const std::vector<AttachmentCheck>& checks = {});

}  // namespace tw::attachment
