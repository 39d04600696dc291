#pragma once

// The capability audit of a session: the time spent per phase of work and
// the counters of routing, the final gate, discovery, tool execution,
// argument validation, MCP proxy calls and listings, skill invocations,
// remote dispatches, loop guards and the semantic router. It only counts.
// Thread-safe; every operation takes the audit's lock for its whole update.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/sync.h"

namespace tw::capability {

// What the tool-call pipeline executed.
struct ToolExecAudit {
  int64_t calls = 0;
  int64_t read_only = 0;
  int64_t parallel = 0;
  int64_t queue_ms = 0;
  int64_t exec_ms = 0;
  int64_t raw_bytes = 0;
  int64_t visible_bytes = 0;

  friend bool operator==(const ToolExecAudit&, const ToolExecAudit&) = default;
};

// Argument validations, MCP proxy calls, skill invocations and remote
// dispatches: one total and one count per set flag.
struct ArgumentValidationAudit {
  int64_t validations = 0;
  int64_t failed = 0;
  int64_t skipped = 0;
  int64_t remote_dispatch = 0;

  friend bool operator==(const ArgumentValidationAudit&, const ArgumentValidationAudit&) = default;
};
struct MCPProxyAudit {
  int64_t inspect = 0;
  int64_t call = 0;
  int64_t failures = 0;

  friend bool operator==(const MCPProxyAudit&, const MCPProxyAudit&) = default;
};
struct SkillAudit {
  int64_t invocations = 0;
  int64_t failures = 0;
  int64_t unavailable = 0;

  friend bool operator==(const SkillAudit&, const SkillAudit&) = default;
};

// The group records of the run metrics; written as JSON, keys are the
// field names of the record in the run metrics' own form.
using ArgumentAudit = ArgumentValidationAudit;
struct DiscoveryAudit {
  int64_t lists = 0;
  int64_t searches = 0;
  int64_t inspects = 0;
  int64_t result_count = 0;
  int64_t result_bytes = 0;
  int64_t network_calls = 0;

  friend bool operator==(const DiscoveryAudit&, const DiscoveryAudit&) = default;
};
// repeat_failures and blocked_calls are written out but nothing adds to them.
struct LoopGuardAudit {
  int64_t repeat_failures = 0;
  int64_t repeat_clarifications = 0;
  int64_t soft_budget_nudges = 0;
  int64_t blocked_calls = 0;

  friend bool operator==(const LoopGuardAudit&, const LoopGuardAudit&) = default;
};
struct MCPListAudit {
  int64_t shared_host = 0;
  int64_t disk_cache = 0;
  int64_t remote = 0;
  int64_t duration_ms = 0;
  int64_t tool_count = 0;
  int64_t schema_bytes = 0;
  std::map<std::string, int64_t> triggers;  // empty until the first trigger

  friend bool operator==(const MCPListAudit&, const MCPListAudit&) = default;
};
struct PhaseAudit {
  int64_t provider_wait_ms = 0;
  int64_t tool_exec_ms = 0;
  int64_t subagent_wait_ms = 0;
  int64_t user_wait_ms = 0;
  int64_t compact_ms = 0;
  int64_t review_ms = 0;

  friend bool operator==(const PhaseAudit&, const PhaseAudit&) = default;
};

TW_JSON_RECORD(DiscoveryAudit, TW_JSON_FIELD(lists, "Lists"), TW_JSON_FIELD(searches, "Searches"),
               TW_JSON_FIELD(inspects, "Inspects"), TW_JSON_FIELD(result_count, "ResultCount"),
               TW_JSON_FIELD(result_bytes, "ResultBytes"), TW_JSON_FIELD(network_calls, "NetworkCalls"));
TW_JSON_RECORD(ArgumentValidationAudit, TW_JSON_FIELD(validations, "Validations"), TW_JSON_FIELD(failed, "Fail"),
               TW_JSON_FIELD(skipped, "Skip"), TW_JSON_FIELD(remote_dispatch, "RemoteDispatch"));
TW_JSON_RECORD(LoopGuardAudit, TW_JSON_FIELD(repeat_failures, "RepeatFailures"),
               TW_JSON_FIELD(repeat_clarifications, "RepeatClarifications"),
               TW_JSON_FIELD(soft_budget_nudges, "SoftBudgetNudges"), TW_JSON_FIELD(blocked_calls, "BlockedCalls"));
TW_JSON_RECORD(MCPListAudit, TW_JSON_FIELD(shared_host, "SharedHost"), TW_JSON_FIELD(disk_cache, "DiskCache"),
               TW_JSON_FIELD(remote, "Remote"), TW_JSON_FIELD(duration_ms, "DurationMs"),
               TW_JSON_FIELD(tool_count, "ToolCount"), TW_JSON_FIELD(schema_bytes, "SchemaBytes"),
               TW_JSON_FIELD(triggers, "triggers", json::OmitEmpty));
TW_JSON_RECORD(ToolExecAudit, TW_JSON_FIELD(calls, "Calls"), TW_JSON_FIELD(read_only, "ReadOnly"),
               TW_JSON_FIELD(parallel, "Parallel"), TW_JSON_FIELD(queue_ms, "QueueMs"),
               TW_JSON_FIELD(exec_ms, "ExecMs"), TW_JSON_FIELD(raw_bytes, "RawBytes"),
               TW_JSON_FIELD(visible_bytes, "VisibleBytes"));
TW_JSON_RECORD(PhaseAudit, TW_JSON_FIELD(provider_wait_ms, "ProviderWaitMs"), TW_JSON_FIELD(tool_exec_ms, "ToolExecMs"),
               TW_JSON_FIELD(subagent_wait_ms, "SubagentWaitMs"), TW_JSON_FIELD(user_wait_ms, "UserWaitMs"),
               TW_JSON_FIELD(compact_ms, "CompactMs"), TW_JSON_FIELD(review_ms, "ReviewMs"));

// Every counter of an audit, copied at one moment.
struct AuditSnapshot {
  int64_t routes = 0;
  int64_t routed_candidates = 0;
  int64_t routed_require = 0;
  int64_t routed_prefer = 0;
  int64_t routed_suggest = 0;
  int64_t declines = 0;
  int64_t semantic_routes = 0;
  int64_t semantic_fallbacks = 0;
  int64_t require_missing = 0;
  int64_t require_recovered = 0;
  int64_t prefer_missing = 0;
  int64_t prefer_recovered = 0;
  SkillAudit skills;
  MCPProxyAudit mcp_proxy;
  int64_t review_blocks = 0;
  int64_t security_review_blocks = 0;
  int64_t router_prompt_tokens = 0;
  int64_t router_completion_tokens = 0;
  double router_cost = 0;
  int64_t router_latency_ms = 0;
  DiscoveryAudit discovery;
  ArgumentAudit arguments;
  LoopGuardAudit loop_guard;
  MCPListAudit mcp_lists;
  ToolExecAudit tool_exec;
  PhaseAudit phases;

  friend bool operator==(const AuditSnapshot&, const AuditSnapshot&) = default;
};

struct RouteDecision;

class Audit {
 public:
  // Adds ms to one of the phase totals "provider", "tool", "review",
  // "compact", "user", "subagent"; other names and ms <= 0 add nothing.
  void RecordPhaseMs(std::string_view phase, int64_t ms);
  // The total of a phase; 0 for an unknown one.
  int64_t PhaseMs(std::string_view phase) const;

  // One executed call: one to calls, one to read_only and parallel when
  // set, and the four amounts to their totals.
  void RecordToolExecution(bool read_only, bool parallel, int64_t queue_ms, int64_t exec_ms, int64_t raw_bytes,
                           int64_t visible_bytes);
  void RecordArgumentValidation(bool failed, bool skipped, bool remote_dispatch);
  // MCP proxy use: counts inspect and call when set and a failure when set.
  void RecordMCPProxy(bool inspect, bool call, bool failure);
  void RecordSkill(bool failure, bool unavailable);
  // One to the argument records' remote dispatches.
  void RecordRemoteDispatch();
  // "list", "search" or "inspect" count themselves; the amounts always add.
  void RecordCapabilityDiscovery(std::string_view action, int64_t result_count, int64_t result_bytes, bool network);
  // Source "shared_host", "disk_cache" or "remote"; a non-empty trigger is
  // counted by its text.
  void RecordMCPList(std::string_view source, std::string_view trigger, int64_t duration_ms, int64_t tool_count,
                     int64_t schema_bytes);
  // "repeat_clarification" or "soft_budget"; other kinds count nothing.
  void RecordLoopGuard(std::string_view kind);
  // One per candidate and one per candidate's policy.
  void RecordDecision(const RouteDecision& decision);
  void RecordDecline();
  void RecordRoute(bool semantic, bool fallback);
  void RecordGate(bool require_missing, bool prefer_missing, bool recovered);
  void RecordGateRecovery(bool require, bool prefer);
  void RecordRouterUsage(int64_t prompt_tokens, int64_t completion_tokens, int64_t latency_ms, double cost);
  void RecordReviewBlock(bool security);
  AuditSnapshot Snapshot() const;

  ToolExecAudit ToolExecution() const;
  ArgumentValidationAudit ArgumentValidation() const;
  MCPProxyAudit MCPProxy() const;
  SkillAudit Skills() const;
  int64_t RemoteDispatches() const;

 private:
  mutable Mutex mu_{"capability.Audit.mu", LockRank::kCapabilityAudit};
  AuditSnapshot s_;  // guarded by mu_
};

}  // namespace tw::capability
