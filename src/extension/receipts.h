#pragma once

// Side effects of runtime generations. Every generation owns a live scope:
// the effects and resources it started, each with the step that releases or
// stops it. Disposing the scope runs every release step exactly once, newest
// first, collects every failure and keeps going; an effect tracked into a
// disposed scope is released at once. Compensatable and irreversible
// effects also leave an effect receipt. The receipt store is the bounded
// in-memory record of the recent generations' receipts (32 generations, 256
// receipts each), from which a generation's recoverability and the resume
// decision are assessed. A runtime set is the handle through which the
// builder's activation step and runtime assembly hold one generation's
// scope. Nothing here is written to disk.
//
// Threads: everything is thread-safe. Release, compensation and eviction
// callbacks run after the lock that found them is released, on the calling
// thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/time.h"

namespace tw::extension {

enum class EffectClass : uint8_t {
  kReleasable = 0,
  kCancellable = 1,
  kCompensatable = 2,
  kIrreversible = 3,
};

// The record of one side effect of a generation. Its JSON form: "id",
// "owner", "generation", "component" (left out when empty), "class" (the
// number), "startedAt", "completedAt" (always written; the zero time as
// "0001-01-01T00:00:00Z"), "compensationStatus" and "error" (left out when
// empty); times in RFC 3339 UTC with up to nine fraction digits.
struct EffectReceipt {
  std::string id;
  std::string owner;
  uint64_t generation = 0;
  std::string component;
  EffectClass effect_class = EffectClass::kReleasable;
  Time started_at;    // zero: unset
  Time completed_at;  // zero: unset
  // "applied", "failed", "not_applicable", "prior_captured",
  // "prior_truncated", "rolled_back", or empty.
  std::string compensation_status;
  std::string error;
};
void WriteJson(json::Writer& w, const EffectReceipt& r);

// ---------------------------------------------------------------------------
// Effects and live scopes.

// One tracked side effect.
struct Effect {
  std::string id;         // required; unique within its scope for the scope's life
  std::string owner;      // "mcp", "watcher", "background", ...
  std::string component;  // may be empty
  EffectClass effect_class = EffectClass::kReleasable;
  // Releases or stops the effect; may be absent only for an irreversible one.
  std::function<Error(const Context&)> dispose;
  // Undoes the effect; used only for a compensatable one.
  std::function<Error(const Context&)> compensate;
};

// A resource with one release operation.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// A plain function presented as a closer; Close runs it (when set) and
// always succeeds.
class FuncCloser : public Closer {
 public:
  explicit FuncCloser(std::function<void()> fn) : fn_(std::move(fn)) {}
  Error Close() override;

 private:
  std::function<void()> fn_;
};

// The scope through which other components reach a generation's live scope.
class EffectScope {
 public:
  virtual ~EffectScope() = default;
  // Whether the scope has been disposed.
  virtual bool Closed() const = 0;
  // Releases every tracked effect once, newest first: the release step,
  // then for a compensatable effect its compensation (also when the release
  // failed). Failures are "dispose <id>: <cause>", joined one per line in
  // the order of the walk. A second call succeeds and does nothing.
  virtual Error Dispose(const Context& ctx) = 0;
  virtual uint64_t Generation() const = 0;
  // A copy of the scope's receipts, also after disposal.
  virtual std::vector<EffectReceipt> Receipts() const = 0;
  // Tracks e: "extension: effect id is required", "extension: effect %q
  // requires Dispose" (not irreversible and no release step), "extension:
  // duplicate effect id %q" (also after disposal). Into a disposed scope the
  // effect is released at once and its failures are returned unwrapped.
  virtual Error Track(Effect e) = 0;
  // Tracks a closer as a releasable effect; an empty id becomes
  // "closer-0x<address>". An absent closer tracks nothing.
  virtual Error TrackCloser(std::string id, std::shared_ptr<Closer> closer) = 0;
};

class LiveScope final : public EffectScope {
 public:
  explicit LiveScope(uint64_t generation) : generation_(generation) {}

  bool Closed() const override;
  Error Dispose(const Context& ctx) override;
  uint64_t Generation() const override { return generation_; }
  std::vector<EffectReceipt> Receipts() const override;
  Error Track(Effect e) override;
  Error TrackCloser(std::string id, std::shared_ptr<Closer> closer) override;
  // Tracked effects not yet disposed (0 after disposal).
  size_t Len() const;

 private:
  struct tracked {
    Effect effect;
    Time at;
  };

  mutable Mutex mu_{"extension.LiveScope", LockRank::kExtensionLiveScope};
  const uint64_t generation_;
  std::vector<tracked> effects_;         // guarded by mu_
  std::vector<EffectReceipt> receipts_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  std::set<std::string> seen_;           // guarded by mu_; never shrinks
};

// A new, open scope of the generation.
std::shared_ptr<LiveScope> NewEffectScope(uint64_t generation);

// The handle of one generation's live scope. A default-constructed set has
// no scope: Track fails with "extension: nil RuntimeSet", Closed is true,
// Len and Generation are 0, Close succeeds.
class RuntimeSet {
 public:
  RuntimeSet() = default;
  explicit RuntimeSet(std::shared_ptr<LiveScope> scope) : scope_(std::move(scope)) {}

  std::shared_ptr<EffectScope> Scope() const { return scope_; }
  uint64_t Generation() const;
  // Tracks each present closer as "closer-<n>", n counting from 1 per set;
  // tracking failures are dropped.
  void Add(const std::vector<std::shared_ptr<Closer>>& closers);
  Error Track(Effect e);
  size_t Len() const;
  // Disposes the scope.
  Error Close();
  // Disposes the scope (dropping its failure) and returns true when
  // generation is the scope's; otherwise false.
  bool CloseIfGeneration(uint64_t generation);
  bool Closed() const;
  std::vector<EffectReceipt> Receipts() const;

 private:
  std::shared_ptr<LiveScope> scope_;
  mutable Mutex mu_{"extension.RuntimeSet", LockRank::kExtensionRuntimeSet};
  uint64_t next_closer_ = 0;  // guarded by mu_
};

// A set over a new scope of the generation.
std::shared_ptr<RuntimeSet> NewRuntimeSet(uint64_t generation);

// Tracking helpers. Each tracks one effect into scope and returns Track's
// error; a null scope, and an absent closer or function where noted, track
// nothing and succeed.
//
// "mcp-client:<name>", owner "mcp": closes the closer (absent: nothing).
Error TrackMCPClient(EffectScope* scope, std::string_view name, std::shared_ptr<Closer> closer);
// "ui-hub-gen-<generation>", owner "uihub", component "extension-ui": a
// marker whose release does nothing.
Error TrackUIHub(EffectScope* scope, uint64_t generation);
// "watcher:<name>", owner "watcher": runs stop (absent: nothing).
Error TrackWatcher(EffectScope* scope, std::string_view name, std::function<Error()> stop);
// "event-sub:<name>", owner "events": runs unsubscribe (absent: nothing).
Error TrackEventSubscription(EffectScope* scope, std::string_view name, std::function<Error()> unsubscribe);
// "bg:<id>", owner "background", cancellable: runs cancel, then wait with
// the disposal context, returning wait's error (tracked even with neither).
Error TrackBackgroundJob(EffectScope* scope, std::string_view id, std::function<void()> cancel,
                         std::function<Error(const Context&)> wait);
// "controller-cleanup:<name>", owner "control": runs cleanup (absent:
// nothing).
Error TrackControllerCleanup(EffectScope* scope, std::string_view name, std::function<Error()> cleanup);

// ---------------------------------------------------------------------------
// Receipt store and assessments.

struct Recoverability {
  bool clean = true;                  // "clean"
  bool has_irreversible = false;      // "hasIrreversible"
  std::vector<std::string> blocking;  // "blocking", omitted when empty
  std::vector<std::string> notes;     // "notes", omitted when empty
};
TW_JSON_RECORD(Recoverability, TW_JSON_FIELD(clean, "clean"), TW_JSON_FIELD(has_irreversible, "hasIrreversible"),
               TW_JSON_FIELD(blocking, "blocking", json::OmitEmpty), TW_JSON_FIELD(notes, "notes", json::OmitEmpty));

struct ResumeDecision {
  bool allow_resume = false;          // "allowResume"
  bool clean_rollback = false;        // "cleanRollback"
  bool has_irreversible = false;      // "hasIrreversible"
  std::vector<std::string> notes;     // "notes", omitted when empty
  std::vector<std::string> blocking;  // "blocking", omitted when empty
  friend bool operator==(const ResumeDecision&, const ResumeDecision&) = default;
};
TW_JSON_RECORD(ResumeDecision, TW_JSON_FIELD(allow_resume, "allowResume"),
               TW_JSON_FIELD(clean_rollback, "cleanRollback"), TW_JSON_FIELD(has_irreversible, "hasIrreversible"),
               TW_JSON_FIELD(notes, "notes", json::OmitEmpty), TW_JSON_FIELD(blocking, "blocking", json::OmitEmpty));

class ReceiptStore {
 public:
  static constexpr size_t kGenerationLimit = 32;
  static constexpr size_t kPerGenerationLimit = 256;

  // on_evict, when set, is called with each receipt that trimming drops,
  // after the store's lock is released, in the order they were dropped.
  explicit ReceiptStore(std::function<void(const EffectReceipt&)> on_evict = nullptr)
      : on_evict_(std::move(on_evict)) {}

  // Stores (or merges by identifier) one receipt. An identifier held under
  // another generation becomes "<id>#gen-<generation>" (not for generation
  // 0, which merges). The oldest generations beyond 32 and the oldest
  // receipts beyond 256 of a generation are dropped, and the generation's
  // history counts as truncated from then on.
  void Record(EffectReceipt r);
  std::optional<EffectReceipt> Get(std::string_view id) const;
  // The generation's receipts still held, in recording order.
  std::vector<EffectReceipt> ForGeneration(uint64_t generation) const;
  // Whether the generation's effects can be rolled back cleanly.
  Recoverability AssessRecoverability(uint64_t generation) const;
  // Records every receipt of the scope, in order (a null scope: nothing).
  // Receipts copied again later merge by identifier.
  void IngestScope(const EffectScope* scope);

 private:
  struct receiptGeneration {
    std::vector<std::string> ids;
    bool truncated = false;
  };
  void trimLocked(std::vector<EffectReceipt>& dropped);

  const std::function<void(const EffectReceipt&)> on_evict_;
  mutable Mutex mu_{"extension.ReceiptStore", LockRank::kExtensionReceiptStore};
  std::map<std::string, EffectReceipt, std::less<>> by_id_;  // guarded by mu_
  std::map<uint64_t, receiptGeneration> by_gen_;             // guarded by mu_
  std::deque<uint64_t> generation_order_;                    // guarded by mu_
  uint64_t evicted_through_ = 0;                             // guarded by mu_
  bool evicted_zero_ = false;                                // guarded by mu_
  uint64_t sequence_ = 0;                                    // guarded by mu_
};

// Never refuses a resume; says whether a clean rollback is proven and, when
// not, why. A missing store is a clean one.
ResumeDecision DecideResume(const ReceiptStore* store, uint64_t generation);

// The averages and counters of LifecycleMetrics at one moment.
struct LifecycleMetricsSnapshot {
  uint64_t publishes = 0;           // "publishes"
  uint64_t drains = 0;              // "drains"
  uint64_t stale_drops = 0;         // "staleDrops"
  uint64_t admit_rejects = 0;       // "admitRejects"
  uint64_t noop_rebuilds = 0;       // "noOpRebuilds"
  uint64_t full_rebuilds = 0;       // "fullRebuilds"
  uint64_t subgraph_rebuilds = 0;   // "subgraphRebuilds"
  uint64_t sidecars_adopted = 0;    // "sidecarsAdopted"
  uint64_t sidecars_started = 0;    // "sidecarsStarted"
  uint64_t avg_activate_ns = 0;     // "avgActivateNs"
  uint64_t avg_drain_ns = 0;        // "avgDrainNs"
  uint64_t avg_graph_build_ns = 0;  // "avgGraphBuildNs"
  uint64_t avg_plan_diff_ns = 0;    // "avgPlanDiffNs"
};
TW_JSON_RECORD(LifecycleMetricsSnapshot, TW_JSON_FIELD(publishes, "publishes"), TW_JSON_FIELD(drains, "drains"),
               TW_JSON_FIELD(stale_drops, "staleDrops"), TW_JSON_FIELD(admit_rejects, "admitRejects"),
               TW_JSON_FIELD(noop_rebuilds, "noOpRebuilds"), TW_JSON_FIELD(full_rebuilds, "fullRebuilds"),
               TW_JSON_FIELD(subgraph_rebuilds, "subgraphRebuilds"), TW_JSON_FIELD(sidecars_adopted, "sidecarsAdopted"),
               TW_JSON_FIELD(sidecars_started, "sidecarsStarted"), TW_JSON_FIELD(avg_activate_ns, "avgActivateNs"),
               TW_JSON_FIELD(avg_drain_ns, "avgDrainNs"), TW_JSON_FIELD(avg_graph_build_ns, "avgGraphBuildNs"),
               TW_JSON_FIELD(avg_plan_diff_ns, "avgPlanDiffNs"));

// The process-wide lifecycle counters: atomic additions, no lock, never
// reset (compare deltas). A snapshot taken during updates may mix values
// from before and after them.
struct LifecycleMetrics {
  std::atomic<uint64_t> publishes{0};    // a change of a gate's published generation
  std::atomic<uint64_t> drains{0};       // a drain begun, and every drain time-out
  std::atomic<uint64_t> stale_drops{0};  // a stale-generation message dropped
  // Work refused because its generation no longer admits it.
  std::atomic<uint64_t> admit_rejects{0};
  std::atomic<uint64_t> noop_rebuilds{0};
  std::atomic<uint64_t> full_rebuilds{0};
  std::atomic<uint64_t> subgraph_rebuilds{0};
  std::atomic<uint64_t> sidecars_adopted{0};  // sidecars handed over unchanged by a plan start
  std::atomic<uint64_t> sidecars_started{0};  // packages handed to a plan start's launch

  // Duration totals (nanoseconds) with their counts.
  void ObserveActivate(Duration d) { observe(activate_ns, activate_count, d); }
  void ObserveDrain(Duration d) { observe(drain_ns, drain_count, d); }
  void ObserveGraphBuild(Duration d) { observe(graph_build_ns, graph_build_count, d); }
  void ObservePlanDiff(Duration d) { observe(plan_diff_ns, plan_diff_count, d); }

  LifecycleMetricsSnapshot Snapshot() const;

  std::atomic<uint64_t> activate_ns{0}, activate_count{0};
  std::atomic<uint64_t> drain_ns{0}, drain_count{0};
  std::atomic<uint64_t> graph_build_ns{0}, graph_build_count{0};
  std::atomic<uint64_t> plan_diff_ns{0}, plan_diff_count{0};

 private:
  static void observe(std::atomic<uint64_t>& total, std::atomic<uint64_t>& count, Duration d) {
    total.fetch_add(d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
  }
};
// The one instance of the process.
LifecycleMetrics& Metrics();

}  // namespace tw::extension
