/*
 * Folds single events into running totals kept in one snapshot. A recording method takes the lock
 * and adds to the group it concerns, while the reading methods copy a group, or the whole
 * snapshot, out under the same lock, so later recordings don't change what a reader holds. Names
 * that arrive as text pick their counter by exact comparison, and an unmatched one picks none.
 */
#include "capability/audit.h"

#include "capability/route.h"

namespace tw::capability {

TW_JSON_DEFINE(DiscoveryAudit);
TW_JSON_DEFINE(ArgumentValidationAudit);
TW_JSON_DEFINE(LoopGuardAudit);
TW_JSON_DEFINE(MCPListAudit);
TW_JSON_DEFINE(ToolExecAudit);
TW_JSON_DEFINE(PhaseAudit);

namespace {

// Lets writing and reading share one table of phase names; null means an unknown name, which both
// callers must check. The pointer aims into p, so for the shared record it may be used only while
// the lock is held.
int64_t* phaseField(PhaseAudit& p, std::string_view phase) {
  if (phase == "provider") return &p.provider_wait_ms;
  if (phase == "tool") return &p.tool_exec_ms;
  if (phase == "subagent") return &p.subagent_wait_ms;
  if (phase == "user") return &p.user_wait_ms;
  if (phase == "compact") return &p.compact_ms;
  if (phase == "review") return &p.review_ms;
  return nullptr;
}

}  // namespace

void Audit::RecordPhaseMs(std::string_view phase, int64_t ms) {
  // Leaves before taking the lock, so a negative time can't lower a total.
  if (ms <= 0) return;
  std::lock_guard lock(mu_);
  if (int64_t* f = phaseField(s_.phases, phase)) *f += ms;
}

int64_t Audit::PhaseMs(std::string_view phase) const {
  std::lock_guard lock(mu_);
  // The lookup hands out a pointer to a mutable field, which this const method can't take from s_,
  // so it runs on a local copy.
  PhaseAudit p = s_.phases;
  int64_t* f = phaseField(p, phase);
  return f ? *f : 0;
}

void Audit::RecordToolExecution(bool read_only, bool parallel, int64_t queue_ms, int64_t exec_ms, int64_t raw_bytes,
                                int64_t visible_bytes) {
  std::lock_guard lock(mu_);
  ToolExecAudit& t = s_.tool_exec;
  ++t.calls;
  // The flags are independent: a call that is both read-only and parallel raises three counters.
  if (read_only) ++t.read_only;
  if (parallel) ++t.parallel;
  t.queue_ms += queue_ms;
  t.exec_ms += exec_ms;
  t.raw_bytes += raw_bytes;
  t.visible_bytes += visible_bytes;
}

void Audit::RecordArgumentValidation(bool failed, bool skipped, bool remote_dispatch) {
  std::lock_guard lock(mu_);
  ArgumentAudit& a = s_.arguments;
  ++a.validations;
  if (failed) ++a.failed;
  if (skipped) ++a.skipped;
  // RecordRemoteDispatch adds to this same counter without a validation, so remote_dispatch can
  // exceed validations.
  if (remote_dispatch) ++a.remote_dispatch;
}

void Audit::RecordMCPProxy(bool inspect, bool call, bool failure) {
  std::lock_guard lock(mu_);
  // No total is kept here, so a call with no flag set changes nothing.
  if (inspect) ++s_.mcp_proxy.inspect;
  if (call) ++s_.mcp_proxy.call;
  if (failure) ++s_.mcp_proxy.failures;
}

void Audit::RecordSkill(bool failure, bool unavailable) {
  std::lock_guard lock(mu_);
  ++s_.skills.invocations;
  if (failure) ++s_.skills.failures;
  if (unavailable) ++s_.skills.unavailable;
}

void Audit::RecordRemoteDispatch() {
  std::lock_guard lock(mu_);
  ++s_.arguments.remote_dispatch;
}

void Audit::RecordCapabilityDiscovery(std::string_view action, int64_t result_count, int64_t result_bytes,
                                      bool network) {
  std::lock_guard lock(mu_);
  DiscoveryAudit& d = s_.discovery;
  // An action outside these three raises no action counter, yet its amounts and network flag still
  // count.
  if (action == "list") ++d.lists;
  if (action == "search") ++d.searches;
  if (action == "inspect") ++d.inspects;
  d.result_count += result_count;
  d.result_bytes += result_bytes;
  if (network) ++d.network_calls;
}

void Audit::RecordMCPList(std::string_view source, std::string_view trigger, int64_t duration_ms, int64_t tool_count,
                          int64_t schema_bytes) {
  std::lock_guard lock(mu_);
  MCPListAudit& m = s_.mcp_lists;
  if (source == "shared_host") ++m.shared_host;
  if (source == "disk_cache") ++m.disk_cache;
  if (source == "remote") ++m.remote;
  m.duration_ms += duration_ms;
  m.tool_count += tool_count;
  m.schema_bytes += schema_bytes;
  // A new trigger starts from zero through operator[]; an empty one adds no key, though the
  // amounts above have been counted.
  if (!trigger.empty()) ++m.triggers[std::string(trigger)];
}

void Audit::RecordLoopGuard(std::string_view kind) {
  std::lock_guard lock(mu_);
  if (kind == "repeat_clarification") ++s_.loop_guard.repeat_clarifications;
  if (kind == "soft_budget") ++s_.loop_guard.soft_budget_nudges;
}

void Audit::RecordDecision(const RouteDecision& decision) {
  std::lock_guard lock(mu_);
  for (const RouteCandidate& c : decision.candidates) {
    ++s_.routed_candidates;
    // A candidate with none of these policies counts only in routed_candidates, so the three
    // counts can sum to less.
    if (c.policy == kAutoUseRequire) ++s_.routed_require;
    if (c.policy == kAutoUsePrefer) ++s_.routed_prefer;
    if (c.policy == kAutoUseSuggest) ++s_.routed_suggest;
  }
}

void Audit::RecordDecline() {
  std::lock_guard lock(mu_);
  ++s_.declines;
}

void Audit::RecordRoute(bool semantic, bool fallback) {
  std::lock_guard lock(mu_);
  ++s_.routes;
  if (semantic) ++s_.semantic_routes;
  if (fallback) ++s_.semantic_fallbacks;
}

void Audit::RecordGate(bool require_missing, bool prefer_missing, bool recovered) {
  std::lock_guard lock(mu_);
  // Recovery counts only on a side that was missing, and one flag serves both: with all three set,
  // four counters rise.
  if (require_missing) {
    ++s_.require_missing;
    if (recovered) ++s_.require_recovered;
  }
  if (prefer_missing) {
    ++s_.prefer_missing;
    if (recovered) ++s_.prefer_recovered;
  }
}

void Audit::RecordGateRecovery(bool require, bool prefer) {
  std::lock_guard lock(mu_);
  // Only the recovered counts rise, since the missing ones belong to RecordGate.
  if (require) ++s_.require_recovered;
  if (prefer) ++s_.prefer_recovered;
}

void Audit::RecordRouterUsage(int64_t prompt_tokens, int64_t completion_tokens, int64_t latency_ms, double cost) {
  std::lock_guard lock(mu_);
  s_.router_prompt_tokens += prompt_tokens;
  s_.router_completion_tokens += completion_tokens;
  s_.router_latency_ms += latency_ms;
  s_.router_cost += cost;
}

void Audit::RecordReviewBlock(bool security) {
  std::lock_guard lock(mu_);
  // The conditional yields a reference to one of the two counters, so a security block is not
  // counted in review_blocks as well.
  ++(security ? s_.security_review_blocks : s_.review_blocks);
}

AuditSnapshot Audit::Snapshot() const {
  std::lock_guard lock(mu_);
  // The copy is made before the guard releases the lock, so counters raised together by one
  // recording also appear together.
  return s_;
}

ToolExecAudit Audit::ToolExecution() const {
  std::lock_guard lock(mu_);
  return s_.tool_exec;
}

ArgumentValidationAudit Audit::ArgumentValidation() const {
  std::lock_guard lock(mu_);
  return s_.arguments;
}

MCPProxyAudit Audit::MCPProxy() const {
  std::lock_guard lock(mu_);
  return s_.mcp_proxy;
}

SkillAudit Audit::Skills() const {
  std::lock_guard lock(mu_);
  return s_.skills;
}

int64_t Audit::RemoteDispatches() const {
  std::lock_guard lock(mu_);
  return s_.arguments.remote_dispatch;
}

}  // namespace tw::capability
