/*
 * Gives each type declared with TW_JSON_RECORD its matching TW_JSON_DEFINE.
 */
#include "transcript/message.h"

namespace tw::transcript {

TW_JSON_DEFINE(ToolCall);
TW_JSON_DEFINE(TurnUsage);
TW_JSON_DEFINE(Attachment);
TW_JSON_DEFINE(Message);

}  // namespace tw::transcript
