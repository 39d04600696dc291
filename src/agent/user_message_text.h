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

}  // namespace tw::agent
