#pragma once

// The workspace attachment folder, ".tarnwick/attachments" under a workspace
// root: files and images that a user pastes, drops, uploads or takes from the
// clipboard are saved there under unique names, and attachment images are
// read back from it.
//
// A save never writes outside the folder: neither ".tarnwick" nor the folder
// may be a symbolic link or anything but a directory, every lookup goes
// through a handle of the folder, the file is created exclusively (0644),
// and the folder and the file are checked again before and after the
// caller's completion checks. A save that fails removes the file it created
// (only while its name still denotes that very file). Every save returns the
// path relative to the root (".tarnwick/attachments/clipboard-<local time
// with microseconds>-<process-wide sequence>.<ext>"). Thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sessioncontent/store.h"

namespace tw::attachment {

inline constexpr std::string_view kAttachmentFolder = ".tarnwick/attachments";
inline constexpr int64_t kMaxAttachmentFileBytes = 26'214'400;
inline constexpr int64_t kMaxAttachmentImageBytes = 67'108'864;

// A check run with the new file's relative path after the bytes are written
// and before the file is closed; an error fails (and removes) the save.
using CompletionCheck = std::function<tw::Error(std::string_view rel_path)>;
using CompletionChecks = std::vector<CompletionCheck>;

// A file of any type from a stream, copied in 64 KiB chunks; the context is
// checked around every read. "attachment is empty" for an empty stream.
Result<std::string> SaveAttachmentStreamInRoot(const Context& ctx, std::string_view root, std::string_view file_name,
                                               sessioncontent::Reader* reader, const CompletionChecks& checks = {});
// A file of any type from a data URL (its media type is ignored).
Result<std::string> SaveAttachmentDataURLInRoot(std::string_view root, std::string_view file_name,
                                                std::string_view data_url, const CompletionChecks& checks = {});
// A file of any type of 1 byte to 25 MiB; the extension comes from the name
// (".bin" unless it is 1 to 12 lower-case letters or digits).
Result<std::string> SaveAttachmentBytesInRoot(std::string_view root, std::string_view file_name, std::string_view bytes,
                                              const CompletionChecks& checks = {});
// An image from a data URL with a non-empty media type.
Result<std::string> SaveImageDataURLInRoot(std::string_view root, std::string_view data_url,
                                           const CompletionChecks& checks = {});
// An image of 1 byte to 64 MiB; the content decides the extension. A
// declared type that is not empty must be one of the four image types.
Result<std::string> SaveImageBytesInRoot(std::string_view root, std::string_view declared_type, std::string_view bytes,
                                         const CompletionChecks& checks = {});
// A copy of the image file at `file_path` (not a link), detected by content.
Result<std::string> SaveImageFileInRoot(std::string_view root, std::string_view file_path,
                                        const CompletionChecks& checks = {});
// The stored attachment image at `rel_path` as a data URL, unchanged.
Result<std::string> ImageDataURLInRoot(std::string_view root, std::string_view rel_path);

// An attachment image read back: its bytes and detected media type.
struct AttachmentImage {
  std::string bytes;
  std::string mime;
};
Result<AttachmentImage> ReadAttachmentImageInRoot(std::string_view root, std::string_view rel_path);
// The absolute path of an attachment path after checking that it lies in the
// attachment folder and that no element of it is a symbolic link.
Result<std::string> CleanAttachmentPathInRoot(std::string_view root, std::string_view rel_path);
// The image type of bytes by the sniffing signatures of their first 512
// bytes: only "image/gif", "image/png", "image/jpeg" and "image/webp" count.
std::string DetectedImageMime(std::string_view bytes);
// ".gif", ".png", ".jpg" or ".webp" for the four image types (any case,
// blank-trimmed); empty for anything else, "image/jpg" included.
std::string ImageExt(std::string_view media_type);

}  // namespace tw::attachment
