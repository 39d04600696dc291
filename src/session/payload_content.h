#pragma once

// Event payloads kept in the content store, with their long strings stored
// once.
//
// A payload above the log's inline limit goes to the content store. When it
// holds JSON strings of at least kExternalizedStringBytes, each such string
// (its exact JSON text, quotes included) is stored as an object of its own,
// and the payload's object is an envelope:
//
//   {"externalized":[{"jsonPointer":"/message/tool_calls/0/arguments",
//                     "contentRef":{Ref},"totalBytes":N,"sha256":"..."}, ...],
//    "payload":<the payload with each moved string written as null>}
//
// stored under the media type kExternalizedPayloadMediaType. The same long
// text in many events (a tool call's arguments in the call's message, in each
// of its upserts and in its tool events) is therefore stored once, and each
// event costs the bytes of its envelope. A reference with any other media type
// names the payload's bytes themselves (the form every earlier log has).
//
// Reading back (expandStoredPayload) gives the payload's exact bytes.
//
// The recent-messages snapshot stores the full JSON of a large message the
// same way, so its long strings are the objects the message's events
// already store. Readers that are handed a reference to read in byte ranges
// get the plain form (plainPayloadRef).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "sessioncontent/ref.h"
#include "sessioncontent/store.h"

namespace tw::session {

inline constexpr size_t kExternalizedStringBytes = 32768;
inline constexpr std::string_view kExternalizedPayloadMediaType = "application/vnd.tarnwick.session-payload+json";

// A string value (never a member name) of at least kExternalizedStringBytes
// of JSON text in a payload: its JSON pointer and its exact JSON text
// [begin, end), quotes included.
struct LongPayloadString {
  std::string pointer;
  size_t begin = 0;
  size_t end = 0;
};

// The long strings of a payload this system wrote, in document order;
// nullopt when the text is not one JSON value of the form its writers
// produce (names without escapes), which callers then treat whole.
std::optional<std::vector<LongPayloadString>> longPayloadStrings(std::string_view payload);

// Stores a payload in the content store as described above and returns the
// reference an event carries. The long strings that this process stored
// recently are recognised without hashing them again. With !durable, for a
// disposable holder, new objects are stored without a flush (see
// sessioncontent::Store::PutCacheBytes).
Result<sessioncontent::Ref> putEventPayload(const Context& ctx, const sessioncontent::Store& store,
                                            std::string_view payload, bool durable = true);
// The same with !durable, for many payloads stored together through batch
// (whose store is the one they go to).
Result<sessioncontent::Ref> putCachedEventPayload(const Context& ctx, sessioncontent::CacheBatch& batch,
                                                  std::string_view payload);

// The payload's bytes from what a reference named: `stored` unchanged for a
// plain reference, the envelope expanded (every moved string read back and
// verified) for an externalized one.
Result<std::string> expandStoredPayload(const Context& ctx, const sessioncontent::Store& store,
                                        const sessioncontent::Ref& ref, std::string stored);

// A reference to read in byte ranges as the payload itself: `ref` for a
// plain object; for an envelope, the expanded payload stored as a plain
// "application/json" object (the object a history index stores for the same
// message). The mapping is remembered for the process.
Result<sessioncontent::Ref> plainPayloadRef(const Context& ctx, const sessioncontent::Store& store,
                                            const sessioncontent::Ref& ref);

}  // namespace tw::session
