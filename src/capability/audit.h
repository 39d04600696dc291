#pragma once

// The capability audit of a session: the time spent per phase of work and
// the counters of tool execution, argument validation, MCP proxy calls,
// skill invocations and remote dispatches. Thread-safe; every operation
// takes the audit's lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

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
  void RecordRemoteDispatch();

  ToolExecAudit ToolExecution() const;
  ArgumentValidationAudit ArgumentValidation() const;
  MCPProxyAudit MCPProxy() const;
  SkillAudit Skills() const;
  int64_t RemoteDispatches() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> phase_ms_;  // guarded by mu_
  ToolExecAudit tool_exec_;                               // guarded by mu_
  ArgumentValidationAudit validation_;                    // guarded by mu_
  MCPProxyAudit mcp_proxy_;                               // guarded by mu_
  SkillAudit skills_;                                     // guarded by mu_
  int64_t remote_dispatches_ = 0;                         // guarded by mu_
};

}  // namespace tw::capability
