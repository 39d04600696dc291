// Install id, pending files, claims, the ping and the flush.

#include "telemetry/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/environment.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "fileutil/atomic_write.h"
#include "fileutil/dir_handle.h"

namespace tw::telemetry {

// These keys are written by appendPending and read back by decodePending, so a change here also
// affects files already waiting on disk.
TW_JSON_FIELDS(Counter, TW_JSON_FIELD(signal, "signal"), TW_JSON_FIELD(bucket, "bucket"),
               TW_JSON_FIELD(count, "count"));
TW_JSON_FIELDS(PendingPayload, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(os, "os"),
               TW_JSON_FIELD(counters, "counters"));

namespace {

constexpr auto kClaimAge = std::chrono::seconds(120);
// 14 days of 86,400 seconds.
constexpr auto kMaxAge = std::chrono::seconds(1'209'600);
// Added after the full name: "x.json" becomes "x.json.uploading", which no longer ends in ".json"
// and so is not picked up as a pending file.
constexpr std::string_view kClaimSuffix = ".uploading";

// The body of one /metrics upload. It carries no install id; only the ping does.
struct MetricsPayload {
  std::string version;
  std::string os;
  std::string surface = "cli";
  std::vector<Counter> counters;
};
TW_JSON_FIELDS(MetricsPayload, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(os, "os"),
               TW_JSON_FIELD(surface, "surface"), TW_JSON_FIELD(counters, "counters"));

struct PingPayload {
  std::string install_id;
  std::string version;
  std::string os;
  std::string arch;
  std::string surface = "cli";
};
TW_JSON_FIELDS(PingPayload, TW_JSON_FIELD(install_id, "installId"), TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(os, "os"), TW_JSON_FIELD(arch, "arch"), TW_JSON_FIELD(surface, "surface"));

// Signals that may be uploaded; validCounter drops the others at flush time, even if they were
// stored. The set is allocated once and never destroyed, so it stays usable during process exit,
// and std::less<> lets a string_view be looked up without building a string.
const std::set<std::string, std::less<>>& allowedSignals() {
  static const auto* s = new std::set<std::string, std::less<>>{"finish_reason",
                                                                "empty_final",
                                                                "provider_error",
                                                                "cache_hit",
                                                                "tool_error",
                                                                "compaction",
                                                                "turns",
                                                                "recovery_failure",
                                                                "recovery_rule_continue",
                                                                "recovery_review_continue",
                                                                "recovery_human_prompt",
                                                                "recovery_human_continue",
                                                                "recovery_human_revise",
                                                                "recovery_review_error",
                                                                "recovery_repeat_prompt",
                                                                "recovery_review_latency",
                                                                "client_surface",
                                                                "client_version",
                                                                "settings_language",
                                                                "cli_mode",
                                                                "cli_permission_mode",
                                                                "cli_session_mode",
                                                                "cli_turn_latency",
                                                                "cli_exit",
                                                                "completion_validation_outcome",
                                                                "completion_validation_latency",
                                                                "completion_validation_error",
                                                                "completion_validation_attempt",
                                                                "completion_evaluator_finish_reason",
                                                                "completion_evaluator_cache_hit"};
  return *s;
}

std::string_view targetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

struct Entry {
  std::string name;
  bool dir = false;
};
// A missing directory is returned as an error carrying ENOENT, which flushPending takes to mean
// that there is nothing to send.
Result<std::vector<Entry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return ErrnoError("open", dir, errno);
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back({std::move(n), e->d_type == DT_DIR});
  }
  ::closedir(d);
  return out;
}

// Returns false and leaves out untouched when stat fails, which callers must expect because
// another process may rename or delete the file at any moment. Nanoseconds are kept so that files
// written within the same second still sort by age in prunePending.
bool modTime(const std::string& path, WallTime& out) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return true;
}

Result<std::string> readFile(const std::string& path) {
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  return fileutil::ReadOpenedFileLimited(fd.get(), path, std::numeric_limits<size_t>::max());
}

// Tries the leaf first and climbs only on ENOENT. With only "a" present, "a/b/c" fails, the
// recursion makes "a/b", and the second mkdir makes "c". EEXIST counts as success both times,
// since another process may create the same directory in between. A directory that already exists
// keeps its mode.
Error mkdirPrivate(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return Error();
  if (errno != ENOENT) return ErrnoError("mkdir", dir, errno);
  TW_TRY(mkdirPrivate(Dir(dir)));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
  return Error();
}

// 32 hex digits are 16 bytes, the size installID generates. Surrounding space is allowed because
// the file ends in a newline; callers trim it before they use the id.
bool validInstallID(std::string_view s) {
  std::string_view t = TrimSpace(s);
  return t.size() == 32 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Creates path exclusively with content; false with errno when it exists.
Error createExclusive(const std::string& path, std::string_view content) {
  // O_EXCL makes the check and the creation one step, so of several processes racing for the same
  // name exactly one succeeds.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("create", path, errno);
  const char* p = content.data();
  size_t n = content.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // close and unlink may overwrite errno, so it is saved first. The partial file is removed so
      // that its name does not stay taken.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return ErrnoError("write", path, e);
    }
    // write may take only part of the data; the loop goes on with the rest.
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return ErrnoError("close", path, errno);
  return Error();
}

// Renames a claim back to its pending name.
void release(const std::string& claimed) {
  // The result of the rename is not reported. A claim that keeps its suffix is tried again by a
  // later claimPendingFiles or prunePending.
  std::string back(TrimSuffix(claimed, kClaimSuffix));
  ::rename(claimed.c_str(), back.c_str());
}

}  // namespace

std::string_view pendingOS() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// Accepts an optional "v", three dot-separated numbers and an optional suffix after "-" or "+".
// "v1.20.3-rc.1" passes; "1.2" fails for lack of a third part, "1.2.3rc1" for lack of a separator,
// and "1.2.3-" because its suffix is empty.
bool releaseVersion(std::string_view version) {
  std::string_view v = TrimSpace(version);
  size_t i = 0;
  if (i < v.size() && v[i] == 'v') ++i;
  for (int part = 0; part < 3; ++part) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    if (part < 2) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+') return false;
  ++i;
  if (i == v.size()) return false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    // "+" is not in this set, so it can open the suffix but not occur inside it: "1.2.3-rc+5" is
    // refused.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

const std::string& telemetryEndpoint() {
  // The static reads the environment once; later changes to the variable have no effect in this
  // process.
  static const std::string* endpoint = new std::string(env::Get("TARNWICK_TELEMETRY_ENDPOINT"));
  return *endpoint;
}

namespace {

// The outcome of replaceDamagedID: the id the file now holds, or nullopt
// when another process replaced or removed the file first.
using Replaced = Result<std::optional<std::string>>;

// Replaces the damaged id file at path under a lock on that file itself:
// of several processes that find it damaged, the first replaces it and the
// others, once they hold the lock on the file they read, see that it has
// been replaced and read the new id.
Replaced replaceDamagedID(const std::string& path) {
  // The lock belongs to this open file and ends when fd is closed, which happens on every return
  // path.
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return ErrnoError("open", path, errno);
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ErrnoError("lock", path, errno);
  }
  struct stat held{};
  TW_ASSIGN_OR_RETURN(std::string raw,
                      fileutil::ReadOpenedFileLimited(fd.get(), path, std::numeric_limits<size_t>::max(), &held));
  struct stat now{};
  // The lock is on the file that was opened, not on its name. AtomicWriteFile puts a new file
  // under the name, so a process that waited here may now hold the old one. A different device or
  // inode, or no file at all, reveals this, and nullopt sends installID round to read again.
  if (::stat(path.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
    return std::optional<std::string>();
  }
  // The content was read again under the lock, so an id that is valid by now is kept rather than
  // replaced.
  if (validInstallID(raw)) return std::optional<std::string>(std::string(TrimSpace(raw)));
  std::string id = RandomHex(16);
  // Written while the lock is still held, so the next holder finds the new file in place and
  // leaves it alone.
  TW_TRY(fileutil::AtomicWriteFile(path, id + "\n", 0600));
  return std::optional<std::string>(std::move(id));
}

}  // namespace

// The file is only ever put in place whole (a link or a rename of a
// complete file), so a reader never takes a file still being written for a
// damaged one. Processes that start together agree on one id: a new file is
// linked, never replaced, and the loser reads the winner's id.
Result<std::string> installID(std::string_view home) {
  TW_TRY(mkdirPrivate(std::string(home)));
  const std::string path = JoinPath(home, "cli-telemetry-install-id");
  // A pass is repeated only if another process changed the file between two steps of this one. The
  // limit keeps constant interference from looping forever.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Result<std::string> raw = readFile(path);
    if (raw.ok()) {
      if (validInstallID(*raw)) return std::string(TrimSpace(*raw));
      TW_ASSIGN_OR_RETURN(std::optional<std::string> replaced, replaceDamagedID(path));
      if (replaced) return std::move(*replaced);
      continue;
    }
    // Only a missing file leads to a new id. Other failures, such as a refused permission, are
    // returned, so an id that cannot be read is not replaced by a different one.
    if (ErrnoOf(raw.error()) != ENOENT) return raw.error();
    std::string id = RandomHex(16);
    Error created = fileutil::AtomicCreateFile(path, id + "\n", 0600);
    if (!created) return id;
    // kErrExist means another process linked its file first; the next pass reads that id.
    if (!Is(created, kErrExist)) return created;
  }
  return Errorf("telemetry: install id %s keeps changing", path);
}

Result<std::shared_ptr<Client>> newClient(std::string_view home, std::string_view version,
                                          const netclient::ProxySpec& proxy, std::string_view endpoint) {
  if (TrimSpace(home).empty()) return Error::New("telemetry: empty home");
  netclient::TransportOptions opts;
  opts.dial_timeout = std::chrono::milliseconds(500);
  opts.tls_handshake_timeout = std::chrono::milliseconds(500);
  opts.response_header_timeout = std::chrono::milliseconds(750);
  // Made before installID, so a proxy setting that is refused fails the call before anything is
  // written under home.
  TW_ASSIGN_OR_RETURN(netclient::Client http, netclient::NewHTTPClient(opts, proxy));
  TW_ASSIGN_OR_RETURN(std::string id, installID(home));
  auto c = std::make_shared<Client>();
  c->home = std::string(home);
  c->version = std::string(version);
  c->install_id = std::move(id);
  c->endpoint = std::string(endpoint);
  // The separate limits above could add up to 500 + 500 + 750 = 1750 ms; this one bounds the
  // request as a whole.
  c->http = http.WithTimeout(std::chrono::seconds(1));
  return c;
}

Error post(const Client& client, const Context& ctx, std::string_view path, std::string_view payload) {
  netclient::Request req;
  req.method = "POST";
  // Plain concatenation: the paths used here begin with a slash, so an endpoint that ends in one
  // would give two.
  req.url = client.endpoint + std::string(path);
  req.header.Set("Content-Type", "application/json");
  req.body = std::string(payload);
  TW_ASSIGN_OR_RETURN(netclient::Response resp, client.http.Do(ctx, std::move(req)));
  (void)resp.ReadAll(1024);
  resp.Close();
  // Only the status decides. At most 1024 bytes of the body are read, and they are dropped.
  if (resp.status < 200 || resp.status > 299) return Errorf("telemetry: HTTP %d", resp.status);
  return Error();
}

// Uses one claim file per day, named after the date part of now. "sending" marks an attempt under
// way and "sent" a finished one; the file's absence means that the ping is still due.
Error sendDailyPing(const Client& client, const Context& ctx, WallTime now) {
  const std::string today = FormatRFC3339(now).substr(0, 10);
  const std::string claim = JoinPath(client.home, "cli-telemetry-ping-" + today);
  // Ends with the claim created by this process, or returns because another one has sent the ping
  // or is sending it. A claim that is not "sent" and is at least 120 s old is deleted, and
  // creation is tried again, so processes that find the same stale claim compete afresh through
  // O_EXCL.
  while (true) {
    Error created = createExclusive(claim, "sending\n");
    if (!created) break;
    if (ErrnoOf(created) != EEXIST) return created;
    Result<std::string> content = readFile(claim);
    if (content.ok() && TrimSpace(*content) == "sent") return Error();
    WallTime mod;
    // If the claim has vanished since the failed create, modTime is false, the unlink meets
    // ENOENT, and the loop tries to create it again.
    if (modTime(claim, mod) && now - mod < kClaimAge) return Error();
    if (::unlink(claim.c_str()) != 0 && errno != ENOENT) return created;
  }
  PingPayload ping{client.install_id, client.version, std::string(pendingOS()), std::string(targetArch()), "cli"};
  Result<std::string> body = json::Marshal(ping);
  Error result = body.ok() ? post(client, ctx, "/ping", *body) : body.error();
  // After a failure the claim is removed, so that a later call the same day can try again without
  // waiting 120 s. The same happens if "sent" cannot be recorded, at the price of a possible
  // second ping.
  if (result) {
    ::unlink(claim.c_str());
  } else if (Error w = fileutil::AtomicWriteFile(claim, "sent\n", 0600)) {
    ::unlink(claim.c_str());
    result = w;
  }
  // Claims of other days are deleted whether or not the ping went out, so they do not pile up in
  // home.
  if (Result<std::vector<Entry>> all = listDir(client.home); all.ok()) {
    for (const Entry& e : *all) {
      if (HasPrefix(e.name, "cli-telemetry-ping-") && e.name != Base(claim)) {
        ::unlink(JoinPath(client.home, e.name).c_str());
      }
    }
  }
  return result;
}

// Checks only that the text is one JSON object that fits the fields; validPendingPayload and
// validCounter judge the values.
Result<PendingPayload> decodePending(std::string_view text) {
  Result<json::Value> v = json::ParseSingle(text);
  if (!v.ok()) return v.error();
  if (!v->IsObject()) return Error::New("telemetry: pending file is not an object");
  PendingPayload p;
  TW_TRY(json::UnmarshalValue(*v, p));
  return p;
}

// A payload that fails here costs the whole file, whereas a bad counter is skipped on its own. The
// operating system names accepted go beyond those pendingOS returns.
bool validPendingPayload(const PendingPayload& p) {
  static const std::set<std::string, std::less<>> kOS = {"linux", "darwin", "android", "freebsd", "windows"};
  return releaseVersion(p.version) && p.version.size() <= 64 && kOS.count(p.os) && !p.counters.empty() &&
         p.counters.size() <= 128;
}

// Limits what can be uploaded: a listed signal, a count from 1 to 1,000,000 and a bucket of 1 to
// 96 characters from a-z, 0-9 and underscore. "s_1_5" passes, while "1-5" or free text with spaces
// does not.
bool validCounter(std::string_view signal, std::string_view bucket, int64_t count) {
  if (!allowedSignals().count(signal)) return false;
  if (count < 1 || count > 1'000'000) return false;
  if (bucket.empty() || bucket.size() > 96) return false;
  return std::all_of(bucket.begin(), bucket.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Makes room for one more pending file and returns whether there is any. It deletes files past
// kMaxAge, turns old claims back into pending files, then deletes the oldest pending files until
// the total is below kMaxPendingFiles.
bool prunePending(const std::string& dir, WallTime now) {
  Result<std::vector<Entry>> all = listDir(dir);
  if (!all.ok()) return false;
  struct Item {
    std::string path;
    WallTime mod;
  };
  std::vector<Item> pending;
  size_t active_claims = 0;
  for (const Entry& e : *all) {
    if (e.dir) continue;
    const bool claimed = HasSuffix(e.name, ".json.uploading");
    // The temporary files of appendPending end in ".tmp", so one still being written is neither
    // counted nor deleted.
    if (!claimed && !HasSuffix(e.name, ".json")) continue;
    std::string path = JoinPath(dir, e.name);
    WallTime mod;
    if (!modTime(path, mod)) continue;
    if (now - mod > kMaxAge) {
      ::unlink(path.c_str());
      continue;
    }
    if (claimed) {
      if (now - mod >= kClaimAge) {
        std::string back(TrimSuffix(path, kClaimSuffix));
        if (::rename(path.c_str(), back.c_str()) == 0) {
          // A rename leaves the modification time alone, so mod still holds for the new name.
          pending.push_back({std::move(back), mod});
          continue;
        }
      }
      // Also reached when the rename back failed: the file still takes up a place, so it has to be
      // counted.
      ++active_claims;
      continue;
    }
    pending.push_back({std::move(path), mod});
  }
  std::sort(pending.begin(), pending.end(), [](const Item& a, const Item& b) { return a.mod < b.mod; });
  size_t drop = 0;
  // Only pending files are given up, never active claims. With 62 pending and 3 claims the total
  // is 65, so two are deleted and 63 remain. With 64 claims nothing can be dropped and the result
  // is false.
  while (pending.size() - drop + active_claims >= kMaxPendingFiles && drop < pending.size()) {
    ::unlink(pending[drop++].path.c_str());
  }
  return pending.size() - drop + active_claims < kMaxPendingFiles;
}

Error appendPending(std::string_view home, std::string_view version, std::string_view os,
                    const std::vector<Counter>& counters) {
  if (counters.empty() || TrimSpace(home).empty()) return Error();
  const std::string dir = JoinPath(home, kPendingDir);
  TW_TRY(mkdirPrivate(dir));
  const WallTime now = std::chrono::system_clock::now();
  // When there is no room the counters are dropped and the call still succeeds; a full directory
  // is not an error for the caller.
  if (!prunePending(dir, now)) return Error();
  PendingPayload p{std::string(version), std::string(os), counters};
  TW_ASSIGN_OR_RETURN(std::string data, json::Marshal(p));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // rename replaces an existing target without a word, so the name must be unique: time, process
  // id and random digits together keep writers apart.
  const std::string name = std::to_string(nanos) + "-" + std::to_string(::getpid()) + "-" + RandomHex(8) + ".json";
  // The suffix hides the file from claimPendingFiles until it is complete, and being in the same
  // directory lets the rename publish it in one step.
  const std::string tmp = JoinPath(dir, "." + name + ".tmp");
  TW_TRY(createExclusive(tmp, data));
  if (::rename(tmp.c_str(), JoinPath(dir, name).c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoError("rename", tmp, e);
  }
  return Error();
}

// Returns the paths this process now owns, under their claim names. The caller must delete or
// release each of them.
Result<std::vector<std::string>> claimPendingFiles(const std::string& dir, WallTime now) {
  TW_ASSIGN_OR_RETURN(std::vector<Entry> first, listDir(dir));
  for (const Entry& e : first) {
    if (e.dir || !HasSuffix(e.name, ".json.uploading")) continue;
    const std::string path = JoinPath(dir, e.name);
    WallTime mod;
    if (modTime(path, mod) && now - mod >= kClaimAge) release(path);
  }
  // Listed a second time so that the claims just released can be taken in this same call.
  TW_ASSIGN_OR_RETURN(std::vector<Entry> second, listDir(dir));
  std::vector<std::string> claimed;
  for (const Entry& e : second) {
    if (e.dir || !HasSuffix(e.name, ".json")) continue;
    const std::string path = JoinPath(dir, e.name);
    const std::string to = path + std::string(kClaimSuffix);
    // If two processes go for the same file, the first rename removes the source and the second
    // fails, so the file ends up in one list only.
    if (::rename(path.c_str(), to.c_str()) == 0) claimed.push_back(to);
  }
  return claimed;
}

// Claims the pending files, adds up their counters per version and operating system, and posts one
// payload per group. Files are deleted once their group is accepted; those still open at the end
// go back to their pending names.
Error flushPending(const Client& client, const Context& ctx, WallTime now) {
  const std::string dir = JoinPath(client.home, kPendingDir);
  Result<std::vector<std::string>> claimed = claimPendingFiles(dir, now);
  if (!claimed.ok()) return ErrnoOf(claimed.error()) == ENOENT ? Error() : claimed.error();
  std::map<std::string, bool> open;  // claimed path -> still open
  for (const std::string& p : *claimed) open[p] = true;
  auto settle = [&](const std::string& path) {
    // ENOENT counts as settled because there is nothing left to delete or rename.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) open[path] = false;
  };
  auto releaseOpen = [&] {
    for (auto& [path, is_open] : open) {
      if (is_open) release(path);
      is_open = false;
    }
  };
  struct Group {
    std::string version, os;
    std::vector<std::string> paths;
    Counts counts;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  for (const std::string& path : *claimed) {
    Result<std::string> raw = readFile(path);
    // An unreadable file stays open, so releaseOpen gives it back for a later flush; an invalid
    // one is deleted, since reading it again would not help.
    if (!raw.ok()) continue;
    Result<PendingPayload> p = decodePending(*raw);
    if (!p.ok() || !validPendingPayload(*p)) {
      settle(path);
      continue;
    }
    // A payload names one version and one system, so files left by a different version need an
    // upload of their own.
    Group& g = groups[{p->version, p->os}];
    g.version = p->version;
    g.os = p->os;
    g.paths.push_back(path);
    for (const Counter& c : p->counters) {
      if (!validCounter(c.signal, c.bucket, c.count)) continue;
      int64_t& sum = g.counts[CountKey(c.signal, c.bucket)];
      // Capped at every step: 900,000 + 200,000 gives 1,000,000. Both terms are at most 1,000,000,
      // so the addition cannot overflow.
      sum = std::min<int64_t>(sum + c.count, 1'000'000);
    }
  }
  for (auto& [key, g] : groups) {
    MetricsPayload m{g.version, g.os, "cli", {}};
    for (const auto& [k, count] : g.counts) {
      // Splits the map key at its first NUL, back into signal and bucket. validCounter has let
      // neither part contain a NUL.
      size_t nul = k.find('\0');
      m.counters.push_back({k.substr(0, nul), k.substr(nul + 1), std::min<int64_t>(count, 1'000'000)});
    }
    // A group whose counters were all refused is not posted, but its files are still deleted
    // below.
    if (!m.counters.empty()) {
      Result<std::string> body = json::Marshal(m);
      Error err = body.ok() ? post(client, ctx, "/metrics", *body) : body.error();
      // The first failure ends the flush. Files of groups already accepted are gone; those of this
      // group and of the later ones are released and can be sent again.
      if (err) {
        releaseOpen();
        return err;
      }
    }
    for (const std::string& p : g.paths) settle(p);
  }
  releaseOpen();
  return Error();
}

void backgroundFlush(const Client& client) {
  if (client.endpoint.empty()) return;
  // Both calls share this one deadline, so a slow ping leaves the flush less time. A post that
  // runs out of time fails, and flushPending then releases its claims.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
  const WallTime now = std::chrono::system_clock::now();
  (void)sendDailyPing(client, ctx, now);
  (void)flushPending(client, ctx, now);
  cancel();
}

}  // namespace tw::telemetry
