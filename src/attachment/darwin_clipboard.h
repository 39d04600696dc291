#pragma once

// The clipboard image of macOS saved into the workspace attachment folder:
// "osascript" writes the clipboard's PNG data, else its JPEG data, to a file
// in a private temporary folder, which is then saved like any pasted image
// file (SaveImageFileInRoot). The child runs in its own process group with
// the child-process environment. Other systems take the clipboard through
// their own tools; this form is plain code (it only runs a program), so it
// is built and tested everywhere with a stand-in "osascript" on PATH.

#include <string>
#include <string_view>

#include "attachment/workspace_files.h"
#include "base/result.h"

namespace tw::attachment {

// "clipboard does not contain an image".
extern const Error kErrNoClipboardImage;
// What the script prints when the clipboard has no data of the class.
inline constexpr std::string_view kNoClipboardImageMarker = "__TARNWICK_NO_CLIPBOARD_IMAGE__";

// Saves the clipboard's PNG, else JPEG, image; kErrNoClipboardImage when it
// holds neither.
Result<std::string> SaveDarwinClipboardImageInRoot(std::string_view root, const CompletionChecks& checks = {});

// The AppleScript that writes the clipboard's data of `clipboard_class`
// ("PNGf", "JPEG") to out_path, or returns the marker when there is none.
std::string DarwinClipboardScript(std::string_view clipboard_class, std::string_view out_path,
                                  std::string_view marker = kNoClipboardImageMarker);
// The outcome of one run from its combined output and run error: none for a
// success, kErrNoClipboardImage for the marker, else "read clipboard image:
// <output>: <error>" (or without the output when there is none).
Error ClassifyDarwinClipboardResult(std::string_view output, const Error& run_err,
                                    std::string_view marker = kNoClipboardImageMarker);

}  // namespace tw::attachment
