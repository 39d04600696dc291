// The payloads of extension UI surfaces and their decoders.

#include "extension/protocol/messages.h"
#include "extension/protocol/schema_impl.h"

namespace tw::extension::protocol {

TW_PROTO_DEFINE(UIActionRef);
TW_PROTO_DEFINE(UIKeyValue);
TW_PROTO_DEFINE(UIStatusPayload);
TW_PROTO_DEFINE(UICardPayload);
TW_PROTO_DEFINE(UIFormField);
TW_PROTO_DEFINE(UIFormPayload);
TW_PROTO_DEFINE(UINotificationPayload);

namespace {

// Decodes and checks raw as T, then moves it into the UIPublishPayload; a failure returns from the
// macro first, so no unchecked payload is wrapped.
template <class T>
Result<UIPublishPayload> publishAs(std::string_view raw) {
  TW_ASSIGN_OR_RETURN(T payload, DecodeAndValidate<T>(raw));
  return UIPublishPayload(std::move(payload));
}

}  // namespace

// The kind chooses the record type by exact match, and an unknown kind fails before raw is read.
// The names repeat the kUISurfaceKind list in EnumValues, so a new kind needs both.
Result<UIPublishPayload> DecodeUIPublishPayload(std::string_view kind, std::string_view raw) {
  if (kind == "status") return publishAs<UIStatusPayload>(raw);
  if (kind == "card") return publishAs<UICardPayload>(raw);
  if (kind == "form") return publishAs<UIFormPayload>(raw);
  if (kind == "notification") return publishAs<UINotificationPayload>(raw);
  return Errorf("protocol: unknown UI surface kind %q", kind);
}

Result<UIFormPayload> DecodeUIRequestPayload(std::string_view kind, std::string_view raw) {
  // All four kinds share one record type, so kind only gates the call and is not passed to the
  // decoder.
  if (kind == "confirm" || kind == "input" || kind == "select" || kind == "multiselect") {
    return DecodeAndValidate<UIFormPayload>(raw);
  }
  return Errorf("protocol: unknown UI request kind %q", kind);
}

}  // namespace tw::extension::protocol
