/*
 * Condenses a stored session into counts and flags that describe how the work went without quoting
 * it. CollectQuality takes a snapshot, derives the profile from its model, permission, goal and
 * plan state, lets summarizeQualityTranscript count the messages, and adds usage through
 * applyQualityTelemetry if a telemetry file can be read. Bad goal or plan state makes the whole
 * call fail, whereas missing telemetry just adds a warning. RenderQualityText prints the finished
 * report and reads nothing else.
 */
#include "doctor/quality.h"

#include <nlohmann/json.hpp>

#include "agent/context_projection.h"
#include "agent/pinned_revision.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "goal/machine.h"
#include "permissionpreset/permissionpreset.h"

namespace tw::doctor {

TW_JSON_DEFINE(QualityProfile);
TW_JSON_DEFINE(QualityTranscript);
TW_JSON_DEFINE(QualityUsage);
TW_JSON_DEFINE(QualitySignals);
TW_JSON_DEFINE(QualityReport);

namespace {

// Plain substring search, so a hit inside a longer word counts as well.
bool containsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Reduces a model reference to a fixed label, so a private model name is not repeated in the
// report. The tests run from top to bottom and the first hit wins: ollama/qwen3 becomes qwen,
// since ollama is checked last. Reordering the lines changes such mixed names.
std::string publicModelFamily(std::string_view model_ref) {
  const std::string m = ToLower(TrimSpace(model_ref));
  if (m.empty()) return "unknown";
  if (containsAny(m, {"deepseek"})) return "deepseek";
  if (containsAny(m, {"claude", "anthropic"})) return "anthropic";
  if (containsAny(m, {"openai", "gpt", "codex"})) return "openai";
  if (containsAny(m, {"glm", "zhipu"})) return "zhipu/glm";
  if (containsAny(m, {"kimi", "moonshot"})) return "kimi/moonshot";
  if (containsAny(m, {"minimax"})) return "minimax";
  if (containsAny(m, {"qwen", "dashscope"})) return "qwen";
  if (containsAny(m, {"mimo"})) return "mimo";
  if (containsAny(m, {"gemini", "google"})) return "google/gemini";
  if (containsAny(m, {"ollama"})) return "ollama/local";
  return "custom/unknown";
}

// Whole names are compared after trimming and lowercasing, so a tool that merely contains one of
// these names does not count.
bool qualityWriterTool(std::string_view name) {
  const std::string n = ToLower(TrimSpace(name));
  return n == "edit_file" || n == "move_file" || n == "multi_edit" || n == "write_file" || n == "delete_range" ||
         n == "delete_symbol" || n == "notebook_edit";
}

// Searches the raw argument JSON, not just the command value inside it. A hit says how the call
// looks, not that the check passed. The blank in "tsc " makes tsc --noEmit match while a lone tsc,
// followed by a quote in the JSON, does not.
bool isVerificationToolCall(std::string_view name, std::string_view arguments) {
  if (ToLower(TrimSpace(name)) != "bash" || arguments.empty()) return false;
  const std::string a = ToLower(arguments);
  return containsAny(a, {"go test",      "go vet",     "go build",      "gofmt -l",    "golangci-lint", "npm test",
                         "npm run test", "pnpm test",  "pnpm run test", "yarn test",   "vitest",        "jest",
                         "npx tsc",      "tsc ",       "typecheck",     "type-check",  "check:css",     "eslint",
                         "pytest",       "ruff check", "cargo test",    "cargo check", "cargo build",   "mvn test",
                         "gradle test",  "make test",  "ctest",         "phpunit",     "rspec"});
}

QualityTranscript summarizeQualityTranscript(const session::MessageList& messages) {
  QualityTranscript t;
  t.Messages = static_cast<int64_t>(messages.size());
  for (const session::MessagePtr& mp : messages) {
    if (!mp) continue;
    const provider::Message& m = *mp;
    // Pinned context revisions are taken back out of the total and skip the role counts: 10
    // messages with 2 of them leave 8.
    if (agent::IsPinnedContextRevision(m)) {
      --t.Messages;
      continue;
    }
    if (m.role == "tool") {
      ++t.ToolResults;
    } else if (m.role == "user") {
      ++t.UserMessages;
      // A compaction summary is stored with the user role, so it counts both as a user message and
      // as a summary.
      if (agent::isCompactionSummaryMessage(m)) ++t.CompactionSummaries;
    } else if (m.role == "assistant") {
      ++t.AssistantMessages;
      // Counted once per assistant turn, however many tool calls it holds; reasoning made of
      // blanks counts as missing.
      if (!m.tool_calls.empty() && TrimSpace(m.reasoning_content).empty()) ++t.ToolCallTurnsWithoutReasoning;
      for (const provider::ToolCall& c : m.tool_calls) {
        ++t.ToolCalls;
        if (qualityWriterTool(c.name)) ++t.WriterCalls;
        if (isVerificationToolCall(c.name, c.arguments.view())) ++t.VerificationCalls;
      }
    }
  }
  return t;
}

// Returns false before touching usage or signals if the text is not a JSON object of version 3.
// Signals are added to, not replaced, so the caller must pass them zeroed.
bool applyQualityTelemetry(std::string_view text, QualityUsage& usage, QualitySignals& signals) {
  // The false argument turns off exceptions; a syntax error then gives a discarded value, which
  // the next line checks.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  // A missing key, a fraction or another type reads as 0, so one odd field does not reject the
  // file.
  auto num = [](const nlohmann::json& o, const char* key) -> int64_t {
    if (!o.is_object()) return 0;
    auto it = o.find(key);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_number_integer() || v->get<int64_t>() != 3) return false;
  // Without a usage entry the counters read 0, yet Available is still set. Being const, u must be
  // checked with contains before each operator[], which does not insert a missing key here.
  const nlohmann::json u = doc.contains("usage") ? doc["usage"] : nlohmann::json::object();
  usage.Available = true;
  usage.Requests = num(u, "requestCount");
  usage.PromptTokens = num(u, "promptTokens");
  usage.CompletionTokens = num(u, "completionTokens");
  usage.ReasoningTokens = num(u, "reasoningTokens");
  usage.CacheHitTokens = num(u, "cacheHitTokens");
  usage.CacheMissTokens = num(u, "cacheMissTokens");
  usage.Estimated =
      u.is_object() && u.contains("estimated") && u["estimated"].is_boolean() && u["estimated"].get<bool>();
  // Guards the division. With no cache tokens the percentage stays unset and is printed as n/a,
  // which differs from a real 0%.
  if (usage.CacheHitTokens + usage.CacheMissTokens > 0) {
    usage.CacheHitPercent = usage.CacheHitTokens * 100 / (usage.CacheHitTokens + usage.CacheMissTokens);
  }
  if (u.is_object() && u.contains("sources") && u["sources"].is_object()) {
    for (const auto& [name, entry] : u["sources"].items()) {
      const std::string n = ToLower(TrimSpace(name));
      const int64_t c = num(entry, "requestCount");
      // A source without a name is credited to the executor.
      if (n == "executor" || n.empty()) {
        signals.ExecutorRequests += c;
      } else if (n == "planner") {
        signals.PlannerRequests += c;
      } else if (n == "subagent") {
        signals.SubagentRequests += c;
      } else if (n == "compaction") {
        signals.CompactionRequests += c;
      } else if (n == "classifier") {
        signals.ClassifierRequests += c;
      } else {
        signals.OtherRequests += c;
      }
    }
  }
  const int64_t sum = signals.ExecutorRequests + signals.PlannerRequests + signals.SubagentRequests +
                      signals.CompactionRequests + signals.ClassifierRequests + signals.OtherRequests;
  // Requests that no source accounts for go to the other group: 12 in total with 6 + 3 + 1 named
  // leaves 2 to add. If the sources sum to more than the total, nothing is changed.
  if (sum < usage.Requests) signals.OtherRequests += usage.Requests - sum;
  return true;
}

// The query must not be null, as it is used at once. Errors from the snapshot, the goal state or
// the plan state are returned to the caller.
Result<QualityReport> CollectQuality(const std::string& version, const std::shared_ptr<session::Query>& query,
                                     const std::string& host_id, const std::string& session_id,
                                     const std::string& telemetry_path) {
  TW_ASSIGN_OR_RETURN(session::Snapshot snap, query->Snapshot(Background(), host_id, session_id));
  // A reference into snap, which therefore has to live until the report is complete.
  const session::Projection& p = snap.projection;
  QualityReport r;
  r.Version = std::string(TrimSpace(version));
  r.Profile.ModelFamily = publicModelFamily(p.model_ref);
  // An unrecognized preset leaves the default approval mode in place.
  if (permissionpreset::Valid(p.permission_preset))
    r.Profile.ToolApprovalMode = permissionpreset::Normalize(p.permission_preset);
  r.Profile.Interrupted = p.turn_status == "interrupted";
  if (!p.goal_state.empty()) {
    goal::Machine machine;
    auto restored = machine.Restore(p.goal_state.str());
    if (!restored.ok()) return Errorf("read current goal state: %w", restored.error());
    // A successful restore may still hold no goal, so the inner value is checked before its phase
    // is read.
    if (*restored && (*restored)->phase == "active") {
      r.Profile.GoalActive = true;
      r.Profile.CollaborationMode = "goal";
    }
  }
  if (!p.plan_state.empty()) {
    nlohmann::json plan = nlohmann::json::parse(p.plan_state.str(), nullptr, false);
    if (plan.is_discarded() || !plan.is_object()) {
      return Errorf("read current plan state: %w", Error::New("plan state is not a JSON object"));
    }
    auto it = plan.find("enabled");
    // Runs after the goal check on purpose of order: an enabled plan replaces the mode "goal" with
    // "plan", while GoalActive stays true.
    if (it != plan.end() && it->is_boolean() && it->get<bool>()) r.Profile.CollaborationMode = "plan";
  }
  r.Transcript = summarizeQualityTranscript(p.messages);
  bool read = false;
  if (!telemetry_path.empty()) {
    auto text = ReadWholeFile(telemetry_path, 0, 64 << 20);
    if (text.ok()) read = applyQualityTelemetry(*text, r.Usage, r.Signals);
    if (!read) {
      // Puts both back to their defaults, so a report with the warning below cannot carry
      // half-read figures.
      r.Usage = QualityUsage();
      r.Signals = QualitySignals();
    }
  }
  if (!read) r.Warnings.push_back("desktop telemetry is unavailable for this session");
  if (r.Profile.ModelFamily == "deepseek" && r.Transcript.ToolCallTurnsWithoutReasoning > 0) {
    r.Warnings.push_back("one or more DeepSeek tool-call turns have no persisted reasoning content");
  }
  // Just the totals are compared, not their order: a single verification call anywhere in the
  // transcript, even before the last edit, keeps this warning away.
  if (r.Transcript.WriterCalls > 0 && r.Transcript.VerificationCalls == 0) {
    r.Warnings.push_back("writer tools were used without a persisted verification-shaped shell call");
  }
  return r;
}

std::string RenderQualityText(const QualityReport& r) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  auto n = [](int64_t v) { return std::to_string(v); };
  const QualityTranscript& t = r.Transcript;
  std::string o = "Tarnwick quality diagnostics\n";
  // Trimmed here as well because a report need not come from CollectQuality; a blank version
  // prints as unknown.
  o += "- version: " + (TrimSpace(r.Version).empty() ? std::string("unknown") : std::string(TrimSpace(r.Version))) +
       "\n";
  o += "- model family: " + r.Profile.ModelFamily + "\n";
  o += "- profile: collaboration=" + r.Profile.CollaborationMode + " approval=" + r.Profile.ToolApprovalMode +
       " goal=" + b(r.Profile.GoalActive) + " interrupted=" + b(r.Profile.Interrupted) + "\n";
  o += "- transcript: messages=" + n(t.Messages) + " user=" + n(t.UserMessages) +
       " assistant=" + n(t.AssistantMessages) + " tool_results=" + n(t.ToolResults) + " tool_calls=" + n(t.ToolCalls) +
       " writers=" + n(t.WriterCalls) + " verification=" + n(t.VerificationCalls) +
       " compaction_summaries=" + n(t.CompactionSummaries) + "\n";
  o += "- reasoning: tool_call_turns_without_reasoning=" + n(t.ToolCallTurnsWithoutReasoning) + "\n";
  // Without telemetry one line replaces both usage and request sources, so zeros are not mistaken
  // for measured values.
  if (r.Usage.Available) {
    const QualityUsage& u = r.Usage;
    const QualitySignals& s = r.Signals;
    o += "- usage: requests=" + n(u.Requests) + " prompt=" + n(u.PromptTokens) +
         " completion=" + n(u.CompletionTokens) + " reasoning=" + n(u.ReasoningTokens) +
         " cache_hit=" + (u.CacheHitPercent ? n(*u.CacheHitPercent) + "%" : std::string("n/a")) + "\n";
    o += "- request sources: executor=" + n(s.ExecutorRequests) + " planner=" + n(s.PlannerRequests) +
         " subagent=" + n(s.SubagentRequests) + " compaction=" + n(s.CompactionRequests) +
         " classifier=" + n(s.ClassifierRequests) + " other=" + n(s.OtherRequests) + "\n";
  } else {
    o += "- usage: unavailable\n";
  }
  for (const std::string& w : r.Warnings) o += "- warning: " + w + "\n";
  // This line is fixed text, so a field or warning added to the output has to keep to what it
  // promises.
  o += "- privacy: transcript text, paths, session identifiers, tool arguments/output, endpoints, and custom model "
       "names are omitted\n";
  return o;
}

}  // namespace tw::doctor
