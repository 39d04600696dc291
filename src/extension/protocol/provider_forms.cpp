#include "extension/protocol/provider_forms.h"

namespace tw::extension::protocol {

TW_JSON_DEFINE(ProviderThinkingBlock);
TW_JSON_DEFINE(ProviderToolCall);
TW_JSON_DEFINE(ProviderMessage);
TW_JSON_DEFINE(ProviderToolSchema);
TW_JSON_DEFINE(ProviderRequest);
TW_JSON_DEFINE(ProviderUsage);

}  // namespace tw::extension::protocol
