/*
 * Turns the end of a subagent run into the text and error handed back to its caller, and builds or
 * splits the block of host-recorded receipts attached to an answer. finishSubagentRun is where a
 * run ends: it closes persistence, saves the completed run and formats the result, or passes an
 * error to FailedSubagentResult, which classifies it, stores the outcome and renders it. The
 * receipt helpers form a separate chain from raw receipts to display paths and marked commands,
 * then to one block that appendHostReceipts adds and splitHostReceipts takes off again.
 */
#include "agent/subagent_result.h"

#include <algorithm>

#include "agent/conversation_session.h"
#include "agent/recovery_errors.h"
#include "agent/run_budget.h"
#include "agent/subagent_registry.h"
#include "agent/subagent_store.h"
#include "base/context.h"
#include "base/strings.h"
#include "evidence/evidence.h"
#include "provider/errors.h"
#include "provider/recovery.h"
#include "tool/tool.h"

namespace tw::agent {

// The first match wins, so the order matters when an error wraps several causes: a cancelled run
// that also holds an HTTP error is reported as cancelled. For HTTP errors the code embeds the
// status, so 503 gives provider_http_503 and is retryable, while 400 gives provider_http_400 and
// is not.
SubagentDisposition subagentErrorDisposition(const Error& err) {
  if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return {"cancelled", "cancelled", false};
  if (Is(err, kErrMaxStepsPause)) return {"max_steps", "partial", true};
  if (As<IncompleteReadError>(err) != nullptr) return {"incomplete_read", "partial", true};
  if (const provider::APIError* api = As<provider::APIError>(err)) {
    const int s = api->status;
    return {Sprintf("provider_http_%d", s), "failed", s == 408 || s == 429 || (s >= 500 && s <= 599)};
  }
  if (provider::IsConnReset(err)) return {"provider_connection", "failed", true};
  return {"subagent_error", "failed", false};
}

std::string FormatSubagentOutcome(std::string_view ref, std::string_view status, std::string_view final_answer,
                                  std::string_view error_code, bool retryable) {
  std::string out;
  if (!ref.empty()) out += "Subagent reference: " + std::string(ref) + "\n";
  out += "Subagent outcome: status=" + std::string(status.empty() ? "failed" : status) +
         " retryable=" + (retryable ? "true" : "false");
  if (!error_code.empty()) out += " error_code=" + std::string(error_code);
  out += "\n";
  const std::string_view answer = TrimSpace(final_answer);
  if (!answer.empty()) out += "\n\nFinal answer:\n" + std::string(answer);
  // Trimming drops the line feed after the outcome line when there is no answer, so
  // FormatSubagentRunResult can append its own blank line without doubling it.
  return std::string(TrimSpace(out));
}

std::string FormatSubagentReference(std::string_view ref) {
  return "Subagent reference: " + std::string(ref) +
         "\nRead the retained result with read_subagent_result. Start a fresh task for further work.";
}

std::string FormatSubagentRunResult(std::string_view answer_arg, const SubagentRun* run, bool failed) {
  // Guarding comes before the early return, so an answer without a run or reference is guarded
  // too.
  const std::string answer = tool::GuardSubagentHostDecisionText(answer_arg);
  if (run == nullptr || run->Ref.empty()) return answer;
  if (failed) {
    std::string text = FormatSubagentOutcome(run->Ref, "failed", answer, "", false);
    const std::string plain = "Subagent reference: " + run->Ref;
    // The reference line opens the text, so the first match is that line, and a copy of it quoted
    // inside the answer stays as it was.
    if (const size_t at = text.find(plain); at != std::string::npos) {
      text.replace(at, plain.size(), "Subagent reference (failed): " + run->Ref);
    }
    return text;
  }
  // The answer is withheld from this call so that the reading hint can stand between the outcome
  // line and the answer.
  std::string text = FormatSubagentOutcome(run->Ref, "completed", "", "", false);
  text += "\n\nRead the retained result with read_subagent_result. Start a fresh task for further work.";
  if (!answer.empty()) text += "\n\nFinal answer:\n" + answer;
  return text;
}

std::string latestAssistantAnswer(const Session* conversation) {
  if (conversation == nullptr) return {};
  const Transcript messages = conversation->Snapshot();
  // Testing before decrementing lets the unsigned index stop at zero and skips the loop for an
  // empty transcript. The blank test uses trimmed text, but the content is returned untrimmed.
  for (size_t i = messages.size(); i-- > 0;) {
    const provider::Message& m = messages[i];
    if (m.role == provider::kRoleAssistant && !TrimSpace(m.content.view()).empty()) {
      return std::string(m.content.view());
    }
  }
  return {};
}

SubagentRunError NewSubagentRunError(const SubagentRun* run, Error cause) {
  SubagentRunError out;
  out.outcome.status = "failed";
  if (run != nullptr) {
    out.outcome.ref = run->Ref;
    out.outcome.final_answer = latestAssistantAnswer(run->Session.get());
  }
  // An empty cause gets a generic error, so the result still carries a real error and ends up as a
  // non-retryable failure.
  if (!cause) cause = Error::New("subagent run failed");
  // Classification has to happen before cause is moved into the result below.
  const SubagentDisposition d = subagentErrorDisposition(cause);
  out.outcome.error_code = d.error_code;
  out.outcome.status = d.status;
  out.outcome.retryable = d.retryable;
  out.cause = std::move(cause);
  return out;
}

std::string SubagentOutput(const SubagentRunError& err) {
  const SubagentOutcome& o = err.outcome;
  return FormatSubagentOutcome(o.ref, o.status, o.final_answer, o.error_code, o.retryable);
}

// A failed save does not replace the run's own failure: both errors are joined, and the outcome
// text is returned either way.
std::pair<std::string, Error> SubagentRunner::FailedSubagentResult(SubagentRun* run, const Error& err) const {
  SubagentRunError failure = NewSubagentRunError(run, err);
  Error save_err;
  if (store_) save_err = store_->SaveOutcome(run, failure.outcome);
  std::string text = SubagentOutput(failure);
  return {std::move(text), Join({failure.ToError(), save_err})};
}

// On failure the output argument is not used; the answer shown comes from the latest assistant
// message in the run's conversation.
std::pair<std::string, Error> SubagentRunner::finishSubagentRun(SubagentRun* run, std::string_view output,
                                                                Error err) const {
  // Releases the run on each return path. The destructor runs after the return value is built, so
  // saving and formatting still work on an unreleased run.
  struct ReleaseOnExit {
    SubagentRun* run;
    ~ReleaseOnExit() {
      if (run) (void)run->Release();
    }
  } release{run};
  // Persistence is closed even if the run already failed, and an error from closing turns a
  // successful run into a failed one before anything is saved as completed.
  if (run != nullptr) err = Join({err, run->closePersistence()});
  if (!err && store_ && run != nullptr && !run->Ref.empty()) err = store_->SaveCompleted(run);
  if (err) return FailedSubagentResult(run, err);
  if (run != nullptr && !run->Ref.empty()) return {FormatSubagentRunResult(output, run, false), Error{}};
  return {tool::GuardSubagentHostDecisionText(output), Error{}};
}

std::string joinBoundedReceipts(const std::vector<std::string>& items) {
  const size_t shown = std::min<size_t>(items.size(), 8);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  if (items.size() > shown) out += Sprintf(" (+%d more)", static_cast<int>(items.size() - shown));
  return out;
}

std::vector<std::string> receiptDisplayPaths(std::vector<std::string> paths) {
  // Gives paths one form whatever the host's separator: src\a.cpp becomes src/a.cpp. The vector is
  // a copy, so the caller's paths keep their form.
  for (std::string& p : paths) std::replace(p.begin(), p.end(), '\\', '/');
  return paths;
}

std::string hostReceiptOutcome(const evidence::Receipt& r) {
  std::vector<std::string> parts;
  if (r.verification == "failed") parts.emplace_back("verification failed");
  if (r.verification == "passed") parts.emplace_back("verification passed");
  if (r.exit_code.has_value()) {
    // A zero exit code is shown just beside a verification result: a passed check gives "
    // (verification passed, exit 0)", while a plain command that exits 0 gives no mark.
    if (*r.exit_code != 0 || !parts.empty()) parts.push_back(Sprintf("exit %d", static_cast<int>(*r.exit_code)));
  } else if (!r.success) {
    parts.emplace_back("did not complete");
  }
  if (parts.empty()) return {};
  return " (" + Join(parts, ", ") + ")";
}

std::vector<std::string> hostReceiptCommands(const std::vector<evidence::Receipt>& receipts) {
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const evidence::Receipt& r : receipts) {
    const std::string command(TrimSpace(r.command));
    const std::string mark = hostReceiptOutcome(r);
    // Skipping unmarked receipts before the duplicate check matters: a plain success does not hide
    // a later failure of the same command. Among marked receipts the first one wins, so "make"
    // exiting 2 and then 1 is listed once, as "make (exit 2)".
    if (command.empty() || mark.empty()) continue;
    if (std::find(seen.begin(), seen.end(), command) != seen.end()) continue;
    seen.push_back(command);
    out.push_back(command + mark);
  }
  return out;
}

std::string formatHostReceipts(const std::vector<evidence::Receipt>& receipts, const std::string& workspace_root) {
  const std::vector<std::string> paths = receiptDisplayPaths(evidence::MutationPaths(receipts, workspace_root));
  const std::vector<std::string> commands = hostReceiptCommands(receipts);
  if (paths.empty() && commands.empty()) return {};
  std::string out(kHostReceiptsHeader);
  if (!paths.empty()) out += "\n  changed: " + joinBoundedReceipts(paths);
  if (!commands.empty()) out += "\n  commands: " + joinBoundedReceipts(commands);
  return out;
}

std::string appendHostReceipts(std::string_view answer, const std::vector<evidence::Receipt>& receipts,
                               const std::string& workspace_root) {
  const std::string block = formatHostReceipts(receipts, workspace_root);
  if (block.empty()) return std::string(answer);
  // A blank answer is dropped, so the block does not start with empty lines.
  if (TrimSpace(answer).empty()) return block;
  return std::string(answer) + "\n\n" + block;
}

std::pair<std::string, std::string> splitHostReceipts(std::string_view text) {
  // Searching from the end keeps an earlier header quoted in the answer as part of the answer.
  // Removing line feeds before the header undoes the separator from appendHostReceipts, along with
  // any line feeds the answer itself ended in.
  const size_t at = text.rfind(kHostReceiptsHeader);
  if (at == std::string_view::npos) return {std::string(text), {}};
  std::string_view before = text.substr(0, at);
  while (!before.empty() && before.back() == '\n') before.remove_suffix(1);
  return {std::string(before), std::string(TrimSpace(text.substr(at)))};
}

}  // namespace tw::agent
