#pragma once

// The skill store of one workspace: the skill roots in priority order, the
// discovery of skill files in them, the versioned catalog built from that
// discovery and the built-in skills, lookups by name and by slash name, the
// preparation of an invocation, and the writing of skill files.
//
// The catalog is discovered once per generation however many callers ask:
// the first caller starts one discovery (a flight) on a task the store owns,
// every other caller waits for the same flight, and the result is cached
// until something raises the generation (a file mutation, Invalidate, a
// changed root directory). Everything handed out is a copy.
//
// Threads: every operation may be called from any thread. catalogMu_ guards
// the catalog fields and is never held during discovery. Close (and the
// destructor) cancel a discovery in flight and wait for its task.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "skill/skill.h"

namespace tw::tool {
struct MCPBinding;
}  // namespace tw::tool
namespace tw::skill::skillwatch {
class Service;
class Subscription;
struct Diagnostics;
}  // namespace tw::skill::skillwatch

namespace tw::skill {

struct Inspection;

// The options of New; every field may stay empty.
struct Options {
  std::string HomeDir;      // the user's home folder; default the OS's
  std::string DataHome;     // default HomeDir/.tarnwick when HomeDir is given, else the configured data home
  std::string ProjectRoot;  // the workspace root; empty: no project scope
  std::vector<std::string> CustomPaths;                              // configured skill paths, plug-in roots among them
  std::map<std::string, std::vector<std::string>> PluginPaths;       // root -> owning packages
  std::map<std::string, std::vector<std::string>> PluginAgentPaths;  // root -> packages with agent files
  std::vector<std::string> ExcludedPaths;
  std::vector<std::string> DisabledSkills;
  int64_t MaxDepth = 0;  // 0 means 3; below 1 becomes 1, above 5 becomes 5
  bool DisableBuiltins = false;
  // Watch the roots from the first Snapshot on, through WatchService when
  // one is given, else with a watcher of the store's own.
  bool AutoWatch = false;
  std::shared_ptr<skillwatch::Service> WatchService;
  bool DisableDiscovery = false;
  // Where discovery warnings go; empty: the process's standard error.
  std::function<void(std::string_view)> Stderr;
  // Whether the file readers may not read a file (the forbidden read roots
  // and the read deny rules, judged on its resolved path); such a skill or
  // reference file is skipped with a warning. May be empty.
  std::function<bool(std::string_view path)> ReadRefused;
};

// One discovery root as reported to callers.
struct Root {
  std::string Dir;     // as built, not canonical
  std::string Scope;   // "project", "custom" or "global"
  int Priority = 0;    // 0 is the highest; dense
  std::string Status;  // "ok", "missing", "not-directory" or "unreadable"

  friend bool operator==(const Root&, const Root&) = default;
};

// The answer of Snapshot: the enabled skills (one per name, sorted by name)
// of the catalog of generation Version. Complete: of the current
// generation; Stale: an older catalog given because no current one could be
// had.
struct CatalogSnapshot {
  uint64_t Version = 0;
  bool Complete = false;
  bool Stale = false;
  std::vector<Skill> Candidates;
};

// Requirement texts in, the ones not available now out.
using RequiresReadyFunc = std::function<std::vector<std::string>(const std::vector<std::string>&)>;
// The MCP tool bindings that belong to a skill (its plug-in package's).
using ToolBindingsFunc = std::function<std::vector<tool::MCPBinding>(const Skill&)>;

class Store {
 public:
  // A new store; never fails.
  static std::shared_ptr<Store> New(Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Cancels a discovery in flight and waits for its task. Lookups still
  // work afterwards; a second Close does nothing more.
  void Close();

  bool HasProjectScope() const { return !projectRoot_.empty(); }
  const std::string& ProjectRoot() const { return projectRoot_; }
  // The discovery roots with their status (empty when discovery is off).
  std::vector<Root> Roots() const;

  // The enabled skills of the current catalog (winners, by name, no bodies).
  // A built-in keeps its name; a found skill of a built-in's name is listed
  // under its qualified name (see BuiltinShadowName).
  std::vector<Skill> List();
  // The winner of a name (a qualified one included), without body.
  std::optional<Skill> Candidate(std::string_view name);
  // The skills offered as slash commands, by slash name.
  std::vector<Skill> SlashList();
  // The fully loaded skill (body, references, scripts) of a name (a
  // qualified one included).
  std::optional<Skill> Load(const Context& ctx, std::string_view name);
  std::optional<Skill> Read(std::string_view name) { return Load(Background(), name); }
  // The skill a typed slash command names, loaded.
  std::optional<Skill> ReadSlash(std::string_view typed);

  // The current catalog, built when needed. Fails only with ctx's error
  // (no catalog at all and the caller gave up) or with "skill catalog
  // changed during all three discovery attempts".
  Result<CatalogSnapshot> Snapshot(const Context& ctx);
  // Raises the generation: the next request discovers again. The reason
  // ("create", "update", "delete", ...) is not kept.
  void Invalidate(std::string_view reason);
  // Replaces the configured skill paths (as Options::CustomPaths, a skill
  // root registered or removed since the store was made) and discovers
  // again at the next request.
  void SetCustomPaths(const std::vector<std::string>& paths);
  // How many discoveries were started.
  uint64_t DiscoveryScans() const;

  // --- Invocation (invocation.cpp)
  void ConfigureInvocationPolicy(std::string_view runtime_profile, RequiresReadyFunc requires_ready);
  void ConfigureToolBindings(ToolBindingsFunc bindings);
  // Fails (Is kErrSkillInvocationUnavailable) when a required capability
  // is missing.
  Error ValidateInvocation(const Skill& s) const;
  // The skill with its plug-in package's MCP tool bindings folded into its
  // allowed tools and body, once; never fails.
  Skill Prepare(Skill s) const;

  // --- File mutations (mutate.cpp)
  // A new skill from the template; the path written.
  Result<std::string> Create(std::string_view name, std::string_view scope);
  Result<std::string> CreateWithContent(std::string_view name, std::string_view scope, std::string_view content);
  Error UpdateContent(std::string_view name, std::string_view scope, std::string_view content);
  Error Delete(std::string_view name, std::string_view scope);
  // The global skills folder: <data home>/skills, else ~/.tarnwick/skills.
  std::string globalSkillsRoot() const;

  // --- Inspection (inspect.cpp)
  // Every root and every skill file found, with the built-ins, each marked
  // winner, shadowed or disabled; empty when discovery is off. It silences
  // the warning writer while it scans, without a lock: only for a store that
  // its caller alone uses (DiagnosticStore's).
  Inspection Inspect();

  // --- Watching (watch.cpp)
  // Starts watching the roots when it is not running (Snapshot calls it
  // when AutoWatch is on).
  void ensureWatcher();
  // The watch service's diagnostics, and whether the store has a service.
  std::pair<skillwatch::Diagnostics, bool> WatchDiagnostics() const;

  // --- Internal steps, public for the package's own tests.
  struct discoveryRoot {
    Root root;
    bool requireFlatMarker = false;
    std::vector<std::string> plugins;
    bool forceSubagent = false;
  };
  std::vector<discoveryRoot> roots() const;
  std::string rootSignature() const;
  void invalidateChangedRoots();
  // The discovered records of one root, in scan order.
  std::vector<Skill> discoverRoot(const Context& ctx, const discoveryRoot& root) const;
  // parseSkill of the file format, with the store's warning writer.
  std::optional<Skill> parseSkill(std::string_view path, std::string_view default_name, std::string_view scope,
                                  bool require_marker, bool load_body) const;
  Error validateMutablePath(std::string_view path, std::string_view scope) const;
  // Gives a found record that has the name of one of builtin_names its
  // qualified name (BuiltinShadowName) and says so in a warning; whether it
  // did.
  bool qualifyBuiltinShadow(Skill& s, const std::set<std::string, std::less<>>& builtin_names) const;
  const std::string& runtimeProfile() const { return runtimeProfile_; }
  int maxDepth() const { return maxDepth_; }

 private:
  struct catalogSnapshot;
  struct catalogFlight;
  struct catalogRead;

  Store() = default;
  // The catalog as Snapshot finds it: the installed one (current or stale).
  Result<catalogRead> acquire(const Context& ctx);
  // Snapshot's effect only: whatever catalog is installed afterwards.
  std::shared_ptr<const catalogSnapshot> catalogNow();
  void buildCatalog(const Context& ctx, std::shared_ptr<catalogFlight> flight);
  std::pair<std::vector<Skill>, std::map<std::string, Skill>> discoverSkillsUncached(const Context& ctx) const;
  // The winner of name in the installed catalog when that still has version.
  std::pair<bool, std::optional<Skill>> candidateAtVersion(uint64_t version, std::string_view name) const;
  std::optional<Skill> loadCandidateContext(const Context& ctx, const std::shared_ptr<const catalogSnapshot>& catalog,
                                            const Skill& record, bool may_reload);
  void scanDir(const Context& ctx, const discoveryRoot& root, const std::string& dir, int depth,
               std::set<std::string>& visited, std::vector<Skill>& out) const;
  bool isDisabled(std::string_view name) const;
  void warn(std::string_view text) const;
  // Whether the skill or reference file at path may be read: it resolves
  // inside the real form of the discovery root it was found under and no
  // read rule refuses it. Otherwise warns naming it ("skill file" or
  // "skill reference") and gives false.
  bool readableSkillFile(std::string_view path, std::string_view what) const;
  // Watching (watch.cpp).
  struct ownWatch;
  void subscribeHostWatch();
  bool watcherCurrent(const ownWatch* w, uint64_t gen) const;
  void refreshWatcherPaths(const Context& ctx, ownWatch& w);
  void closeWatching();

  std::string homeDir_;
  std::string tarnwickHomeDir_;
  std::string projectRoot_;
  mutable std::mutex customPathsMu_;
  std::vector<std::string> customPaths_;  // guarded by customPathsMu_
  std::map<std::string, std::vector<std::string>> pluginPaths_;
  std::map<std::string, std::vector<std::string>> pluginAgentPaths_;
  std::set<std::string> excludedPaths_;
  std::set<std::string, std::less<>> disabled_;
  int maxDepth_ = 3;
  bool disableBuiltins_ = false;
  bool disableDiscovery_ = false;
  bool autoWatch_ = false;
  std::function<void(std::string_view)> stderr_;
  std::function<bool(std::string_view)> readRefused_;
  // Set during runtime assembly, before the store serves invocations.
  std::string runtimeProfile_;
  RequiresReadyFunc requiresReady_;
  ToolBindingsFunc toolBindings_;

  mutable Mutex catalogMu_{"skill catalogMu", LockRank::kSkillCatalog};
  uint64_t catalogGen_ = 1;                         // guarded by catalogMu_
  std::shared_ptr<const catalogSnapshot> catalog_;  // guarded by catalogMu_
  std::shared_ptr<catalogFlight> catalogFlight_;    // guarded by catalogMu_
  uint64_t discoveryScans_ = 0;                     // guarded by catalogMu_
  // The watching of the roots. watcherMu_ guards everything here but the
  // service; it is never held while subscribing, releasing or walking.
  struct hostWatchState {
    std::shared_ptr<skillwatch::Service> service;  // set once by New
    std::vector<std::shared_ptr<skillwatch::Subscription>> subs;
    bool active = false;
  };
  mutable Mutex watcherMu_{"skill watcherMu", LockRank::kSkillStoreWatcher};
  hostWatchState hostWatch_;
  std::shared_ptr<ownWatch> watcher_;  // the own watcher and its task, or none
  uint64_t watcherGeneration_ = 0;
  bool closed_ = false;
  // Last member: destroyed first, so flight tasks end before the rest goes.
  WaitGroup tasks_;
};

// The first record of each non-empty slash name, sorted by slash name.
std::vector<Skill> VisibleSlashSkills(const std::vector<Skill>& skills);
// The record whose slash name is the typed name (trimmed, one leading "/"
// removed), in list order.
std::optional<Skill> ResolveSlashSkill(const std::vector<Skill>& skills, std::string_view typed);

// The winners of a discovered list (first of each exact name), sorted by name.
std::vector<Skill> enabledFromDiscovered(const std::vector<Skill>& discovered);
// "economy", "balanced", "delivery" stay; "full" becomes "balanced"; else "".
std::string normalizeRuntimeProfile(std::string_view profile);
// The path's status as a root: "ok", "missing", "not-directory", "unreadable".
std::string pathStatus(std::string_view dir);

}  // namespace tw::skill
