#pragma once

// The user's explicit choices about MCP servers: enable and disable
// overrides kept in <data home>/mcp-activation.json, shared by both
// programs, and the decision that combines them with a server's
// declaration. A project-declared server runs only after the user approved
// exactly its declaration, the project `.env` values it refers to and the
// workspace files its command line names; when any of these changes it waits
// for a new decision.
//
// Every change is a read-modify-write under the store's mutex and the
// exclusive lock file `.mcp-activation.lock` beside the store (5 s at most),
// written atomically with mode 0600. A store that does not decode is never
// replaced.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace tw::config {

struct MCPActivationOverride {
  std::string scope;  // "global" or "workspace"
  std::string workspace;
  std::string source;
  std::string owner;
  std::string server;
  bool enabled = false;
  std::string identity;
};
TW_JSON_RECORD(MCPActivationOverride, TW_JSON_FIELD(scope, "scope"),
               TW_JSON_FIELD(workspace, "workspace", json::OmitEmpty), TW_JSON_FIELD(source, "source", json::OmitEmpty),
               TW_JSON_FIELD(owner, "owner", json::OmitEmpty), TW_JSON_FIELD(server, "server"),
               TW_JSON_FIELD(enabled, "enabled"), TW_JSON_FIELD(identity, "identity", json::OmitEmpty));

struct MCPActivationFile {
  int64_t version = 0;
  std::vector<MCPActivationOverride> overrides;
};
TW_JSON_RECORD(MCPActivationFile, TW_JSON_FIELD(version, "version"), TW_JSON_FIELD(overrides, "overrides"));

MCPActivationOverride normalizeActivationOverride(MCPActivationOverride o);

// Decodes store bytes: the version (0 read as 1) and the compacted overrides
// (normal form, blank servers dropped, one per key at the first position
// with the values of the last).
struct MCPActivationContent {
  int64_t version = 1;
  std::vector<MCPActivationOverride> overrides;
};
Result<MCPActivationContent> decodeMCPActivation(std::string_view bytes);
// The bytes a change writes: version 1, two-space indent, final newline.
Result<std::string> encodeMCPActivation(const std::vector<MCPActivationOverride>& overrides);

// The trimmed directory joined with "mcp-activation.json".
std::string MCPActivationPath(std::string_view dir);

class MCPActivationStore {
 public:
  explicit MCPActivationStore(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  using Loaded = MCPActivationContent;
  Result<Loaded> Load() const;

  struct Found {
    bool enabled = false;
    bool found = false;
  };
  Result<Found> Lookup(std::string_view scope, std::string_view workspace, std::string_view source,
                       std::string_view owner, std::string_view server) const;

  Error SetEnabled(std::string_view scope, std::string_view workspace, std::string_view source, std::string_view owner,
                   std::string_view server, bool enabled, std::string_view identity);
  Error Clear(std::string_view scope, std::string_view workspace, std::string_view source, std::string_view owner,
              std::string_view server, bool enabled = false, std::string_view identity = {});

  Error SetServerEnabled(std::string_view root, bool enabled, const PluginEntry& entry);
  Error ClearServer(std::string_view root, const PluginEntry& entry);

 private:
  Result<Loaded> loadLocked() const;
  Error change(MCPActivationOverride key, const std::function<void(std::vector<MCPActivationOverride>&)>& edit);

  std::string path_;
  mutable std::mutex mu_;
};

// A new store on the data home's MCPActivationPath ("" when there is no data
// home: such a store reads empty and ignores changes).
std::unique_ptr<MCPActivationStore> DefaultMCPActivationStore();
std::unique_ptr<MCPActivationStore> NewMCPActivationStore(std::string_view path);

// The longest wait for the cross-process lock (5 s; tests shorten it).
void SetMCPActivationLockTimeoutForTest(Duration timeout);

// ---------------------------------------------------------------------------
// Decisions.

enum class MCPDecision : int {
  kDisabled = 0,
  kEnabled = 1,
  kAwaitingUserDecision = 2,
  kChangedSinceEnabled = 3,
};
std::string_view Code(MCPDecision d);
inline bool AwaitsUser(MCPDecision d) {
  return d == MCPDecision::kAwaitingUserDecision || d == MCPDecision::kChangedSinceEnabled;
}

bool DeclaredDefaultOn(const PluginEntry& entry);

// The store's decision for the entry; a store error comes with the undecided
// state (a project server is never on without an override). A null store
// gives the undecided state.
std::pair<MCPDecision, Error> Decision(const MCPActivationStore* store, std::string_view root,
                                       const PluginEntry& entry);
Result<bool> IsEnabled(const MCPActivationStore* store, std::string_view root, const PluginEntry& entry);
MCPDecision MCPServerDecision(std::string_view root, const PluginEntry& entry);
bool MCPServerEnabled(std::string_view root, const PluginEntry& entry);
// An explicit start of a workspace server that is not enabled records it
// enabled with its current digest.
Error RecordExplicitStart(std::string_view root, const PluginEntry& entry);

// The one-line description of a launch shown before approval.
std::string MCPLaunchLine(const PluginEntry& entry);
bool launchEnvShown(std::string_view name);

// The compact declaration JSON (name left out, references unexpanded).
std::string declarationText(const PluginEntry& entry);
struct DeclarationInputs {
  std::map<std::string, std::string> dotenv;  // variable → value in the expansion environment
  std::map<std::string, std::string> files;   // workspace-relative path → digest
};
DeclarationInputs declarationInputsOf(std::string_view root, const PluginEntry& entry);
// (relative path, digest) of a workspace file; nothing outside the workspace.
std::optional<std::pair<std::string, std::string>> workspaceFileDigest(std::string_view root, std::string_view text);
std::string projectDeclarationDigest(std::string_view root, const PluginEntry& entry);

// Runs `change` and, when the server was enabled before and the entry now in
// force names no new value or file, records it enabled again.
using PluginChange = std::function<std::pair<PluginEntry, Error>()>;
Error KeepMCPDecisionAcross(std::string_view root, std::string_view name, const PluginChange& change);

}  // namespace tw::config
