/*
 * Emits the JSON code for the protocol records, once here instead of in the including files.
 */
#include "mcpwire/protocol.h"

namespace tw::mcpwire {

TW_JSON_DEFINE(wireError);
TW_JSON_DEFINE(wireMessage);
TW_JSON_DEFINE(implementation);
TW_JSON_DEFINE(initializeParams);
TW_JSON_DEFINE(initializeResult);
TW_JSON_DEFINE(cancelledParams);
TW_JSON_DEFINE(root);
TW_JSON_DEFINE(listRootsResult);

}  // namespace tw::mcpwire
