#pragma once

// Tool matchers of hook entries. A matcher is "" or "*" (every tool) or an
// RE2 pattern matched against the whole tool name ("^(?:" + matcher + ")$"),
// case-sensitive unless the pattern says otherwise. Claude-format hooks see
// the Claude names of the system's tools (settings.h). Patterns are compiled
// at each check; nothing is cached.

#include <string>
#include <string_view>

#include "hook/settings.h"

namespace tw::hook {

// Whether the event consults matchers: the four tool events.
bool UsesToolMatcher(std::string_view event);
// Whether the hook applies to a call of the tool. A matcher that does not
// compile matches nothing.
bool MatchesTool(std::string_view tool, const ResolvedHook& hook);
// "" when the matcher (trimmed) is usable, else "invalid matcher regex: <error>".
std::string ValidateMatcher(std::string_view matcher);

}  // namespace tw::hook
