/*
 * Chooses the shell to run from a preference, a configured path and what the host offers. The
 * entry points at the end ask a process-wide inventory for a snapshot and resolve against it. A
 * snapshot caches its lookups and probes; the inventory keeps one snapshot at a time, and one
 * thread builds while others wait. The host is reached through the callbacks of ShellSystem:
 * without a lookup or existence callback nothing is found that way, while a missing probe counts
 * as passed.
 */
#include "sandbox/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "proc/command.h"

namespace tw::sandbox {

namespace {

constexpr Duration kSnapshotLife = std::chrono::seconds(30);

// The text after the last "/" or "\", lower-cased, without a final ".exe".
std::string BaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string base = ToLowerASCII(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (HasSuffix(base, ".exe")) base.resize(base.size() - 4);
  return base;
}

std::string LowerTrim(std::string_view s) {
  return ToLowerASCII(TrimSpace(s));
}

std::string ConfiguredShellPathForPreferenceOn(std::string_view prefer, std::string_view path) {
  std::string p = LowerTrim(prefer);
  if (p == "bash") return ConfiguredShellPath(ShellKind::kBash, path);
  if (p == "pwsh" || p == "powershell") return ConfiguredShellPath(ShellKind::kPowerShell, path);
  return "";
}

void Warn(std::ostream* out, const char* format, std::string_view prefer) {
  if (out == nullptr) return;
  *out << Sprintf(format, prefer) << '\n';
}

}  // namespace

std::string_view String(ShellKind kind) {
  switch (kind) {
    case ShellKind::kPowerShell:
      return "powershell";
    case ShellKind::kZsh:
      return "zsh";
    case ShellKind::kSh:
      return "sh";
    default:
      return "bash";
  }
}

void PrintTo(const Shell& s, std::ostream* os) {
  *os << String(s.kind) << ':' << s.path;
}

bool IsPOSIX(ShellKind kind) {
  return kind != ShellKind::kPowerShell;
}

std::string_view SystemName() {
#ifdef __APPLE__
  return "darwin";
#else
  return "linux";
#endif
}

// Refuses a path only when its base name points to another shell, so bash with /bin/zsh gives an
// empty string, while an unfamiliar name such as /opt/mysh is accepted. For kinds other than bash
// and PowerShell, any non-blank path passes.
std::string ConfiguredShellPath(ShellKind kind, std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return "";
  std::string base = BaseName(trimmed);
  if (kind == ShellKind::kPowerShell) {
    if (base == "bash" || base == "git-bash" || base == "zsh" || base == "sh") return "";
  } else if (kind == ShellKind::kBash) {
    if (base == "git-bash" || base == "powershell" || base == "pwsh" || base == "zsh" || base == "sh") return "";
  }
  return std::string(trimmed);
}

ShellSystem HostShellSystem() {
  ShellSystem sys;
  sys.look_path = [](std::string_view name) -> std::optional<std::string> {
    auto found = proc::LookPath(name);
    if (!found.ok()) return std::nullopt;
    return *found;
  };
  sys.exists = [](const std::string& path) {
    // stat follows symbolic links, so a link to a file counts and a link to a directory does not.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  // A candidate that cannot be executed would only fail at launch.
  sys.probe = [](const std::string& path) { return ::access(path.c_str(), X_OK) == 0; };
  sys.git_preflight = GitCandidatePreflight;
  sys.git_probe = [](const std::string& path) { return ProbeExecutable(path, {"--version"}); };
  return sys;
}

// Zero bytes separate the fields, so text cannot shift from one field to the next and still give
// the same key. Preferences differing only in case or outer blanks share a key, as do an empty
// path and ".".
std::string ShellInventoryKey(std::string_view goos, std::string_view prefer, std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  std::string cleaned = trimmed.empty() ? "." : CleanPath(trimmed);
  std::string key(goos);
  key += '\0';
  key += LowerTrim(prefer);
  key += '\0';
  key += cleaned;
  return key;
}

// ---------------------------------------------------------------------------
// ShellSnapshot

ShellSnapshot::ShellSnapshot(std::string goos, std::string prefer, std::string config_path, ShellSystem sys,
                             MonoTime built_at)
    : key_(ShellInventoryKey(goos, prefer, config_path)),
      built_at_(built_at),
      goos_(std::move(goos)),
      prefer_(std::move(prefer)),
      config_path_(std::move(config_path)),
      sys_(std::move(sys)) {}

const std::vector<ExecutableCapability>& ShellSnapshot::capabilities() const {
  // Filled once, even with several threads calling. The returned reference needs no lock
  // afterwards but is valid only while the snapshot lives.
  std::call_once(caps_once_, [this] {
    for (const char* name : {"bash", "zsh", "sh"}) caps_.push_back(UnixShellCapability(name));
  });
  return caps_;
}

std::optional<std::string> ShellSnapshot::LookPath(std::string_view name) const {
  if (!sys_.look_path) return std::nullopt;
  std::string key(name);
  {
    std::lock_guard lock(look_mu_);
    if (auto it = look_cache_.find(key); it != look_cache_.end()) return it->second;
  }
  std::optional<std::string> hit = sys_.look_path(name);
  // The lock is not held during the search, so two threads may look up the same name. emplace
  // keeps the first result and both return it; a miss is cached as well.
  std::lock_guard lock(look_mu_);
  return look_cache_.emplace(std::move(key), std::move(hit)).first->second;
}

bool ShellSnapshot::Probe(const std::string& path) const {
  // Held during the probe, unlike in LookPath, so a path is probed once per snapshot and other
  // probes wait meanwhile.
  std::lock_guard lock(probe_mu_);
  auto it = probe_cache_.find(path);
  if (it != probe_cache_.end()) return it->second;
  bool ok = !sys_.probe || sys_.probe(path);
  probe_cache_.emplace(path, ok);
  return ok;
}

bool ShellSnapshot::Usable(const std::string& path) const {
  return sys_.exists && sys_.exists(path) && Probe(path);
}

std::optional<std::string> ShellSnapshot::NamedLookup(std::string_view name) const {
  // A hit on the search path that fails the probe does not end the search; the two standard
  // directories are still tried.
  if (auto hit = LookPath(name); hit && Probe(*hit)) return hit;
  for (const char* dir : {"/bin/", "/usr/bin/"}) {
    std::string candidate = std::string(dir) + std::string(name);
    if (Usable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> ShellSnapshot::BashSearch() const {
  // Extra bash candidates exist only on Windows.
  return NamedLookup("bash");
}

Shell ShellSnapshot::AutoDetect() const {
  if (auto bash = BashSearch()) return Shell{ShellKind::kBash, *bash};
  if (goos_ == "darwin") {
    if (auto zsh = NamedLookup("zsh")) return Shell{ShellKind::kZsh, *zsh};
    if (auto sh = NamedLookup("sh")) return Shell{ShellKind::kSh, *sh};
  }
  // The last resort is the bare name, returned without a check, so detection always yields a shell
  // and a missing bash shows only at launch.
  return Shell{ShellKind::kBash, "bash"};
}

// Always returns a shell: a preference that is unknown or cannot be met writes a warning, if a
// stream was given, and falls back to detection. For bash and PowerShell the configured path is
// tried before any search.
Shell ShellSnapshot::Resolve(std::ostream* warnings) const {
  std::string p = LowerTrim(prefer_);
  if (p.empty() || p == "auto") return AutoDetect();
  if (p == "bash") {
    std::string configured = ConfiguredShellPath(ShellKind::kBash, config_path_);
    if (!configured.empty() && Usable(configured)) return Shell{ShellKind::kBash, configured};
    if (auto bash = BashSearch()) return Shell{ShellKind::kBash, *bash};
    Warn(warnings, "warning: [tools.shell] prefer=%q but that shell was not found; using auto-detection", prefer_);
    return AutoDetect();
  }
  if (p == "pwsh" || p == "powershell") {
    std::string configured = ConfiguredShellPathForPreferenceOn(prefer_, config_path_);
    // Here the file only has to exist; the probe is not run, in contrast to the bash branch.
    if (!configured.empty() && sys_.exists && sys_.exists(configured)) return Shell{ShellKind::kPowerShell, configured};
    std::vector<const char*> names = {"pwsh", "powershell"};
    // Both names are tried either way; the preference decides only which comes first.
    if (EqualFoldASCII(TrimSpace(prefer_), "powershell")) names = {"powershell", "pwsh"};
    for (const char* name : names) {
      // PowerShell install locations are searched only on Windows.
      if (auto hit = LookPath(name)) return Shell{ShellKind::kPowerShell, *hit};
    }
    Warn(warnings, "warning: [tools.shell] prefer=%q but that shell was not found; using auto-detection", prefer_);
    return AutoDetect();
  }
  Warn(warnings, "warning: [tools.shell] prefer=%q is not recognised (use auto/bash/powershell); using auto-detection",
       prefer_);
  return AutoDetect();
}

// Unlike Resolve, this neither tries the standard directories nor falls back to another shell, so
// an empty result tells the caller that no bash was found.
std::optional<Shell> ShellSnapshot::ResolveExplicitBash() const {
  std::string configured = ConfiguredShellPath(ShellKind::kBash, config_path_);
  if (!configured.empty() && Usable(configured)) return Shell{ShellKind::kBash, configured};
  if (auto hit = LookPath("bash"); hit && Probe(*hit)) return Shell{ShellKind::kBash, *hit};
  return std::nullopt;
}

ExecutableCapability ShellSnapshot::UnixShellCapability(const std::string& name) const {
  ExecutableCapability cap;
  cap.id = name;
  cap.variant = "system";
  // The configured path counts only for bash, and only when bash is the stated preference.
  if (name == "bash" && EqualFoldASCII(TrimSpace(prefer_), "bash")) {
    std::string configured = ConfiguredShellPathForPreferenceOn(prefer_, config_path_);
    if (!configured.empty() && Usable(configured)) {
      cap.available = true;
      cap.path = configured;
      cap.source = "config";
      return cap;
    }
  }
  // A hit is reported without running the probe, so the entry says where a shell was found, not
  // that it passed.
  if (auto hit = LookPath(name)) {
    cap.available = true;
    cap.path = *hit;
    cap.source = "path";
    return cap;
  }
  for (const char* dir : {"/bin/", "/usr/bin/"}) {
    std::string candidate = dir + name;
    if (sys_.exists && sys_.exists(candidate)) {
      cap.available = true;
      cap.path = candidate;
      cap.source = "standard-path";
      return cap;
    }
  }
  cap.reason = "not-found";
  return cap;
}

// ---------------------------------------------------------------------------
// ShellInventory

ShellInventory::ShellInventory(BuildFunc build, Clock& clock) : build_(std::move(build)), clock_(clock) {}

std::shared_ptr<const ShellSnapshot> ShellInventory::Snapshot(std::string_view goos, std::string_view prefer,
                                                              std::string_view path) {
  std::string key = ShellInventoryKey(goos, prefer, path);
  std::unique_lock lock(mu_);
  for (;;) {
    // The age must be below 30 seconds: a snapshot built at second 100 is reused at 129 and
    // rebuilt at 130.
    if (current_ && current_->key() == key && clock_.Monotonic() - current_->built_at() < kSnapshotLife) {
      return current_;
    }
    if (!building_) break;
    // After waking, the loop checks again, because the finished snapshot may have another key;
    // such a waiter then builds its own.
    built_.wait(lock);
  }
  building_ = true;
  uint64_t generation = generation_;
  // The build runs unlocked so that Invalidate need not wait for it; building_ keeps other
  // builders out.
  lock.unlock();
  std::shared_ptr<const ShellSnapshot> snap = build_(goos, prefer, path);
  lock.lock();
  building_ = false;
  // If Invalidate ran during the build, the generation has moved on: this caller still gets the
  // snapshot, but it is not kept for others.
  if (generation == generation_) current_ = snap;
  built_.notify_all();
  return snap;
}

void ShellInventory::Invalidate() {
  std::lock_guard lock(mu_);
  // Callers that hold the old snapshot keep it alive through their shared pointers.
  current_ = nullptr;
  ++generation_;
}

ShellInventory& ProcessShellInventory() {
  // Created on first use and never deleted, so it stays usable while other static objects are
  // destroyed at exit.
  static ShellInventory* inventory =
      new ShellInventory([](std::string_view goos, std::string_view prefer, std::string_view path) {
        return std::make_shared<const ShellSnapshot>(std::string(goos), std::string(prefer), std::string(path),
                                                     HostShellSystem(), RealClock().Monotonic());
      });
  return *inventory;
}

// ---------------------------------------------------------------------------
// Entry points

Shell ResolveShell(std::string_view prefer, std::string_view path, std::ostream* warnings) {
  return ProcessShellInventory().Snapshot(SystemName(), prefer, path)->Resolve(warnings);
}

std::string ConfiguredShellPathForPreference(std::string_view prefer, std::string_view path) {
  return ConfiguredShellPathForPreferenceOn(prefer, path);
}

std::vector<ExecutableCapability> ShellCapabilitiesForConfig(std::string_view prefer, std::string_view path) {
  // The list must be returned by value: capabilities() refers into the snapshot, and the temporary
  // pointer may be its last owner.
  return ProcessShellInventory().Snapshot(SystemName(), prefer, path)->capabilities();
}

void InvalidateShellInventory() {
  ProcessShellInventory().Invalidate();
}

std::optional<Shell> ResolveExplicitBash(std::string_view path) {
  // The fixed preference shares its key with a configuration that prefers bash for the same path.
  // With any other preference, the call replaces the one cached snapshot.
  return ProcessShellInventory().Snapshot(SystemName(), "bash", path)->ResolveExplicitBash();
}

TW_JSON_DEFINE(ExecutableCapability);

}  // namespace tw::sandbox
