#include "capability/audit.h"

#include <array>

namespace tw::capability {

namespace {
constexpr std::array<std::string_view, 6> kPhases = {"provider", "tool", "review", "compact", "user", "subagent"};
}  // namespace

void Audit::RecordPhaseMs(std::string_view phase, int64_t ms) {
  if (ms <= 0) return;
  bool known = false;
  for (std::string_view p : kPhases) known = known || p == phase;
  if (!known) return;
  std::lock_guard lock(mu_);
  phase_ms_[std::string(phase)] += ms;
}

int64_t Audit::PhaseMs(std::string_view phase) const {
  std::lock_guard lock(mu_);
  auto it = phase_ms_.find(phase);
  return it == phase_ms_.end() ? 0 : it->second;
}

}  // namespace tw::capability

namespace tw::capability {

void Audit::RecordToolExecution(bool read_only, bool parallel, int64_t queue_ms, int64_t exec_ms, int64_t raw_bytes,
                                int64_t visible_bytes) {
  std::lock_guard lock(mu_);
  ++tool_exec_.calls;
  if (read_only) ++tool_exec_.read_only;
  if (parallel) ++tool_exec_.parallel;
  tool_exec_.queue_ms += queue_ms;
  tool_exec_.exec_ms += exec_ms;
  tool_exec_.raw_bytes += raw_bytes;
  tool_exec_.visible_bytes += visible_bytes;
}

void Audit::RecordArgumentValidation(bool failed, bool skipped, bool remote_dispatch) {
  std::lock_guard lock(mu_);
  ++validation_.validations;
  if (failed) ++validation_.failed;
  if (skipped) ++validation_.skipped;
  if (remote_dispatch) ++validation_.remote_dispatch;
}

void Audit::RecordMCPProxy(bool inspect, bool call, bool failure) {
  std::lock_guard lock(mu_);
  if (inspect) ++mcp_proxy_.inspect;
  if (call) ++mcp_proxy_.call;
  if (failure) ++mcp_proxy_.failures;
}

void Audit::RecordSkill(bool failure, bool unavailable) {
  std::lock_guard lock(mu_);
  ++skills_.invocations;
  if (failure) ++skills_.failures;
  if (unavailable) ++skills_.unavailable;
}

void Audit::RecordRemoteDispatch() {
  std::lock_guard lock(mu_);
  ++remote_dispatches_;
}

ToolExecAudit Audit::ToolExecution() const {
  std::lock_guard lock(mu_);
  return tool_exec_;
}

ArgumentValidationAudit Audit::ArgumentValidation() const {
  std::lock_guard lock(mu_);
  return validation_;
}

MCPProxyAudit Audit::MCPProxy() const {
  std::lock_guard lock(mu_);
  return mcp_proxy_;
}

SkillAudit Audit::Skills() const {
  std::lock_guard lock(mu_);
  return skills_;
}

int64_t Audit::RemoteDispatches() const {
  std::lock_guard lock(mu_);
  return remote_dispatches_;
}

}  // namespace tw::capability
