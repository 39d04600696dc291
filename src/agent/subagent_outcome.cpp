/*
 * Reads a subagent's reference and outcome back out of result text and tells which tool calls
 * start subagents. Parsing goes line by line, and a later matching line overrides an earlier one.
 * The returned flag is true only if both reference and status pass their checks.
 */
#include "agent/subagent_outcome.h"

#include <string>
#include <vector>

#include "base/strings.h"

namespace tw::agent {

namespace {

bool parseBool(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

bool validOutcomeRef(std::string_view ref) {
  if (!HasPrefix(ref, "sa_")) return false;
  for (char c : ref) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool validStatus(std::string_view s) {
  return s == "completed" || s == "failed" || s == "partial" || s == "cancelled";
}

}  // namespace

std::pair<SubagentOutcome, bool> ParseSubagentOutcome(std::string_view text) {
  SubagentOutcome out;
  for (const std::string& piece : Split(text, "\n")) {
    std::string_view line = TrimSpace(piece);
    for (std::string_view prefix :
         {std::string_view("Subagent reference: "), std::string_view("Subagent reference (failed): ")}) {
      if (HasPrefix(line, prefix)) out.ref = std::string(TrimSpace(line.substr(prefix.size())));
    }
    constexpr std::string_view kOutcome = "Subagent outcome: status=";
    if (!HasPrefix(line, kOutcome)) continue;
    // For "status=partial retryable=true error_code=max_steps" the first field is "partial" and
    // the others are matched by prefix in any order; unknown fields are ignored.
    std::vector<std::string> fields = Fields(line.substr(kOutcome.size()));
    if (fields.empty()) continue;
    out.status = fields[0];
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view f = fields[i];
      if (HasPrefix(f, "retryable=")) out.retryable = parseBool(f.substr(10));
      if (HasPrefix(f, "error_code=")) out.error_code = std::string(f.substr(11));
    }
  }
  // The outcome is returned even when the flag is false, so callers must test the flag before
  // using it.
  return {out, validOutcomeRef(out.ref) && validStatus(out.status)};
}

bool isSubagentToolCall(const provider::ToolCall& call) {
  for (std::string_view n :
       {"task", "fleet", "review", "explore", "research", "run_skill", "spawn_agents", "parallel_tasks",
        "read_only_task", "read_only_skill", "security-review", "security_review"}) {
    if (call.name == n) return true;
  }
  // Catches skills called under another tool name, through their capability id.
  return HasPrefix(TrimSpace(call.capability_id), "skill:");
}

}  // namespace tw::agent
