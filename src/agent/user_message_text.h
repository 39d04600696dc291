#pragma once

// Text of stored user messages as people see it: what the user typed, and
// the guidance of steering that the user queued during a turn. Pure
// functions; any thread.

#include <string>
#include <string_view>
#include <utility>

#include "provider/message.h"

namespace tw::agent {

// The text the user wrote: the message's raw content trimmed of white space
// when that is not empty, otherwise its content trimmed. No host block is
// removed.
std::string UserMessageText(const provider::Message& message);

// Recognises content that carries steering queued by the user during a turn:
// the steer banner, directly or after leading response-language and
// reasoning-language blocks. Returns the guidance (what follows the banner,
// less one leading line break and less a trailing delivery-runtime block)
// and true; the guidance is empty when it is one of the host's own recovery
// messages. Content without the banner gives "" and false.
std::pair<std::string, bool> ReplaySteerText(std::string_view content);

// The banner that opens a steer message (160 bytes).
inline constexpr std::string_view kSteerMarker =
    "[Mid-turn steer queued by the user. Do not treat this as a new task; use it only as additional guidance for the "
    "current task after completing the current step.]";

// The steer message of guidance: the banner, a line feed, the guidance.
std::string midTurnSteerMessage(std::string_view guidance);

// The steer guidance of content and true when content is a queued mid-turn
// steer (the banner at its start, possibly behind language blocks); "" and
// false otherwise.
std::pair<std::string, bool> SteerText(std::string_view content);

// The user's own words of a user text: leading transient host blocks
// (response-language, reasoning-language, memory-update, background-jobs,
// active-goal, autoresearch-runtime, hook-context, capability-route,
// interrupted-turn-recovery, execution-policy; optional attributes; closed by
// any of these names) go with the white space after each, then a trailing
// delivery-runtime block, a trailing execution-policy block and a trailing
// memory-recall block, then leading white space. Blocks in the middle stay.
std::string StripTransientUserBlocks(std::string_view text);

// Role "user" and origin "host": text the host wrote in the user's place.
bool IsHostGeneratedUserMessage(const provider::Message& message);

// Whether the message opens a user turn: role "user", not host-generated,
// UserMessageText still holds something after StripTransientUserBlocks and
// trimming, and its content is not a steer.
bool IsUserAuthoredTurnMessage(const provider::Message& message);

}  // namespace tw::agent
