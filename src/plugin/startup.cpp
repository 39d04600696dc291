/*
 * Describes failed MCP server starts as typed errors and keeps a short history of start-up times
 * for each server name. A failure collects its stage, elapsed time and redacted stderr when it is
 * first wrapped, and the parts can be read back from the error later. The history is one JSON file
 * per name below the cache directory: recording loads it, appends a sample, drops the oldest ones
 * beyond the limit and replaces the file by a rename. A file that cannot be read, or that belongs
 * to another name, counts as no history.
 */
#include "plugin/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/crypto.h"
#include "base/humanize.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/paths.h"
#include "plugin/spec.h"
#include "secrets/redact.h"
#include "textenc/textenc.h"

namespace tw::plugin {

namespace {

// Version 0 marks a record that was not loaded; only version 1 is accepted. Samples run from
// oldest to newest. The name is the original one, which lets readers detect a file that another
// name's path also leads to.
struct startupStats {
  int version = 0;
  std::vector<int64_t> samples_ms;
  std::string last_seen;
  std::string name;
};
TW_JSON_FIELDS(startupStats, TW_JSON_FIELD(version, "version"),
               TW_JSON_FIELD(samples_ms, "samples_ms", json::AlwaysList), TW_JSON_FIELD(last_seen, "last_seen"),
               TW_JSON_FIELD(name, "name", json::OmitEmpty));

std::string failureText(const startupFailure& f) {
  std::string text = "MCP startup " + (f.Stage.empty() ? std::string("unknown") : f.Stage) + " failed after " +
                     formatElapsed(f.Elapsed) + ": " + f.Err.Message();
  if (!f.Stderr.empty()) text += "; stderr: " + f.Stderr;
  return text;
}

// Failures yield a default record, whose version 0 makes callers start afresh. A missing file is
// normal before the first recording and is not logged.
startupStats loadStats(const std::string& path) {
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) {
    if (!Is(text.error(), kErrNotExist)) {
      log::Warn("plugin: read startup stats failed", {{"path", path}, {"err", text.error()}});
    }
    return {};
  }
  startupStats stats;
  if (Error err = json::UnmarshalInto(*text, stats)) {
    log::Warn("plugin: parse startup stats failed", {{"path", path}, {"err", err}});
    return {};
  }
  return stats;
}

// The path is rebuilt from "/", so dir must be absolute. Existing directories keep their mode, and
// EEXIST also lets a plain file pass, which then makes the next mkdir or open below it fail.
Error mkdirAll(const std::string& dir, mode_t mode) {
  std::string path;
  for (const std::string& part : Split(dir, "/")) {
    if (part.empty()) continue;
    path += "/" + part;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  }
  return Error();
}

Error writeStatsAtomic(const std::string& path, const startupStats& stats) {
  const std::string dir = Dir(path);
  TW_TRY(mkdirAll(dir, 0700));
  TW_ASSIGN_OR_RETURN(std::string data, json::Marshal(stats));
  // The temporary file sits beside its target because rename cannot cross file systems; readers
  // see either the old file or the whole new one.
  const std::string tmp = JoinPath(dir, ".stats." + RandomHex(8) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before close and unlink, which may overwrite errno.
      Error err = ErrnoError("write", tmp, errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    // A write may be partial, so the loop goes on from the bytes already taken.
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    Error err = ErrnoError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = ErrnoError2("rename", tmp, path, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return Error();
}

}  // namespace

Error newStartupFailure(std::string_view stage, MonoTime start, std::string_view stderr_text, const Error& err,
                        Clock& clock) {
  if (!err) return Error();
  // An error that already carries a startupFailure keeps its first stage and time instead of being
  // wrapped twice.
  if (As<startupFailure>(err)) return err;
  startupFailure f;
  f.Stage = std::string(TrimSpace(stage));
  f.Elapsed = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(clock.Monotonic() - start));
  // Redaction comes before failureText, so the message and the stored field both hold the masked
  // text.
  f.Stderr = secrets::RedactCredentials(TrimSpace(stderr_text));
  f.Err = err;
  // The text must be made before f is moved from on the next line.
  std::string text = failureText(f);
  return Error::Typed(std::move(f), std::move(text), {err});
}

startupFailureDetails_t startupFailureDetails(const Error& err) {
  const startupFailure* f = As<startupFailure>(err);
  if (!f) return {};
  return {f->Stage, f->Elapsed, f->Stderr};
}

std::string formatElapsed(Duration d) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Shorter times keep their full precision instead of rounding to 0 or 1 ms. From there on,
  // 1,499,999 ns gives 1 ms and 1,500,000 ns gives 2 ms.
  if (d >= milliseconds(1)) {
    const int64_t ns = std::chrono::duration_cast<nanoseconds>(d).count();
    // To the nearest millisecond, halves away from zero.
    const int64_t ms = (ns + 500000) / 1000000;
    d = std::chrono::duration_cast<Duration>(milliseconds(ms));
  }
  return FormatDuration(d);
}

std::string statsPath(std::string_view name) {
  const std::string cache = config::CacheDir();
  if (cache.empty()) return "";
  std::string s = slug(name);
  // 235 bytes of slug, "-", 8 hash digits and the 11 bytes of ".stats.json" make 255, the usual
  // limit for a file name. The hash covers the whole name, so long names cut to the same slug
  // still differ.
  if (s.size() > 235) s.resize(235);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08x", Fnv1a32(name));
  return JoinPath(cache, "mcp", s + "-" + hash + ".stats.json");
}

// Without a cache directory nothing is recorded and the call still succeeds. A write failure is
// both logged and returned.
Error RecordStartup(std::string_view name, Duration elapsed) {
  const std::string path = statsPath(name);
  if (path.empty()) return Error();
  startupStats stats = loadStats(path);
  if (stats.version != 1 || stats.name != name) stats = startupStats{};
  stats.version = 1;
  stats.name = std::string(name);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The cast drops fractions, so 1.9 ms is stored as 1, and a negative time is stored as 0.
  stats.samples_ms.push_back(std::max<int64_t>(0, ms));
  if (stats.samples_ms.size() > kStartupSamples) {
    stats.samples_ms.erase(stats.samples_ms.begin(), stats.samples_ms.end() - kStartupSamples);
  }
  stats.last_seen = LocalNow(RealClock()).FormatRFC3339Nano();
  if (Error err = writeStatsAtomic(path, stats)) {
    log::Warn("plugin: record startup stats failed", {{"server", std::string(name)}, {"err", err}});
    return err;
  }
  return Error();
}

std::vector<int64_t> startupSamples(std::string_view name) {
  const std::string path = statsPath(name);
  if (path.empty()) return {};
  startupStats stats = loadStats(path);
  // The same test as in RecordStartup, so samples of another name or version are never returned.
  if (stats.version != 1 || stats.name != name) return {};
  return stats.samples_ms;
}

}  // namespace tw::plugin
