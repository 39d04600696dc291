#pragma once

// A content-free summary of how one stored session was worked, safe to share
// publicly: counts and coarse labels only, never transcript text, paths,
// identifiers, tool arguments, endpoints or custom model names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "session/query.h"

namespace tw::doctor {

struct QualityProfile {
  std::string ModelFamily, CollaborationMode = "normal", ToolApprovalMode = "unknown";
  bool GoalActive = false, Interrupted = false;
};
struct QualityTranscript {
  int64_t Messages = 0, UserMessages = 0, AssistantMessages = 0, ToolResults = 0, ToolCalls = 0, WriterCalls = 0,
          VerificationCalls = 0, ToolCallTurnsWithoutReasoning = 0, CompactionSummaries = 0;
};
struct QualityUsage {
  bool Available = false;
  int64_t Requests = 0, PromptTokens = 0, CompletionTokens = 0, ReasoningTokens = 0, CacheHitTokens = 0,
          CacheMissTokens = 0;
  bool Estimated = false;
  std::optional<int64_t> CacheHitPercent;
};
struct QualitySignals {
  int64_t ExecutorRequests = 0, PlannerRequests = 0, SubagentRequests = 0, CompactionRequests = 0,
          ClassifierRequests = 0, OtherRequests = 0;
};
struct QualityReport {
  int64_t SchemaVersion = 1;
  std::string Version;
  QualityProfile Profile;
  QualityTranscript Transcript;
  QualityUsage Usage;
  QualitySignals Signals;
  std::vector<std::string> Warnings;
};

TW_JSON_RECORD(QualityProfile, TW_JSON_FIELD(ModelFamily, "model_family"),
               TW_JSON_FIELD(CollaborationMode, "collaboration_mode"),
               TW_JSON_FIELD(ToolApprovalMode, "tool_approval_mode"), TW_JSON_FIELD(GoalActive, "goal_active"),
               TW_JSON_FIELD(Interrupted, "interrupted"));
TW_JSON_RECORD(QualityTranscript, TW_JSON_FIELD(Messages, "messages"), TW_JSON_FIELD(UserMessages, "user_messages"),
               TW_JSON_FIELD(AssistantMessages, "assistant_messages"), TW_JSON_FIELD(ToolResults, "tool_results"),
               TW_JSON_FIELD(ToolCalls, "tool_calls"), TW_JSON_FIELD(WriterCalls, "writer_calls"),
               TW_JSON_FIELD(VerificationCalls, "verification_calls"),
               TW_JSON_FIELD(ToolCallTurnsWithoutReasoning, "tool_call_turns_without_reasoning"),
               TW_JSON_FIELD(CompactionSummaries, "compaction_summaries"));
TW_JSON_RECORD(QualityUsage, TW_JSON_FIELD(Available, "available"), TW_JSON_FIELD(Requests, "requests"),
               TW_JSON_FIELD(PromptTokens, "prompt_tokens"), TW_JSON_FIELD(CompletionTokens, "completion_tokens"),
               TW_JSON_FIELD(ReasoningTokens, "reasoning_tokens"), TW_JSON_FIELD(CacheHitTokens, "cache_hit_tokens"),
               TW_JSON_FIELD(CacheMissTokens, "cache_miss_tokens"),
               TW_JSON_FIELD(Estimated, "estimated", json::OmitEmpty),
               TW_JSON_FIELD(CacheHitPercent, "cache_hit_percent", json::OmitEmpty));
TW_JSON_RECORD(QualitySignals, TW_JSON_FIELD(ExecutorRequests, "executor_requests"),
               TW_JSON_FIELD(PlannerRequests, "planner_requests"), TW_JSON_FIELD(SubagentRequests, "subagent_requests"),
               TW_JSON_FIELD(CompactionRequests, "compaction_requests"),
               TW_JSON_FIELD(ClassifierRequests, "classifier_requests"),
               TW_JSON_FIELD(OtherRequests, "other_requests"));
TW_JSON_RECORD(QualityReport, TW_JSON_FIELD(SchemaVersion, "schema_version"), TW_JSON_FIELD(Version, "version"),
               TW_JSON_FIELD(Profile, "profile"), TW_JSON_FIELD(Transcript, "transcript"),
               TW_JSON_FIELD(Usage, "usage"), TW_JSON_FIELD(Signals, "signals"),
               TW_JSON_FIELD(Warnings, "warnings", json::OmitEmpty));

// Fails only when the snapshot cannot be read or its goal or plan state
// cannot be decoded. telemetry_path: the desktop's per-session file, "" when
// none applies (usage is then reported unavailable).
Result<QualityReport> CollectQuality(const std::string& version, const std::shared_ptr<session::Query>& query,
                                     const std::string& host_id, const std::string& session_id,
                                     const std::string& telemetry_path);
std::string RenderQualityText(const QualityReport& r);

// Internal steps, exposed for tests.
std::string publicModelFamily(std::string_view model_ref);
bool isVerificationToolCall(std::string_view name, std::string_view arguments);
bool qualityWriterTool(std::string_view name);
QualityTranscript summarizeQualityTranscript(const session::MessageList& messages);
// Reads the telemetry document (version 3 only) into usage and signals;
// false when it is unreadable, undecodable or of another version.
bool applyQualityTelemetry(std::string_view text, QualityUsage& usage, QualitySignals& signals);

}  // namespace tw::doctor
