/*
 * Finds one session by its id across the known session stores and packs diagnostics about it into
 * a zip file. The command parses its words, opens the store that holds the session, has the bundle
 * written through that store's service and then shuts the service down. The archive is built under
 * a temporary name beside its destination and renamed at the end, so an incomplete bundle doesn't
 * appear under the final name.
 */
#include "cli/doctor_session_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/session_catalogs.h"
#include "config/paths.h"
#include "control/lifecycle_diagnostics.h"
#include "doctor/report.h"
#include "session/errors.h"
#include "session/history_window.h"
#include "session/layout.h"
#include "session/manifest.h"
#include "session/persistence.h"
#include "termtext/visible_line.h"
#include "ziputil/ziputil.h"

namespace tw::cli {

namespace {

namespace fs = std::filesystem;

// The bundle's own description, written as its last entry: when and by which version it was made,
// the snapshot it covers and the entries before it.
struct bundleManifest {
  int64_t schema_version = 1;
  std::string generated_at;  // RFC 3339 in UTC with fractional seconds
  std::string version;
  session::ExportSnapshot snapshot;
  std::vector<std::string> files;
};
TW_JSON_FIELDS(bundleManifest, TW_JSON_FIELD(schema_version, "schema_version"),
               TW_JSON_FIELD(generated_at, "generated_at"), TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(snapshot, "snapshot"), TW_JSON_FIELD(files, "files"));

// Encodes the value before the entry is begun, so an encoding failure doesn't leave an empty entry
// in the archive.
template <class T>
Error addBundleJSON(ziputil::Writer& zw, std::string_view name, const T& value) {
  TW_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(value, "", "  "));
  text += '\n';
  TW_TRY(zw.Begin(name));
  return zw.Write(text);
}

std::string cwdOrEmpty() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

// Creates the missing directories of dir, each with mode 0700; existing ones
// are left as they are.
Error makePrivateDirs(const std::string& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Climbs from dir to the nearest existing ancestor. With only /a present, /a/b/c yields "/a/b/c"
  // and then "/a/b".
  for (fs::path p(dir); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent; without this stop the climb would not end.
    if (p == p.parent_path()) break;
  }
  // Runs in reverse because a parent must exist before its child. EEXIST is accepted, since
  // another process may create the directory in the meantime.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("create %s: %s", it->string(), std::strerror(errno));
    }
  }
  return Error();
}

// Accepts a null service, so error paths can call it whether or not a match was found.
void shutdown(const std::shared_ptr<session::Service>& svc) {
  if (svc) (void)svc->Shutdown(Background());
}

constexpr const char* kSessionUsage = "usage: tarnwick doctor session <session-id> [--zip] [--out PATH]";

}  // namespace

// Searches all current stores, not just up to the first hit, because an id present in two of them
// is refused as ambiguous. On success the returned service is still open and the caller must shut
// it down; on failure the services opened here have been shut down.
Result<doctorSession> openDoctorSession(const std::string& arg) {
  std::string id(TrimSpace(arg));
  // The prefix has 11 characters, so "session-id:abc" becomes "abc". The prefix alone leaves an
  // empty id for the validation below.
  if (id.size() > 10 && id.starts_with("session-id:")) id = id.substr(11);
  if (Error e = session::ValidateSessionID(id)) return Errorf("current session identity required: %w", e);
  std::vector<std::string> roots = currentSessionCatalogRoots({});
  if (const std::string cwd = cwdOrEmpty(); !cwd.empty()) {
    roots.push_back(session::RootForSessionDir(config::ProjectSessionDir(cwd)));
  }
  std::vector<sessionCatalogTarget> targets;
  for (const std::string& r : roots) {
    sessionCatalogTarget t;
    t.path = r;
    targets.push_back(std::move(t));
  }
  const std::string desktop = CleanPath(config::DesktopSessionStoreDir());
  doctorSession found;
  // Duplicates have to go first: the same store visited twice would look like two matches.
  for (const sessionCatalogTarget& t : uniqueSessionCatalogTargets(targets)) {
    const std::string root = CleanPath(t.path);
    auto persistence = std::make_shared<session::FilesystemPersistence>(root);
    auto made = session::Service::NewService("local", persistence);
    if (!made.ok()) {
      shutdown(found.service);
      return made.error();
    }
    std::shared_ptr<session::Service> svc = *made;
    svc->Query()->SetMetadataOnly(true);
    auto ref = svc->Query()->ResolveSessionID(Background(), id);
    if (!ref.ok()) {
      shutdown(svc);
      // Not found just means trying the next store. Other errors end the search, since a store
      // that can't be queried can't be ruled out as a second match.
      if (Is(ref.error(), session::ErrSessionNotFound)) continue;
      shutdown(found.service);
      return ref.error();
    }
    if (found.service) {
      shutdown(svc);
      shutdown(found.service);
      return Errorf("session identity %q exists in multiple current stores", id);
    }
    found.service = svc;
    found.host_id = ref->host_id;
    found.session_id = ref->session_id;
    // The telemetry path is set only for a session from the desktop store.
    if (!desktop.empty() && root == desktop) {
      found.telemetry_path = JoinPath(config::userSupportDir(), "session-telemetry", id + ".telemetry.json");
    }
  }
  // Wraps the sentinel, so callers can still test for it with Is.
  if (!found.service) return Errorf("%w: %s", session::ErrSessionNotFound, id);
  return found;
}

// Checks the destination before creating anything, writes the entries to a temporary file, syncs
// it and renames it into place. Returns the absolute path of the bundle. The service stays open;
// closing it is the caller's task.
Result<std::string> writeDoctorSessionBundle(const std::string& version, const std::shared_ptr<session::Service>& svc,
                                             const std::string& host_id, const std::string& session_id,
                                             const std::string& out_in, WallTime at) {
  if (!svc) return Error::New("current session service is required");
  const Context ctx = Background();
  TW_ASSIGN_OR_RETURN(std::string session_dir, svc->SessionDir(ctx, host_id, session_id));
  // Taken once and used for both the diagnostics and the manifest, so the two describe the same
  // state.
  TW_ASSIGN_OR_RETURN(session::ExportSnapshot snapshot,
                      svc->Query()->CaptureDiagnosticSnapshot(ctx, host_id, session_id));
  // A default WallTime means now. The one value stamps both the zip entries and the manifest.
  if (at == WallTime()) at = std::chrono::system_clock::now();
  std::string out(TrimSpace(out_in));
  if (out.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    out = JoinPath((tmp && *tmp) ? tmp : "/tmp", "tarnwick-session-" + session_id + "-diag.zip");
  }
  std::error_code ec;
  // Made absolute so that a bare name such as "x.zip" has a parent directory to work with below.
  out = fs::absolute(out, ec).lexically_normal().string();
  if (ec) return Errorf("resolve %s: %s", out, ec.message());
  const fs::path session_key = fs::canonical(session_dir, ec);
  if (ec) return Errorf("resolve %s: %s", session_dir, ec.message());
  const fs::path out_path(out);
  // Links are resolved in the parent only, and the part of it that doesn't exist yet is allowed.
  // The file name is kept as given because rename replaces a link instead of following it.
  const fs::path out_key = fs::weakly_canonical(out_path.parent_path(), ec) / out_path.filename();
  if (ec) return Errorf("resolve %s: %s", out, ec.message());
  const std::string rel = out_key.lexically_relative(session_key).string();
  // For a session at /s/one, /s/x.zip gives "../x.zip" and passes, while /s/one/x.zip gives
  // "x.zip" and is refused. Testing for "../" with its slash keeps a child named "..x" counted as
  // inside.
  if (!rel.empty() && rel != ".." && !rel.starts_with("../") && !fs::path(rel).is_absolute()) {
    return Error::New("diagnostic output must be outside the source session directory");
  }
  const std::string dir = out_path.parent_path().string();
  TW_TRY(makePrivateDirs(dir));
  // Placed in the destination directory so that the final rename stays on one file system and is
  // atomic. mkstemps fills in the X's inside this buffer, and its argument 4 is the length of
  // ".zip".
  std::string tmpl = JoinPath(dir, ".tarnwick-diagnostic-XXXXXX.zip");
  const int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Errorf("create temporary bundle in %s: %s", dir, std::strerror(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Closes and removes the temporary file on every early return. After a successful rename the old
  // name is gone, so the unlink has nothing to remove.
  struct cleanup {
    int fd;
    std::string path;
    ~cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } guard{fd, tmpl};
  auto sink = [fd](std::string_view b) -> Error {
    // write may take only part of the data, so the loop drops what was accepted and continues; an
    // interrupted call is simply repeated.
    while (!b.empty()) {
      const ssize_t n = ::write(fd, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Errorf("write bundle: %s", std::strerror(errno));
      b.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  };
  const int64_t unix_s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  ziputil::Writer zw(sink, unix_s);
  TW_TRY(addBundleJSON(zw, "doctor.json", doctor::Collect(version, nullptr)));
  // Begun by hand, not through addBundleJSON, because the diagnostics arrive in pieces through the
  // callback.
  TW_TRY(zw.Begin("session-diagnostics.json", ziputil::EntryOptions{false, false}));
  control::GoalDiagnosticMetadata meta;
  meta.application_version = version;
  TW_TRY(control::WriteColdSessionDiagnostics(
      ctx, [&zw](std::string_view b) { return zw.Write(b); }, svc->Query(), {}, snapshot, meta));
  bundleManifest m;
  m.generated_at = FormatRFC3339Nano(at);
  m.version = version;
  m.snapshot = snapshot;
  // Keep this list in step with the entries written above; the manifest doesn't list itself.
  m.files = {"doctor.json", "session-diagnostics.json"};
  TW_TRY(addBundleJSON(zw, "manifest.json", m));
  // Closing writes the zip directory at the end of the file, so it must come before the sync. The
  // sync in turn comes before the rename, so that the final name doesn't point at data not yet
  // stored.
  TW_TRY(zw.Close());
  if (::fsync(fd) != 0) return Errorf("sync bundle: %s", std::strerror(errno));
  if (::close(fd) != 0) {
    // The descriptor must not be closed a second time by the guard, as its number could already
    // belong to another file.
    guard.fd = -1;
    return Errorf("close bundle: %s", std::strerror(errno));
  }
  guard.fd = -1;
  // Replaces a file that already exists at the destination.
  if (::rename(tmpl.c_str(), out.c_str()) != 0) return Errorf("publish bundle %s: %s", out, std::strerror(errno));
  return out;
}

// Parses by hand so that flags may stand on either side of the id. Parsing and usage errors return
// 2 before a store is opened.
int doctorSessionCommand(const std::vector<std::string>& args, const std::string& version) {
  std::string id, out;
  bool have_id = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::fprintf(stdout,
                   "%s\n\nBundles a fixed current session event prefix and doctor report for support.\nCredential-like "
                   "values are masked; conversation and tool content remain.\n",
                   kSessionUsage);
      return 0;
    }
    if (a == "--out" || a.starts_with("--out=")) {
      if (a == "--out") {
        if (i + 1 >= args.size()) {
          std::fputs("error: --out requires a path\n", stderr);
          return 2;
        }
        // Takes the next word whatever it looks like, even one that starts with "-", and moves
        // past it.
        out = args[++i];
      } else {
        out = a.substr(6);
      }
      if (out.empty()) {
        std::fputs("error: --out requires a path\n", stderr);
        return 2;
      }
      continue;
    }
    // Accepted without effect, since the output is a zip either way.
    if (a == "--zip") continue;
    if (a.starts_with("-")) {
      std::fprintf(stderr, "error: unknown doctor session flag %s\n", termtext::VisibleLine(a).c_str());
      return 2;
    }
    if (have_id) {
      std::fprintf(stderr, "%s\n", kSessionUsage);
      return 2;
    }
    id = a;
    have_id = true;
  }
  if (!have_id) {
    std::fprintf(stderr, "%s\n", kSessionUsage);
    return 2;
  }
  auto opened = openDoctorSession(id);
  if (!opened.ok()) {
    std::fprintf(stderr, "error: %s\n", termtext::VisibleLine(opened.error().Message()).c_str());
    return 1;
  }
  auto written =
      writeDoctorSessionBundle(version, opened->service, opened->host_id, opened->session_id, out, WallTime());
  // Comes before the result is tested, so a failed write releases the service too.
  shutdown(opened->service);
  if (!written.ok()) {
    std::fprintf(stderr, "error: %s\n", termtext::VisibleLine(written.error().Message()).c_str());
    return 1;
  }
  // Standard output carries only the path, which a script can capture; the note about private
  // content goes to stderr.
  std::fprintf(stdout, "%s\n", termtext::VisibleLine(*written).c_str());
  std::fflush(stdout);
  std::fputs(
      "note: the bundle contains conversation and tool content; credential masking does not remove all private data\n",
      stderr);
  return 0;
}

}  // namespace tw::cli
