#include "extension/receipts.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/clock.h"

namespace tw::extension {

TW_JSON_DEFINE(Recoverability);
TW_JSON_DEFINE(ResumeDecision);

namespace {

// The JSON form of a receipt, with its times as text.
struct receiptJSON {
  std::string id;
  std::string owner;
  uint64_t generation = 0;
  std::string component;
  uint8_t effect_class = 0;
  std::string started_at;
  std::string completed_at;
  std::string compensation_status;
  std::string error;
};
TW_JSON_FIELDS(receiptJSON, TW_JSON_FIELD(id, "id"), TW_JSON_FIELD(owner, "owner"),
               TW_JSON_FIELD(generation, "generation"), TW_JSON_FIELD(component, "component", json::OmitEmpty),
               TW_JSON_FIELD(effect_class, "class"), TW_JSON_FIELD(started_at, "startedAt"),
               TW_JSON_FIELD(completed_at, "completedAt"),
               TW_JSON_FIELD(compensation_status, "compensationStatus", json::OmitEmpty),
               TW_JSON_FIELD(error, "error", json::OmitEmpty));

std::string utcText(const Time& t) {
  return t.In(Zone::UTC()).FormatRFC3339Nano();
}

}  // namespace

void WriteJson(json::Writer& w, const EffectReceipt& r) {
  w.Write(receiptJSON{r.id, r.owner, r.generation, r.component, static_cast<uint8_t>(r.effect_class),
                      utcText(r.started_at), utcText(r.completed_at), r.compensation_status, r.error});
}

void ReceiptStore::Record(EffectReceipt r) {
  if (r.effect_class == EffectClass::kIrreversible &&
      (r.compensation_status.empty() || r.compensation_status == "applied" || r.compensation_status == "rolled_back")) {
    r.compensation_status = "not_applicable";
  }
  std::vector<EffectReceipt> dropped;
  {
    std::lock_guard lock(mu_);
    if (r.id.empty()) r.id = "receipt-" + std::to_string(++sequence_);
    if (auto it = by_id_.find(r.id); it != by_id_.end() && it->second.generation != r.generation && r.generation != 0) {
      r.id += "#gen-" + std::to_string(r.generation);
    }
    auto held = by_id_.find(r.id);
    const bool known = held != by_id_.end();
    if (known) {
      const EffectReceipt& old = held->second;
      if (r.generation == 0) r.generation = old.generation;
      if (r.owner.empty()) r.owner = old.owner;
      if (r.component.empty()) r.component = old.component;
      if (r.started_at.IsZero()) r.started_at = old.started_at;
      if (r.completed_at.IsZero()) r.completed_at = old.completed_at;
    }
    if (r.started_at.IsZero()) r.started_at = Time::FromWallTime(RealClock().Now());
    const std::string id = r.id;
    const uint64_t generation = r.generation;
    by_id_[id] = std::move(r);
    if (!known) {
      auto [gen, inserted] = by_gen_.try_emplace(generation);
      if (inserted) generation_order_.push_back(generation);
      gen->second.ids.push_back(id);
    }
    trimLocked(dropped);
  }
  if (on_evict_) {
    for (const EffectReceipt& d : dropped) on_evict_(d);
  }
}

void ReceiptStore::trimLocked(std::vector<EffectReceipt>& dropped) {
  auto drop = [&](const std::string& id) {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    dropped.push_back(std::move(it->second));
    by_id_.erase(it);
  };
  while (generation_order_.size() > kGenerationLimit) {
    const uint64_t g = generation_order_.front();
    generation_order_.pop_front();
    if (g == 0) {
      evicted_zero_ = true;
    } else {
      evicted_through_ = std::max(evicted_through_, g);
    }
    if (auto it = by_gen_.find(g); it != by_gen_.end()) {
      for (const std::string& id : it->second.ids) drop(id);
      by_gen_.erase(it);
    }
  }
  for (auto& [g, rec] : by_gen_) {
    if (rec.ids.size() <= kPerGenerationLimit) continue;
    const size_t n = rec.ids.size() - kPerGenerationLimit;
    for (size_t i = 0; i < n; ++i) drop(rec.ids[i]);
    rec.ids.erase(rec.ids.begin(), rec.ids.begin() + static_cast<std::ptrdiff_t>(n));
    rec.truncated = true;
  }
}

std::optional<EffectReceipt> ReceiptStore::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::vector<EffectReceipt> ReceiptStore::ForGeneration(uint64_t generation) const {
  std::vector<EffectReceipt> out;
  std::lock_guard lock(mu_);
  if (auto it = by_gen_.find(generation); it != by_gen_.end()) {
    for (const std::string& id : it->second.ids) {
      if (auto r = by_id_.find(id); r != by_id_.end()) out.push_back(r->second);
    }
  }
  return out;
}

void ReceiptStore::IngestScope(const EffectScope* scope) {
  if (!scope) return;
  for (EffectReceipt& r : scope->Receipts()) Record(std::move(r));
}

Recoverability ReceiptStore::AssessRecoverability(uint64_t generation) const {
  Recoverability out;
  std::vector<EffectReceipt> receipts;
  bool truncated = false;
  {
    std::lock_guard lock(mu_);
    truncated = generation == 0 ? evicted_zero_ : generation <= evicted_through_;
    if (auto it = by_gen_.find(generation); it != by_gen_.end()) {
      truncated = truncated || it->second.truncated;
      for (const std::string& id : it->second.ids) {
        if (auto r = by_id_.find(id); r != by_id_.end()) receipts.push_back(r->second);
      }
    }
  }
  if (truncated) {
    out.clean = false;
    out.blocking.emplace_back("receipt-history-truncated");
    out.notes.emplace_back("receipt history was evicted; clean rollback cannot be proven");
  }
  for (const EffectReceipt& r : receipts) {
    if (r.effect_class == EffectClass::kCompensatable) {
      if (r.compensation_status == "failed" || r.compensation_status.empty() ||
          r.compensation_status == "prior_truncated") {
        out.clean = false;
        out.blocking.push_back(r.id);
        out.notes.push_back("compensatable effect " + r.id + " not fully compensated");
      }
    } else if (r.effect_class == EffectClass::kIrreversible) {
      out.clean = false;
      out.has_irreversible = true;
      out.notes.push_back("irreversible effect " + r.id + " cannot be rolled back");
    }
  }
  return out;
}

ResumeDecision DecideResume(const ReceiptStore* store, uint64_t generation) {
  ResumeDecision d;
  d.allow_resume = true;
  if (!store) {
    d.clean_rollback = true;
    return d;
  }
  Recoverability r = store->AssessRecoverability(generation);
  d.clean_rollback = r.clean;
  d.has_irreversible = r.has_irreversible;
  d.notes = std::move(r.notes);
  d.blocking = std::move(r.blocking);
  return d;
}

TW_JSON_DEFINE(LifecycleMetricsSnapshot);

LifecycleMetricsSnapshot LifecycleMetrics::Snapshot() const {
  auto avg = [](const std::atomic<uint64_t>& total, const std::atomic<uint64_t>& count) -> uint64_t {
    const uint64_t n = count.load();
    return n == 0 ? 0 : total.load() / n;
  };
  LifecycleMetricsSnapshot s;
  s.publishes = publishes.load();
  s.drains = drains.load();
  s.stale_drops = stale_drops.load();
  s.admit_rejects = admit_rejects.load();
  s.noop_rebuilds = noop_rebuilds.load();
  s.full_rebuilds = full_rebuilds.load();
  s.subgraph_rebuilds = subgraph_rebuilds.load();
  s.sidecars_adopted = sidecars_adopted.load();
  s.sidecars_started = sidecars_started.load();
  s.avg_activate_ns = avg(activate_ns, activate_count);
  s.avg_drain_ns = avg(drain_ns, drain_count);
  s.avg_graph_build_ns = avg(graph_build_ns, graph_build_count);
  s.avg_plan_diff_ns = avg(plan_diff_ns, plan_diff_count);
  return s;
}

LifecycleMetrics& Metrics() {
  static LifecycleMetrics metrics;
  return metrics;
}

}  // namespace tw::extension
