/*
 * Collects the effects of one generation and undoes them together, last tracked first. Track files
 * an effect while the scope is open and releases it on the spot once the scope is closed; Dispose
 * closes the scope, takes the whole list and writes each outcome into the matching receipt. The
 * lock guards only the bookkeeping, so release and compensation steps run without it. RuntimeSet
 * forwards to such a scope, and the free Track functions wrap closers and callbacks as effects
 * with prefixed ids.
 */
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "extension/receipts.h"

namespace tw::extension {

namespace {

Time now() {
  return Time::FromWallTime(RealClock().Now());
}

// The release of an effect tracked into a closed scope: its release step,
// then for a compensatable effect its compensation; failures joined as they
// are.
Error disposeAtOnce(const Effect& e, const Context& ctx) {
  std::vector<Error> errs;
  if (e.dispose) errs.push_back(e.dispose(ctx));
  if (e.effect_class == EffectClass::kCompensatable && e.compensate) errs.push_back(e.compensate(ctx));
  return Join(std::move(errs));
}

// Effects of the other classes leave no receipt, so their failures show only in the error Dispose
// returns.
bool makesReceipt(EffectClass c) {
  return c == EffectClass::kCompensatable || c == EffectClass::kIrreversible;
}

}  // namespace

Error FuncCloser::Close() {
  if (fn_) fn_();
  return {};
}

bool LiveScope::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t LiveScope::Len() const {
  std::lock_guard lock(mu_);
  return effects_.size();
}

std::vector<EffectReceipt> LiveScope::Receipts() const {
  std::lock_guard lock(mu_);
  return receipts_;
}

Error LiveScope::Track(Effect e) {
  if (e.id.empty()) return Error::New("extension: effect id is required");
  // An irreversible effect may come without a release step, which is why Dispose tests for one
  // before calling it.
  if (!e.dispose && e.effect_class != EffectClass::kIrreversible) {
    return Errorf("extension: effect %q requires Dispose", e.id);
  }
  {
    std::unique_lock lock(mu_);
    // Ids stay in seen_ after Dispose, so one filed before the close is still refused afterwards,
    // and the refused effect's release step does not run.
    if (seen_.contains(e.id)) return Errorf("extension: duplicate effect id %q", e.id);
    if (closed_) {
      // The release step is caller code and may call back into the scope, whose methods take mu_
      // themselves.
      lock.unlock();
      return disposeAtOnce(e, Background());
    }
    seen_.insert(e.id);
    const Time at = now();
    if (makesReceipt(e.effect_class)) {
      EffectReceipt r;
      r.id = e.id;
      r.owner = e.owner;
      r.component = e.component;
      r.effect_class = e.effect_class;
      r.generation = generation_;
      r.started_at = at;
      receipts_.push_back(std::move(r));
    }
    // Moves e away, so the id and the receipt fields have to be copied before this point.
    effects_.push_back(tracked{std::move(e), at});
  }
  return {};
}

Error LiveScope::TrackCloser(std::string id, std::shared_ptr<Closer> closer) {
  if (!closer) return {};
  if (id.empty()) {
    char buf[32];
    // The id comes from the closer's address: tracking the same closer twice without an id in an
    // open scope fails as a duplicate.
    std::snprintf(buf, sizeof buf, "closer-0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(closer.get())));
    id = buf;
  }
  Effect e;
  e.id = std::move(id);
  e.effect_class = EffectClass::kReleasable;
  e.dispose = [closer = std::move(closer)](const Context&) { return closer->Close(); };
  return Track(std::move(e));
}

Error LiveScope::Dispose(const Context& ctx) {
  std::vector<tracked> taken;
  {
    // Closing and taking the list under one lock means a concurrent Track either lands in taken or
    // sees the scope closed. A second Dispose returns success at once, even if the first is still
    // running.
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    taken.swap(effects_);
  }
  std::vector<Error> failures;
  // Effects tracked as A, B, C are released as C, B, A, so a later effect can still rely on an
  // earlier one while it is released.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    const Effect& e = it->effect;
    Error err;
    if (e.dispose) err = e.dispose(ctx);
    std::string status;
    // Compensation runs even when the release step failed. The status describes the compensation
    // alone: a failed release followed by a good compensation gives "applied" with the release
    // error in the receipt.
    if (e.effect_class == EffectClass::kCompensatable && e.compensate) {
      if (Error c = e.compensate(ctx); c) {
        status = "failed";
        err = Join({err, Errorf("compensate %s: %w", e.id, c)});
      } else {
        status = "applied";
      }
    }
    if (e.effect_class == EffectClass::kIrreversible) status = "not_applicable";
    {
      std::lock_guard lock(mu_);
      for (EffectReceipt& r : receipts_) {
        if (r.id != e.id || !r.completed_at.IsZero()) continue;
        r.completed_at = now();
        r.compensation_status = status;
        if (err) r.error = err.Message();
        break;
      }
    }
    // One failure does not stop the loop; the returned error adds the effect's id, while the
    // receipt keeps the message without the "dispose" prefix.
    if (err) failures.push_back(Errorf("dispose %s: %w", e.id, err));
  }
  return Join(std::move(failures));
}

std::shared_ptr<LiveScope> NewEffectScope(uint64_t generation) {
  return std::make_shared<LiveScope>(generation);
}

// ---------------------------------------------------------------------------

uint64_t RuntimeSet::Generation() const {
  return scope_ ? scope_->Generation() : 0;
}

// Null closers use up no number. Numbered ids let the same closer be added twice, and adding to a
// closed scope closes the closer immediately.
void RuntimeSet::Add(const std::vector<std::shared_ptr<Closer>>& closers) {
  if (!scope_) return;
  for (const std::shared_ptr<Closer>& c : closers) {
    if (!c) continue;
    uint64_t n;
    {
      std::lock_guard lock(mu_);
      n = ++next_closer_;
    }
    (void)scope_->TrackCloser("closer-" + std::to_string(n), c);
  }
}

Error RuntimeSet::Track(Effect e) {
  if (!scope_) return Error::New("extension: nil RuntimeSet");
  return scope_->Track(std::move(e));
}

size_t RuntimeSet::Len() const {
  return scope_ ? scope_->Len() : 0;
}

Error RuntimeSet::Close() {
  return scope_ ? scope_->Dispose(Background()) : Error();
}

// True means the generation matched, not that disposal succeeded or that this call did the
// closing.
bool RuntimeSet::CloseIfGeneration(uint64_t generation) {
  if (!scope_ || scope_->Generation() != generation) return false;
  (void)scope_->Dispose(Background());
  return true;
}

bool RuntimeSet::Closed() const {
  return scope_ ? scope_->Closed() : true;
}

std::vector<EffectReceipt> RuntimeSet::Receipts() const {
  return scope_ ? scope_->Receipts() : std::vector<EffectReceipt>{};
}

std::shared_ptr<RuntimeSet> NewRuntimeSet(uint64_t generation) {
  return std::make_shared<RuntimeSet>(NewEffectScope(generation));
}

// ---------------------------------------------------------------------------

namespace {

// Dereferences scope unchecked; the callers test it for null first.
Error trackEffect(EffectScope* scope, std::string id, std::string_view owner, EffectClass c,
                  std::function<Error(const Context&)> dispose, std::string_view component = "") {
  Effect e;
  e.id = std::move(id);
  e.owner = std::string(owner);
  e.component = std::string(component);
  e.effect_class = c;
  e.dispose = std::move(dispose);
  return scope->Track(std::move(e));
}

}  // namespace

Error TrackMCPClient(EffectScope* scope, std::string_view name, std::shared_ptr<Closer> closer) {
  if (!scope || !closer) return {};
  return trackEffect(scope, "mcp-client:" + std::string(name), "mcp", EffectClass::kReleasable,
                     [closer = std::move(closer)](const Context&) { return closer->Close(); });
}

// The release step does nothing but must be present, because LiveScope::Track rejects a releasable
// effect without one.
Error TrackUIHub(EffectScope* scope, uint64_t generation) {
  if (!scope) return {};
  return trackEffect(
      scope, "ui-hub-gen-" + std::to_string(generation), "uihub", EffectClass::kReleasable,
      [](const Context&) { return Error(); }, "extension-ui");
}

Error TrackWatcher(EffectScope* scope, std::string_view name, std::function<Error()> stop) {
  if (!scope || !stop) return {};
  return trackEffect(scope, "watcher:" + std::string(name), "watcher", EffectClass::kReleasable,
                     [stop = std::move(stop)](const Context&) { return stop(); });
}

Error TrackEventSubscription(EffectScope* scope, std::string_view name, std::function<Error()> unsubscribe) {
  if (!scope || !unsubscribe) return {};
  return trackEffect(scope, "event-sub:" + std::string(name), "events", EffectClass::kReleasable,
                     [unsubscribe = std::move(unsubscribe)](const Context&) { return unsubscribe(); });
}

Error TrackBackgroundJob(EffectScope* scope, std::string_view id, std::function<void()> cancel,
                         std::function<Error(const Context&)> wait) {
  if (!scope) return {};
  return trackEffect(scope, "bg:" + std::string(id), "background", EffectClass::kCancellable,
                     [cancel = std::move(cancel), wait = std::move(wait)](const Context& ctx) {
                       // Cancel comes first so that wait is not left waiting for a job nobody told
                       // to stop. Wait receives the context given to Dispose; without a wait
                       // function the release succeeds right after the cancel.
                       if (cancel) cancel();
                       return wait ? wait(ctx) : Error();
                     });
}

// A cleanup named "x" that fails is reported by LiveScope::Dispose as "dispose
// controller-cleanup:x: " followed by its error.
Error TrackControllerCleanup(EffectScope* scope, std::string_view name, std::function<Error()> cleanup) {
  if (!scope || !cleanup) return {};
  return trackEffect(scope, "controller-cleanup:" + std::string(name), "control", EffectClass::kReleasable,
                     [cleanup = std::move(cleanup)](const Context&) { return cleanup(); });
}

}  // namespace tw::extension
