/*
 * Stores the user's enable and disable choices in a JSON file and finds them again by a five-part
 * key. Keys and stored entries pass through the same normalization, so exact comparison is enough
 * to match them. Reads take the store's mutex, load the file and scan the list; nothing is cached
 * between calls. Writes hand a small edit to change(), which holds the mutex and the lock file
 * while it reads, edits and replaces the file. The server-level calls derive the key from a
 * plug-in entry and forward to these.
 */
#include "config/mcp_activation.h"

#include <atomic>
#include <unordered_map>

#include "base/context.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/activation.h"
#include "config/internal.h"
#include "config/paths.h"
#include "fileutil/atomic_write.h"
#include "fileutil/private_dirs.h"
#include "identitylock/identitylock.h"

namespace tw::config {
namespace {

// A plain nanosecond count, so that it can be atomic. change() reads it on each call, so a new
// value applies from the next change.
std::atomic<int64_t> g_lock_timeout_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(5)).count()};

// The enabled flag and the identity are values, not parts of the key. Both sides must already be
// in normal form, because the strings are compared exactly.
bool sameKey(const MCPActivationOverride& a, const MCPActivationOverride& b) {
  return a.scope == b.scope && a.workspace == b.workspace && a.source == b.source && a.owner == b.owner &&
         a.server == b.server;
}

// Normalizing here lets a caller's key match the stored form: a global scope passed with a
// workspace path loses the path, as it does when the file is read.
MCPActivationOverride makeKey(std::string_view scope, std::string_view workspace, std::string_view source,
                              std::string_view owner, std::string_view server, bool enabled,
                              std::string_view identity) {
  MCPActivationOverride o;
  o.scope = std::string(scope);
  o.workspace = std::string(workspace);
  o.source = std::string(source);
  o.owner = std::string(owner);
  o.server = std::string(server);
  o.enabled = enabled;
  o.identity = std::string(identity);
  return normalizeActivationOverride(std::move(o));
}

// The last entry of a key wins but keeps the first one's place: A on, B on, A off becomes A off, B
// on.
std::vector<MCPActivationOverride> compact(std::vector<MCPActivationOverride> in) {
  std::vector<MCPActivationOverride> out;
  out.reserve(in.size());
  std::unordered_map<std::string, size_t> index;  // key -> position in out
  for (MCPActivationOverride& o : in) {
    o = normalizeActivationOverride(std::move(o));
    // Tested after trimming, so a name made only of spaces is dropped too.
    if (o.server.empty()) continue;
    // The NUL between the parts keeps different keys apart: without it, source "ab" with owner "c"
    // and source "a" with owner "bc" would give the same string.
    std::string key = o.scope + '\0' + o.workspace + '\0' + o.source + '\0' + o.owner + '\0' + o.server;
    // out.size() is the position the entry gets if it is pushed now. For a known key emplace keeps
    // the old position, which is then overwritten.
    auto [it, fresh] = index.emplace(std::move(key), out.size());
    if (fresh) {
      out.push_back(std::move(o));
    } else {
      out[it->second] = std::move(o);
    }
  }
  return out;
}

}  // namespace

MCPActivationOverride normalizeActivationOverride(MCPActivationOverride o) {
  o.workspace = std::string(TrimSpace(o.workspace));
  o.source = std::string(TrimSpace(o.source));
  o.owner = std::string(TrimSpace(o.owner));
  o.server = std::string(TrimSpace(o.server));
  o.identity = std::string(TrimSpace(o.identity));
  // Any scope other than the exact workspace value, an empty one included, becomes global. The
  // workspace is then cleared so that one global server cannot have several keys.
  if (o.scope != kScopeWorkspace) {
    o.scope = std::string(kScopeGlobal);
    o.workspace.clear();
  }
  return o;
}

std::string MCPActivationPath(std::string_view dir) {
  return JoinPath(TrimSpace(dir), "mcp-activation.json");
}

std::unique_ptr<MCPActivationStore> DefaultMCPActivationStore() {
  const std::string home = tarnwickHomeDir();
  if (TrimSpace(home).empty()) return std::make_unique<MCPActivationStore>("");
  return std::make_unique<MCPActivationStore>(MCPActivationPath(home));
}

std::unique_ptr<MCPActivationStore> NewMCPActivationStore(std::string_view path) {
  return std::make_unique<MCPActivationStore>(std::string(path));
}

void SetMCPActivationLockTimeoutForTest(Duration timeout) {
  g_lock_timeout_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
}

// The caller must hold mu_. change() calls this instead of Load(), which would lock the same
// non-recursive mutex again.
Result<MCPActivationStore::Loaded> MCPActivationStore::loadLocked() const {
  Loaded out;
  Result<std::string> bytes = readWholeFile(path_);
  if (!bytes.ok()) {
    // A file that does not exist yet is an empty store. Other read errors are returned, so
    // change() stops before it could write over a file it could not read.
    if (Is(bytes.error(), kErrNotExist)) return out;
    return bytes.error();
  }
  Result<Loaded> decoded = decodeMCPActivation(*bytes);
  if (!decoded.ok()) return Errorf("mcp activation store %s: %w", path_, decoded.error());
  return decoded;
}

Result<MCPActivationContent> decodeMCPActivation(std::string_view bytes) {
  MCPActivationFile file;
  TW_TRY(json::UnmarshalInto(bytes, file));
  MCPActivationContent out;
  out.version = file.version == 0 ? 1 : file.version;
  // Compacting on every decode leaves at most one entry per key, which lets Lookup and SetEnabled
  // stop at the first match.
  out.overrides = compact(std::move(file.overrides));
  return out;
}

Result<std::string> encodeMCPActivation(const std::vector<MCPActivationOverride>& overrides) {
  MCPActivationFile file{1, overrides};
  TW_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(file, "", "  "));
  text.push_back('\n');
  return text;
}

Result<MCPActivationStore::Loaded> MCPActivationStore::Load() const {
  if (TrimSpace(path_).empty()) return Loaded{};
  // Readers do not take the lock file. They rely on writers replacing the store atomically, so
  // they see either the old content or the new.
  std::lock_guard lock(mu_);
  return loadLocked();
}

// The found flag separates a stored "disabled" from no choice at all; both have enabled set to
// false.
Result<MCPActivationStore::Found> MCPActivationStore::Lookup(std::string_view scope, std::string_view workspace,
                                                             std::string_view source, std::string_view owner,
                                                             std::string_view server) const {
  const MCPActivationOverride key = makeKey(scope, workspace, source, owner, server, false, {});
  TW_ASSIGN_OR_RETURN(Loaded loaded, Load());
  for (const MCPActivationOverride& o : loaded.overrides) {
    if (sameKey(o, key)) return Found{o.enabled, true};
  }
  return Found{};
}

// The order matters: the lock must be held before the file is read, or a change made by another
// process between the read and the write would be lost. A blank path or server name is a silent
// success.
Error MCPActivationStore::change(MCPActivationOverride key,
                                 const std::function<void(std::vector<MCPActivationOverride>&)>& edit) {
  if (TrimSpace(path_).empty() || key.server.empty()) return {};
  std::lock_guard lock(mu_);
  const std::string dir = Dir(path_);
  // The lock file lies in this directory, so the directory must exist before the lock can be
  // taken.
  TW_TRY(fileutil::MakePrivateDirs(CleanPath(dir)));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::nanoseconds(g_lock_timeout_ns.load()));
  Result<identitylock::Release> release =
      identitylock::AcquireMode(ctx, JoinPath(dir, ".mcp-activation.lock"), identitylock::Mode::kExclusive);
  // The timeout bounds only the wait for the lock, not the work done under it.
  cancel();
  if (!release.ok()) return Errorf("lock mcp activation store: %w", release.error());
  // Releases the lock file on every return below. It is declared after the mutex guard, so it is
  // destroyed first and the mutex is still held during the release.
  struct Unlock {
    identitylock::Release& fn;
    ~Unlock() {
      if (fn) fn();
    }
  } unlock{*release};
  TW_ASSIGN_OR_RETURN(Loaded loaded, loadLocked());
  edit(loaded.overrides);
  TW_ASSIGN_OR_RETURN(std::string text, encodeMCPActivation(loaded.overrides));
  TW_TRY(fileutil::MakePrivateDirs(CleanPath(dir)));
  return fileutil::AtomicWriteFileStrict(path_, text, 0600);
}

Error MCPActivationStore::SetEnabled(std::string_view scope, std::string_view workspace, std::string_view source,
                                     std::string_view owner, std::string_view server, bool enabled,
                                     std::string_view identity) {
  MCPActivationOverride key = makeKey(scope, workspace, source, owner, server, enabled, identity);
  return change(key, [&](std::vector<MCPActivationOverride>& list) {
    for (MCPActivationOverride& o : list) {
      if (sameKey(o, key)) {
        // Replaces the whole entry, so the identity of an earlier approval does not survive a new
        // choice.
        o = key;
        return;
      }
    }
    list.push_back(key);
  });
}

// The last two parameters are ignored, since they are not part of the key. Clearing a choice that
// is not there succeeds and still rewrites the file.
Error MCPActivationStore::Clear(std::string_view scope, std::string_view workspace, std::string_view source,
                                std::string_view owner, std::string_view server, bool, std::string_view) {
  MCPActivationOverride key = makeKey(scope, workspace, source, owner, server, false, {});
  return change(key, [&](std::vector<MCPActivationOverride>& list) {
    std::erase_if(list, [&](const MCPActivationOverride& o) { return sameKey(o, key); });
  });
}

Error MCPActivationStore::SetServerEnabled(std::string_view root, bool enabled, const PluginEntry& entry) {
  const ActivationIdentityResult id = ActivationIdentity(root, entry);
  std::string identity;
  // The digest is taken at the moment of the choice, which ties it to the declaration as it is
  // now. Entries of global scope are stored with an empty identity.
  if (id.scope == kScopeWorkspace) identity = projectDeclarationDigest(root, entry);
  return SetEnabled(id.scope, id.workspace, id.source, id.owner, entry.name, enabled, identity);
}

Error MCPActivationStore::ClearServer(std::string_view root, const PluginEntry& entry) {
  const ActivationIdentityResult id = ActivationIdentity(root, entry);
  return Clear(id.scope, id.workspace, id.source, id.owner, entry.name);
}

TW_JSON_DEFINE(MCPActivationOverride);
TW_JSON_DEFINE(MCPActivationFile);

}  // namespace tw::config
