#pragma once

// `run --metrics PATH`: a JSON summary of one headless run (tokens, cache,
// cost, steps, tool calls and failures, subagent delegation, protocol
// recovery, capability counters, timing). metricsSink counts every event
// and audit record on its way inward, keeps "PATH.partial" up to date at
// most every snapshotEvery, and the run writes the final file at its end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "billing/money.h"
#include "billing/quote.h"
#include "event/sink.h"

namespace tw::capability {
class Audit;
}

namespace tw::cli {

struct SourceUsage {
  int64_t calls = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  double cost = 0;
  std::map<std::string, double> original_costs;
};

struct CapabilityCounters {
  std::map<std::string, int64_t> discovery{{"Lists", 0},       {"Searches", 0},    {"Inspects", 0},
                                           {"ResultCount", 0}, {"ResultBytes", 0}, {"NetworkCalls", 0}};
  std::map<std::string, int64_t> arguments{{"Validations", 0}, {"Fail", 0}, {"Skip", 0}, {"RemoteDispatch", 0}};
  std::map<std::string, int64_t> loop_guard{
      {"RepeatFailures", 0}, {"RepeatClarifications", 0}, {"SoftBudgetNudges", 0}, {"BlockedCalls", 0}};
  std::map<std::string, int64_t> mcp_lists{{"SharedHost", 0}, {"DiskCache", 0}, {"Remote", 0},
                                           {"DurationMs", 0}, {"ToolCount", 0}, {"SchemaBytes", 0}};
  std::map<std::string, int64_t> mcp_list_triggers;
  std::map<std::string, int64_t> tool_exec{{"Calls", 0},  {"ReadOnly", 0}, {"Parallel", 0},    {"QueueMs", 0},
                                           {"ExecMs", 0}, {"RawBytes", 0}, {"VisibleBytes", 0}};
  std::map<std::string, int64_t> phases{{"ProviderWaitMs", 0}, {"ToolExecMs", 0}, {"SubagentWaitMs", 0},
                                        {"UserWaitMs", 0},     {"CompactMs", 0},  {"ReviewMs", 0}};
};

struct RunMetrics {
  int64_t prompt_tokens = 0, completion_tokens = 0, cache_hit_tokens = 0, cache_miss_tokens = 0;
  std::map<std::string, int64_t> prefix_change_reason_counts;
  int64_t steps = 0;
  double cost = 0;
  std::string currency;
  bool cost_complete = false, display_complete = false;
  std::string display_status, aggregate_mode;
  std::vector<billing::Money> original_totals;
  std::map<std::string, double> original_costs;
  std::vector<billing::CostQuote> cost_quotes;
  bool estimated = false;
  int64_t compactions = 0;
  int64_t subagent_runs = 0, subagent_nested_runs = 0, subagent_mutations = 0, duplicate_work_paths = 0;
  int64_t parent_scope_hints = 0, parent_named_files = 0, child_evidence_paths = 0, child_discovered_paths = 0;
  // By recovery kind: "missing_reasoning_detected", ..._retry_attempted,
  // ..._retry_recovered, ..._retry_replaced_response, ..._retry_suppressed,
  // ..._fallback_used.
  std::map<std::string, int64_t> recoveries;
  // Flat capability counters by key ("capability_routes", ...).
  std::map<std::string, int64_t> capability;
  double capability_router_cost = 0;
  CapabilityCounters counters;
  bool complete = false;
  std::map<std::string, SourceUsage> usage_by_source;
  std::string arm;
  int64_t duration_ms = 0;
  std::string outcome;
  int64_t tool_calls = 0, tool_failures = 0, tool_duration_ms = 0, subagent_tool_calls = 0, retries = 0;
  std::map<std::string, int64_t> tool_calls_by_name, tool_failures_by_name;

  // Adds the counters of a capability audit; none changes nothing.
  void MergeCapabilityAudit(const capability::Audit* audit);
};

// The record as the file holds it: two-space indented JSON, keys in order.
std::string encodeRunMetrics(const RunMetrics& m);

// One Money per code in ascending order; empty for an empty map.
std::vector<billing::Money> originalTotalsFromFloatMap(const std::map<std::string, double>& amounts);

// Writes the final file (complete true, 0644, atomically) and then removes
// "<path>.partial"; the write error.
Error writeMetrics(const std::string& path, RunMetrics m);

class metricsSink : public event::Sink, public event::AuditForwarder {
 public:
  using clockFunc = std::function<std::chrono::steady_clock::time_point()>;
  // partial_path empty: no snapshots.
  metricsSink(event::SinkPtr inner, std::string partial_path,
              std::chrono::milliseconds snapshot_every = std::chrono::seconds(2), clockFunc clock = nullptr);

  void Emit(event::Event e) override;
  void RecordDelegationAudit(evidence::DelegationAudit audit) override;
  void RecordProtocolRecovery(event::ProtocolRecoveryAudit audit) override;

  // A copy of the live record.
  RunMetrics Snapshot() const;

 private:
  void count(const event::Event& e);
  void snapshotIfDue();

  mutable std::mutex mu_;
  RunMetrics m_;
  std::map<std::string, int64_t> child_mutations_;
  std::string partial_path_;
  std::chrono::milliseconds snapshot_every_;
  std::optional<std::chrono::steady_clock::time_point> last_snapshot_;
  clockFunc clock_;
};

}  // namespace tw::cli
