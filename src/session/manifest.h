#pragma once

// The session directory: its storage contract ("manifest.json"), its
// creation record ("header.json"), the format constants and the session
// identifier rules. Every reader and writer of session directories reads
// the manifest through ReadStoredManifest, so a directory of another format
// is refused everywhere in the same words.
//
// Files of the session stores get mode 0600, directories 0700.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "sessioncontent/store.h"

namespace tw::session {

inline constexpr int kManifestSchemaVersion = 4;
inline constexpr std::string_view kFramedCodec = "tarnwick.session.linear/v4";
inline constexpr int kStorageRevision = 3;
inline constexpr int kHeaderSchemaVersion = 1;
inline constexpr std::string_view kDefaultContentRoot = "../.content-v1";

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kHeaderFile = "header.json";
inline constexpr std::string_view kLogFile = "events.frames";
inline constexpr std::string_view kWriterLockFile = "writer.lock";

// An instant as the session files store it: RFC 3339 with a nanosecond
// fraction (trailing zeros dropped), in UTC unless the text it was read from
// named another offset, which it keeps and writes back. The zero time is
// written as "0001-01-01T00:00:00Z" and reads back as zero.
struct Time {
  std::optional<WallTime> value;
  // The zone offset the time carries: the offset of the text it was read
  // from (0 for "Z"); none for an instant taken from the clock or a file's
  // modification time, which belongs to the local zone.
  std::optional<int32_t> offset_seconds;

  bool IsZero() const { return !value.has_value(); }
  // The same instant, whatever zone each is shown in.
  friend bool operator==(const Time& a, const Time& b) { return a.value == b.value; }
};
void WriteJson(json::Writer& w, const Time& t);
Error ReadJson(const json::Value& v, Time& t);

// The log a forked session was cut from.
struct Source {
  std::string path;
  int64_t size = 0;
  std::string sha256;
  std::string version;
  friend bool operator==(const Source&, const Source&) = default;
};
TW_JSON_RECORD(Source, TW_JSON_FIELD(path, "path"), TW_JSON_FIELD(size, "size"), TW_JSON_FIELD(sha256, "sha256"),
               TW_JSON_FIELD(version, "version", json::OmitEmpty));

// "" (an ordinary session) or "headless-run".
using SessionKind = std::string;
inline constexpr std::string_view kSessionKindHeadlessRun = "headless-run";

// "new", "fork" or "canonical-v4-import".
using SessionOrigin = std::string;
inline constexpr std::string_view kOriginNew = "new";
inline constexpr std::string_view kOriginFork = "fork";
inline constexpr std::string_view kOriginCanonicalImport = "canonical-v4-import";

struct Manifest {
  int schema_version = 0;
  std::string codec;
  int storage_revision = 0;
  std::string content_root;
  std::string session_id;
  Time created_at;
  uint64_t writer_generation = 0;
  uint64_t inherited_events = 0;
  std::optional<Source> source;
  SessionKind kind;

  // Exactly schema 4, the framed codec and storage revision 3.
  bool Supported() const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};
TW_JSON_RECORD(Manifest, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(codec, "codec"),
               TW_JSON_FIELD(storage_revision, "storageRevision", json::OmitEmpty),
               TW_JSON_FIELD(content_root, "contentRoot", json::OmitEmpty), TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(created_at, "createdAt"), TW_JSON_FIELD(writer_generation, "writerGeneration"),
               TW_JSON_FIELD(inherited_events, "inheritedEventCount", json::OmitEmpty),
               TW_JSON_FIELD(source, "source", json::OmitEmpty), TW_JSON_FIELD(kind, "kind", json::OmitEmpty));

struct SessionHeader {
  int schema_version = 0;
  std::string session_id;
  Time created_at;
  std::string cwd;
  std::string parent_session_id;
  SessionOrigin origin;
  friend bool operator==(const SessionHeader&, const SessionHeader&) = default;
};
TW_JSON_RECORD(SessionHeader, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(created_at, "createdAt"), TW_JSON_FIELD(cwd, "cwd"),
               TW_JSON_FIELD(parent_session_id, "parentSessionId", json::OmitEmpty), TW_JSON_FIELD(origin, "origin"));

// What a create request says about the new session.
struct CreateOptions {
  std::string session_id;
  std::string cwd;
  std::string parent_session_id;
  SessionOrigin origin;
  SessionKind kind;
};

// Checks a session identifier (trimmed first): "session: invalid session id
// %q" or "session: reserved session id %q". A valid id is one plain entry of
// the store root.
Error ValidateSessionID(std::string_view id);
inline Error validateSessionID(std::string_view id) {
  return ValidateSessionID(id);
}

bool IsFramedCodec(std::string_view codec);

// Reads and decodes a manifest and accepts it only when Supported ("%w:
// manifest schema or codec" over ErrUnsupportedStorageVersion). A missing file
// keeps its not-exist identity. readManifest is the same.
Result<Manifest> readStoredManifest(std::string_view path);
inline Result<Manifest> readManifest(std::string_view path) {
  return readStoredManifest(path);
}
// Indented JSON (two spaces) and a newline, replaced atomically (0600,
// parent directory flushed). Checks nothing.
Error writeManifestFile(std::string_view path, const Manifest& m);
// The bytes writeManifestFile writes.
Result<std::string> encodeManifestFile(const Manifest& m);

// The header a create request asks for, or none (empty cwd, parent and origin).
Result<std::optional<SessionHeader>> headerForCreate(const CreateOptions& opts);
// Checks the header ("session: invalid session header") and replaces
// "header.json" of the directory atomically.
Error writeSessionHeader(std::string_view session_dir, const SessionHeader& h);
// The checked bytes writeSessionHeader writes.
Result<std::string> encodeSessionHeader(const SessionHeader& h);
// Creates `name` (0600, which must not exist) in a directory of the
// caller's own that is not yet published, open as dir_fd (dir is its path,
// for the errors), writes data and, with `flush`, flushes the file. The
// names are made durable by one fsync of dir_fd after its last file, before
// the directory is published by rename.
Error writeStagedFileAt(int dir_fd, std::string_view dir, std::string_view name, std::string_view data, bool flush);
struct HeaderRead {
  bool found = false;
  SessionHeader header;
};
// A missing "header.json" is found = false without error.
Result<HeaderRead> readSessionHeader(std::string_view session_dir, std::string_view session_id);
Result<HeaderRead> decodeSessionHeader(std::string_view bytes, std::string_view session_id);

// The content store of a session directory: the store-wide ".content-v1"
// beside it unless the manifest names ".content-v1" inside it. Never fails.
sessioncontent::Store contentStoreForSessionDir(std::string_view session_dir);
// The same for a manifest already read, whose "contentRoot" is content_root.
sessioncontent::Store contentStoreForContentRoot(std::string_view session_dir, std::string_view content_root);

}  // namespace tw::session
