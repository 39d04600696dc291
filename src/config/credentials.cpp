/*
 * Reads, resolves and rewrites the dotenv file that holds the provider keys. Lookups go through
 * CredentialResolver to storedCredentialValue, and other .env files are read only to report
 * differing values. Edits read the file into lines, build a new list and hand it to
 * writeCredentialFileLines, which replaces the file as a whole. These edit functions do not lock
 * by themselves: a caller takes LockUserCredentialEdits first and releases it after the write, or
 * two edits could each start from the same old lines and one would be lost. The process-wide map
 * of recorded sources has its own mutex.
 */
#include "config/credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "base/crypto.h"
#include "base/environment.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/edit_lock.h"
#include "config/internal.h"
#include "config/load.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "textenc/textenc.h"

namespace tw::config {
namespace {

// The leading "#" makes a marker a comment to credentialLineKey, so it is not mistaken for an
// assignment.
constexpr std::string_view kClearedPrefix = "# tarnwick-cleared ";

struct RecordedCredential {
  std::string value;
  CredentialSource source;
};

// Guards the map in Sources(). Both are function-local statics, built on first use, so they do not
// depend on initialisation order.
std::mutex& SourcesMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, RecordedCredential>& Sources() {
  static std::map<std::string, RecordedCredential> sources;
  return sources;
}

// Held from LockUserCredentialEdits until its release function runs. As a plain std::mutex it must
// be unlocked by the thread that locked it, and that thread must not lock it again meanwhile.
std::mutex& CredentialMutex() {
  static std::mutex mu;
  return mu;
}

// Compares ASCII ranges directly, so the locale has no influence and bytes of non-ASCII letters
// are refused. It does not trim: " K" fails here, while IsValidCredentialKey accepts it.
bool isCredentialKey(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The name of an assignment line, or "".
std::string credentialLineKey(std::string_view line) {
  std::string_view s = TrimSpace(line);
  // Only "export" with one space is stripped; further spaces fall to the trim of the name below,
  // so "export  K = v" still gives K.
  s = TrimPrefix(s, "export ");
  if (s.empty() || s[0] == '#') return "";
  // The first "=" ends the name, so a value may contain more of them: "K=a=b" gives K.
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos) return "";
  std::string_view name = TrimSpace(s.substr(0, eq));
  return isCredentialKey(name) ? std::string(name) : "";
}

// The name of a cleared marker, or "".
std::string credentialClearedLineKey(std::string_view line) {
  std::string_view s = TrimSpace(line);
  // The prefix ends in a space and the line is already trimmed, so a marker without a name does
  // not match.
  if (!HasPrefix(s, kClearedPrefix)) return "";
  std::string_view name = TrimSpace(s.substr(kClearedPrefix.size()));
  return isCredentialKey(name) ? std::string(name) : "";
}

// Drops the newlines at the end because the writer adds one after every line; otherwise each
// rewrite would add a blank line. "A\n\nB\n\n" gives "A", "" and "B", keeping the inner blank
// line.
std::vector<std::string> splitCredentialLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {};
  return Split(text, "\n");
}

// If either path is empty, the sources match only when both are.
bool SameCredentialSource(const CredentialSource& a, const CredentialSource& b) {
  if (a.kind != b.kind) return false;
  if (!a.path.empty() && !b.path.empty()) return samePath(a.path, b.path);
  return a.path == b.path;
}

}  // namespace

bool IsValidCredentialKey(std::string_view name) {
  return isCredentialKey(TrimSpace(name));
}

// Kind, path and label are filled in even when nothing is found, so callers must go by `found`.
StoredCredential storedCredentialValue(std::string_view name) {
  StoredCredential out;
  out.kind = "credentials";
  out.path = UserCredentialsPath();
  out.label = std::string(kCredentialStoreLabel);
  if (out.path.empty()) return out;
  std::optional<std::string> v = envFileValue(out.path, name);
  // "KEY=" counts as not found, the same as having no line for KEY.
  if (v && !v->empty()) {
    out.value = std::move(*v);
    out.found = true;
  }
  return out;
}

std::string credentialSourceLabel(std::string_view kind, std::string_view path, std::string_view label) {
  (void)path;
  if (!TrimSpace(label).empty()) return std::string(label);
  if (kind == "home_env") return "home .env";
  if (kind == "credentials") return "Tarnwick credentials";
  if (kind == "environment") return "environment variable";
  if (kind == "project_env") return "project .env";
  return "";
}

CredentialResolver::CredentialResolver(std::string_view root)
    : root_(root.empty() || root == "." ? std::string(".") : CleanPath(root)) {}

namespace {

// The store alone decides whether the name is set. When it has no value the function returns at
// once, so an unset result has no shadowed sources even if a project file defines the name.
CredentialResolution resolveCredentialForRootGlobalFirst(const std::string& root, const std::string& name) {
  CredentialResolution r;
  r.name = name;
  StoredCredential stored = storedCredentialValue(name);
  if (!stored.found) return r;
  r.set = true;
  r.value = stored.value;
  r.source = {stored.kind, stored.path, stored.label};
  std::vector<CredentialSource> candidates;
  candidates.push_back({"project_env", root == "." ? ".env" : JoinPath(root, ".env"), ""});
  if (std::string store = UserCredentialsPath(); !store.empty()) candidates.push_back({"credentials", store, ""});
  if (TrimSpace(env::Get("TARNWICK_HOME")).empty()) {
    if (std::string home = env::Get("HOME"); !home.empty()) {
      candidates.push_back({"home_env", JoinPath(home, ".env"), ""});
    }
  }
  for (CredentialSource& c : candidates) {
    // The store is itself a candidate; it is skipped here because it matches r.source in kind and
    // path.
    if (SameCredentialSource(c, r.source)) continue;
    std::optional<std::string> v = envFileValue(c.path, name);
    // A source shadows only when its value differs. With KEY=store in the store, a project's
    // KEY=project is listed and KEY=store is not; an empty assignment also differs and is listed.
    if (!v || *v == r.value) continue;
    c.label = credentialSourceLabel(c.kind, c.path, "");
    r.shadowed.push_back(std::move(c));
  }
  return r;
}

}  // namespace

CredentialResolution CredentialResolver::ResolveGlobalFirst(std::string_view name_in) {
  const std::string name(TrimSpace(name_in));
  if (name.empty()) return {};
  // The lock is held while the files are read, so concurrent callers resolve a name once. Unset
  // results are cached too, and a resolver therefore does not notice later edits of the store.
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  CredentialResolution r = resolveCredentialForRootGlobalFirst(root_, name);
  cache_[name] = r;
  return r;
}

std::unique_ptr<CredentialResolver> NewCredentialResolverForRoot(std::string_view root) {
  return std::make_unique<CredentialResolver>(root);
}

// Uses a new resolver for each call, so the files are read afresh and no cached answer is carried
// over.
CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root, std::string_view name) {
  CredentialResolver resolver(root);
  return resolver.ResolveGlobalFirst(name);
}

Error missingAPIKeyError(std::string_view model_ref, std::string_view env_name) {
  std::string where = UserCredentialsPath();
  if (where.empty()) where = "the Tarnwick home .env";
  return Errorf(
      "provider %q: no API key; add %s=<key> to %s or run 'tarnwick setup' (exported shell variables are not read)",
      model_ref, env_name, where);
}

std::vector<std::string> credentialEnvNamesFromConfig(const Config& cfg) {
  std::set<std::string> names;
  for (const ProviderEntry& p : cfg.providers) {
    std::string n(TrimSpace(p.api_key_env));
    if (!n.empty()) names.insert(std::move(n));
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> CredentialEnvNames(const Config& cfg) {
  std::vector<std::string> base = credentialEnvNamesFromConfig(cfg);
  std::set<std::string> names(base.begin(), base.end());
  if (std::string store = UserCredentialsPath(); !store.empty()) {
    if (std::optional<DotEnvFile> file = readDotEnvFile(store)) {
      for (const auto& [key, value] : file->entries) {
        std::string k(TrimSpace(key));
        // Names from the store are checked here, while the names of provider entries are taken as
        // configured, only trimmed.
        if (isCredentialKey(k)) names.insert(std::move(k));
      }
    }
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> credentialEnvNamesForRoot(std::string_view root_in) {
  const std::string root = root_in.empty() || root_in == "." ? "." : CleanPath(root_in);
  Config cfg = Default();
  std::vector<std::string> files;
  // The user's file comes before the project's, and both merges below take the files in this
  // order.
  if (std::string user = userConfigPath(); !user.empty()) files.push_back(user);
  files.push_back(root == "." ? "tarnwick.toml" : JoinPath(root, "tarnwick.toml"));
  for (const std::string& f : files) mergeFile(cfg, f);
  // The provider list is replaced only when this merge succeeds and reports providers; otherwise
  // the one already in cfg stays.
  if (Result<ProvidersMerge> merged = mergeTOMLProviders(files); merged.ok() && merged->any) {
    cfg.providers = std::move(merged->providers);
  }
  return credentialEnvNamesFromConfig(cfg);
}

void recordCredentialSource(std::string_view name, std::string_view value, std::string_view kind, std::string_view path,
                            std::string_view label) {
  std::string n(TrimSpace(name));
  // An empty value is not recorded and leaves an earlier record of the name in place. Otherwise
  // the latest record wins.
  if (n.empty() || value.empty()) return;
  std::lock_guard lock(SourcesMutex());
  Sources()[n] = {std::string(value), {std::string(kind), std::string(path), credentialSourceLabel(kind, path, label)}};
}

void recordExistingCredentialSource(std::string_view name) {
  std::string n(TrimSpace(name));
  if (n.empty()) return;
  std::string value = env::Get(n);
  if (value.empty()) return;
  std::lock_guard lock(SourcesMutex());
  // Here the first record wins, so a name already recorded as coming from the store is not
  // relabelled as an environment variable.
  if (Sources().count(n)) return;
  Sources()[n] = {value, {"environment", "", "environment variable"}};
}

void loadCredentialStoreForRoot(std::string_view root) {
  const std::string path = UserCredentialsPath();
  // The provider names only decide whether to load at all; they are not passed on to the loader.
  if (path.empty() || credentialEnvNamesForRoot(root).empty()) return;
  loadDotEnvFileAs(path, "credentials", kCredentialStoreLabel);
}

void resolveProviderCredentialsForRoot(std::string_view root, Config& cfg) {
  if (cfg.providers.empty()) return;
  // One resolver serves all providers, so entries that share a variable name get the same answer
  // from a single read.
  CredentialResolver resolver(root);
  for (ProviderEntry& p : cfg.providers) {
    CredentialResolution r = resolver.ResolveGlobalFirst(p.api_key_env);
    if (r.set && !r.value.empty()) {
      p.resolved_api_key = r.value;
      p.resolved_source = r.source;
    } else {
      // Clears what an earlier resolution left, so a key withdrawn from the store does not live on
      // in the configuration.
      p.resolved_api_key.clear();
      p.resolved_source = {};
    }
  }
}

Result<std::function<void()>> LockUserCredentialEdits() {
  // The process mutex comes first, then the lock file. It is locked by hand because it must stay
  // held after the return, so each failure path below has to unlock it.
  CredentialMutex().lock();
  const std::string store = UserCredentialsPath();
  if (TrimSpace(store).empty()) {
    CredentialMutex().unlock();
    return Error::New("credentials store unavailable");
  }
  // The timeout limits only the wait for the lock file, not the wait for the mutex above.
  Result<ReleaseFunc> file_lock = acquireConfigFileEditLockWithTimeout(store, ConfigEditLockTimeout());
  if (!file_lock.ok()) {
    CredentialMutex().unlock();
    return Errorf("lock credential edits: %w", file_lock.error());
  }
  // A std::function can be copied but a once_flag cannot, so copies share one flag through the
  // pointer. Whichever copy is called first releases; later calls do nothing and cannot unlock a
  // mutex that someone else has taken since.
  auto flag = std::make_shared<std::once_flag>();
  ReleaseFunc release = *file_lock;
  return std::function<void()>([flag, release] {
    std::call_once(*flag, [&] {
      // Releases in reverse order, so the next thread to get the mutex does not find the lock file
      // still held by this one.
      release();
      CredentialMutex().unlock();
    });
  });
}

std::string CredentialStoreRevision() {
  const std::string store = UserCredentialsPath();
  if (TrimSpace(store).empty()) return "unavailable";
  // The revision covers the raw bytes, not the decoded text.
  FILE* f = std::fopen(store.c_str(), "rb");
  if (f == nullptr) return errno == ENOENT ? "missing" : "unreadable";
  std::string raw;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
  // fread returns 0 both at the end and on an error. Without this check a partly read file would
  // get a digest as if it were complete.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return "unreadable";
  return "sha256:" + Sha256Hex(raw);
}

Result<std::vector<std::string>> readCredentialFileLines(std::string_view path) {
  Result<std::string> text = textenc::ReadFileUTF8(path);
  if (!text.ok()) {
    // A missing file reads as no lines, which lets the first store create it. Other errors are
    // returned, so an edit stops instead of replacing a file it could not read.
    if (Is(text.error(), kErrNotExist)) return std::vector<std::string>{};
    return text.error();
  }
  return splitCredentialLines(*text);
}

Error writeCredentialFileLines(std::string_view path, const std::vector<std::string>& lines) {
  if (TrimSpace(path).empty()) return Error::New("credentials store unavailable");
  std::string content;
  for (const std::string& l : lines) content += l + "\n";
  const std::string dir = Dir(path);
  if (!dir.empty() && dir != ".") {
    struct stat st;
    // EEXIST is accepted because another process may create the directory between stat and mkdir.
    // Only the last level is created; a missing parent is an error.
    if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return ErrnoError("mkdir", dir, errno);
    }
  }
  return fileutil::AtomicWriteFileStrict(path, content, 0600);
}

std::string formatCredentialLine(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + "=";
  // These characters force quotes; a value without them is written as it is.
  if (value.find_first_of(" \t\r\n#'\"\\$") == std::string_view::npos) {
    return std::string(name) + "=" + std::string(value);
  }
  // Backslashes must be doubled first, or those added by the later steps would be doubled as well.
  // The value a b$c becomes "a b\$c" with its quotes.
  std::string v = ReplaceAll(value, "\\", "\\\\");
  v = ReplaceAll(v, "\n", "\\n");
  v = ReplaceAll(v, "\r", "\\r");
  v = ReplaceAll(v, "\"", "\\\"");
  v = ReplaceAll(v, "!", "\\!");
  v = ReplaceAll(v, "$", "\\$");
  v = ReplaceAll(v, "`", "\\`");
  return std::string(name) + "=\"" + v + "\"";
}

Error storeCredentialsInFile(std::string_view path, const std::map<std::string, std::string>& values) {
  if (TrimSpace(path).empty()) return Error::New("credentials store unavailable");
  TW_ASSIGN_OR_RETURN(std::vector<std::string> lines, readCredentialFileLines(path));
  std::vector<std::string> out;
  std::set<std::string> written;
  for (const std::string& line : lines) {
    // A name that gets a value again loses its cleared marker, so the file does not call it both
    // set and withdrawn.
    if (std::string cleared = credentialClearedLineKey(line); !cleared.empty() && values.count(cleared)) continue;
    if (std::string key = credentialLineKey(line); !key.empty()) {
      if (auto it = values.find(key); it != values.end()) {
        // Every line that assigns the key is rewritten in place, so duplicates all end up with the
        // new value.
        out.push_back(formatCredentialLine(key, it->second));
        written.insert(key);
        continue;
      }
    }
    out.push_back(line);
  }
  // Names that had no line are appended in the map's sorted order.
  for (const auto& [name, value] : values) {
    if (!written.count(name)) out.push_back(formatCredentialLine(name, value));
  }
  return writeCredentialFileLines(path, out);
}

void pinCredentialAssignments(const std::map<std::string, std::string>& values) {
  const std::string store = UserCredentialsPath();
  for (const auto& [name, value] : values) {
    (void)env::Set(name, value);
    recordCredentialSource(name, value, "credentials", store, kCredentialStoreLabel);
  }
}

Result<std::string> storeCredentialAssignmentsLocked(const std::map<std::string, std::string>& values) {
  const std::string store = UserCredentialsPath();
  // The file is written first: if that fails, neither the environment nor the recorded sources
  // change.
  TW_TRY(storeCredentialsInFile(store, values));
  pinCredentialAssignments(values);
  return store;
}

Error removeCredentialFromFile(std::string_view path, std::string_view name) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> lines, readCredentialFileLines(path));
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // An earlier marker goes along with the assignments, so repeated withdrawals leave exactly
    // one, at the end of the file.
    if (credentialLineKey(line) == name || credentialClearedLineKey(line) == name) continue;
    out.push_back(line);
  }
  out.push_back(std::string(kClearedPrefix) + std::string(name));
  return writeCredentialFileLines(path, out);
}

Error removeCredentialAssignmentLines(std::string_view path, std::string_view name) {
  TW_ASSIGN_OR_RETURN(std::vector<std::string> lines, readCredentialFileLines(path));
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Cleared markers have no assignment name, so they stay, unlike in removeCredentialFromFile.
    if (credentialLineKey(line) != name) out.push_back(line);
  }
  return writeCredentialFileLines(path, out);
}

bool envFileHasValue(std::string_view path, std::string_view name) {
  if (TrimSpace(path).empty()) return false;
  std::optional<std::string> v = envFileValue(path, name);
  // A value of blanks alone counts as none here, whereas storedCredentialValue accepts any value
  // that is not empty.
  return v && !TrimSpace(*v).empty();
}

bool envFileHasClearedKey(std::string_view path, std::string_view name) {
  if (TrimSpace(path).empty()) return false;
  Result<std::vector<std::string>> lines = readCredentialFileLines(path);
  // A file that cannot be read is reported as having no marker.
  if (!lines.ok()) return false;
  return std::any_of(lines->begin(), lines->end(),
                     [&](const std::string& l) { return credentialClearedLineKey(l) == name; });
}

bool credentialCurrentStoreHasKey(std::string_view name) {
  std::string_view n = TrimSpace(name);
  return !n.empty() && envFileHasValue(UserCredentialsPath(), n);
}

bool credentialCurrentStoreClearedKey(std::string_view name) {
  // Markers are compared exactly, so the name is trimmed before the search.
  std::string_view n = TrimSpace(name);
  return !n.empty() && envFileHasClearedKey(UserCredentialsPath(), n);
}

}  // namespace tw::config
