/*
 * Holds large payloads in memory under random references so that frames carry a short descriptor
 * instead. On the way out the externalize functions mask a payload, put it into the store and
 * leave a descriptor, and the extension fetches the bytes chunk by chunk through ReadHandler. On
 * the way in resolveExternalizedReplacement reads a whole object back and compares it with its
 * descriptor. Stored strings are immutable and shared, so a reader needs the lock only to take a
 * pointer, and a later eviction does not disturb it.
 */
#include "sidecar/store.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "extension/protocol/errors.h"
#include "extension/protocol/methods.h"
#include "secrets/mask.h"
#include "secrets/structured.h"

namespace tw::sidecar {

namespace {

Error reasonError(std::string_view reason, std::string message) {
  return protocol::ProtocolError{std::string(reason), std::move(message)}.ToError();
}

}  // namespace

std::string randomHex(size_t n) {
  return RandomHex(n);
}

Result<StoredContent> Store::Put(std::string_view data) {
  if (static_cast<int64_t>(data.size()) > kMaxContentBytes) {
    return protocol::MustProtocolError(protocol::kReasonFrameTooLarge).ToError();
  }
  StoredContent out;
  // Hash and reference are made before the lock is taken, so hashing up to 8 MiB does not hold up
  // readers.
  out.sha256 = Sha256Hex(data);
  out.ref = "content_" + randomHex(12);
  out.total_bytes = static_cast<int64_t>(data.size());
  std::lock_guard lock(mu_);
  ++next_order_;
  contents_[out.ref] = contentObject{std::make_shared<const std::string>(data), out.sha256, next_order_};
  // Each call adds one object, so erasing one is enough: 65 become 64. The map has no order of its
  // own, hence the scan for the lowest order number.
  if (contents_.size() > kMaxContentObjects) {
    auto oldest = contents_.end();
    for (auto it = contents_.begin(); it != contents_.end(); ++it) {
      // The new object is passed over, so the reference about to be returned is still held.
      if (it->first == out.ref) continue;
      if (oldest == contents_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    if (oldest != contents_.end()) contents_.erase(oldest);
  }
  return out;
}

Result<ContentChunk> Store::Read(std::string_view ref, int64_t offset) const {
  contentObject obj;
  {
    std::lock_guard lock(mu_);
    auto it = contents_.find(std::string(ref));
    // An unknown reference leaves obj.data null, and the check below answers it like a bad offset.
    if (it != contents_.end()) obj = it->second;
  }
  const int64_t total = obj.data ? static_cast<int64_t>(obj.data->size()) : 0;
  // An offset equal to the total is allowed and gives an empty chunk without a next offset. An
  // empty object can be read only that way.
  if (!obj.data || offset < 0 || offset > total) {
    return protocol::MustProtocolError(protocol::kReasonContentRefExpired).ToError();
  }
  ContentChunk out;
  // With 600,000 bytes and offset 524,288 the end is min(600,000, 786,432) = 600,000: a last chunk
  // of 75,712 bytes and no next offset. The sum cannot overflow, as the offset is at most 8 MiB
  // here.
  const int64_t end = std::min(total, offset + kContentChunkBytes);
  out.chunk = std::string_view(*obj.data).substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
  if (end < total) out.next_offset = end;
  out.total_bytes = total;
  // The hash covers the whole object, not this chunk, so it can be checked only after the last
  // chunk.
  out.sha256 = obj.sha256;
  // Moving the pointer leaves the string where it is, so the view in out.chunk stays valid.
  out.data = std::move(obj.data);
  return out;
}

// Each round takes the lock anew, so an object evicted midway ends the loop with
// "content_ref_expired" rather than with partial bytes.
Result<std::string> Store::readAll(std::string_view ref) const {
  std::string out;
  int64_t offset = 0;
  for (;;) {
    TW_ASSIGN_OR_RETURN(ContentChunk c, Read(ref, offset));
    if (offset == 0) out.reserve(static_cast<size_t>(c.total_bytes));
    out.append(c.chunk);
    if (!c.next_offset) return out;
    offset = *c.next_offset;
  }
}

Result<rpcwire::HandlerResponse> Store::ReadHandler(const Context&, const json::RawMessage& params) const {
  Result<std::any> decoded = protocol::DecodeExtensionRequestParams(protocol::kMethodContentRead, params.str());
  if (!decoded.ok()) {
    // The decoder's own text stays here: the extension gets the reason's.
    return protocol::MustProtocolError(protocol::kReasonInvalidParams).ToError();
  }
  // A reference into decoded, which therefore has to live until the answer is built.
  const auto& p = std::any_cast<const protocol::ContentReadParams&>(*decoded);
  Result<ContentChunk> chunk = Read(p.content_ref, p.offset);
  if (!chunk.ok()) return chunk.error();
  protocol::ContentReadResult r;
  r.content_ref = p.content_ref;
  r.offset = p.offset;
  // A chunk can end inside a multi-byte character, so it travels as Base64 and the reader joins
  // the decoded bytes before treating them as text.
  r.data_base64 = Base64Encode(chunk->chunk);
  r.next_offset = chunk->next_offset;
  r.total_bytes = chunk->total_bytes;
  r.sha256 = chunk->sha256;
  r.encoding = "utf8";
  return rpcwire::HandlerResponse(std::move(r));
}

size_t Store::Size() const {
  std::lock_guard lock(mu_);
  return contents_.size();
}

Result<std::optional<protocol::ExternalizedField>> MaybeExternalize(Store* store, std::string_view pointer,
                                                                    std::string_view payload) {
  // Tested before the store, so small payloads work without one. The length tested is that of the
  // unmasked payload; the 8 MiB cap in Put applies to the masked one.
  if (!protocol::RequiresExternalization(payload.size())) return std::optional<protocol::ExternalizedField>();
  if (store == nullptr) return Errorf("sidecar: externalizing %s requires a content store", pointer);
  // Inline frames pass the secret mask on their way out; stored bytes pass
  // it here, so that what the extension reads is masked alike and the size
  // and hash describe those bytes.
  std::string masked = secrets::JSONStrings(secrets::Masker(), payload);
  TW_ASSIGN_OR_RETURN(StoredContent stored, store->Put(masked));
  protocol::ExternalizedField d;
  d.json_pointer = std::string(pointer);
  d.content_ref = std::move(stored.ref);
  d.total_bytes = stored.total_bytes;
  d.sha256 = std::move(stored.sha256);
  return std::optional<protocol::ExternalizedField>(std::move(d));
}

Result<std::string> externalizablePointer(const protocol::RecordType& type, std::string_view pointer) {
  const std::vector<std::string> pointers = protocol::ExternalizablePointers(type);
  // The binary search relies on the schema returning its pointers sorted.
  if (std::binary_search(pointers.begin(), pointers.end(), pointer)) return std::string(pointer);
  return Errorf("sidecar: %s has no externalizable %s field (schema drift)", type.name, pointer);
}

Result<ExternalizedPayload> externalizePayload(Store* store, std::string_view pointer,
                                               const json::RawMessage& payload) {
  // Exactly one side of the result is filled: the descriptor, or the payload as it came.
  TW_ASSIGN_OR_RETURN(std::optional<protocol::ExternalizedField> d, MaybeExternalize(store, pointer, payload.str()));
  ExternalizedPayload out;
  if (d) {
    out.externalized.push_back(std::move(*d));
  } else {
    out.payload = payload;
  }
  return out;
}

Error externalizeInterceptParams(Store* store, protocol::InterceptParams& params) {
  TW_ASSIGN_OR_RETURN(std::string pointer,
                      externalizablePointer(protocol::RecordTypeOf<protocol::InterceptParams>(), "/payload"));
  TW_ASSIGN_OR_RETURN(ExternalizedPayload out, externalizePayload(store, pointer, params.payload));
  // Assigned only after both steps above succeeded, so on an error the params are unchanged.
  params.payload = std::move(out.payload);
  params.externalized = std::move(out.externalized);
  return Error();
}

Error externalizeEventParams(Store* store, protocol::EventParams& params) {
  TW_ASSIGN_OR_RETURN(std::string pointer,
                      externalizablePointer(protocol::RecordTypeOf<protocol::EventParams>(), "/payload"));
  TW_ASSIGN_OR_RETURN(ExternalizedPayload out, externalizePayload(store, pointer, params.payload));
  params.payload = std::move(out.payload);
  params.externalized = std::move(out.externalized);
  return Error();
}

Error resolveExternalizedReplacement(const Store& store, protocol::InterceptResult& result) {
  if (result.externalized.empty()) return Error();
  // A missing replacement and a literal null, with or without surrounding space, both count as no
  // inline replacement.
  const std::string_view inline_text = TrimSpace(result.replacement.str());
  if (!inline_text.empty() && inline_text != "null") {
    return reasonError(protocol::kReasonProtocolError,
                       "intercept result carries both an inline replacement and an externalized envelope");
  }
  TW_ASSIGN_OR_RETURN(std::string pointer,
                      externalizablePointer(protocol::RecordTypeOf<protocol::InterceptResult>(), "/replacement"));
  if (result.externalized.size() != 1 || result.externalized[0].json_pointer != pointer) {
    return reasonError(protocol::kReasonProtocolError,
                       "intercept result externalized envelope must hold exactly the " + pointer + " descriptor");
  }
  const protocol::ExternalizedField& d = result.externalized[0];
  // The claimed size is checked first, so an oversized claim is refused without reading anything.
  if (d.total_bytes > kMaxContentBytes) {
    return reasonError(protocol::kReasonFrameTooLarge, "externalized replacement is " + std::to_string(d.total_bytes) +
                                                           " bytes, above the " + std::to_string(kMaxContentBytes) +
                                                           " byte object cap");
  }
  TW_ASSIGN_OR_RETURN(std::string bytes, store.readAll(d.content_ref));
  if (static_cast<int64_t>(bytes.size()) != d.total_bytes) {
    return reasonError(protocol::kReasonProtocolError, "externalized replacement reassembled to " +
                                                           std::to_string(bytes.size()) + " bytes, want " +
                                                           std::to_string(d.total_bytes));
  }
  if (Sha256Hex(bytes) != d.sha256) {
    return reasonError(protocol::kReasonProtocolError, "externalized replacement SHA-256 mismatch");
  }
  // The descriptor stays in result.externalized, so a second call on the same result would find
  // both forms and refuse it. Call this once per result.
  result.replacement = json::RawMessage(std::move(bytes));
  return Error();
}

}  // namespace tw::sidecar
