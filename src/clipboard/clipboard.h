#pragma once

// The system clipboard, the primary selection and the terminal multiplexer's
// paste buffer, through the helper programs of the desktop ("wl-paste" and
// "wl-copy" on Wayland, "xclip" or "xsel" on X11, "tmux"). Every program runs
// in the environment for child processes (secrets::ProcessEnv) and is ended
// after a time limit, so that a helper that hangs (an X server that never
// answers, a selection owner that is gone) fails the read instead of
// holding it for good. Blocking; call from a background task.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace tw::clipboard {

// "clipboard does not contain an image": no helper offers image data.
extern const Error kErrNoImage;

// How long one helper program may run.
inline constexpr Duration kToolLimit = std::chrono::seconds(5);

// The clipboard's text: "wl-paste --no-newline", then "xclip -selection
// clipboard -o", then "xsel --clipboard --output"; the output of the first
// that succeeds. All failing: "no clipboard tool found (need wl-paste, xclip,
// or xsel)", or the error of a helper that ran out of time.
Result<std::string> ReadText();

// Writes the clipboard: "wl-copy", then "xclip -selection clipboard", then
// "xsel --clipboard --input", the text on standard input. All failing: "no
// clipboard tool found (need wl-copy, xclip, or xsel)", or the error of a
// helper that ran out of time.
Error WriteText(std::string_view text);

// The primary selection: "wl-paste --primary --type text --no-newline",
// then "xclip -selection primary -o", then "xsel --output --primary". All
// failing: "no primary selection tool found (need wl-paste, xclip, or xsel)".
Result<std::string> ReadPrimary();

// "tmux save-buffer -"; its failure as "read tmux paste buffer: %w".
Result<std::string> ReadTmuxBuffer();

// The clipboard's image (PNG, else JPEG) written to a new file in `dir` (the
// system's temporary folder when empty); returns its path, which the caller
// removes. Asks "wl-paste --list-types" and then "xclip -selection clipboard
// -t TARGETS -o" which types are offered. kErrNoImage when none offers an
// image; "read clipboard image: %w" when a helper fails while reading one or
// runs out of time.
Result<std::string> ReadImageToFile(std::string_view dir = "");

// The limit applied to each helper; tests shorten it. Not thread-safe
// against running reads.
void SetToolLimitForTest(Duration limit);

}  // namespace tw::clipboard
