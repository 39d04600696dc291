#pragma once

// The editor-facing state of a stored session, one JSON file per session
// in the "acp" subdirectory of the sessions directory (its working
// directory, model and effort, tool approval mode, session mode, title,
// times and last status), with the session identifier and title rules that
// every session method shares.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/status.h"
#include "acp/wire.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/message.h"

namespace tw::acp {

struct acpSessionMeta {
  int64_t schema_version = 0;
  std::string session_id;
  std::string cwd;
  std::string model;
  std::optional<std::string> effort_override;
  std::string tool_approval_mode;
  std::string collaboration_mode;
  std::string title;
  std::optional<WallTime> created_at;  // none: zero
  std::optional<WallTime> updated_at;
  std::optional<persistedStatusTelemetry> status;

  // The listing form, with the given _meta (empty: left out).
  SessionInfo info(json::RawMessage meta = {}) const;
};

// A random lowercase version-4 UUID.
Result<std::string> newSessionID();
// An RPCError (-32602) "<method>: missing sessionId" or "<method>: invalid
// sessionId", or none.
Error validateSessionID(std::string_view method, std::string_view id);
// The times in RFC 3339 UTC with up to nine fractional digits.
std::string formatMetaTime(WallTime t);

// (record, found); a missing file or an empty path is not found, no error.
struct LoadedMeta {
  acpSessionMeta meta;
  bool found = false;
};
Result<LoadedMeta> loadACPMeta(const std::string& path);
// Writes the record whole through a 0600 temporary file and one rename.
Error saveACPMeta(const std::string& path, acpSessionMeta meta, Clock& clock = RealClock());
// Every readable record of <sessions>/acp, in name order; broken or
// foreign files are skipped.
Result<std::vector<acpSessionMeta>> listACPMetas(const std::string& sessions_dir);
// <sessions>/acp/<id>.json, or "" without a sessions directory.
std::string metaPathFor(const std::string& sessions_dir, const std::string& id);

std::string sessionIDFromTranscript(std::string_view path);
// White space collapsed; over 80 code points: the first 77 and "...".
std::string previewTitle(std::string_view text);
std::string titleFromHistory(const std::vector<provider::Message>& history);
// The record of a session opened again: the stored one (or a fresh one
// titled from the history), with this opening's directory, and an empty
// identifier, title or time filled in.
acpSessionMeta metadataForLoadedSession(const std::string& path, const std::string& session_id, const std::string& cwd,
                                        const std::vector<provider::Message>& history, Clock& clock = RealClock());
// True when the filter is empty or names the same directory (lexically).
bool sessionInfoMatchesCwd(const SessionInfo& info, std::string_view filter);

}  // namespace tw::acp
