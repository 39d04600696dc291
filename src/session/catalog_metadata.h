#pragma once

// The catalogue metadata of a session: a small summary (title, model,
// preview, turns, progress) kept in ".query-cache/<id>/catalog-metadata.json"
// and stamped with the revision (size and modification time) of the log it
// describes, so that listings need no replay. The file is advisory: a stale
// or unreadable one is reported to its reader, who folds the log instead.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "provider/message.h"
#include "session/commit.h"
#include "session/layout.h"
#include "session/manifest.h"
#include "session/projection.h"

namespace tw::session {

inline constexpr int kCatalogMetadataVersion = 5;
inline constexpr std::string_view kCatalogMetadataFile = "catalog-metadata.json";
inline constexpr size_t kPreviewRunes = 240;

struct catalogMetadata {
  int version = 0;
  std::string codec;
  std::string session_id;
  std::string created_at;
  uint64_t sequence = 0;
  uint64_t result_sequence = 0;
  std::string title;
  uint64_t title_sequence = 0;
  std::string model_ref;
  std::string model_identity;
  int64_t turns = 0;
  std::string preview;
  int64_t log_size = 0;
  int64_t log_mod_time_ns = 0;
  std::string log_identity;
  friend bool operator==(const catalogMetadata&, const catalogMetadata&) = default;
};
TW_JSON_RECORD(catalogMetadata, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(codec, "codec"),
               TW_JSON_FIELD(session_id, "sessionId"), TW_JSON_FIELD(created_at, "createdAt"),
               TW_JSON_FIELD(sequence, "sequence"), TW_JSON_FIELD(result_sequence, "resultSequence", json::OmitEmpty),
               TW_JSON_FIELD(title, "title", json::OmitEmpty),
               TW_JSON_FIELD(title_sequence, "titleSequence", json::OmitEmpty),
               TW_JSON_FIELD(model_ref, "modelRef", json::OmitEmpty),
               TW_JSON_FIELD(model_identity, "modelIdentity", json::OmitEmpty), TW_JSON_FIELD(turns, "turns"),
               TW_JSON_FIELD(preview, "preview", json::OmitEmpty), TW_JSON_FIELD(log_size, "logSize"),
               TW_JSON_FIELD(log_mod_time_ns, "logModTimeNs"),
               TW_JSON_FIELD(log_identity, "logIdentity", json::OmitEmpty));

// The revision of a session's log.
struct logRevision {
  int64_t size = 0;
  int64_t mod_time_ns = 0;
  std::string identity;
  bool exists = false;
};

// One line of a stored message for listings: empty for a host user message
// and a bare host session-context snapshot; else the user text of a user
// message, the trimmed content or the trimmed raw content; at most 240
// characters.
std::string messagePreview(const provider::Message& m);
// The preview a conversation message contributes to listings: only a user
// message that is not host-made and not a steer.
std::string catalogMessagePreview(const provider::Message& m);

// The manifest's creation time as catalogue files write it (RFC 3339 UTC,
// fraction without trailing zeros).
std::string catalogTime(const Manifest& m);

// The summary of a projection at a sequence; the log stamp is left zero.
catalogMetadata metadataFromProjection(uint64_t sequence, const Manifest& m, const Projection& p);

// {0, 0, "", false} without a manifest or log; other failures are errors.
Result<logRevision> revisionOfLog(std::string_view session_dir);
// The session's catalogue cache directory beside the session directories.
std::string catalogCacheDir(std::string_view session_dir);

Result<catalogMetadata> decodeCatalogMetadata(std::string_view data, const logRevision& rev, const Manifest& m);
Result<catalogMetadata> readCatalogMetadata(std::string_view cache_dir, const logRevision& rev, const Manifest& m);
Error writeCatalogMetadata(std::string_view cache_dir, const catalogMetadata& md);
Error writeCatalogMetadataForSession(std::string_view cache_dir, std::string_view session_dir, catalogMetadata md);

// The streaming fold of a log into catalogue metadata: memory for one event
// at a time plus the set of message ids and per-turn marks.
class catalogReducer {
 public:
  catalogReducer();
  Error apply(const Commit& c);
  catalogMetadata metadata(const Manifest& m) const;

 private:
  Projection state_;
  std::set<std::string, std::less<>> ended_turns_;
  std::map<std::string, uint64_t> result_sequences_;
  std::set<std::string, std::less<>> positions_;
};

// Where reduceCatalogMetadata reads a log: pages of commits, or a whole scan
// when the source offers one (then used instead).
struct catalogSource {
  std::function<Result<EventPage>(const Context& ctx, uint64_t after, int limit)> read;
  std::function<Error(const Context& ctx, const std::function<Error(const Commit&)>& visit)> scan_catalog;
};
Result<catalogMetadata> reduceCatalogMetadata(const Context& ctx, const catalogSource& src, const Manifest& m);

// Every commit of a session directory's log, in order with payloads inline,
// to visit; joins the scan's, the visitor's and the context's errors.
Error scanCatalogDir(const Context& ctx, std::string_view session_dir,
                     const std::function<Error(const Commit&)>& visit);

}  // namespace tw::session
