#pragma once

// The turn records of the file-checkpoint store as they are kept in memory
// and in "turns/<N>/meta.json".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "checkpoint/turn_changes.h"

namespace tw::checkpoint {

// Why a turn's capture is incomplete.
struct CoverageGap {
  std::string reason;
  std::string detail;
  std::string tool;
  std::string path;

  friend bool operator==(const CoverageGap&, const CoverageGap&) = default;
};
TW_JSON_RECORD(CoverageGap, TW_JSON_FIELD(reason, "reason"), TW_JSON_FIELD(detail, "detail", json::OmitEmpty),
               TW_JSON_FIELD(tool, "tool", json::OmitEmpty), TW_JSON_FIELD(path, "path", json::OmitEmpty));

// A registered background writer.
struct ActiveWriter {
  std::string id;
  int64_t turn = 0;
  std::string started_at;  // RFC 3339 with fraction
  std::string kind;

  friend bool operator==(const ActiveWriter&, const ActiveWriter&) = default;
};
TW_JSON_RECORD(ActiveWriter, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(turn, "turn"),
               TW_JSON_FIELD(started_at, "startedAt"), TW_JSON_FIELD(kind, "kind", json::OmitEmpty));

// One captured file of a turn: its state before the turn's first change and
// the state after the session's last observed write.
struct FileSnap {
  std::string path;                    // as the capturing caller gave it
  std::optional<std::string> content;  // before-text (UTF-8); absent: did not exist or not loaded
  std::optional<int> encoding;         // textenc::Kind of the before bytes
  uint32_t mode = 0;                   // permission bits before
  std::string sha256;                  // digest of the before bytes; empty: did not exist
  std::string capture_source;
  std::string after_sha256;
  std::optional<bool> after_existed;
  uint32_t after_mode = 0;
  bool payload_expired = false;

  // Not stored in meta.json:
  std::optional<std::string> raw_content;  // the exact before bytes
  std::string persisted_sha256;            // digest of the before-file known to be on disk

  bool Existed() const { return content.has_value() || !sha256.empty(); }
};
TW_JSON_RECORD(FileSnap, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(content, "content"),
               TW_JSON_FIELD(encoding, "encoding", json::OmitEmpty), TW_JSON_FIELD(mode, "mode", json::OmitEmpty),
               TW_JSON_FIELD(sha256, "sha256", json::OmitEmpty),
               TW_JSON_FIELD(capture_source, "captureSource", json::OmitEmpty),
               TW_JSON_FIELD(after_sha256, "afterSha256", json::OmitEmpty),
               TW_JSON_FIELD(after_existed, "afterExisted", json::OmitEmpty),
               TW_JSON_FIELD(after_mode, "afterMode", json::OmitEmpty),
               TW_JSON_FIELD(payload_expired, "payloadExpired", json::OmitEmpty));

// The record of one turn.
struct Checkpoint {
  json::RawMessage recovery;
  std::optional<TurnChanges> result;
  int64_t schema_version = 0;
  int64_t turn = 0;
  std::string turn_id;
  std::string time;  // RFC 3339 with up to nine fraction digits
  std::string prompt;
  int64_t msg_index = 0;
  std::string session_id;
  std::vector<FileSnap> files;
  std::string coverage;
  std::vector<CoverageGap> coverage_gaps;
  std::vector<ActiveWriter> active_writers;
  int64_t last_mutation_seq = 0;
  int64_t session_revision = 0;
  bool expired_file_payload = false;
};
TW_JSON_RECORD(Checkpoint, TW_JSON_FIELD(recovery, "recovery", json::OmitEmpty),
               TW_JSON_FIELD(result, "result", json::OmitEmpty),
               TW_JSON_FIELD(schema_version, "schemaVersion", json::OmitEmpty), TW_JSON_FIELD(turn, "turn"),
               TW_JSON_FIELD(turn_id, "turnId"), TW_JSON_FIELD(time, "time"), TW_JSON_FIELD(prompt, "prompt"),
               TW_JSON_FIELD(msg_index, "msgIndex"), TW_JSON_FIELD(session_id, "sessionId", json::OmitEmpty),
               TW_JSON_FIELD(files, "files", json::AlwaysList), TW_JSON_FIELD(coverage, "coverage", json::OmitEmpty),
               TW_JSON_FIELD(coverage_gaps, "coverageGaps", json::OmitEmpty),
               TW_JSON_FIELD(active_writers, "activeWriters", json::OmitEmpty),
               TW_JSON_FIELD(last_mutation_seq, "lastMutationSeq", json::OmitEmpty),
               TW_JSON_FIELD(session_revision, "sessionRevision", json::OmitEmpty),
               TW_JSON_FIELD(expired_file_payload, "expiredFilePayload", json::OmitEmpty));

// The view of one captured file that rewinds work with.
struct FileRevision {
  std::string path;
  bool existed = false;
  uint32_t mode = 0;
  std::optional<int> encoding;
  std::string sha256;
  std::string capture_source;
  std::string after_sha256;
  std::optional<bool> after_existed;
  uint32_t after_mode = 0;
  std::optional<std::string> content;
  std::optional<std::string> raw_content;  // not in JSON: the exact before bytes
};
TW_JSON_RECORD(FileRevision, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(existed, "existed"),
               TW_JSON_FIELD(mode, "mode", json::OmitEmpty), TW_JSON_FIELD(encoding, "encoding", json::OmitEmpty),
               TW_JSON_FIELD(sha256, "sha256", json::OmitEmpty),
               TW_JSON_FIELD(capture_source, "captureSource", json::OmitEmpty),
               TW_JSON_FIELD(after_sha256, "afterSha256", json::OmitEmpty),
               TW_JSON_FIELD(after_existed, "afterExisted", json::OmitEmpty),
               TW_JSON_FIELD(after_mode, "afterMode", json::OmitEmpty),
               TW_JSON_FIELD(content, "content", json::OmitEmpty));

// A list entry of the store.
struct Meta {
  int64_t turn = 0;
  std::string time;
  std::string prompt;
  std::vector<std::string> paths;
  std::string coverage;
  std::vector<CoverageGap> coverage_gaps;
  bool expired_file_payload = false;
  std::vector<ActiveWriter> active_writers;
  bool can_undo_files = false;
  std::string disabled_reason;
};

// The state of a file before the earliest retained turn that touched it.
struct FileState {
  std::optional<std::string> content;
  std::optional<int> encoding;
  uint32_t mode = 0;
  std::string sha256;
  bool owned = false;
};

// The on-disk state of a path as capture found it.
struct Fingerprint {
  std::string abs_path;
  bool existed = false;
  bool is_dir = false;
  bool is_symlink = false;
  uint64_t nlink = 0;
  uint32_t mode = 0;
  int64_t size = 0;
  std::string sha256;
  std::optional<int> encoding_kind;
  std::optional<std::string> content;
};

// The recorded revisions of a record (Existed computed before an expired
// payload drops the content).
std::vector<FileRevision> revisions(const Checkpoint* record);

}  // namespace tw::checkpoint
