/*
 * Adds up the tokens, costs, tool calls and audit counters of a run and writes them as one
 * indented JSON object. metricsSink stands in front of another event sink: it counts each event or
 * audit record under mu_, then passes it on with the lock released. Emitted events also trigger
 * partial snapshots, spaced by a minimum interval and marked as not complete. At the end a caller
 * can take a Snapshot, add the capability counters with MergeCapabilityAudit and hand the result
 * to writeMetrics, which writes the final file and then removes the ".partial" file beside it.
 */
#include "cli/metrics.h"

#include <unistd.h>

#include "base/json.h"
#include "base/strings.h"
#include "capability/audit.h"
#include "event/cost_quote.h"
#include "event/event.h"
#include "fileutil/atomic_write.h"
#include "provider/usage.h"

namespace tw::cli {

namespace {

// Limits the quotes kept in full, so the file does not grow with the length of the run. Only the
// list stops: with 70 quoted steps the first 64 are stored, while the sums include all 70.
constexpr size_t kMaxQuotes = 64;

// Each row pairs the kind named in a recovery audit, which is also the key in the recoveries map,
// with the key written to the file. A kind without a row here is neither counted nor written.
constexpr const char* kRecoveryKeys[][2] = {
    {"missing_reasoning_detected", "missing_reasoning_detected"},
    {"missing_reasoning_retry_attempted", "missing_reasoning_retries"},
    {"missing_reasoning_retry_recovered", "missing_reasoning_recovered"},
    {"missing_reasoning_retry_replaced_response", "missing_reasoning_retry_replaced_response"},
    {"missing_reasoning_retry_suppressed", "missing_reasoning_retry_suppressed"},
    {"missing_reasoning_fallback_used", "missing_reasoning_fallbacks"},
};

// The flat capability counters, in file order.
constexpr const char* kCapabilityKeys[] = {
    "capability_routes",
    "capability_routed_candidates",
    "capability_routed_require",
    "capability_routed_prefer",
    "capability_routed_suggest",
    "capability_declines",
    "capability_semantic_routes",
    "capability_semantic_fallbacks",
    "capability_require_missing",
    "capability_require_recovered",
    "capability_prefer_missing",
    "capability_prefer_recovered",
    "capability_skill_invocations",
    "capability_skill_failures",
    "capability_skill_unavailable",
    "capability_mcp_inspect",
    "capability_mcp_call",
    "capability_mcp_call_failures",
    "capability_review_blocks",
    "capability_security_review_blocks",
    "capability_router_prompt_tokens",
    "capability_router_completion_tokens",
};

// Writes only the object, so the caller must have written its key just before. The map is sorted,
// which gives the same key order for the same counts; an empty map gives an empty object.
void writeCounts(json::Writer& w, const std::map<std::string, int64_t>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Int(v);
  w.EndObject();
}

void writeFloats(json::Writer& w, const std::map<std::string, double>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Double(v);
  w.EndObject();
}

// The nested objects keep their documented key order.
void writeOrdered(json::Writer& w, const std::map<std::string, int64_t>& m, std::initializer_list<const char*> keys,
                  const std::map<std::string, int64_t>* triggers = nullptr) {
  // Every listed key is written, with 0 when the map lacks it, and a map key that is not listed is
  // silently left out. A new counter therefore needs an entry in the caller's list as well as in
  // MergeCapabilityAudit.
  w.BeginObject();
  for (const char* k : keys) {
    auto it = m.find(k);
    w.Key(k).Int(it == m.end() ? 0 : it->second);
  }
  // Unlike the fixed keys, the triggers object is left out altogether when there is nothing in it.
  if (triggers != nullptr && !triggers->empty()) {
    w.Key("triggers");
    writeCounts(w, *triggers);
  }
  w.EndObject();
}

}  // namespace

// Adds the audit's counters to those already held, so the audits of several agents can be merged
// one after another, but merging the same audit twice counts it twice. A null audit changes
// nothing.
void RunMetrics::MergeCapabilityAudit(const capability::Audit* audit) {
  if (audit == nullptr) return;
  const capability::AuditSnapshot a = audit->Snapshot();
  // The router's tokens and cost come from its usage events.
  const std::pair<const char*, int64_t> flat[] = {
      {"capability_routes", a.routes},
      {"capability_routed_candidates", a.routed_candidates},
      {"capability_routed_require", a.routed_require},
      {"capability_routed_prefer", a.routed_prefer},
      {"capability_routed_suggest", a.routed_suggest},
      {"capability_declines", a.declines},
      {"capability_semantic_routes", a.semantic_routes},
      {"capability_semantic_fallbacks", a.semantic_fallbacks},
      {"capability_require_missing", a.require_missing},
      {"capability_require_recovered", a.require_recovered},
      {"capability_prefer_missing", a.prefer_missing},
      {"capability_prefer_recovered", a.prefer_recovered},
      {"capability_skill_invocations", a.skills.invocations},
      {"capability_skill_failures", a.skills.failures},
      {"capability_skill_unavailable", a.skills.unavailable},
      {"capability_mcp_inspect", a.mcp_proxy.inspect},
      {"capability_mcp_call", a.mcp_proxy.call},
      {"capability_mcp_call_failures", a.mcp_proxy.failures},
      {"capability_review_blocks", a.review_blocks},
      {"capability_security_review_blocks", a.security_review_blocks},
      {"capability_router_latency_ms", a.router_latency_ms},
  };
  // This also creates entries for counters that are 0; encodeRunMetrics skips zeros among the flat
  // keys, so they do not show in the file.
  for (const auto& [key, n] : flat) capability[key] += n;
  const capability::DiscoveryAudit& d = a.discovery;
  // The strings here and below must match the lists in encodeRunMetrics letter for letter, and
  // they do not always follow the field names: failed goes under "Fail" and skipped under "Skip".
  // A misspelt key would be written as 0.
  counters.discovery["Lists"] += d.lists;
  counters.discovery["Searches"] += d.searches;
  counters.discovery["Inspects"] += d.inspects;
  counters.discovery["ResultCount"] += d.result_count;
  counters.discovery["ResultBytes"] += d.result_bytes;
  counters.discovery["NetworkCalls"] += d.network_calls;
  const capability::ArgumentAudit& g = a.arguments;
  counters.arguments["Validations"] += g.validations;
  counters.arguments["Fail"] += g.failed;
  counters.arguments["Skip"] += g.skipped;
  counters.arguments["RemoteDispatch"] += g.remote_dispatch;
  const capability::LoopGuardAudit& l = a.loop_guard;
  counters.loop_guard["RepeatFailures"] += l.repeat_failures;
  counters.loop_guard["RepeatClarifications"] += l.repeat_clarifications;
  counters.loop_guard["SoftBudgetNudges"] += l.soft_budget_nudges;
  counters.loop_guard["BlockedCalls"] += l.blocked_calls;
  const capability::MCPListAudit& m = a.mcp_lists;
  counters.mcp_lists["SharedHost"] += m.shared_host;
  counters.mcp_lists["DiskCache"] += m.disk_cache;
  counters.mcp_lists["Remote"] += m.remote;
  counters.mcp_lists["DurationMs"] += m.duration_ms;
  counters.mcp_lists["ToolCount"] += m.tool_count;
  counters.mcp_lists["SchemaBytes"] += m.schema_bytes;
  // Trigger names are not a fixed set, so they have a map of their own, which is written as a
  // nested object after the fixed keys.
  for (const auto& [trigger, n] : m.triggers) counters.mcp_list_triggers[trigger] += n;
  const capability::ToolExecAudit& t = a.tool_exec;
  counters.tool_exec["Calls"] += t.calls;
  counters.tool_exec["ReadOnly"] += t.read_only;
  counters.tool_exec["Parallel"] += t.parallel;
  counters.tool_exec["QueueMs"] += t.queue_ms;
  counters.tool_exec["ExecMs"] += t.exec_ms;
  counters.tool_exec["RawBytes"] += t.raw_bytes;
  counters.tool_exec["VisibleBytes"] += t.visible_bytes;
  const capability::PhaseAudit& p = a.phases;
  counters.phases["ProviderWaitMs"] += p.provider_wait_ms;
  counters.phases["ToolExecMs"] += p.tool_exec_ms;
  counters.phases["SubagentWaitMs"] += p.subagent_wait_ms;
  counters.phases["UserWaitMs"] += p.user_wait_ms;
  counters.phases["CompactMs"] += p.compact_ms;
  counters.phases["ReviewMs"] += p.review_ms;
}

// Gives one amount per currency, in the order of the currency codes, and an empty list for an
// empty map.
std::vector<billing::Money> originalTotalsFromFloatMap(const std::map<std::string, double>& amounts) {
  std::vector<billing::Money> out;
  for (const auto& [code, amount] : amounts) out.push_back(billing::MoneyOf(billing::NewAmountFromFloat(amount), code));
  return out;
}

// The order of the calls below is the order of the keys in the file. Some fields are written even
// at zero, others only when they hold something, so a reader has to take a missing counter as 0.
std::string encodeRunMetrics(const RunMetrics& m) {
  json::WriteOptions o;
  o.indented = true;
  o.indent = "  ";
  json::Writer w(o);
  auto omitInt = [&w](const char* key, int64_t v) {
    if (v != 0) w.Key(key).Int(v);
  };
  w.BeginObject();
  w.Key("prompt_tokens").Int(m.prompt_tokens);
  w.Key("completion_tokens").Int(m.completion_tokens);
  w.Key("cache_hit_tokens").Int(m.cache_hit_tokens);
  w.Key("cache_miss_tokens").Int(m.cache_miss_tokens);
  if (!m.prefix_change_reason_counts.empty()) {
    w.Key("prefix_change_reason_counts");
    writeCounts(w, m.prefix_change_reason_counts);
  }
  w.Key("steps").Int(m.steps);
  w.Key("cost").Double(m.cost);
  w.Key("currency").String(m.currency);
  w.Key("cost_complete").Bool(m.cost_complete);
  w.Key("display_complete").Bool(m.display_complete);
  if (!m.display_status.empty()) w.Key("display_status").String(m.display_status);
  if (!m.aggregate_mode.empty()) w.Key("aggregate_mode").String(m.aggregate_mode);
  if (!m.original_totals.empty()) w.Key("original_totals").Write(m.original_totals);
  if (!m.original_costs.empty()) {
    w.Key("original_costs");
    writeFloats(w, m.original_costs);
  }
  if (!m.cost_quotes.empty()) w.Key("cost_quotes").Write(m.cost_quotes);
  // Written only when true; a missing key means false.
  if (m.estimated) w.Key("estimated").Bool(true);
  w.Key("compactions").Int(m.compactions);
  omitInt("subagent_runs", m.subagent_runs);
  omitInt("subagent_nested_runs", m.subagent_nested_runs);
  omitInt("subagent_mutations", m.subagent_mutations);
  omitInt("duplicate_work_paths", m.duplicate_work_paths);
  omitInt("parent_scope_hints", m.parent_scope_hints);
  omitInt("parent_named_files", m.parent_named_files);
  omitInt("child_evidence_paths", m.child_evidence_paths);
  omitInt("child_discovered_paths", m.child_discovered_paths);
  for (const auto& pair : kRecoveryKeys) {
    // Looked up by the audit kind but written under the file's name:
    // "missing_reasoning_retry_attempted" appears as "missing_reasoning_retries".
    auto it = m.recoveries.find(pair[0]);
    omitInt(pair[1], it == m.recoveries.end() ? 0 : it->second);
  }
  for (const char* key : kCapabilityKeys) {
    auto it = m.capability.find(key);
    omitInt(key, it == m.capability.end() ? 0 : it->second);
    // The router's cost and latency follow its completion tokens in the file. The test is on the
    // key and not on its value, so both are still written when that token count is 0 and was
    // skipped. If this key left kCapabilityKeys, they would vanish with it.
    if (std::string_view(key) == "capability_router_completion_tokens") {
      if (m.capability_router_cost != 0) w.Key("capability_router_cost").Double(m.capability_router_cost);
      auto lat = m.capability.find("capability_router_latency_ms");
      omitInt("capability_router_latency_ms", lat == m.capability.end() ? 0 : lat->second);
    }
  }
  // The nested capability objects are written in every file, zeros included, in contrast to the
  // flat counters above.
  const CapabilityCounters& c = m.counters;
  w.Key("capability_discovery");
  writeOrdered(w, c.discovery, {"Lists", "Searches", "Inspects", "ResultCount", "ResultBytes", "NetworkCalls"});
  w.Key("capability_arguments");
  writeOrdered(w, c.arguments, {"Validations", "Fail", "Skip", "RemoteDispatch"});
  w.Key("capability_loop_guard");
  writeOrdered(w, c.loop_guard, {"RepeatFailures", "RepeatClarifications", "SoftBudgetNudges", "BlockedCalls"});
  w.Key("capability_mcp_lists");
  writeOrdered(w, c.mcp_lists, {"SharedHost", "DiskCache", "Remote", "DurationMs", "ToolCount", "SchemaBytes"},
               &c.mcp_list_triggers);
  w.Key("capability_tool_exec");
  writeOrdered(w, c.tool_exec, {"Calls", "ReadOnly", "Parallel", "QueueMs", "ExecMs", "RawBytes", "VisibleBytes"});
  w.Key("capability_phases");
  writeOrdered(w, c.phases, {"ProviderWaitMs", "ToolExecMs", "SubagentWaitMs", "UserWaitMs", "CompactMs", "ReviewMs"});
  w.Key("complete").Bool(m.complete);
  // Sources come out sorted by name, and the whole object is missing when no usage was counted.
  if (!m.usage_by_source.empty()) {
    w.Key("usage_by_source").BeginObject();
    for (const auto& [source, u] : m.usage_by_source) {
      w.Key(source).BeginObject();
      w.Key("calls").Int(u.calls);
      w.Key("prompt_tokens").Int(u.prompt_tokens);
      w.Key("completion_tokens").Int(u.completion_tokens);
      w.Key("cost").Double(u.cost);
      if (!u.original_costs.empty()) {
        w.Key("original_costs");
        writeFloats(w, u.original_costs);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.Key("arm").String(m.arm);
  w.Key("duration_ms").Int(m.duration_ms);
  w.Key("outcome").String(m.outcome);
  w.Key("tool_calls").Int(m.tool_calls);
  w.Key("tool_failures").Int(m.tool_failures);
  w.Key("tool_duration_ms").Int(m.tool_duration_ms);
  w.Key("subagent_tool_calls").Int(m.subagent_tool_calls);
  w.Key("retries").Int(m.retries);
  if (!m.tool_calls_by_name.empty()) {
    w.Key("tool_calls_by_name");
    writeCounts(w, m.tool_calls_by_name);
  }
  if (!m.tool_failures_by_name.empty()) {
    w.Key("tool_failures_by_name");
    writeCounts(w, m.tool_failures_by_name);
  }
  w.EndObject();
  return w.Take();
}

// Takes the metrics by value, so marking them complete does not touch the caller's copy.
Error writeMetrics(const std::string& path, RunMetrics m) {
  m.complete = true;
  // The partial file is removed only after the final one is in place; if this write fails, the
  // last snapshot remains on disk. The removal finds it only if the sink was given this path with
  // ".partial" added, and an event emitted later could write it again.
  if (Error err = fileutil::AtomicWriteFile(path, encodeRunMetrics(m), 0644)) return err;
  ::unlink((path + ".partial").c_str());
  return {};
}

// An empty clock is replaced by the steady clock, so changes to the system time do not disturb the
// snapshot interval. A test can pass its own clock. An empty partial_path turns snapshots off.
metricsSink::metricsSink(event::SinkPtr inner, std::string partial_path, std::chrono::milliseconds snapshot_every,
                         clockFunc clock)
    : event::AuditForwarder(std::move(inner)),
      partial_path_(std::move(partial_path)),
      snapshot_every_(snapshot_every),
      clock_(clock ? std::move(clock) : clockFunc([] { return std::chrono::steady_clock::now(); })) {}

void metricsSink::Emit(event::Event e) {
  {
    // The lock covers the count and the snapshot, file write included, so threads that emit at the
    // same time wait for it. It ends before the inner sink runs, which may thus be slow or ask for
    // a Snapshot without blocking on this lock.
    std::lock_guard lock(mu_);
    count(e);
    snapshotIfDue();
  }
  // The event is moved away here, so the counting above has to come first.
  if (inner_) inner_->Emit(std::move(e));
}

// The caller must hold mu_. Kinds without a case are not counted, but Emit still passes them on.
void metricsSink::count(const event::Event& e) {
  RunMetrics& m = m_;
  switch (e.kind) {
    case event::Kind::kUsage: {
      // A usage event without numbers is ignored entirely and does not count as a step.
      if (!e.usage) return;
      const provider::Usage& u = *e.usage;
      m.prompt_tokens += u.prompt_tokens;
      m.completion_tokens += u.completion_tokens;
      m.cache_hit_tokens += u.cache_hit_tokens;
      m.cache_miss_tokens += u.cache_miss_tokens;
      // Raised before the quote is looked at, because the check for the first step below relies on
      // it.
      ++m.steps;
      if (u.estimated) m.estimated = true;
      // A quote that came with the event is used as it is; only without one is a quote requested
      // for it. The result can still be null, and then the tokens count but no cost is added.
      std::shared_ptr<const billing::CostQuote> quote =
          e.cost_quote ? e.cost_quote : event::EnsureCostQuote(nullptr, e);
      // Stays 0 unless the selected amount is added to the run's cost. The source and the router
      // below add this same value, so they count only what the run's total took in.
      double step_cost = 0;
      std::string original_code;
      if (quote) {
        m.estimated = true;
        // One incomplete quote makes the run's cost incomplete for good, since a later complete
        // quote sets nothing after the first step: complete, incomplete, complete ends as false.
        if (!quote->cost_complete) {
          m.cost_complete = false;
        } else if (m.steps == 1) {
          m.cost_complete = true;
        }
        // The display fields are not accumulated; they describe the latest quote.
        m.display_complete = quote->display_complete;
        m.display_status = quote->display_status;
        m.aggregate_mode = quote->aggregate_mode;
        original_code = billing::NormalizeCurrency(quote->original.currency);
        if (!original_code.empty()) {
          m.original_costs[original_code] += quote->original.Float64();
          // The totals are rebuilt from the sums and not appended to, so each currency appears
          // once: 0.50 and then 0.25 in one currency give a single total of 0.75.
          m.original_totals = originalTotalsFromFloatMap(m.original_costs);
        }
        if (quote->selected) {
          const std::string code = quote->SelectedCurrencyCode();
          if (m.currency.empty() || m.currency == code) {
            step_cost = quote->selected->Float64();
            m.cost += step_cost;
            m.currency = code;
          } else {
            m.cost = 0;
            m.currency.clear();
          }
        }
        if (m.cost_quotes.size() < kMaxQuotes) m.cost_quotes.push_back(*quote);
      }
      // Usage with a blank source is booked under "executor", so each counted step belongs to some
      // source.
      SourceUsage& su = m.usage_by_source[TrimSpace(e.usage_source).empty() ? "executor" : e.usage_source];
      ++su.calls;
      su.prompt_tokens += u.prompt_tokens;
      su.completion_tokens += u.completion_tokens;
      su.cost += step_cost;
      // original_code is set only from a quote, so a non-empty code also means that quote is not
      // null.
      if (!original_code.empty()) su.original_costs[original_code] += quote->original.Float64();
      // Router usage is counted a second time under its own keys, besides the run's totals and its
      // source entry. This is why MergeCapabilityAudit adds the router's latency but not its
      // tokens or cost.
      if (e.usage_source == "capability-router") {
        m.capability["capability_router_prompt_tokens"] += u.prompt_tokens;
        m.capability["capability_router_completion_tokens"] += u.completion_tokens;
        m.capability_router_cost += step_cost;
      }
      if (e.cache_diagnostics) {
        // One step can name several reasons and raises each of them, so these counts may add up to
        // more than the steps.
        for (const std::string& reason : e.cache_diagnostics->prefix_change_reasons) {
          ++m.prefix_change_reason_counts[reason];
        }
      }
      return;
    }
    case event::Kind::kCompactionStarted:
      ++m.compactions;
      return;
    // Calls are counted when their result arrives, so one that never returns is missing. Calls
    // with a parent are counted in both tool_calls and subagent_tool_calls.
    case event::Kind::kToolResult: {
      ++m.tool_calls;
      m.tool_duration_ms += e.tool.duration_ms;
      if (!e.tool.parent_id.empty()) ++m.subagent_tool_calls;
      std::string name(TrimSpace(e.tool.name));
      // Giving nameless tools a common name keeps the counts by name adding up to tool_calls.
      if (name.empty()) name = "unknown";
      ++m.tool_calls_by_name[name];
      if (!e.tool.err.empty()) {
        ++m.tool_failures;
        ++m.tool_failures_by_name[name];
      }
      return;
    }
    case event::Kind::kRetrying:
      ++m.retries;
      return;
    default:
      return;
  }
}

// The caller must hold mu_. No timer is involved: the interval is checked only when an event is
// emitted, so a quiet run leaves its last snapshot as it is.
void metricsSink::snapshotIfDue() {
  if (partial_path_.empty()) return;
  const auto now = clock_();
  // The first event is always due, because no snapshot time is set yet. With an interval of 1000
  // ms, events at 0, 400 and 1000 ms write at 0 and at 1000.
  if (last_snapshot_ && now - *last_snapshot_ < snapshot_every_) return;
  // Set before the write, whose result is ignored, so a failing disk is tried once per interval
  // and not on every event.
  last_snapshot_ = now;
  // The flag is changed on a copy, and the running metrics stay untouched.
  RunMetrics copy = m_;
  copy.complete = false;
  (void)fileutil::AtomicWriteFile(partial_path_, encodeRunMetrics(copy), 0644);
}

// Counts one finished delegation and passes the audit on. A depth above 1 means a run started from
// within another, counted in both totals. No snapshot is written here; the new numbers reach the
// partial file with the next event that is due.
void metricsSink::RecordDelegationAudit(evidence::DelegationAudit audit) {
  {
    std::lock_guard lock(mu_);
    ++m_.subagent_runs;
    if (audit.depth > 1) ++m_.subagent_nested_runs;
    m_.subagent_mutations += audit.mutations;
    m_.parent_scope_hints += audit.parent_scope_hints;
    m_.parent_named_files += audit.parent_named_files;
    m_.child_evidence_paths += audit.evidence_paths;
    m_.child_discovered_paths += audit.discovered_paths;
    for (const std::string& p : audit.mutation_paths) {
      // A path counts as duplicate work at the moment its tally reaches 2, so a path listed three
      // times still adds only 1. The tallies are kept between audits, which is how two delegations
      // are found to have changed the same file.
      if (++child_mutations_[p] == 2) ++m_.duplicate_work_paths;
    }
  }
  event::AuditForwarder::RecordDelegationAudit(std::move(audit));
}

void metricsSink::RecordProtocolRecovery(event::ProtocolRecoveryAudit audit) {
  {
    std::lock_guard lock(mu_);
    // The kinds in the table differ from each other, so at most one row matches.
    for (const auto& pair : kRecoveryKeys) {
      if (audit.kind == pair[0]) ++m_.recoveries[audit.kind];
    }
    // An attempted retry counts as a step besides its own counter, so steps is the number of usage
    // events plus these attempts.
    if (audit.kind == "missing_reasoning_retry_attempted") ++m_.steps;
  }
  event::AuditForwarder::RecordProtocolRecovery(std::move(audit));
}

// Returns a copy made under the lock, which the caller can extend and encode while events keep
// arriving.
RunMetrics metricsSink::Snapshot() const {
  std::lock_guard lock(mu_);
  return m_;
}

}  // namespace tw::cli
