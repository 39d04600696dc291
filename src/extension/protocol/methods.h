#pragma once

// The identity and version of the extension protocol, its closed table of
// sixteen methods, and the one checked way to read the params and results an
// extension sends: every record is decoded against its registered type
// (schema.h) before other code sees it.

#include <any>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "extension/protocol/schema.h"

namespace tw::extension::protocol {

// Sent as "protocolId" of InitializeParams.
inline constexpr std::string_view kProtocolID = "tarnwick.extension.v2";
// The protocol version, written on the wire as the decimal text "2".
inline constexpr int kProtocolVersion = 2;
inline constexpr std::string_view kProtocolVersionText = "2";
// Payloads longer than this many bytes travel as content references.
inline constexpr size_t kExternalizationThreshold = 65536;

// Directions of a method.
inline constexpr std::string_view kHostToExtensionRequest = "host_to_extension_request";
inline constexpr std::string_view kExtensionToHostRequest = "extension_to_host_request";
inline constexpr std::string_view kHostToExtensionNotification = "host_to_extension_notification";
inline constexpr std::string_view kExtensionToHostNotification = "extension_to_host_notification";

// Operation classes, which group methods by purpose.
inline constexpr std::string_view kClassLifecycle = "lifecycle";
inline constexpr std::string_view kClassIntercept = "intercept";
inline constexpr std::string_view kClassObservation = "observation";
inline constexpr std::string_view kClassProvider = "provider";
inline constexpr std::string_view kClassUI = "ui";
inline constexpr std::string_view kClassContent = "content";

// The methods.
inline constexpr std::string_view kMethodInitialize = "extension/initialize";
inline constexpr std::string_view kMethodInitialized = "extension/initialized";
inline constexpr std::string_view kMethodShutdown = "extension/shutdown";
inline constexpr std::string_view kMethodIntercept = "extension/intercept";
inline constexpr std::string_view kMethodEvent = "extension/event";
inline constexpr std::string_view kMethodResourcesChanged = "extension/resources/changed";
inline constexpr std::string_view kMethodProviderCatalog = "extension/provider/catalog";
inline constexpr std::string_view kMethodStreamOpen = "extension/provider/stream/open";
inline constexpr std::string_view kMethodStreamCancel = "extension/provider/stream/cancel";
inline constexpr std::string_view kMethodStreamChunk = "extension/provider/stream/chunk";
inline constexpr std::string_view kMethodStreamEnd = "extension/provider/stream/end";
inline constexpr std::string_view kMethodUIAction = "extension/ui/action";
inline constexpr std::string_view kMethodUISubmit = "extension/ui/submit";
inline constexpr std::string_view kMethodUIPublish = "host/ui/publish";
inline constexpr std::string_view kMethodUIRequest = "host/ui/request";
inline constexpr std::string_view kMethodContentRead = "host/content/read";

// True for the two notification directions (false for any other text).
bool IsNotification(std::string_view direction);

// One registered method. A notification's result record is NoResult.
struct MethodSpec {
  std::string_view name;
  std::string_view direction;
  std::string_view klass;  // the operation class
  const RecordType* params = nullptr;
  const RecordType* result = nullptr;

  bool Notification() const { return IsNotification(direction); }
};

// The sixteen methods in table order. Built once; read from any thread.
const std::vector<MethodSpec>& Methods();
// The spec of a registered method, or null.
const MethodSpec* LookupMethod(std::string_view method);

// The result of a request the host sent ("host_to_extension_request"), the
// params of a request the extension sent ("extension_to_host_request"), and
// the params of a notification it sent ("extension_to_host_notification"),
// decoded the checked way. The value holds the method's record type
// (std::any_cast<InterceptResult>(&value)). Besides the record's own check
// failures: "protocol: unregistered method %q", "protocol: %q is not a %s"
// (the direction asked for) and "protocol: %q is a notification and has no
// result".
// What the three share: the params (params true) or the result record of a
// method registered with exactly this direction.
Result<std::any> DecodeForDirection(std::string_view method, std::string_view raw, std::string_view direction,
                                    bool params);
Result<std::any> DecodeHostRequestResult(std::string_view method, std::string_view raw);
Result<std::any> DecodeExtensionRequestParams(std::string_view method, std::string_view raw);
Result<std::any> DecodeExtensionNotificationParams(std::string_view method, std::string_view raw);

// Nothing when protocol_id is kProtocolID and version is a base-10 integer
// (leading zeros and a "+" allowed) equal to 2; otherwise a ProtocolError
// (errors.h) with the reason's description: "protocol_error" when the
// identifier matches and the version is no integer, "unsupported_version"
// when the identifier differs or the integer is not 2.
Error CompareProtocolVersion(std::string_view protocol_id, std::string_view version);

// True when a payload of size bytes travels as a content reference.
bool RequiresExternalization(size_t size);

// The seventeen interception point names, sorted in ascending byte order.
std::vector<std::string> InterceptEvents();

}  // namespace tw::extension::protocol
