#pragma once

// The texts of a finished subagent run: the outcome lines a run's result
// carries (read back by ParseSubagentOutcome), the mapping of a run's error
// to status, error code and retryability, the result text of a run, and the
// host receipts block the host appends to a child's answer (the files the
// child changed and the notable commands it ran, as the host recorded them).
// Pure functions; any thread.

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/tool_call.h"
#include "base/error.h"

namespace tw::evidence {
struct Receipt;
}  // namespace tw::evidence

namespace tw::agent {

class Session;
class SubagentRun;

inline constexpr std::string_view kHostReceiptsHeader =
    "Host receipts (recorded by the host as the sub-agent ran, not claimed by it):";

// Error code, status and retryability of a run's error.
struct SubagentDisposition {
  std::string error_code;
  std::string status;
  bool retryable = false;
};
SubagentDisposition subagentErrorDisposition(const Error& err);

// "Subagent reference: <ref>" (when set), the outcome line and, for a
// non-blank answer, an empty line pair and "Final answer:" with it; trimmed.
std::string FormatSubagentOutcome(std::string_view ref, std::string_view status, std::string_view final_answer,
                                  std::string_view error_code, bool retryable);
// The reference line and the hint to read it with read_subagent_result.
std::string FormatSubagentReference(std::string_view ref);
// The result text of a run (no run or no reference: the guarded answer).
std::string FormatSubagentRunResult(std::string_view answer, const SubagentRun* run, bool failed);

// The content of the newest non-blank assistant message; empty when none.
std::string latestAssistantAnswer(const Session* conversation);
// The error of a run carrying its outcome; the final answer is the run's
// latest assistant answer.
SubagentRunError NewSubagentRunError(const SubagentRun* run, Error cause);
// FormatSubagentOutcome of the outcome; empty for an absent outcome.
std::string SubagentOutput(const SubagentRunError& err);

// Up to 8 items joined with ", ", then " (+N more)".
std::string joinBoundedReceipts(const std::vector<std::string>& items);
std::vector<std::string> receiptDisplayPaths(std::vector<std::string> paths);
// " (verification failed, exit 1)" and the like; empty when nothing notable.
std::string hostReceiptOutcome(const evidence::Receipt& receipt);
std::vector<std::string> hostReceiptCommands(const std::vector<evidence::Receipt>& receipts);
// The receipts block, or empty text when nothing changed and no notable
// command ran.
std::string formatHostReceipts(const std::vector<evidence::Receipt>& receipts, const std::string& workspace_root);
std::string appendHostReceipts(std::string_view answer, const std::vector<evidence::Receipt>& receipts,
                               const std::string& workspace_root);
// The text before the last receipts header (trailing line feeds removed)
// and the block from the header on (trimmed).
std::pair<std::string, std::string> splitHostReceipts(std::string_view text);

}  // namespace tw::agent
