/*
 * Decides whether an answer without usable reasoning opens a new incident, and keeps the incidents
 * in a small JSON file shared between processes. An observation enters through the agent's watch,
 * which holds per-conversation flags, and goes on to claimAt when reasoning is missing or to
 * resolveAt when it is healthy. Both run one transaction: process mutex, lock file, load, change,
 * save. Loading drops records that break the timestamp rules, so whatever the transactions write
 * has to satisfy the normalizing functions. Observation times order the events, and late ones
 * never move a record backwards.
 */
#include "agent/missing_reasoning.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileutil/atomic_write.h"
#include "fileutil/unique_fd.h"
#include "identitylock/identitylock.h"
#include "provider/replay.h"

namespace tw::agent {

// Zero values are left out of the file, and a missing field keeps its default of 0, so zero means
// "not set" throughout the checks below.
TW_JSON_FIELDS(missingReasoningIncident, TW_JSON_FIELD(fingerprint, "fingerprint"),
               TW_JSON_FIELD(warned_at_unix_ms, "warnedAtUnixMs", json::OmitEmpty),
               TW_JSON_FIELD(last_missing_at_unix_ms, "lastMissingAtUnixMs", json::OmitEmpty),
               TW_JSON_FIELD(last_missing_at_unix_nano, "lastMissingAtUnixNano", json::OmitEmpty),
               TW_JSON_FIELD(last_resolved_at_unix_nano, "lastResolvedAtUnixNano", json::OmitEmpty),
               TW_JSON_FIELD(resolve_streak, "resolveStreak", json::OmitEmpty),
               TW_JSON_FIELD(last_healthy_at_unix_nano, "lastHealthyAtUnixNano", json::OmitEmpty));

namespace {

struct missingReasoningWarnDocument {
  // Stays 0 when the text names no version, which differs from kDocumentVersion, so such a text is
  // read as holding no incidents.
  int version = 0;
  std::vector<missingReasoningIncident> incidents;
  std::vector<std::string> providers;  // read and ignored; never written
};
TW_JSON_FIELDS(missingReasoningWarnDocument, TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(incidents, "incidents", json::OmitEmpty),
               TW_JSON_FIELD(providers, "providers", json::OmitEmpty));

constexpr int kDocumentVersion = 2;
// Nanoseconds in one millisecond: multiply milliseconds by it, divide nanoseconds by it.
constexpr int64_t kMsPerNano = 1'000'000;
constexpr int64_t kMaxUnixMs = 9'223'372'036'854;  // the largest that fits in nanoseconds
// 24 hours. The first factor is 64-bit because the product, 86.4 trillion, does not fit in an int.
constexpr int64_t kRetentionNano = int64_t{86'400} * 1'000'000'000;
constexpr std::chrono::milliseconds kLockWait{200};
// How long a wait for the lock retries at once before it sleeps between attempts.
constexpr std::chrono::microseconds kLockRetryPhase{500};

int64_t unixNano(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool validFingerprint(std::string_view fp) {
  if (fp.size() != 64) return false;
  return std::all_of(fp.begin(), fp.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Process-wide coordination, created on first use and never removed.
struct processCoordination {
  std::mutex locks_mu;
  // The mutexes sit behind pointers and entries are never erased, so a reference handed out by
  // processLock stays valid while the map grows.
  std::map<std::string, std::unique_ptr<std::mutex>> locks;  // guarded by locks_mu
  std::mutex flights_mu;
  // An entry exists exactly while one thread owns the writing for that key; other claimants only
  // raise its time.
  std::map<std::string, WallTime> flights;  // latestObservedAt per key; guarded by flights_mu
};
processCoordination& coordination() {
  // Never deleted, so it remains usable during static destruction at process exit.
  static auto* c = new processCoordination();
  return *c;
}

// Checks the millisecond fields and makes the two forms of the last missing time agree. If only
// milliseconds are present, 1500 becomes 1500000000 ns. If both are, the nanoseconds must truncate
// to the same millisecond: 1500999999 fits 1500, 1501000000 does not. The upper bound also keeps
// later multiplications by kMsPerNano from overflowing.
bool normalizeMissingReasoningTimestamps(missingReasoningIncident& in) {
  if (in.warned_at_unix_ms != 0 && (in.warned_at_unix_ms < 1 || in.warned_at_unix_ms > kMaxUnixMs)) return false;
  if (in.last_missing_at_unix_ms == 0) return in.last_missing_at_unix_nano == 0;
  if (in.last_missing_at_unix_ms < 1 || in.last_missing_at_unix_ms > kMaxUnixMs) return false;
  if (in.last_missing_at_unix_nano == 0) {
    in.last_missing_at_unix_nano = in.last_missing_at_unix_ms * kMsPerNano;
    return true;
  }
  return in.last_missing_at_unix_nano / kMsPerNano == in.last_missing_at_unix_ms;
}

bool normalizeActiveMissingReasoningIncident(const missingReasoningIncident& in, int64_t tx) {
  if (in.warned_at_unix_ms == 0) return false;
  int64_t warned = in.warned_at_unix_ms * kMsPerNano;
  if (in.last_missing_at_unix_nano < warned) return false;
  // Retention counts from the first warning, not from the latest miss. An incident that keeps
  // recurring therefore still expires after 24 hours, and the next miss opens a new one.
  if (tx - warned >= kRetentionNano) return false;
  // A healthy time belongs to a running streak, so it must be absent at streak 0 and otherwise
  // later than both the last miss and the last resolution.
  if (in.resolve_streak == 0) return in.last_healthy_at_unix_nano == 0;
  return in.last_healthy_at_unix_nano > in.last_missing_at_unix_nano &&
         in.last_healthy_at_unix_nano > in.last_resolved_at_unix_nano;
}

// Resolved records are kept for 24 hours after the resolution, so that a claim with an older
// observation time can still be recognized as late.
bool normalizeResolvedMissingReasoningIncident(const missingReasoningIncident& in, int64_t tx) {
  return in.last_resolved_at_unix_nano > 0 && in.resolve_streak == 0 &&
         in.last_healthy_at_unix_nano <= in.last_resolved_at_unix_nano &&
         tx - in.last_resolved_at_unix_nano < kRetentionNano;
}

Error makeStateDir(const std::string& dir) {
  std::string clean = CleanPath(dir);
  std::vector<std::string> missing;
  // Walks up to the nearest existing directory and collects what is missing on the way. For /a/b/c
  // with only /a present it gathers /a/b/c, then /a/b; the loop below goes backwards so that
  // parents are made first.
  for (std::string p = clean; !p.empty() && p != "/" && p != ".";) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errorf("state directory %s: not a directory", p.c_str());
      break;
    }
    missing.push_back(p);
    std::string parent = Dir(p);
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the directory since the stat
    // above.
    if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("create state directory %s: %s", it->c_str(), std::strerror(errno));
    }
    // The umask must not widen or narrow what the state directory allows.
    chmod(it->c_str(), 0700);
  }
  return Error();
}

}  // namespace

// Leaves out the warning time. The result picks the winner between duplicates and decides which
// incidents survive the size limit.
int64_t missingReasoningIncident::lastEvent() const {
  return std::max({last_missing_at_unix_nano, last_resolved_at_unix_nano, last_healthy_at_unix_nano});
}

bool normalizeMissingReasoningIncident(missingReasoningIncident& in, int64_t tx) {
  in.fingerprint = std::string(TrimSpace(in.fingerprint));
  if (!validFingerprint(in.fingerprint)) return false;
  if (in.last_missing_at_unix_nano < 0 || in.last_resolved_at_unix_nano < 0 || in.last_healthy_at_unix_nano < 0) {
    return false;
  }
  // A third healthy observation resolves the incident and resets the streak, so 3 is never stored.
  if (in.resolve_streak < 0 || in.resolve_streak > 2) return false;
  // Has to come before the comparison below, which multiplies the warning time and relies on its
  // range having been checked.
  if (!normalizeMissingReasoningTimestamps(in)) return false;
  if (in.warned_at_unix_ms * kMsPerNano > tx || in.last_missing_at_unix_nano > tx ||
      in.last_resolved_at_unix_nano > tx || in.last_healthy_at_unix_nano > tx) {
    return false;
  }
  return in.active() ? normalizeActiveMissingReasoningIncident(in, tx)
                     : normalizeResolvedMissingReasoningIncident(in, tx);
}

WallTime missingReasoningTransactionNow(WallTime t) {
  // Records stamped later than the transaction time are dropped on load. Taking the later of the
  // two keeps an observation slightly ahead of the system clock from discarding records that carry
  // the same stamp.
  return std::max(t, std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now()));
}

std::shared_ptr<missingReasoningWarnState> missingReasoningWarnStateFor(std::string_view dir) {
  std::string_view d = TrimSpace(dir);
  if (d.empty()) return nullptr;
  // Each call makes a separate object. Two objects for one directory still exclude each other,
  // because the mutex is looked up by path rather than stored in the object.
  return std::make_shared<missingReasoningWarnState>(std::string(d));
}

// Makes the path absolute so that a relative and an absolute spelling of the directory share one
// mutex. If the working directory cannot be read, the relative path serves as the key.
std::string missingReasoningWarnState::processLockKey() const {
  std::string path = JoinPath(dir_, kMissingReasoningWarnFile);
  if (IsAbs(path)) return CleanPath(path);
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return CleanPath(path);
  std::string abs = JoinPath(cwd, path);
  free(cwd);
  return CleanPath(abs);
}

std::mutex& missingReasoningWarnState::processLock() const {
  processCoordination& c = coordination();
  // Held only for the lookup. The caller locks the returned mutex afterwards, so slow file work on
  // one directory does not hold up others.
  std::lock_guard lock(c.locks_mu);
  std::unique_ptr<std::mutex>& m = c.locks[processLockKey()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Expects the caller to hold processLock already. The returned function releases the file lock and
// has to be called on every path out; both transactions do this through a local releaser.
Result<std::function<void()>> missingReasoningWarnState::acquire() const {
  TW_TRY(makeStateDir(dir_));
  // Other processes hold the lock for a read and a write of a small file
  // (tens of microseconds), so the wait first retries at once for a short
  // while, then polls at short, growing intervals rather than the file
  // lock's usual step, which alone would exceed a claim's budget.
  const std::string path = JoinPath(dir_, kMissingReasoningWarnLock);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kLockWait;
  std::chrono::microseconds pause{50};
  for (;;) {
    Result<identitylock::Release> held = identitylock::TryAcquireMode(path, identitylock::Mode::kExclusive);
    if (held.ok()) return std::function<void()>(std::move(*held));
    // Only a lock held elsewhere is worth waiting for; any other failure is returned at once.
    if (!Is(held.error(), identitylock::kErrLockHeld)) return held.error();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error::New("acquire file lock: context deadline exceeded");
    // Retried at once: giving the processor up, even by a yield, can cost
    // milliseconds on a loaded machine.
    if (now - start < kLockRetryPhase) continue;
    // The sleep is cut to the time left, so one last attempt is made at the deadline before giving
    // up. The pauses grow 50, 100, 200, 400 microseconds and then stay at 400.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(400));
  }
}

Result<std::map<std::string, missingReasoningIncident>> missingReasoningWarnState::load(WallTime tx_time) const {
  std::map<std::string, missingReasoningIncident> out;
  std::string path = JoinPath(dir_, kMissingReasoningWarnFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // No file yet means no incidents, which is the normal first run and not an error.
    if (errno == ENOENT) return out;
    return Errorf("read %s: %s", path.c_str(), std::strerror(errno));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read %s: read failed", path.c_str());
  return parseMissingReasoningWarnDocument(buf.str(), unixNano(tx_time));
}

Error missingReasoningWarnState::save(const std::map<std::string, missingReasoningIncident>& incidents) const {
  // Encoding comes first, so a failure there leaves the existing file untouched.
  TW_ASSIGN_OR_RETURN(std::string data, encodeMissingReasoningWarnDocument(incidents));
  const std::string path = JoinPath(dir_, kMissingReasoningWarnFile);
  // Advisory state: a file that a crash left empty, old or torn reads as
  // fewer incidents, which only costs a retry, so no flush to stable storage.
  // Every reader and writer holds the lock file, so the file is rewritten in
  // place: a replacement by rename costs a new inode and the old one's
  // release, several times the claim's own work on a busy file system.
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  // O_NOFOLLOW makes the open fail on a symbolic link and O_NONBLOCK keeps it from waiting on a
  // FIFO. The fstat then checks the object actually opened, not whatever the name refers to later.
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Something else under the name (a link, a directory, a FIFO) is replaced.
    fd.Reset();
    return fileutil::ReplaceDisposableFile(path, data, 0600);
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as an I/O error; otherwise the loop could spin without
    // progress.
    if (n <= 0) return ErrnoError("write", path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Cuts off the tail of a longer predecessor. Writing 700 bytes over 900 would leave 200 old
  // bytes behind the new document and make it unparsable.
  if (st.st_size > static_cast<off_t>(data.size()) && ::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) {
    return ErrnoError("truncate", path, errno);
  }
  return {};
}

std::map<std::string, missingReasoningIncident> parseMissingReasoningWarnDocument(std::string_view data,
                                                                                  int64_t tx_nano) {
  std::map<std::string, missingReasoningIncident> out;
  missingReasoningWarnDocument doc;
  if (json::UnmarshalInto(data, doc) || doc.version != kDocumentVersion) return out;
  for (missingReasoningIncident& inc : doc.incidents) {
    if (!normalizeMissingReasoningIncident(inc, tx_nano)) continue;
    auto [it, added] = out.emplace(inc.fingerprint, inc);
    // For a repeated fingerprint the record with the later event wins; on a tie the first one
    // stays.
    if (!added && inc.lastEvent() > it->second.lastEvent()) it->second = inc;
  }
  return out;
}

Result<std::string> encodeMissingReasoningWarnDocument(
    const std::map<std::string, missingReasoningIncident>& incidents) {
  std::vector<missingReasoningIncident> kept;
  for (const auto& [fp, inc] : incidents) kept.push_back(inc);
  if (kept.size() > kMissingReasoningMaxIncidents) {
    // Sorts by latest event to choose the survivors: with 257 incidents the one with the oldest
    // event is dropped. The second sort puts the rest back in fingerprint order, so equal contents
    // give equal text.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.lastEvent() > b.lastEvent(); });
    kept.resize(kMissingReasoningMaxIncidents);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.fingerprint < b.fingerprint; });
  missingReasoningWarnDocument doc{kDocumentVersion, std::move(kept), {}};
  TW_ASSIGN_OR_RETURN(std::string data, json::MarshalIndent(doc, "", "  "));
  data.push_back('\n');
  return data;
}

bool missingReasoningWarnState::persistClaimAt(const std::string& fp, WallTime t) {
  std::lock_guard process(processLock());
  Result<std::function<void()>> release = acquire();
  // Without the lock the claim is reported as new, so trouble with the file leads to a retry and
  // not to a suppressed one.
  if (!release.ok()) return true;
  // Declared after the mutex guard, so on return the file lock is released first and the process
  // mutex second, the reverse of how they were taken.
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } on_exit{*release};
  Result<std::map<std::string, missingReasoningIncident>> loaded = load(missingReasoningTransactionNow(t));
  if (!loaded.ok()) return true;
  std::map<std::string, missingReasoningIncident>& incidents = *loaded;
  int64_t obs = unixNano(t);
  auto it = incidents.find(fp);
  // A healthy observation at or after this time is already on record, so the miss is late news:
  // nothing is written and no incident opens.
  if (it != incidents.end() &&
      (it->second.last_resolved_at_unix_nano >= obs || it->second.last_healthy_at_unix_nano >= obs)) {
    return false;
  }
  bool was_active = it != incidents.end() && it->second.active();
  missingReasoningIncident rec;
  if (was_active) {
    rec = it->second;
  } else {
    rec.fingerprint = fp;
    rec.warned_at_unix_ms = obs / kMsPerNano;
    // The earlier resolution time is carried over. The observation is later than it, so the new
    // record counts as active.
    rec.last_resolved_at_unix_nano = it != incidents.end() ? it->second.last_resolved_at_unix_nano : 0;
  }
  // A miss older than the recorded one changes nothing. A newer one also clears the healthy
  // streak, since the healthy answers must follow the last miss.
  if (rec.last_missing_at_unix_nano < obs) {
    rec.last_missing_at_unix_ms = obs / kMsPerNano;
    rec.last_missing_at_unix_nano = obs;
    rec.resolve_streak = 0;
    rec.last_healthy_at_unix_nano = 0;
  }
  incidents[fp] = rec;
  if (save(incidents)) return true;
  return !was_active;
}

bool missingReasoningWarnState::claimAt(std::string_view fingerprint, WallTime t) {
  std::string fp(TrimSpace(fingerprint));
  if (dir_.empty() || !validFingerprint(fp)) return true;
  if (t == WallTime{}) t = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  processCoordination& c = coordination();
  std::string key = processLockKey();
  // A path cannot contain a NUL byte, so it separates path and fingerprint without ambiguity.
  key.push_back('\0');
  key += fp;
  {
    // The first caller for a key becomes the owner and writes. Later callers leave their time
    // behind and return false at once, so one observation burst yields at most one new incident
    // here.
    std::lock_guard lock(c.flights_mu);
    auto it = c.flights.find(key);
    if (it != c.flights.end()) {
      if (t > it->second) it->second = t;
      return false;  // the owner of the flight persists it
    }
    c.flights.emplace(key, t);
  }
  bool answer = false;
  WallTime persisted{};
  for (;;) {
    WallTime latest;
    {
      std::lock_guard lock(c.flights_mu);
      latest = c.flights[key];
    }
    if (latest > persisted) {
      // The call stands before the || so that it runs on each pass. A true answer from an early
      // pass survives a later false one, which is what the now active incident returns.
      answer = persistClaimAt(fp, latest) || answer;
      persisted = latest;
    }
    std::lock_guard lock(c.flights_mu);
    // The check and the erase share one lock. Otherwise a time raised between them would vanish
    // with the entry and never be written.
    if (c.flights[key] <= persisted) {
      c.flights.erase(key);
      break;
    }
  }
  return answer;
}

std::pair<bool, bool> missingReasoningWarnState::resolveAt(std::string_view fingerprint, WallTime t) {
  std::string fp(TrimSpace(fingerprint));
  if (dir_.empty() || !validFingerprint(fp)) return {false, false};
  if (t == WallTime{}) t = std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  std::lock_guard process(processLock());
  Result<std::function<void()>> release = acquire();
  if (!release.ok()) return {false, false};
  struct releaser {
    std::function<void()>& fn;
    ~releaser() { fn(); }
  } on_exit{*release};
  Result<std::map<std::string, missingReasoningIncident>> loaded = load(missingReasoningTransactionNow(t));
  if (!loaded.ok()) return {false, false};
  auto it = loaded->find(fp);
  // With no active incident there is nothing to write, and the pair tells the caller that the
  // matter is settled.
  if (it == loaded->end() || !it->second.active()) return {true, true};
  missingReasoningIncident& inc = it->second;
  int64_t obs = unixNano(t);
  // Repeated or late observations do not advance the streak, so sending the same time again after
  // an uncertain save cannot count twice.
  if (obs <= inc.last_missing_at_unix_nano || obs <= inc.last_healthy_at_unix_nano) return {true, false};
  ++inc.resolve_streak;
  inc.last_healthy_at_unix_nano = obs;
  bool resolved = false;
  // The third healthy observation since the last miss, streak 2 + 1, closes the incident. Its time
  // becomes the resolution time, which lies after the last miss and so makes the record inactive.
  if (inc.resolve_streak >= kMissingReasoningResolveStreak) {
    inc.resolve_streak = 0;
    inc.last_resolved_at_unix_nano = obs;
    resolved = true;
  }
  if (save(*loaded)) return {false, false};
  return {true, resolved};
}

// ---------------------------------------------------------------------------
// The agent's watch.

std::pair<bool, bool> Agent::observeMissingAssistantReasoning(bool replayable, const provider::Message& message) {
  // The returned pair says whether reasoning was missing and whether this observation opened a new
  // incident.
  Impl& im = *impl_;
  const provider::Provider* p = im.prov.get();
  if (provider::AllowsEmptyReasoningFallback(p) || !provider::RequiresAssistantReasoningReplay(p, message)) {
    return {false, false};
  }
  std::string_view decision = provider::DecideReasoningReplay(p, replayable, message);
  bool healthy = decision == provider::kReplayDirect || decision == provider::kReplayCompatible;
  std::string fp = provider::MissingToolCallReasoningWarningFingerprint(p);
  WallTime now = im.clock->Now();
  missingReasoningWatch& w = im.watch;
  if (healthy) {
    recordHealthyAssistantReasoning(fp, now);
    return {false, false};
  }
  if (!provider::WarnOnMissingToolCallReasoning(p)) return {true, claimMissingReasoningIncident(now)};
  if (!im.warn_state) {
    w.healthy_streak = 0;
    if (w.active) return {true, false};
    w.active = true;
    if (im.unwritten_resolve == WallTime{}) w.state_recorded = true;
    return {true, true};
  }
  w.healthy_streak = 0;
  bool was_active = w.active;
  // A healthy time that could not be saved earlier goes in before the new miss. In the other order
  // the miss would be the later event and resolveAt would ignore the healthy one.
  if (im.unwritten_resolve != WallTime{}) {
    auto [written, resolved] = im.warn_state->resolveAt(fp, im.unwritten_resolve);
    if (!written) {
      w.active = w.state_recorded = true;
      return {true, false};
    }
    im.unwritten_resolve = WallTime{};
    // That healthy time may have been the one that closed the incident, in which case the current
    // miss is free to open another.
    if (resolved) w.active = was_active = false;
  }
  // claimAt comes first so that the miss is recorded even when the watch is already active. The
  // second test keeps an unusable file, for which claimAt returns true each time, from reporting a
  // new incident on every turn.
  if (!im.warn_state->claimAt(fp, now) || was_active) {
    w.active = w.state_recorded = true;
    return {true, false};
  }
  w.active = true;
  if (im.unwritten_resolve == WallTime{}) w.state_recorded = true;
  return {true, true};
}

void Agent::recordHealthyAssistantReasoning(const std::string& fingerprint, WallTime t) {
  Impl& im = *impl_;
  missingReasoningWatch& w = im.watch;
  if (!im.warn_state) {
    if (!w.active) return;
    if (++w.healthy_streak >= kMissingReasoningResolveStreak) {
      w.active = false;
      w.healthy_streak = 0;
    }
    return;
  }
  // Once the shared record is known to be settled, further healthy answers skip the file
  // altogether.
  if (w.state_recorded && !w.active) return;
  auto [written, resolved] = resolveHealthyAssistantReasoning(fingerprint, t);
  if (written && resolved) {
    w.active = false;
    w.state_recorded = true;
  } else if (written) {
    // The shared incident is still open, perhaps through another agent's claim. Clearing
    // state_recorded keeps the next healthy answer going to the file until the streak is complete.
    w.active = true;
    w.state_recorded = false;
  } else {
    // Only the latest unsaved time is kept, so several healthy answers during a file failure later
    // count as one step of the streak.
    if (t > im.unwritten_resolve) im.unwritten_resolve = t;
    w.active = true;
    w.state_recorded = false;
  }
}

std::pair<bool, bool> Agent::resolveHealthyAssistantReasoning(const std::string& fingerprint, WallTime t) {
  Impl& im = *impl_;
  // The earlier time is written first because resolveAt ignores times that are not newer than the
  // last one. If this already closes the incident, the second call finds none active and still
  // reports it as resolved.
  if (im.unwritten_resolve != WallTime{}) {
    std::pair<bool, bool> earlier = im.warn_state->resolveAt(fingerprint, im.unwritten_resolve);
    if (!earlier.first) return earlier;
    im.unwritten_resolve = WallTime{};
  }
  return im.warn_state->resolveAt(fingerprint, t);
}

bool Agent::claimMissingReasoningIncident(WallTime t) {
  Impl& im = *impl_;
  missingReasoningWatch& w = im.watch;
  w.healthy_streak = 0;
  if (im.warn_state) {
    // The shared state's answer is passed on unchanged, even if this watch was already active.
    bool claimed = im.warn_state->claimAt(provider::MissingToolCallReasoningWarningFingerprint(im.prov.get()), t);
    w.active = w.state_recorded = true;
    return claimed;
  }
  // Without shared state the first miss returns true and later ones false, until three healthy
  // answers in a row clear the flag.
  if (w.active) return false;
  w.active = w.state_recorded = true;
  return true;
}

}  // namespace tw::agent
