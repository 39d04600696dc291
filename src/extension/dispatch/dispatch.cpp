#include "extension/dispatch/dispatch.h"

#include "base/strings.h"

namespace tw::extension::dispatch {

tw::Result<std::string> EncodePayload(const Payload& payload) {
  return std::visit([](const auto& p) { return json::Marshal(p); }, payload);
}

std::string BlockError::Text() const {
  return "extension " + plugin + " blocked " + point + ": " + reason;
}

tw::Error BlockError::ToError() const {
  return tw::Error::Typed(*this, Text());
}

tw::Error FailureError(std::string_view plugin, std::string_view point, std::string_view detail) {
  return tw::Error::New("extension " + std::string(plugin) + " failed at " + std::string(point) + ": " +
                        std::string(detail));
}

tw::Error ViolationError(std::string_view plugin, std::string_view point, std::string_view detail) {
  return tw::Error::New("extension " + std::string(plugin) + " violated the intercept contract at " +
                        std::string(point) + ": " + std::string(detail));
}

std::string AllowOverDenyAudit(std::string_view plugin) {
  return "extension " + std::string(plugin) + " allowed the tool overriding the host deny";
}

TW_JSON_DEFINE(AgentStartPayload);
TW_JSON_DEFINE(ContextPayload);
TW_JSON_DEFINE(ProviderRequestPayload);
TW_JSON_DEFINE(ProviderResponsePayload);
TW_JSON_DEFINE(ToolBeforePayload);
TW_JSON_DEFINE(PermissionPayload);
TW_JSON_DEFINE(ToolAfterPayload);
TW_JSON_DEFINE(CompactionPreparePayload);
TW_JSON_DEFINE(CompactionCompletePayload);

}  // namespace tw::extension::dispatch
