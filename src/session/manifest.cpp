/*
 * Encodes, decodes and checks the two JSON records of a session directory and picks the content
 * store that goes with it. A read takes the whole file, decodes it and then tests version and
 * fields; a write encodes first, so a record that cannot be encoded never touches the file already
 * there. A header from headerForCreate has no creation time yet, and encodeSessionHeader refuses
 * it until the caller sets one. The content store lookup is the lenient path: whatever goes wrong
 * there ends in the shared store.
 */
#include "session/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/path.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "base/time.h"
#include "fileutil/atomic_write.h"
#include "fileutil/unique_fd.h"
#include "session/errors.h"

namespace tw::session {
namespace {

bool ValidOrigin(std::string_view o) {
  return o == kOriginNew || o == kOriginFork || o == kOriginCanonicalImport;
}

// Device names that Windows reserves whatever the case or extension, so only the part before the
// first dot counts: "nul.tar.gz" gives the stem "NUL" and is reserved. The numbered ones need
// exactly one digit from 1 to 9, which lets "COM0" and "LPT10" through.
bool Reserved(std::string_view id) {
  const std::string stem = ToUpperASCII(id.substr(0, id.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (HasPrefix(stem, "COM") || HasPrefix(stem, "LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

void WriteJson(json::Writer& w, const Time& t) {
  // The zero test has to come first, because both other branches dereference the value.
  if (t.IsZero()) {
    w.String(tw::Time().FormatRFC3339Nano());
  } else if (t.offset_seconds && *t.offset_seconds != 0) {
    w.String(tw::Time::FromWallTime(*t.value).In(Zone::Fixed("", *t.offset_seconds)).FormatRFC3339Nano());
  } else {
    w.String(FormatRFC3339Nano(*t.value));
  }
}

Error ReadJson(const json::Value& v, Time& t) {
  // A null leaves t as the caller passed it; it does not reset it to zero.
  if (v.IsNull()) return {};
  if (!v.IsString()) return json::TypeMismatch(v, "time");
  TW_ASSIGN_OR_RETURN(tw::Time parsed, tw::Time::ParseRFC3339(v.AsString()));
  // The year 1 instant becomes an empty value, so that IsZero holds and WriteJson writes the same
  // text again.
  if (parsed.IsZero()) {
    t.value.reset();
    return {};
  }
  TW_ASSIGN_OR_RETURN(t.value, parsed.ToWallTime());
  t.offset_seconds = parsed.OffsetSeconds();
  return {};
}

bool Manifest::Supported() const {
  return schema_version == kManifestSchemaVersion && codec == kFramedCodec && storage_revision == kStorageRevision;
}

bool IsFramedCodec(std::string_view codec) {
  return codec == kFramedCodec;
}

// The id is trimmed only for the check and the caller's text stays as it was, so a caller that
// stores the id must trim it too, as headerForCreate does.
Error ValidateSessionID(std::string_view raw) {
  const std::string_view id = TrimSpace(raw);
  // Built only for a refusal: listings validate every identifier they show.
  const auto invalid = [&] { return Errorf("session: invalid session id %q", id); };
  // The length counts bytes, not characters, after trimming.
  if (id.empty() || id.size() > 255) return invalid();
  if (id.front() == '.' || id.back() == '.') return invalid();
  const std::string clean = CleanPath(id);
  if (IsAbs(id) || clean == ".." || HasPrefix(clean, "../")) return invalid();
  if (Base(id) != id) return invalid();
  if (id.find_first_of("/\\<>:\"|?*") != std::string_view::npos) return invalid();
  std::string_view rest = id;
  // Refuses control bytes below 0x20 inside the id; 0x7f is allowed. The step is at least one
  // byte, so the loop ends even if the decoder reports size 0.
  while (!rest.empty()) {
    const DecodedRune r = DecodeRune(rest);
    if (r.size == 1 && static_cast<unsigned char>(rest[0]) < 0x20) return invalid();
    rest.remove_prefix(r.size == 0 ? 1 : r.size);
  }
  // Tested last, so an id that breaks both rules, such as "con.", is reported as invalid and not
  // as reserved.
  if (Reserved(id)) return Errorf("session: reserved session id %q", id);
  return {};
}

Result<Manifest> readStoredManifest(std::string_view path) {
  TW_ASSIGN_OR_RETURN(std::string raw, ReadWholeFile(std::string(path)));
  Manifest m;
  TW_TRY(json::UnmarshalInto(raw, m));
  // A manifest without "storageRevision" decodes to revision 0 and is refused here.
  if (!m.Supported()) return Errorf("%w: manifest schema or codec", ErrUnsupportedStorageVersion);
  return m;
}

Result<std::string> encodeManifestFile(const Manifest& m) {
  TW_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(m, "", "  "));
  text += '\n';
  return text;
}

Error writeManifestFile(std::string_view path, const Manifest& m) {
  TW_ASSIGN_OR_RETURN(std::string text, encodeManifestFile(m));
  return fileutil::AtomicWriteFileStrict(path, text, 0600);
}

Error writeStagedFileAt(int dir_fd, std::string_view dir, std::string_view name, std::string_view data, bool flush) {
  const std::string file(name);
  // O_EXCL makes an existing name an error instead of overwriting it. Once the file is created, a
  // later failure leaves it in place, perhaps partly written.
  const int fd = ::openat(dir_fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", JoinPath(dir, file), errno);
  fileutil::UniqueFd owned(fd);
  // One write may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
  // remaining 6. An interrupted call is repeated with nothing dropped.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", JoinPath(dir, file), errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (flush && ::fsync(fd) != 0) return ErrnoError("sync", JoinPath(dir, file), errno);
  // Closed by hand because an error from close must reach the caller; on the earlier returns the
  // owner closes the descriptor.
  if (int code = owned.Close()) return ErrnoError("close", JoinPath(dir, file), code);
  return {};
}

Result<std::optional<SessionHeader>> headerForCreate(const CreateOptions& opts) {
  const std::string cwd(TrimSpace(opts.cwd));
  const std::string parent(TrimSpace(opts.parent_session_id));
  // The session id and kind alone do not call for a header.
  if (cwd.empty() && parent.empty() && opts.origin.empty()) return std::optional<SessionHeader>();
  SessionHeader h;
  h.schema_version = kHeaderSchemaVersion;
  h.session_id = std::string(TrimSpace(opts.session_id));
  h.cwd = cwd.empty() ? "" : CleanPath(cwd);
  if (!parent.empty()) {
    if (Error e = ValidateSessionID(parent)) return Errorf("session: invalid parent identity: %w", e);
  }
  h.parent_session_id = parent;
  h.origin = opts.origin.empty() ? std::string(kOriginNew) : opts.origin;
  if (!ValidOrigin(h.origin)) return Errorf("session: unsupported session origin %q", h.origin);
  return std::optional<SessionHeader>(std::move(h));
}

Result<std::string> encodeSessionHeader(const SessionHeader& h) {
  if (h.schema_version != kHeaderSchemaVersion || h.session_id.empty() || h.created_at.IsZero() ||
      !ValidOrigin(h.origin)) {
    return Error::New("session: invalid session header");
  }
  TW_ASSIGN_OR_RETURN(std::string text, json::Marshal(h));
  text += '\n';
  return text;
}

Error writeSessionHeader(std::string_view session_dir, const SessionHeader& h) {
  TW_ASSIGN_OR_RETURN(std::string text, encodeSessionHeader(h));
  return fileutil::AtomicWriteFileStrict(JoinPath(session_dir, kHeaderFile), text, 0600);
}

Result<HeaderRead> decodeSessionHeader(std::string_view bytes, std::string_view session_id) {
  SessionHeader h;
  if (Error e = json::UnmarshalInto(bytes, h)) return Errorf("%w: decode session header: %w", ErrDamagedStore, e);
  // The version is tested before the other fields, so a header of another version is reported as
  // unsupported even when its id does not match either.
  if (h.schema_version != kHeaderSchemaVersion) {
    return Errorf("%w: session header version %d", ErrUnsupportedStorageVersion, h.schema_version);
  }
  if (h.session_id != session_id || h.created_at.IsZero() || !ValidOrigin(h.origin)) {
    return Errorf("%w: invalid session header", ErrDamagedStore);
  }
  return HeaderRead{true, std::move(h)};
}

Result<HeaderRead> readSessionHeader(std::string_view session_dir, std::string_view session_id) {
  auto raw = ReadWholeFile(JoinPath(session_dir, kHeaderFile));
  if (!raw.ok()) {
    // Only a missing file counts as "no header"; other read errors go to the caller.
    if (Is(raw.error(), kErrNotExist)) return HeaderRead{};
    return raw.error();
  }
  return decodeSessionHeader(*raw, session_id);
}

sessioncontent::Store contentStoreForSessionDir(std::string_view session_dir) {
  const std::string dir = CleanPath(session_dir);
  const std::string fallback = JoinPath(Dir(dir), ".content-v1");
  auto raw = ReadWholeFile(JoinPath(dir, kManifestFile));
  if (!raw.ok()) return sessioncontent::Store(fallback);
  // Parsed as plain JSON, not through readStoredManifest, so the content root is found even in a
  // manifest whose version would be refused.
  auto v = json::Value::Parse(*raw);
  if (!v.ok() || !v->IsObject()) return sessioncontent::Store(fallback);
  auto root = v->Find("contentRoot");
  if (!root || !(root->IsString() || root->IsNull())) return sessioncontent::Store(fallback);
  return contentStoreForContentRoot(dir, root->AsString());
}

sessioncontent::Store contentStoreForContentRoot(std::string_view session_dir, std::string_view content_root) {
  const std::string dir = CleanPath(session_dir);
  const std::string fallback = JoinPath(Dir(dir), ".content-v1");
  const std::string value(content_root);
  if (TrimSpace(value).empty()) return sessioncontent::Store(fallback);
  const std::string joined = JoinPath(dir, value);
  auto rel = RelPath(dir, joined);
  // The comparison uses the resolved relative path, so spelling does not matter:
  // "./sub/../.content-v1" counts as ".content-v1", while "../../x" falls back to the shared
  // store.
  if (!rel.ok() || (*rel != ".content-v1" && *rel != "../.content-v1")) return sessioncontent::Store(fallback);
  return sessioncontent::Store(joined);
}

TW_JSON_DEFINE(Source);
TW_JSON_DEFINE(Manifest);
TW_JSON_DEFINE(SessionHeader);

}  // namespace tw::session
