/*
 * Keeps one JSON record per session and moves it between the in-memory form, with optional times,
 * and a file form with times as text. Loading checks the version and tells a missing record from a
 * broken one; listing skips both, and reopening a session replaces both with a fresh record built
 * from its history. Saving fills in blanks, writes a temporary file beside the target and then
 * replaces the target. Session ids double as file names, so the character rules here apply both to
 * ids from requests and to names found on disk.
 */
#include "acp/meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "acp/conn.h"
#include "agent/user_message_text.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "fileutil/atomic_write.h"
#include "textenc/textenc.h"

namespace tw::acp {

namespace {

// The file's own form: times as text.
struct metaFile {
  // Starts at 0 so that a record which sets no version fails the check in loadACPMeta.
  int64_t schema_version = 0;
  std::string session_id;
  std::string cwd;
  std::string model;
  std::optional<std::string> effort_override;
  std::string tool_approval_mode;
  std::string collaboration_mode;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::optional<persistedStatusTelemetry> status;
};
TW_JSON_FIELDS(metaFile, TW_JSON_FIELD(schema_version, "schemaVersion"), TW_JSON_FIELD(session_id, "sessionId"),
               TW_JSON_FIELD(cwd, "cwd"), TW_JSON_FIELD(model, "model", json::OmitEmpty),
               TW_JSON_FIELD(effort_override, "effortOverride", json::OmitEmpty),
               TW_JSON_FIELD(tool_approval_mode, "toolApprovalMode", json::OmitEmpty),
               TW_JSON_FIELD(collaboration_mode, "collaborationMode", json::OmitEmpty),
               TW_JSON_FIELD(title, "title", json::OmitEmpty), TW_JSON_FIELD(created_at, "createdAt"),
               TW_JSON_FIELD(updated_at, "updatedAt"), TW_JSON_FIELD(status, "status", json::OmitEmpty));

// The set holds no path separator, because an id becomes part of a file name.
bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// True for an empty string, which is why validateSessionID tests for a blank id first.
bool idChars(std::string_view s) {
  for (char c : s) {
    if (!idChar(c)) return false;
  }
  return true;
}

// A blank or malformed time becomes none instead of an error, so one bad time doesn't make the
// whole record unreadable. Saving or reopening the session fills the gap.
std::optional<WallTime> parseTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Result<WallTime> t = ParseRFC3339(text);
  if (!t.ok()) return std::nullopt;
  return *t;
}

WallTime nowUTC(Clock& clock) {
  return clock.Now();
}

}  // namespace

std::string formatMetaTime(WallTime t) {
  return FormatRFC3339Nano(t);
}

SessionInfo acpSessionMeta::info(json::RawMessage meta) const {
  SessionInfo i;
  i.session_id = session_id;
  i.cwd = cwd;
  i.title = title;
  if (updated_at) i.updated_at = formatMetaTime(*updated_at);
  i.meta = std::move(meta);
  return i;
}

Result<std::string> newSessionID() {
  std::string b = RandomBytes(16);
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xAB in
  // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto byte = static_cast<unsigned char>(b[i]);
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

Error validateSessionID(std::string_view method, std::string_view id) {
  if (TrimSpace(id).empty()) return NewRPCError(kCodeInvalidParams, std::string(method) + ": missing sessionId");
  // "." and ".." consist of allowed characters but name directories, so they are refused by name.
  if (TrimSpace(id) != id || !idChars(id) || id == "." || id == "..") {
    return NewRPCError(kCodeInvalidParams, std::string(method) + ": invalid sessionId");
  }
  return Error();
}

// The id is joined as given; callers with an id from a request need validateSessionID first.
std::string metaPathFor(const std::string& sessions_dir, const std::string& id) {
  if (sessions_dir.empty()) return "";
  return JoinPath(sessions_dir, "acp", id + ".json");
}

Result<LoadedMeta> loadACPMeta(const std::string& path) {
  if (path.empty()) return LoadedMeta{};
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) {
    if (Is(text.error(), kErrNotExist)) return LoadedMeta{};
    return text.error();
  }
  metaFile f;
  if (Error err = json::UnmarshalInto(*text, f)) return err.Wrap("decode ACP session metadata " + path);
  // Another version is an error, not "not found", so a caller can tell that a record exists which
  // this code can't read.
  if (f.schema_version != 1) {
    return Error::New("unsupported ACP metadata version " + std::to_string(f.schema_version));
  }
  LoadedMeta out;
  out.found = true;
  acpSessionMeta& m = out.meta;
  m.schema_version = f.schema_version;
  m.session_id = std::move(f.session_id);
  m.cwd = std::move(f.cwd);
  m.model = std::move(f.model);
  m.effort_override = std::move(f.effort_override);
  m.tool_approval_mode = std::move(f.tool_approval_mode);
  m.collaboration_mode = std::move(f.collaboration_mode);
  m.title = std::move(f.title);
  m.created_at = parseTime(f.created_at);
  m.updated_at = parseTime(f.updated_at);
  m.status = std::move(f.status);
  return out;
}

// The record is taken by value, so the defaults filled in below don't reach the caller's copy.
Error saveACPMeta(const std::string& path, acpSessionMeta meta, Clock& clock) {
  if (path.empty()) return Error();
  meta.schema_version = 1;
  // The record's path serves as well as a transcript's: "acp/ab.json" gives "ab", the match that
  // listACPMetas later demands.
  if (meta.session_id.empty()) meta.session_id = sessionIDFromTranscript(path);
  if (!meta.created_at) meta.created_at = nowUTC(clock);
  // A time already present is kept, so a caller that wants the update time to advance must set it
  // before saving.
  if (!meta.updated_at) meta.updated_at = meta.created_at;

  const std::string dir = Dir(path);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ErrnoError("mkdir", dir, ec.value());
  ::chmod(dir.c_str(), 0755);

  metaFile f;
  f.schema_version = 1;
  f.session_id = meta.session_id;
  f.cwd = meta.cwd;
  f.model = meta.model;
  f.effort_override = meta.effort_override;
  f.tool_approval_mode = meta.tool_approval_mode;
  f.collaboration_mode = meta.collaboration_mode;
  f.title = meta.title;
  f.created_at = formatMetaTime(*meta.created_at);
  f.updated_at = formatMetaTime(*meta.updated_at);
  f.status = meta.status;
  Result<std::string> data = json::MarshalIndent(f, "", "  ");
  if (!data.ok()) return data.error();
  data->push_back('\n');

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The temporary file sits in the target's directory so that the rename stays within one file
    // system. Its .tmp ending keeps a leftover out of listACPMetas.
    tmp = JoinPath(dir, ".acp-session." + RandomHex(8) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name clash is worth another random name; other failures return at once.
    if (fd < 0 && errno != EEXIST) return ErrnoError("open", tmp, errno);
  }
  if (fd < 0) return ErrnoError("open", tmp, EEXIST);
  ::fchmod(fd, 0600);
  size_t off = 0;
  // write may take just part of the data, so the loop resumes at the offset reached, and a call
  // interrupted by a signal is repeated.
  while (off < data->size()) {
    ssize_t n = ::write(fd, data->data() + off, data->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink can overwrite errno.
      const int code = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return ErrnoError("write", tmp, code);
    }
    off += static_cast<size_t>(n);
  }
  // A delayed write error may surface only at close, so it is checked while the old record is
  // still in place.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("close", tmp, code);
  }
  if (Error err = fileutil::ReplaceFile(tmp, path)) {
    // A failed rename would otherwise leave the temporary file behind.
    ::unlink(tmp.c_str());
    return err;
  }
  return Error();
}

Result<std::vector<acpSessionMeta>> listACPMetas(const std::string& sessions_dir) {
  std::vector<acpSessionMeta> out;
  const std::string dir = JoinPath(sessions_dir, "acp");
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // No directory means that nothing has been saved yet, which is an empty list and not a
    // failure.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return ErrnoError("open", dir, ec.value());
  }
  std::vector<std::string> names;
  for (const auto& entry : it) {
    std::error_code dec;
    if (entry.is_directory(dec)) continue;
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the listing repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!HasSuffix(name, ".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (!idChars(id)) continue;
    Result<LoadedMeta> m = loadACPMeta(JoinPath(dir, name));
    // The id inside must match the file name, so a record copied to another name isn't listed
    // twice. One without a working directory is left out too.
    if (!m.ok() || !m->found || m->meta.session_id != id || m->meta.cwd.empty()) continue;
    out.push_back(std::move(m->meta));
  }
  return out;
}

std::string sessionIDFromTranscript(std::string_view path) {
  std::string base = Base(path);
  // Only the last extension goes: "/s/a.b.jsonl" gives "a.b", and a name without a dot is returned
  // whole.
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return base;
  return base.substr(0, dot);
}

std::string previewTitle(std::string_view text) {
  std::string joined;
  for (const std::string& piece : Fields(text)) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  // Lengths are in code points, so a multi-byte character is never cut in half. A text of 80 stays
  // whole, while one of 81 becomes 77 plus three dots, again 80.
  if (RuneCount(joined) <= 80) return joined;
  std::string out;
  std::string_view rest = joined;
  for (int i = 0; i < 77 && !rest.empty(); ++i) {
    DecodedRune r = DecodeRune(rest);
    out.append(rest.substr(0, r.size));
    rest.remove_prefix(r.size);
  }
  return out + "...";
}

std::string titleFromHistory(const std::vector<provider::Message>& history) {
  for (const provider::Message& m : history) {
    if (!agent::IsUserAuthoredTurnMessage(m)) continue;
    std::string title = previewTitle(m.content.view());
    // An attachment-only or blank message yields no title, so the search goes on to the next one
    // the user wrote.
    if (!title.empty()) return title;
  }
  return "";
}

bool sessionInfoMatchesCwd(const SessionInfo& info, std::string_view filter) {
  if (filter.empty()) return true;
  // Both sides are cleaned first, so "/w/p/" matches "/w/p"; symbolic links aren't resolved.
  return CleanPath(info.cwd) == CleanPath(filter);
}

// A record that can't be read is treated like a missing one and the error is dropped, so reopening
// still works. Nothing is written here; saving is up to the caller.
acpSessionMeta metadataForLoadedSession(const std::string& path, const std::string& session_id, const std::string& cwd,
                                        const std::vector<provider::Message>& history, Clock& clock) {
  acpSessionMeta m;
  Result<LoadedMeta> loaded = loadACPMeta(path);
  // One reading of the clock serves both times, so a fresh record has equal creation and update
  // times.
  const WallTime now = clock.Now();
  if (loaded.ok() && loaded->found) {
    m = std::move(loaded->meta);
  } else {
    m.session_id = session_id;
    m.cwd = cwd;
    m.title = titleFromHistory(history);
    m.created_at = now;
    m.updated_at = now;
  }
  if (m.session_id.empty()) m.session_id = session_id;
  if (!cwd.empty()) m.cwd = cwd;
  if (m.title.empty()) m.title = titleFromHistory(history);
  if (!m.created_at) m.created_at = now;
  // A stored record that lacks an update time takes its creation time, so opening it doesn't make
  // it look recently changed.
  if (!m.updated_at) m.updated_at = m.created_at;
  return m;
}

}  // namespace tw::acp
