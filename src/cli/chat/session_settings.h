#pragma once

// The pieces of the chat's session-settings commands that need no chat:
// the reasoning-language words (shared with `tarnwick config
// reasoning-language`), the memory text and the output-style list.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::memory {
struct Set;
}  // namespace tw::memory
namespace tw::outputstyle {
struct OutputStyle;
}  // namespace tw::outputstyle

namespace tw::cli::chat {

// "auto", "zh" or "en" (trimmed, any letter case); otherwise
// "reasoning_language %q: must be auto|zh|en" quoting the text as given.
Result<std::string> parseCLIReasoningLanguage(std::string_view text);
// "en" or "zh" (trimmed, any letter case); everything else reads "auto".
std::string cliReasoningLanguageMode(std::string_view text);

// The memory summary of the set now, every line cut to the width (80 when
// not positive); the "none" text without a set.
std::string renderMemory(int width, const memory::Set* set);

// "output styles", one row per style (name padded to 16, kind, description,
// "active" on the active one, compared without regard to letter case) and
// the hint on applying one; no trailing line break. Width 80 when below 1.
std::string renderOutputStyles(int width, const std::vector<outputstyle::OutputStyle>& styles, std::string_view active);

}  // namespace tw::cli::chat
