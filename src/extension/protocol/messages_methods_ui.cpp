// The params and results of the extension UI and content methods.

#include "extension/protocol/messages.h"
#include "extension/protocol/schema_impl.h"

namespace tw::extension::protocol {

TW_PROTO_DEFINE(UIActionParams);
TW_PROTO_DEFINE(UIActionResult);
TW_PROTO_DEFINE(UISubmitParams);
TW_PROTO_DEFINE(UISubmitResult);
TW_PROTO_DEFINE(UIPublishParams);
TW_PROTO_DEFINE(UIPublishResult);
TW_PROTO_DEFINE(UIRequestParams);
TW_PROTO_DEFINE(UIRequestResult);
TW_PROTO_DEFINE(ContentReadParams);
TW_PROTO_DEFINE(ContentReadResult);

}  // namespace tw::extension::protocol
