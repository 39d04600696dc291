#pragma once

// The content store of one sidecar connection. Interception and event
// payloads longer than 64 KiB do not travel inline: the client stores them
// here and sends a descriptor ({"jsonPointer","contentRef","totalBytes",
// "sha256"}) in their place, and the extension pulls the bytes in 256 KiB
// chunks through "host/content/read" (ReadHandler). An interception result
// may name stored content instead of an inline replacement; the client
// reads it back and checks it (client.cpp).
//
// References ("content_" and 24 hex digits from the system's secure random
// source) are valid only on the connection whose store holds them. The
// store keeps at most 64 objects of at most 8 MiB each; a 65th evicts the
// oldest. There is no expiry by time. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "extension/protocol/messages.h"
#include "extension/protocol/schema.h"
#include "rpcwire/conn.h"

namespace tw::sidecar {

namespace protocol = extension::protocol;

inline constexpr int64_t kMaxContentBytes = int64_t{8} << 20;
inline constexpr size_t kMaxContentObjects = 64;
inline constexpr int64_t kContentChunkBytes = 256 << 10;

// What Put stored.
struct StoredContent {
  std::string ref;
  std::string sha256;  // 64 lower-case hex digits
  int64_t total_bytes = 0;
};

// One chunk of a stored object; `chunk` points into `data`, which it keeps.
struct ContentChunk {
  std::shared_ptr<const std::string> data;
  std::string_view chunk;
  std::optional<int64_t> next_offset;
  int64_t total_bytes = 0;
  std::string sha256;
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores a copy of data under a new reference. Data over 8 MiB is refused
  // with the protocol error "frame_too_large" and nothing is stored.
  Result<StoredContent> Put(std::string_view data);
  // Up to 256 KiB of a stored object from offset; "content_ref_expired" for
  // an unknown or evicted reference or an offset outside 0..total.
  Result<ContentChunk> Read(std::string_view ref, int64_t offset) const;
  // The whole object, chunk by chunk.
  Result<std::string> readAll(std::string_view ref) const;
  // The connection's handler of "host/content/read".
  Result<rpcwire::HandlerResponse> ReadHandler(const Context& ctx, const json::RawMessage& params) const;
  // How many objects are held (for tests).
  size_t Size() const;

 private:
  struct contentObject {
    std::shared_ptr<const std::string> data;
    std::string sha256;
    uint64_t order = 0;
  };
  mutable Mutex mu_{"sidecar content store", LockRank::kSidecarStore};
  std::unordered_map<std::string, contentObject> contents_;  // guarded by mu_
  uint64_t next_order_ = 0;                                  // guarded by mu_
};

// 2n lower-case hex digits of n secure random bytes; stops the process when
// the random source fails.
std::string randomHex(size_t n);

// No descriptor for a payload of at most 64 KiB; else the payload (already
// projected through the secret mask, so that size and hash describe the
// bytes the extension reads) stored and described under pointer. Fails
// with "sidecar: externalizing %s requires a content store" without a store
// and with Put's error.
Result<std::optional<protocol::ExternalizedField>> MaybeExternalize(Store* store, std::string_view pointer,
                                                                    std::string_view payload);

// pointer when it is one of the record type's externalisable members, else
// "sidecar: %s has no externalizable %s field (schema drift)".
Result<std::string> externalizablePointer(const protocol::RecordType& type, std::string_view pointer);

// The payload to send and its descriptors: an externalised payload is sent
// as null (an empty payload) with its one descriptor.
struct ExternalizedPayload {
  json::RawMessage payload;
  std::vector<protocol::ExternalizedField> externalized;
};
Result<ExternalizedPayload> externalizePayload(Store* store, std::string_view pointer, const json::RawMessage& payload);

// Moves "/payload" of the params into the store when it is over 64 KiB.
Error externalizeInterceptParams(Store* store, protocol::InterceptParams& params);
Error externalizeEventParams(Store* store, protocol::EventParams& params);
// Replaces an externalised "/replacement" of an interception result by the
// stored bytes after checking its descriptor, size and hash.
Error resolveExternalizedReplacement(const Store& store, protocol::InterceptResult& result);

}  // namespace tw::sidecar
