/*
 * Gathers the state of a session's runtime into one report and turns that report into text or
 * JSON. CollectRuntimeDoctor does the reading: process-wide counters first, then whatever the
 * build result carries, namely its owner, snapshot, skill watching and status. It also renders the
 * status text and stores it in the report. The text renderer starts from that stored text and
 * appends the other sections, while the JSON writer works from the fields and leaves the text out.
 */
#include "boot/runtime_doctor.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "extension/builder.h"
#include "extension/runtime.h"

namespace tw::boot {

namespace {

std::string boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

std::string joinIDs(const std::vector<std::string>& ids) {
  return Join(ids, ", ");
}

RuntimeDoctorReport CollectRuntimeDoctor(const BuildResult* result) {
  RuntimeDoctorReport out;
  out.metrics = extension::Metrics().Snapshot();
  // Without an owner this stands, so resuming is allowed; an owner's decision below replaces the
  // whole value.
  out.resume.allow_resume = true;
  if (result && result->owner) {
    const extension::RuntimeOwner& owner = *result->owner;
    // With no gate the published generation stays 0 and the draining list empty, and the two
    // questions below are then asked about generation 0.
    if (owner.gate) {
      (void)owner.gate->SweepAndForceExpire();
      out.published_generation = owner.gate->Published();
      out.draining_generations = owner.gate->DrainingGenerations();
    }
    out.recoverability = owner.AssessRecoverability(out.published_generation);
    out.resume = owner.DecideResume(out.published_generation);
    // A build with its own snapshot is judged by that snapshot's generation, which can differ from
    // the published one, so these answers overwrite the two above.
    if (result->snapshot) {
      out.recoverability = owner.AssessRecoverability(result->snapshot->Generation());
      out.resume = owner.DecideResume(result->snapshot->Generation());
    }
  }
  if (result && result->skill_watch) out.skill_watch = result->skill_watch->Diagnostics();
  if (result) out.status = result->status;
  out.text = FormatRuntimeStatus(out.status.get());
  return out;
}

// The plan and receipt sections appear only when there is something to show; the generation,
// components and metrics lines are written for every non-null status.
std::string FormatRuntimeStatus(const extension::RuntimeStatus* status) {
  if (!status) return "runtime status: unavailable\n";
  std::string out = fmt::format("published generation: {}\n", status->published_generation);
  if (status->plan) {
    const extension::RuntimePlanView& p = *status->plan;
    out += fmt::format("plan: from={} to={} prefixChanged={} providerChanged={}\n", p.from_generation, p.to_generation,
                       boolText(p.prefix_changed), boolText(p.provider_changed));
    // Pointers pair each label with its list without copying, and fix the order of the lines. A
    // list holding plugin/a and plugin/b under added prints "  added: plugin/a, plugin/b"; an
    // empty list prints nothing.
    for (const auto& [label, ids] : {std::pair<const char*, const std::vector<std::string>*>{"added", &p.added},
                                     {"removed", &p.removed},
                                     {"reloaded", &p.reloaded},
                                     {"unchanged", &p.unchanged}}) {
      if (!ids->empty()) out += fmt::format("  {}: {}\n", label, joinIDs(*ids));
    }
  }
  if (status->components.empty()) {
    out += "components: (none)\n";
  } else {
    out += "components:\n";
    for (const extension::ComponentStatus& c : status->components) {
      out += fmt::format("  {} state={} gen={}", c.id, c.state, c.generation);
      if (!c.error.empty()) out += " error=" + c.error;
      out += "\n";
      for (const std::string& d : c.diagnostics) out += "    - " + d + "\n";
      // The general reason is only a fallback: an error or a diagnostic already explains the
      // state, so an inactive component is never listed without some reason.
      if (c.state == extension::kStateInactive && c.diagnostics.empty() && c.error.empty()) {
        out += "    - not activated (missing required dependency or optional runtime)\n";
      }
    }
  }
  if (!status->receipts.empty()) {
    out += "effect receipts:\n";
    for (const extension::EffectReceipt& r : status->receipts) {
      out += fmt::format("  {} class={} owner={} compensation={}\n", r.id, static_cast<int>(r.effect_class), r.owner,
                         r.compensation_status);
    }
  }
  // Read again here rather than taken from a report, so the metrics in the text can differ from
  // those in the JSON if a counter moves between the two readings.
  const extension::LifecycleMetricsSnapshot m = extension::Metrics().Snapshot();
  out += fmt::format(
      "metrics: publishes={} drains={} staleDrops={} admitReject={} noOpRebuilds={} fullRebuilds={} "
      "subgraphRebuilds={}\n",
      m.publishes, m.drains, m.stale_drops, m.admit_rejects, m.noop_rebuilds, m.full_rebuilds, m.subgraph_rebuilds);
  return out;
}

std::string RenderRuntimeDoctorText(const RuntimeDoctorReport& report) {
  // A report filled in without CollectRuntimeDoctor has empty text and is shown as unavailable.
  // The check after it keeps the next section on a line of its own.
  std::string out = report.text.empty() ? std::string("runtime status: unavailable\n") : report.text;
  if (!out.empty() && out.back() != '\n') out += "\n";
  if (report.skill_watch) {
    const skill::skillwatch::Diagnostics& d = *report.skill_watch;
    out += fmt::format(
        "skill watch: physical={} logical={} scans={} entries={} events={} notifications={} degraded={} "
        "helper-restarts={}\n",
        d.PhysicalWatches, d.LogicalSubscriptions, d.Scans, d.ScannedEntries, d.EventsReceived, d.Notifications,
        d.DegradedRoots, d.HelperRestarts);
  }
  out += fmt::format("recoverability: clean={} irreversible={}\n", boolText(report.recoverability.clean),
                     boolText(report.recoverability.has_irreversible));
  out += fmt::format("resume: allow={} cleanRollback={}\n", boolText(report.resume.allow_resume),
                     boolText(report.resume.clean_rollback));
  for (const std::string& n : report.recoverability.notes) out += "  note: " + n + "\n";
  for (const std::string& n : report.resume.notes) out += "  resume-note: " + n + "\n";
  if (!report.draining_generations.empty()) {
    std::vector<std::string> gens;
    for (uint64_t g : report.draining_generations) gens.push_back(std::to_string(g));
    out += "draining generations: [" + Join(gens, " ") + "]\n";
  }
  return out;
}

std::string RuntimeDoctorJSON(const RuntimeDoctorReport& report) {
  json::Writer w;
  w.BeginObject();
  if (report.status) {
    w.Key("status");
    extension::WriteJson(w, *report.status);
  }
  w.Key("metrics");
  w.Write(report.metrics);
  w.Key("recoverability");
  w.Write(report.recoverability);
  w.Key("resume");
  w.Write(report.resume);
  // Written even when it is 0, unlike the optional keys around it.
  w.Key("publishedGeneration");
  w.Uint(report.published_generation);
  if (!report.draining_generations.empty()) {
    w.Key("drainingGenerations");
    w.Write(report.draining_generations);
  }
  if (report.skill_watch) {
    w.Key("skillWatch");
    // The diagnostics serialize themselves, so the result goes in unquoted and has to be one
    // complete JSON value.
    w.Raw(report.skill_watch->JSON());
  }
  w.EndObject();
  return w.Take();
}

}  // namespace tw::boot
