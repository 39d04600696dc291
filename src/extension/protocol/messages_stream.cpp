// The interception, observation and provider stream records.

#include "base/strings.h"
#include "extension/protocol/messages.h"
#include "extension/protocol/schema_impl.h"

namespace tw::extension::protocol {

TW_PROTO_DEFINE(ExternalizedField);
TW_PROTO_DEFINE(InterceptParams);
TW_PROTO_DEFINE(InterceptResult);
TW_PROTO_DEFINE(EventParams);
TW_PROTO_DEFINE(ResourcesChangedParams);
TW_PROTO_DEFINE(ProviderCatalogResult);
TW_PROTO_DEFINE(StreamOpenParams);
TW_PROTO_DEFINE(StreamOpenResult);
TW_PROTO_DEFINE(StreamCancelParams);
TW_PROTO_DEFINE(StreamCancelResult);
TW_PROTO_DEFINE(StreamChunkParams);
TW_PROTO_DEFINE(StreamEndParams);

// Ids made up of blanks count as missing, and both are checked before the request, so a request
// error implies usable ids.
Error StreamOpenParams::Validate() const {
  if (TrimSpace(stream_id).empty() || TrimSpace(provider_ref).empty()) {
    return Errorf("streamId and providerRef are required");
  }
  // The nested error is returned as it is, without naming the request member.
  return request.Validate();
}

// The first failure wins, in the order id, sequence number, chunk. Sequence numbers start at 1, so
// a record whose seq was left at 0 is refused.
Error StreamChunkParams::Validate() const {
  if (TrimSpace(stream_id).empty()) return Errorf("streamId is required");
  if (seq < 1) return Errorf("seq must be >= 1");
  return chunk.Validate();
}

}  // namespace tw::extension::protocol
