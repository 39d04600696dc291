/*
 * Runs short version commands in parallel and renders their outcomes as a Markdown section. A
 * request is first reduced to a fingerprint, which keys the memory cache, the table of running
 * requests and the snapshot file. A request is answered from memory, from an equal request already
 * running, or from a recent snapshot; failing those, it starts processes, merges in an older
 * snapshot and stores the result. One process-wide state under one mutex ties this together, and
 * the mutex is not held while files are read or probes run.
 */
#include "environment/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "fileutil/atomic_write.h"
#include "proc/command.h"
#include "proc/group.h"
#include "secrets/redact.h"
#include "shellparse/shellparse.h"

namespace tw::environment {

TW_JSON_DEFINE(ProbeResult);

namespace {

constexpr Duration kProbeLimit = std::chrono::seconds(2);
// Further wait for the output after a probe is over, since a descendant may still hold it open.
// With the 2 second limit this lets one probe take about 3 seconds.
constexpr Duration kOutputGrace = std::chrono::seconds(1);
constexpr Duration kMemoryAge = std::chrono::seconds(300);
constexpr Duration kSnapshotAge = std::chrono::hours(24);
// Applies to the configured, detected and unavailable lists separately, so a section can hold up
// to 72 tool lines plus three "omitted" lines.
constexpr size_t kSectionLines = 24;

// The version number 1 is written by saveProbeSnapshot and demanded by loadProbeSnapshot, so the
// two must change together when the layout changes.
struct snapshot {
  int64_t version = 0;
  std::string fingerprint;
  std::string stored_at;
  std::vector<ProbeResult> results;
};
TW_JSON_FIELDS(snapshot, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(fingerprint, "fingerprint"),
               TW_JSON_FIELD(stored_at, "stored_at"), TW_JSON_FIELD(results, "results", json::AlwaysList));

// Empty when HOME is unset; the callers then leave paths unshortened or unexpanded.
std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string();
}

// Expands only a leading "~/". A lone "~" comes back unchanged, and runOne then refuses it as an
// override because it does not start with a slash.
std::string expandHome(std::string_view p) {
  const std::string t(TrimSpace(p));
  if (!HasPrefix(t, "~/")) return t;
  const std::string home = homeDir();
  if (home.empty()) return t;
  return JoinPath(home, t.substr(2));
}

// Resolves a relative path against the working directory. If that directory cannot be read, the
// result is cleaned but stays relative.
std::string absOrClean(std::string_view p) {
  if (IsAbs(p)) return CleanPath(p);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return CleanPath(p);
  return CleanPath(JoinPath(cwd.string(), p));
}

// The set sorts the roots and drops duplicates, so the same directories listed in another order
// give the same fingerprint. Blank entries are skipped because they would otherwise be resolved
// against the working directory.
std::vector<std::string> normalizedDenyRoots(const std::vector<std::string>& roots) {
  std::set<std::string> out;
  for (const std::string& r : roots) {
    if (TrimSpace(r).empty()) continue;
    out.insert(CleanPath(absOrClean(expandHome(r))));
  }
  return {out.begin(), out.end()};
}

// Decides by the relative path rather than by a text prefix: under root "/ws", "/ws/bin/t" gives
// "bin/t" and is inside, while "/ws2/t" gives "../ws2/t" and is not. A name such as "..x" directly
// below the root still counts as inside.
bool pathWithin(std::string_view path, std::string_view root) {
  const std::string p = CleanPath(path);
  const std::string r = CleanPath(root);
  if (p == r) return true;
  Result<std::string> rel = RelPath(r, p);
  if (!rel.ok()) return false;
  return !rel->empty() && *rel != "." && *rel != ".." && !HasPrefix(*rel, "../");
}

// Trimming comes first, so blank lines before the text do not yield an empty result. A carriage
// return before the newline is dropped too.
std::string firstLine(std::string_view s) {
  std::string_view t = TrimSpace(s);
  const size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return std::string(t);
  t = t.substr(0, nl);
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  return std::string(t);
}

std::string redactHome(std::string_view p) {
  const std::string e = expandHome(p);
  if (e.empty()) return e;
  const std::string home = homeDir();
  if (home.empty()) return CleanPath(e);
  const std::string c = CleanPath(e);
  const std::string h = CleanPath(home);
  if (c == h) return "~";
  if (h == "/") return c;
  // The added slash makes the match end at a path component: with home "/home/dev",
  // "/home/dev/bin" becomes "~/bin" but "/home/dev2" stays whole.
  if (HasPrefix(c, h + "/")) return "~" + c.substr(h.size());
  return c;
}

// Stable, so two probes of the same program with the same Found value keep the order in which they
// came.
void sortResults(std::vector<ProbeResult>& r) {
  std::stable_sort(r.begin(), r.end(), [](const ProbeResult& a, const ProbeResult& b) {
    if (a.Found != b.Found) return a.Found;
    return a.Binary < b.Binary;
  });
}

// Parses, resolves the program, checks the deny roots and only then starts a process. Every
// failure becomes text in Error, which lets the caller run many of these without handling errors.
ProbeResult runOne(const Context& ctx, const std::string& command, const ProbeOptions& o,
                   const std::vector<std::string>& deny) {
  ProbeResult r;
  r.Command = command;
  // Leading assignments and a "2>&1" are parsed apart from the words: "X=7 ok --version" runs ok
  // with one argument and X=7 added to its environment. A pipe is rejected here.
  Result<shellparse::StaticCommand> parsed = shellparse::ParseStaticCommand(command, true, true);
  if (!parsed.ok()) {
    r.Binary = command;
    const shellparse::StaticRejectError* why = As<shellparse::StaticRejectError>(parsed.error());
    r.Error = "invalid command: " + (why ? why->Text() : parsed.error().Message());
    return r;
  }
  if (parsed->args.empty()) {
    r.Binary = command;
    r.Error = "empty command";
    return r;
  }
  r.Binary = parsed->args[0];
  std::string program;
  auto over = o.overrides.find(r.Binary);
  if (over != o.overrides.end() && !TrimSpace(over->second).empty()) {
    program = expandHome(over->second);
    // An override has to be absolute after expansion, otherwise the program it names would depend
    // on the working directory.
    if (program.empty() || program[0] != '/') {
      r.Error = "not trusted";
      return r;
    }
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      r.Error = "not found";
      return r;
    }
  } else {
    // The lookup sees only the program name, so a PATH assignment in the command affects the child
    // and not which program is chosen.
    Result<std::string> found = proc::LookPath(r.Binary);
    if (!found.ok()) {
      r.Error = "not found";
      return r;
    }
    program = *found;
  }
  const std::string abs_program = absOrClean(program);
  // Both ways of choosing the program meet here, so an override cannot lead into a deny root any
  // more than PATH can. This has to stay ahead of the run below.
  for (const std::string& root : deny) {
    if (pathWithin(abs_program, root)) {
      r.Error = "not trusted";
      return r;
    }
  }

  auto [run_ctx, cancel] = WithTimeout(ctx, kProbeLimit);
  std::vector<std::string> args(parsed->args.begin() + 1, parsed->args.end());
  proc::Cmd cmd = proc::CommandContext(run_ctx, program, args);
  // The child sees the name as typed in the command, even when an override or PATH supplied a
  // different file path.
  cmd.args[0] = r.Binary;
  std::vector<std::string> env = secrets::ProcessEnv();
  env.insert(env.end(), parsed->assignments.begin(), parsed->assignments.end());
  cmd.env = std::move(env);
  cmd.stdout_to = proc::OutputSpec::Capture();
  cmd.stderr_to = parsed->stderr_to_stdout ? proc::OutputSpec::SameAsStdout() : proc::OutputSpec::Capture();
  cmd.wait_delay = kOutputGrace;
  // A probe may be a script with children of its own; ending only the script would leave those
  // running after the timeout.
  proc::SetCancelKillsTree(cmd);
  Error err = cmd.Run();
  // The context tells a timeout from other failures. If the caller cancels instead, the probe is
  // reported by its output or its exit error.
  const bool timed_out = Is(run_ctx.Err(), kErrDeadlineExceeded);
  cancel();
  std::string text(TrimSpace(cmd.Stdout()));
  // Standard error counts only when standard output is blank, for tools that print their version
  // there. The same choice supplies the error text of a failing probe.
  if (text.empty()) text = std::string(TrimSpace(cmd.Stderr()));
  // Success is tested before the timeout, so a command that exited with 0 just as the limit passed
  // still counts as found.
  if (!err) {
    r.Found = true;
    r.Output = firstLine(text);
    return r;
  }
  if (timed_out) {
    r.Error = "timeout";
  } else if (!text.empty()) {
    r.Error = firstLine(text);
  } else {
    // mergeProbeSnapshot recognises this kind of failure by the "exit " prefix, so the two must
    // stay in step.
    r.Error = "exit " + err.Message();
  }
  return r;
}

std::vector<ProbeResult> runProbesUncached(const Context& ctx, const std::vector<std::string>& commands,
                                           const ProbeOptions& o) {
  const std::vector<std::string> deny = normalizedDenyRoots(o.deny_roots);
  std::vector<ProbeResult> out(commands.size());
  {
    // Each thread writes only its own slot of a vector that is already full size, so no lock is
    // needed. The threads are joined when this block ends, which has to happen before the results
    // are sorted.
    std::vector<std::jthread> tasks;
    tasks.reserve(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
      tasks.emplace_back([&, i] { out[i] = runOne(ctx, commands[i], o, deny); });
    }
  }
  sortResults(out);
  return out;
}

// Any trouble reads as "no snapshot". Age is not judged here, because an old snapshot is still
// useful for merging. The whole fingerprint is compared since the file name carries only part of
// its hash.
std::optional<snapshot> loadProbeSnapshot(const std::string& path, const std::string& fingerprint) {
  if (path.empty()) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  snapshot s;
  if (json::UnmarshalInto(text, s) || s.version != 1 || s.fingerprint != fingerprint) return std::nullopt;
  return s;
}

// Failures are silent: the results in hand stay valid, and the cost is only another probe run
// later.
void saveProbeSnapshot(const std::string& path, const std::string& fingerprint, WallTime stored,
                       const std::vector<ProbeResult>& results) {
  if (path.empty()) return;
  snapshot s{1, fingerprint, FormatRFC3339Nano(stored), results};
  Result<std::string> text = json::Marshal(s);
  if (!text.ok()) return;
  const std::string dir = Dir(path);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  (void)::chmod(dir.c_str(), 0755);
  // The temporary file sits beside the target so that replacing it does not cross file systems,
  // and the random part keeps two processes from writing to the same one.
  const std::string tmp = JoinPath(dir, ".probes." + RandomHex(8) + ".tmp");
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return;
    f << *text;
    // Closing flushes the buffer, so a full disk shows up in the check that follows instead of
    // being missed.
    f.close();
    if (!f) {
      (void)::unlink(tmp.c_str());
      return;
    }
  }
  if (fileutil::ReplaceFile(tmp, path)) (void)::unlink(tmp.c_str());
}

// Keeps a tool listed when it fails only this time. A fresh "timeout" or "exit ..." gives way to
// an old found result of the same command. "not found", "not trusted" and failures that printed a
// message stand as they are.
std::vector<ProbeResult> mergeProbeSnapshot(std::vector<ProbeResult> fresh, const snapshot& old) {
  if (old.results.empty()) return fresh;
  std::map<std::string, const ProbeResult*> found;
  for (const ProbeResult& r : old.results) {
    // The pointers refer into the old snapshot, which outlives this map. For a repeated command
    // the first found result is kept.
    if (r.Found) found.emplace(r.Command, &r);
  }
  for (ProbeResult& r : fresh) {
    if (r.Found || !(r.Error == "timeout" || HasPrefix(r.Error, "exit "))) continue;
    if (auto it = found.find(r.Command); it != found.end()) r = *it->second;
  }
  // Replaced entries may have turned from missing to found, so the order has to be made anew.
  sortResults(fresh);
  return fresh;
}

struct cached {
  WallTime stored;
  std::vector<ProbeResult> results;
};
// Shared by the runner and its waiters, so the results stay readable after the entry has left the
// running table.
struct flight {
  bool done = false;
  std::vector<ProbeResult> results;
};
// One condition variable serves all fingerprints, so a waiter may wake for another request and has
// to test its own flight's done flag.
struct probeState {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, cached> cache;                     // guarded by mu
  std::map<std::string, std::shared_ptr<flight>> running;  // guarded by mu
  size_t waiters = 0;                                      // guarded by mu
};
probeState& state() {
  // Created once and not destroyed, so threads still probing during process exit find a valid
  // mutex.
  static probeState* s = new probeState();
  return *s;
}

}  // namespace

// The text and order of these commands go into the fingerprint, so editing the list makes earlier
// snapshots miss.
std::vector<std::string> DefaultProbeCommands() {
  return {"go version",     "python3 --version", "python --version", "node --version",
          "npm --version",  "rustc --version",   "cargo --version",  "git version",
          "make --version", "rg --version",      "docker --version"};
}

// Parts are separated by NUL, so commands "a" and "b" differ from a single "ab". Command order
// counts, while overrides and deny roots arrive sorted. The snapshot directory and the clock take
// no part.
std::string Fingerprint(const std::vector<std::string>& commands, const ProbeOptions& o) {
  std::string fp = "v1";
  for (const std::string& c : commands) {
    fp += '\0';
    fp += TrimSpace(c);
  }
  for (const auto& [name, path] : o.overrides) {
    if (TrimSpace(name).empty()) continue;
    fp += '\0';
    fp += name + "=" + expandHome(path);
  }
  for (const std::string& root : normalizedDenyRoots(o.deny_roots)) {
    fp += '\0';
    fp += "deny=" + root;
  }
  return fp;
}

std::string SnapshotPath(const std::string& fingerprint, std::string_view snapshot_dir) {
  const std::string dir(TrimSpace(snapshot_dir));
  if (dir.empty()) return {};
  return JoinPath(dir, "environment", "probes-" + Sha256Hex(fingerprint).substr(0, 16) + ".json");
}

std::vector<ProbeResult> RunProbesWithOptions(const Context& ctx, const std::vector<std::string>& commands,
                                              const ProbeOptions& o) {
  Clock& clock = o.clock ? *o.clock : RealClock();
  const std::string fp = Fingerprint(commands, o);
  const WallTime start = clock.Now();
  probeState& s = state();
  std::shared_ptr<flight> mine;
  {
    // Looking up and registering happen under one lock, so two equal requests cannot both become
    // the runner.
    std::unique_lock lock(s.mu);
    if (auto it = s.cache.find(fp); it != s.cache.end()) {
      // Strictly less: an entry 299 seconds old is served, one of exactly 300 is erased.
      if (start - it->second.stored < kMemoryAge) return it->second.results;
      s.cache.erase(it);
    }
    if (auto it = s.running.find(fp); it != s.running.end()) {
      std::shared_ptr<flight> f = it->second;
      ++s.waiters;
      s.cv.wait(lock, [&] { return f->done; });
      --s.waiters;
      return f->results;
    }
    mine = std::make_shared<flight>();
    s.running[fp] = mine;
  }

  // The lock is free from here on, and the running entry holds back equal requests. Each path must
  // reach the locked block at the end, since setting done there is what releases the waiters.
  const std::string path = SnapshotPath(fp, o.snapshot_dir);
  std::optional<snapshot> snap = loadProbeSnapshot(path, fp);
  std::optional<WallTime> snap_time;
  if (snap) {
    Result<WallTime> t = ParseRFC3339(snap->stored_at);
    // An unreadable time leaves snap_time empty: the snapshot is then not served as fresh but can
    // still be merged.
    if (t.ok()) snap_time = *t;
  }
  std::vector<ProbeResult> results;
  WallTime stamp = start;
  if (snap && snap_time && start - *snap_time < kSnapshotAge) {
    results = snap->results;
  } else {
    results = runProbesUncached(ctx, commands, o);
    if (snap) results = mergeProbeSnapshot(std::move(results), *snap);
    // The file gets the time the run began and the merged results, so an old success kept by the
    // merge can be carried into the next day.
    saveProbeSnapshot(path, fp, start, results);
    // Taken after the probes, so their running time does not use up the 5 minutes in memory.
    // Results from a snapshot are stamped with the request's start instead.
    stamp = clock.Now();
  }

  std::lock_guard lock(s.mu);
  // Filling the cache, leaving the running table and setting done share one lock, so an equal
  // request arriving now finds the cached result.
  s.cache[fp] = cached{stamp, results};
  if (auto it = s.running.find(fp); it != s.running.end() && it->second == mine) s.running.erase(it);
  mine->results = results;
  mine->done = true;
  s.cv.notify_all();
  return results;
}

// Decided at compile time by the compiler's predefined macros; a build without __APPLE__ reports
// linux.
std::string Platform() {
#if defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__)
  return os + "/amd64";
#elif defined(__aarch64__)
  return os + "/arm64";
#elif defined(__i386__)
  return os + "/386";
#else
  return os + "/unknown";
#endif
}

std::string FormatSection(const std::vector<ProbeResult>& results, std::string_view platform, std::string_view shell,
                          const std::map<std::string, std::string>& configured) {
  if (results.empty() && configured.empty() && platform.empty() && shell.empty()) return {};
  std::vector<ProbeResult> sorted = results;
  sortResults(sorted);
  std::string out = "## Environment\n\n- OS: " + (platform.empty() ? Platform() : std::string(platform)) + "\n";
  if (!shell.empty()) out += "- Shell: " + redactHome(shell) + "\n";
  if (!configured.empty()) {
    out += "\nConfigured tools:\n";
    size_t n = 0;
    for (const auto& [name, path] : configured) {
      if (TrimSpace(name).empty()) continue;
      // Names past the limit are still counted: 30 names write 24 lines and leave 30 - 24 = 6 for
      // the "omitted" line.
      if (++n <= kSectionLines) out += "- " + name + ": " + redactHome(path) + "\n";
    }
    if (n > kSectionLines)
      out += Sprintf("- ... %d more configured tools omitted\n", static_cast<long long>(n - kSectionLines));
  }
  if (!sorted.empty()) {
    std::vector<const ProbeResult*> found;
    std::vector<const ProbeResult*> missing;
    for (const ProbeResult& r : sorted) (r.Found ? found : missing).push_back(&r);
    // Writes one group under the same line limit. A blank text falls back to "available" or "not
    // found", so no line ends at the colon.
    auto list = [&](const std::vector<const ProbeResult*>& rs, bool ok, std::string_view what) {
      for (size_t i = 0; i < rs.size() && i < kSectionLines; ++i) {
        const ProbeResult& r = *rs[i];
        const std::string& text = ok ? r.Output : r.Error;
        out += "- " + r.Binary + ": " + (text.empty() ? std::string(ok ? "available" : "not found") : text) + "\n";
      }
      if (rs.size() > kSectionLines) {
        out += Sprintf("- ... %d more %s tools omitted\n", static_cast<long long>(rs.size() - kSectionLines),
                       std::string(what));
      }
    };
    // Both headings appear as soon as there is a result at all, even if one of the groups is
    // empty.
    out += "\nDetected tools:\n";
    list(found, true, "detected");
    out += "\nNot found or unavailable:\n";
    list(missing, false, "unavailable");
  }
  out +=
      "\nUse detected tools when appropriate. Do not try unavailable tools unless the user installs or configures "
      "them.";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace internal {

// Clears finished results only. A request still running stays registered and stores its results
// when it ends; snapshot files are untouched.
void ResetProbeCache() {
  probeState& s = state();
  std::lock_guard lock(s.mu);
  s.cache.clear();
}

size_t ProbeWaiters() {
  probeState& s = state();
  std::lock_guard lock(s.mu);
  return s.waiters;
}

}  // namespace internal

}  // namespace tw::environment
