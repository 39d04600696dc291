#pragma once

// The records of a session's inbox: the manifest that holds the queue, the
// item metadata, the prompt envelope stored as each item's body, the
// snapshot and receipt records given to callers, the limits, and the rules
// for decoding, validating, copying and pruning a manifest.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "attachment/types.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::sessioninbox {

// Intents.
inline constexpr std::string_view kIntentFollowup = "followup";
inline constexpr std::string_view kIntentSteer = "steer";

// States: pending ones, then in-flight ones.
inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateBlocked = "blocked";
inline constexpr std::string_view kStateUncertain = "uncertain";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateSteerAccepted = "steer_accepted";
inline constexpr std::string_view kStateSteerConsumed = "steer_consumed";

// Dispositions the inbox writes.
inline constexpr std::string_view kDispositionQueuedFollowup = "queued_followup";
inline constexpr std::string_view kDispositionIdempotentHit = "idempotent_hit";
inline constexpr std::string_view kDispositionDeleted = "deleted";
inline constexpr std::string_view kDispositionDiscarded = "discarded";
inline constexpr std::string_view kDispositionAcknowledged = "acknowledged";

inline constexpr int kMaxReceipts = 512;
inline constexpr Duration kReceiptRetention = std::chrono::hours(168);

// An instant as inbox files store it: UTC RFC 3339 with up to nine fraction
// digits. The zero time (first instant of year 1) is written as
// "0001-01-01T00:00:00Z"; a missing or null value reads as zero.
struct Time {
  std::optional<WallTime> value;

  bool IsZero() const { return !value.has_value(); }
  friend bool operator==(const Time&, const Time&) = default;
};
void WriteJson(json::Writer& w, const Time& t);
Error ReadJson(const json::Value& v, Time& t);

// Bytes written as standard Base64 with padding.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};
void WriteJson(json::Writer& w, const Bytes& b);
Error ReadJson(const json::Value& v, Bytes& b);
bool IsEmptyJson(const Bytes& b);

struct RefSummary {
  std::string kind;
  std::string path;
  std::string commit;
  int64_t bytes = 0;
  std::string preview;
  friend bool operator==(const RefSummary&, const RefSummary&) = default;
};
TW_JSON_RECORD(RefSummary, TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(path, "path", json::OmitEmpty),
               TW_JSON_FIELD(commit, "commit", json::OmitEmpty), TW_JSON_FIELD(bytes, "bytes", json::OmitEmpty),
               TW_JSON_FIELD(preview, "preview", json::OmitEmpty));

struct InboxItemMeta {
  std::string id;
  std::string session_id;
  std::string intent;
  std::string state;
  int64_t revision = 0;
  std::string blob_name;
  std::string source;
  Time created_at;
  Time updated_at;
  std::string preview;
  int64_t byte_size = 0;
  std::string checksum;
  std::string idempotency_key;
  std::vector<RefSummary> refs;
  std::string block_reason;
  std::string run_id;
  friend bool operator==(const InboxItemMeta&, const InboxItemMeta&) = default;
};
TW_JSON_RECORD(InboxItemMeta, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(session_id, "sessionId", json::OmitEmpty),
               TW_JSON_FIELD(intent, "intent"), TW_JSON_FIELD(state, "state"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(blob_name, "blobName", json::OmitEmpty), TW_JSON_FIELD(source, "source", json::OmitEmpty),
               TW_JSON_FIELD(created_at, "createdAt"), TW_JSON_FIELD(updated_at, "updatedAt"),
               TW_JSON_FIELD(preview, "preview"), TW_JSON_FIELD(byte_size, "byteSize"),
               TW_JSON_FIELD(checksum, "checksum"), TW_JSON_FIELD(idempotency_key, "idempotencyKey", json::OmitEmpty),
               TW_JSON_FIELD(refs, "refs", json::OmitEmpty),
               TW_JSON_FIELD(block_reason, "blockReason", json::OmitEmpty),
               TW_JSON_FIELD(run_id, "runId", json::OmitEmpty));

struct StructuredInvocation {
  std::string name;
  std::string kind;
  int64_t offset = 0;
  std::map<std::string, std::string> args;
  std::string display;
  friend bool operator==(const StructuredInvocation&, const StructuredInvocation&) = default;
};
TW_JSON_RECORD(StructuredInvocation, TW_JSON_FIELD(name, "name", json::OmitEmpty),
               TW_JSON_FIELD(kind, "kind", json::OmitEmpty), TW_JSON_FIELD(offset, "offset", json::OmitEmpty),
               TW_JSON_FIELD(args, "args", json::OmitEmpty), TW_JSON_FIELD(display, "display", json::OmitEmpty));

struct RefSnapshot {
  std::string kind;
  std::string path;
  std::string display_path;
  std::string repo_identity;
  std::string commit;
  int64_t range_start = 0;
  int64_t range_end = 0;
  Bytes content;
  std::string content_sha;
  bool truncated = false;
  std::string server;
  std::string uri;
  friend bool operator==(const RefSnapshot&, const RefSnapshot&) = default;
};
TW_JSON_RECORD(RefSnapshot, TW_JSON_FIELD(kind, "kind"), TW_JSON_FIELD(path, "path", json::OmitEmpty),
               TW_JSON_FIELD(display_path, "displayPath", json::OmitEmpty),
               TW_JSON_FIELD(repo_identity, "repoIdentity", json::OmitEmpty),
               TW_JSON_FIELD(commit, "commit", json::OmitEmpty),
               TW_JSON_FIELD(range_start, "rangeStart", json::OmitEmpty),
               TW_JSON_FIELD(range_end, "rangeEnd", json::OmitEmpty),
               TW_JSON_FIELD(content, "content", json::OmitEmpty),
               TW_JSON_FIELD(content_sha, "contentSha", json::OmitEmpty),
               TW_JSON_FIELD(truncated, "truncated", json::OmitEmpty), TW_JSON_FIELD(server, "server", json::OmitEmpty),
               TW_JSON_FIELD(uri, "uri", json::OmitEmpty));

// The body of an item, stored as compact JSON.
struct PromptEnvelope {
  int fingerprint_version = 0;
  std::string request_fingerprint;
  std::string display_text;
  std::string raw_text;
  std::string submit_text;
  std::vector<StructuredInvocation> invocations;
  std::string format;
  std::vector<std::string> attachments;
  std::vector<std::string> attachment_identities;
  std::vector<RefSnapshot> refs;
  std::string frozen_ref_block;
  std::vector<std::string> frozen_images;
  std::vector<attachment::ImageInput> image_inputs;
  std::map<std::string, std::string> image_source_refs;
  std::vector<std::string> reference_errors;
  std::vector<std::string> explicit_refs;
  std::string idempotency_key;
  std::string source;
  std::map<std::string, std::string> extra;
  friend bool operator==(const PromptEnvelope&, const PromptEnvelope&) = default;
};
TW_JSON_RECORD(PromptEnvelope, TW_JSON_FIELD(fingerprint_version, "fingerprintVersion", json::OmitEmpty),
               TW_JSON_FIELD(request_fingerprint, "requestFingerprint", json::OmitEmpty),
               TW_JSON_FIELD(display_text, "displayText"), TW_JSON_FIELD(raw_text, "rawText"),
               TW_JSON_FIELD(submit_text, "submitText"), TW_JSON_FIELD(invocations, "invocations", json::OmitEmpty),
               TW_JSON_FIELD(format, "format", json::OmitEmpty),
               TW_JSON_FIELD(attachments, "attachments", json::OmitEmpty),
               TW_JSON_FIELD(attachment_identities, "attachmentIdentities", json::OmitEmpty),
               TW_JSON_FIELD(refs, "refs", json::OmitEmpty),
               TW_JSON_FIELD(frozen_ref_block, "frozenRefBlock", json::OmitEmpty),
               TW_JSON_FIELD(frozen_images, "frozenImages", json::OmitEmpty),
               TW_JSON_FIELD(image_inputs, "imageInputs", json::OmitEmpty),
               TW_JSON_FIELD(image_source_refs, "imageSourceRefs", json::OmitEmpty),
               TW_JSON_FIELD(reference_errors, "referenceErrors", json::OmitEmpty),
               TW_JSON_FIELD(explicit_refs, "explicitRefs", json::OmitEmpty),
               TW_JSON_FIELD(idempotency_key, "idempotencyKey", json::OmitEmpty),
               TW_JSON_FIELD(source, "source", json::OmitEmpty), TW_JSON_FIELD(extra, "extra", json::OmitEmpty));

// A remembered receipt of an item that has left the queue.
struct idempotencyReceipt {
  std::string item_id;
  std::string request_hash;
  std::string disposition;
  Time completed_at;
  friend bool operator==(const idempotencyReceipt&, const idempotencyReceipt&) = default;
};
TW_JSON_RECORD(idempotencyReceipt, TW_JSON_FIELD(item_id, "itemId"), TW_JSON_FIELD(request_hash, "requestHash"),
               TW_JSON_FIELD(disposition, "disposition"), TW_JSON_FIELD(completed_at, "completedAt"));

// The queue as stored in "manifest.json".
struct manifest {
  int schema_version = 0;
  int64_t revision = 0;
  std::string run_id;
  bool paused = false;
  bool recovered = false;
  int recovered_count = 0;
  std::vector<InboxItemMeta> items;
  std::map<std::string, std::string> idempotency;
  std::map<std::string, std::string> idempotency_hashes;
  std::map<std::string, idempotencyReceipt> receipts;
  Time updated_at;
  friend bool operator==(const manifest&, const manifest&) = default;

  // Records, for every non-blank key, a receipt of item_id with the given
  // disposition completed at now (the request hash from
  // idempotency_hashes), then prunes.
  void rememberReceipt(const std::vector<std::string>& keys, std::string_view item_id, std::string_view disposition,
                       WallTime now);
  // Drops receipts older than 168 hours (or with a zero time), then the
  // oldest ones beyond 512.
  void pruneReceipts(WallTime now);
};
TW_JSON_RECORD(manifest, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(run_id, "runId", json::OmitEmpty), TW_JSON_FIELD(paused, "paused"),
               TW_JSON_FIELD(recovered, "recovered"), TW_JSON_FIELD(recovered_count, "recoveredCount", json::OmitEmpty),
               TW_JSON_FIELD(items, "items"), TW_JSON_FIELD(idempotency, "idempotency", json::OmitEmpty),
               TW_JSON_FIELD(idempotency_hashes, "idempotencyHashes", json::OmitEmpty),
               TW_JSON_FIELD(receipts, "receipts", json::OmitEmpty), TW_JSON_FIELD(updated_at, "updatedAt"));

struct Capacity {
  int64_t items = 0;
  int64_t max_items = 0;
  int64_t bytes = 0;
  int64_t max_bytes = 0;
  int64_t max_item_bytes = 0;
  friend bool operator==(const Capacity&, const Capacity&) = default;
};
TW_JSON_RECORD(Capacity, TW_JSON_FIELD(items, "items"), TW_JSON_FIELD(max_items, "maxItems"),
               TW_JSON_FIELD(bytes, "bytes"), TW_JSON_FIELD(max_bytes, "maxBytes"),
               TW_JSON_FIELD(max_item_bytes, "maxItemBytes"));

struct InboxSnapshot {
  int schema_version = 0;
  int64_t revision = 0;
  bool paused = false;
  bool recovered = false;
  int recovered_count = 0;
  bool readonly = false;
  std::string run_id;
  std::string session_path;
  std::vector<InboxItemMeta> items;
  Capacity capacity;
};
TW_JSON_RECORD(InboxSnapshot, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(revision, "revision"),
               TW_JSON_FIELD(paused, "paused"), TW_JSON_FIELD(recovered, "recovered"),
               TW_JSON_FIELD(recovered_count, "recoveredCount", json::OmitEmpty),
               TW_JSON_FIELD(readonly, "readonly", json::OmitEmpty), TW_JSON_FIELD(run_id, "runId", json::OmitEmpty),
               TW_JSON_FIELD(session_path, "sessionPath", json::OmitEmpty), TW_JSON_FIELD(items, "items"),
               TW_JSON_FIELD(capacity, "capacity"));

struct InboxReceipt {
  std::string item_id;
  std::string disposition;
  int position = 0;
  bool paused = false;
  Capacity capacity;
  bool idempotent = false;
};
TW_JSON_RECORD(InboxReceipt, TW_JSON_FIELD(item_id, "itemId"), TW_JSON_FIELD(disposition, "disposition"),
               TW_JSON_FIELD(position, "position"), TW_JSON_FIELD(paused, "paused"),
               TW_JSON_FIELD(capacity, "capacity"), TW_JSON_FIELD(idempotent, "idempotent", json::OmitEmpty));

struct EnqueueRequest {
  std::string Intent;
  PromptEnvelope Envelope;
  std::string Source;
  std::string Idempotency;
  std::string SessionID;
};

struct Limits {
  int MaxItems = 64;
  int64_t MaxItemBytes = 4194304;
  int64_t MaxTotalBytes = 67108864;
};

// A manifest of schema 3, revision 0, the given run identifier and
// "updatedAt" now.
manifest emptyManifest(std::string_view run_id, WallTime now);
// An independent copy; an empty queue becomes an absent (empty) array.
manifest clone(const manifest* m, WallTime now);

// Parses and validates (leniently for a newer schema than this program
// knows). A schema below 3 fails with "unsupported inbox schema" (Is
// kErrUnsupportedSchema).
Result<manifest> decodeManifest(std::string_view bytes);
// The first rule m breaks, or an empty error.
Error validateManifest(const manifest* m, bool lenient);
// The same for after, a change of the valid manifest before: receipts
// that before holds alike are not checked again.
Error validateManifestChange(const manifest& before, const manifest& after);

bool validBlobStem(std::string_view s);
bool validIdempotencyKey(std::string_view s);
bool isHashText(std::string_view s);

// A random version-4 UUID in canonical form; fails only when the system's
// random source does.
Result<std::string> newRandomID();
std::string sha256Hex(std::string_view bytes);
// A one-line preview of at most limit characters (plus "…"); limit <= 0
// means 120.
std::string PreviewText(std::string_view text, int limit);

extern const Error kErrUnsupportedSchema;

}  // namespace tw::sessioninbox
