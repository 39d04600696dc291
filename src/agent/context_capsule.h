#pragma once

// The context capsule of a subagent run: where the run's context came from
// (system prompt, tool scope, model and effort, parent session and tool
// call, a resumed run, what was inherited from the parent), in a compact,
// hashable form stored with the run's metadata under "capsule". Plain
// values; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tw::agent {

// What a run inherited from its parent; every run this system creates
// inherits nothing. All five are always written.
struct InheritedContext {
  bool StandingInstructions = false;  // "standingInstructions"
  bool Memory = false;                // "memory"
  bool ParentConversation = false;    // "parentConversation"
  bool Goal = false;                  // "goal"
  bool PlannerOutput = false;         // "plannerOutput"

  friend bool operator==(const InheritedContext&, const InheritedContext&) = default;
};
TW_JSON_RECORD(InheritedContext, TW_JSON_FIELD(StandingInstructions, "standingInstructions"),
               TW_JSON_FIELD(Memory, "memory"), TW_JSON_FIELD(ParentConversation, "parentConversation"),
               TW_JSON_FIELD(Goal, "goal"), TW_JSON_FIELD(PlannerOutput, "plannerOutput"));

struct ContextCapsule {
  std::string WorkspaceRoot;           // "workspaceRoot", omitted when empty
  std::string SystemPromptSource;      // "systemPromptSource"
  std::string SystemPromptHash;        // "systemPromptHash"
  std::vector<std::string> ToolScope;  // "toolScope", omitted when empty
  std::string ToolSchemaHash;          // "toolSchemaHash", omitted when empty
  std::string Model;                   // "model", omitted when empty
  std::string Effort;                  // "effort", omitted when empty
  std::string ParentSession;           // "parentSession", omitted when empty
  std::string ParentToolCallID;        // "parentToolCallId", omitted when empty
  std::string ResumedFrom;             // "resumedFrom", omitted when empty
  InheritedContext Inherited;          // "inherited", always written

  // The capsule hash: SHA-256 of the compact JSON encoding as 64 lower-case
  // hex digits; empty when the capsule cannot be encoded. Equal capsules
  // have equal hashes; any change in a written field changes it.
  std::string Hash() const;

  friend bool operator==(const ContextCapsule&, const ContextCapsule&) = default;
};
TW_JSON_RECORD(ContextCapsule, TW_JSON_FIELD(WorkspaceRoot, "workspaceRoot", json::OmitEmpty),
               TW_JSON_FIELD(SystemPromptSource, "systemPromptSource"),
               TW_JSON_FIELD(SystemPromptHash, "systemPromptHash"),
               TW_JSON_FIELD(ToolScope, "toolScope", json::OmitEmpty),
               TW_JSON_FIELD(ToolSchemaHash, "toolSchemaHash", json::OmitEmpty),
               TW_JSON_FIELD(Model, "model", json::OmitEmpty), TW_JSON_FIELD(Effort, "effort", json::OmitEmpty),
               TW_JSON_FIELD(ParentSession, "parentSession", json::OmitEmpty),
               TW_JSON_FIELD(ParentToolCallID, "parentToolCallId", json::OmitEmpty),
               TW_JSON_FIELD(ResumedFrom, "resumedFrom", json::OmitEmpty), TW_JSON_FIELD(Inherited, "inherited"));

// Where a run's system prompt came from: "profile:" and the trimmed name for
// a kind of "skill" (trimmed) with a name that is not blank, otherwise
// "task-default". Readers also accept "readonly-default", which is never
// written.
std::string systemPromptSource(std::string_view kind, std::string_view name, std::string_view system_prompt);

}  // namespace tw::agent
