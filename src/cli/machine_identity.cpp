/*
 * Keeps one random key per state directory, turns real session ids into opaque ones with it, and
 * lists a store's sessions under those ids. The key is read or made while a file lock is held, so
 * processes that start together end with the same one. The listing walks the paged catalogue
 * first, rebuilding metadata that is not ready, then settles each session's state from its writer
 * lock or its last recorded turn. The caller loads the key and passes it in; the listing does not
 * load it.
 */
#include "cli/machine_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/context.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/machine_output.h"
#include "cli/resume_target.h"
#include "cli/session_service.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "identitylock/identitylock.h"
#include "session/query.h"
#include "session/service.h"
#include "session/writer_lock.h"

namespace tw::cli {

namespace {

constexpr size_t kKeySize = 32;
constexpr std::string_view kKeyFile = "machine-id.key";
// The label hashed in front of every session id, with its zero byte.
constexpr std::string_view kSessionLabel{"tarnwick-machine-session-v1\0", 28};

}  // namespace

Result<std::string> loadMachineIdentityKey() {
  return loadMachineIdentityKeyIn(config::userSupportDir());
}

Result<std::string> loadMachineIdentityKeyIn(std::string_view raw_dir) {
  const std::string dir(TrimSpace(raw_dir));
  if (dir.empty()) return Error::New("machine identity: Tarnwick state directory is unavailable");
  // The 5 seconds bound the wait for the lock; the file reads and writes below do not look at the
  // context.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  struct cancelOnExit {
    std::function<void()> f;
    ~cancelOnExit() { f(); }
  } release_ctx{cancel};
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Errorf("machine identity: create state directory: %s", ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  const std::string path = JoinPath(dir, kKeyFile);
  // Looking for the key and making it have to be one step: without the lock two first runs could
  // each write a key, and ids made with the overwritten one would stop matching.
  Result<identitylock::Release> lock = identitylock::AcquireMode(ctx, path + ".lock", identitylock::Mode::kExclusive);
  if (!lock.ok()) return Errorf("machine identity: initialize key: %w", lock.error());
  struct releaseOnExit {
    identitylock::Release r;
    ~releaseOnExit() {
      if (r) r();
    }
  } unlock{*lock};
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::string key((std::istreambuf_iterator<char>(in)), {});
    // A file of another length is reported and left as it is; making a new key instead would
    // change every session id handed out so far. A 9-byte file gives "invalid key length 9".
    if (key.size() != kKeySize)
      return Errorf("machine identity: invalid key length %d", static_cast<int64_t>(key.size()));
    return key;
  }
  if (errno != ENOENT && std::filesystem::exists(path, ec)) return ErrnoError("open", path, errno);
  std::string key = RandomBytes(kKeySize);
  if (Error err = fileutil::AtomicWriteFile(path, key, 0600)) return Errorf("machine identity: persist key: %w", err);
  return key;
}

std::string machineSessionIDWithKey(std::string_view session_id, std::string_view key) {
  std::string_view id = TrimSpace(session_id);
  if (id.empty() || key.size() != kKeySize) return "";
  // Only the first 16 of the 32 digest bytes are kept, so an id has 8 + 32 = 40 characters.
  const std::string mac = HmacSha256(key, std::string(kSessionLabel) + std::string(id));
  return "session_" + HexEncode(mac.substr(0, 16));
}

TW_JSON_DEFINE(machineSession);

Result<std::vector<session::SessionInfo>> machineSessionCatalog(const Context& ctx, std::string_view sessions_dir) {
  std::shared_ptr<session::Service> service = cliSessionService(sessions_dir);
  if (!service || !service->Query()) return Error::New("session service unavailable");
  std::shared_ptr<session::Query> query = service->Query();
  std::vector<session::SessionInfo> out;
  std::string cursor;
  for (;;) {
    TW_ASSIGN_OR_RETURN(session::SessionPage page, query->List(ctx, cursor, 100));
    for (session::SessionInfo& info : page.sessions) {
      if (info.metadata_status != "ready") {
        TW_ASSIGN_OR_RETURN(session::SessionInfo fresh,
                            query->RefreshMetadata(ctx, service->HostID(), info.session_id));
        // machineSessions probes the writer lock by path, so a rebuilt record without a path keeps
        // the one from the catalogue.
        if (fresh.path.empty()) fresh.path = info.path;
        info = std::move(fresh);
      }
      out.push_back(std::move(info));
    }
    if (page.next_cursor.empty()) break;
    // Either case could keep the loop from ending. Moving the records out above leaves the
    // vector's length as it was, so the emptiness test still tells what the page held.
    if (page.next_cursor == cursor || page.sessions.empty()) {
      return Error::New("session catalog cursor did not advance");
    }
    cursor = page.next_cursor;
  }
  return out;
}

namespace {

std::string sessionTimeText(const session::Time& t) {
  return t.value ? machineTime(Time::FromWallTime(*t.value)) : std::string();
}

// The coarse state of a session no process writes: from its last turn.
Result<std::string> restingSessionState(const Context& ctx, session::Query& query, const std::string& session_id) {
  TW_ASSIGN_OR_RETURN(session::Snapshot snap, query.Snapshot(ctx, session_id));
  // The projection keeps a turn among its boundaries once it has ended; one
  // that started and never ended is its current turn.
  if (snap.projection.current_turn_start != 0) return std::string("interrupted");
  const auto& turns = snap.projection.turns;
  if (turns.empty()) return std::string("idle");
  const session::TurnBoundary& last = turns.back();
  if (last.end_sequence == 0 || last.status == "interrupted") return std::string("interrupted");
  return std::string("idle");
}

}  // namespace

Result<std::vector<machineSession>> machineSessions(std::string_view sessions_dir, std::string_view key) {
  const Context ctx = Background();
  TW_ASSIGN_OR_RETURN(std::vector<session::SessionInfo> summaries, machineSessionCatalog(ctx, sessions_dir));
  std::shared_ptr<session::Service> service = cliSessionService(sessions_dir);
  if (!service || !service->Query()) return Error::New("session service unavailable");
  const bool global_store =
      session::RootForSessionDir(sessions_dir) == session::RootForSessionDir(config::SessionDir());
  std::vector<machineSession> out;
  out.reserve(summaries.size());
  for (const session::SessionInfo& info : summaries) {
    if (canonicalResumeHidden(info)) continue;
    machineSession m;
    // The writer is probed first: a session being written may have a turn still open, which
    // restingSessionState would report as interrupted.
    if (session::ProbeWriterHeld(info.path)) {
      m.state = "active";
    } else {
      TW_ASSIGN_OR_RETURN(m.state, restingSessionState(ctx, *service->Query(), info.session_id));
    }
    // In the global store a session with cwd "/w/app" is "project" and one with a blank cwd is
    // "global"; in another store both are "project".
    m.scope = !global_store || !TrimSpace(info.cwd).empty() ? "project" : "global";
    // A key of the wrong length gives an empty id here and no error, so the key has to come from a
    // successful load.
    m.id = machineSessionIDWithKey(info.session_id, key);
    m.created_at = sessionTimeText(info.created_at);
    m.updated_at = sessionTimeText(info.updated_at);
    m.turns = info.turns;
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const machineSession& a, const machineSession& b) {
    // An unknown time is the empty string, the smallest text, so those sessions come last.
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.id < b.id;
  });
  return out;
}

}  // namespace tw::cli
