// The lifecycle records and the empty records.

#include "extension/protocol/messages.h"
#include "extension/protocol/schema_impl.h"

namespace tw::extension::protocol {

// In messages_test.cpp, params for extension/initialized may be empty text, blank text, null or
// {}, yet an unknown member such as x is still refused as not matching the registered type.
TW_PROTO_DEFINE(InitializedParams);
TW_PROTO_DEFINE(ProviderCatalogParams);
TW_PROTO_DEFINE(NoResult);
TW_PROTO_DEFINE(CapabilityWire);
TW_PROTO_DEFINE(RequirementWire);
TW_PROTO_DEFINE(ManifestExpectation);
TW_PROTO_DEFINE(SessionContext);
TW_PROTO_DEFINE(HostCapabilities);
TW_PROTO_DEFINE(InitializeParams);
TW_PROTO_DEFINE(ProviderDescriptor);
TW_PROTO_DEFINE(UIActionDecl);
TW_PROTO_DEFINE(InitializeResult);
TW_PROTO_DEFINE(ShutdownParams);
TW_PROTO_DEFINE(ShutdownResult);

}  // namespace tw::extension::protocol
