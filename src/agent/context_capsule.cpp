// The context capsule of a subagent run and the metadata record of a fresh
// run built from its SubagentSpec.

#include "agent/context_capsule.h"

#include <algorithm>

#include "agent/prefix_shape.h"
#include "agent/subagent_run_options.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "tool/registry.h"

namespace tw::agent {

// Builds the record of where a subagent run's context came from. metaFromSpec fills a capsule from
// the spec first, taking the prompt source and the tool identity from the helpers above it, then
// copies the shared values into the metadata, so both records carry the same trimmed text. The
// capsule hash covers the finished JSON encoding, so it has to be taken after the last capsule
// field is set and before the capsule is moved into the metadata.
std::string ContextCapsule::Hash() const {
  Result<std::string> encoded = json::Marshal(*this);
  if (!encoded.ok()) return "";
  return Sha256Hex(*encoded);
}

std::string systemPromptSource(std::string_view kind, std::string_view name, std::string_view /*system_prompt*/) {
  std::string_view trimmed_name = TrimSpace(name);
  // The comparison is case-sensitive once trimmed: " skill " with " review " gives
  // "profile:review", while "Skill" falls through to the default.
  if (TrimSpace(kind) == "skill" && !trimmed_name.empty()) return "profile:" + std::string(trimmed_name);
  // The built-in read-only research prompt ("readonly-default") is never
  // recorded by this system; every other prompt is the task default.
  return "task-default";
}

std::string bytesHash(std::string_view bytes) {
  return Sha256Hex(bytes);
}

std::pair<std::vector<std::string>, std::string> toolIdentity(const tool::Registry* registry, const Context& ctx) {
  if (registry == nullptr) return {{}, bytesHash("")};
  std::vector<provider::ToolSchema> schemas = normalizeToolSchemas(registry->SchemasForContext(ctx));
  std::vector<std::string> names;
  names.reserve(schemas.size());
  for (const provider::ToolSchema& s : schemas) names.push_back(s.name);
  // Sorting makes the recorded scope independent of the order in which the schemas arrive; the
  // hash below covers the full schemas, not just these names.
  std::sort(names.begin(), names.end());
  Result<std::string> encoded = json::Marshal(schemas);
  return {std::move(names), bytesHash(encoded.ok() ? *encoded : "")};
}

SubagentMeta metaFromSpec(std::string_view ref, std::string_view status, WallTime created_at, WallTime updated_at,
                          const SubagentSpec& run_spec) {
  // Copies the trimmed text, so the records own their strings and can outlive the spec.
  auto trim = [](std::string_view s) { return std::string(TrimSpace(s)); };
  ContextCapsule capsule;
  capsule.WorkspaceRoot = trim(run_spec.WorkspaceRoot);
  capsule.SystemPromptSource = systemPromptSource(run_spec.Kind, run_spec.Name, run_spec.SystemPrompt);
  // Hashed without trimming, unlike the fields around it: " prompt " and "prompt" count as
  // different prompts.
  capsule.SystemPromptHash = bytesHash(run_spec.SystemPrompt);
  auto [scope, schema_hash] = toolIdentity(run_spec.Registry.get(), run_spec.ToolContext);
  // Copied and not moved, because the metadata takes over the same list further down.
  capsule.ToolScope = scope;
  capsule.ToolSchemaHash = schema_hash;
  capsule.Model = trim(run_spec.Model);
  capsule.Effort = trim(run_spec.Effort);
  capsule.ParentSession = trim(run_spec.ParentSession);
  capsule.ParentToolCallID = trim(run_spec.ParentToolCallID);
  capsule.ResumedFrom = trim(run_spec.ResumedFrom);

  SubagentMeta meta;
  meta.ref = std::string(ref);
  meta.created_at = ReceiptTime{created_at};
  meta.updated_at = ReceiptTime{updated_at};
  meta.status = std::string(status);
  meta.kind = trim(run_spec.Kind);
  meta.name = trim(run_spec.Name);
  meta.workspace_root = capsule.WorkspaceRoot;
  meta.parent_session = capsule.ParentSession;
  meta.parent_tool_call_id = capsule.ParentToolCallID;
  meta.system_prompt_hash = capsule.SystemPromptHash;
  // A run without a registry records a null scope.
  if (run_spec.Registry) meta.tool_scope = std::move(scope);
  meta.tool_schema_hash = capsule.ToolSchemaHash;
  meta.model = capsule.Model;
  meta.effort = capsule.Effort;
  meta.capsule_hash = capsule.Hash();
  meta.capsule = std::move(capsule);
  return meta;
}

TW_JSON_DEFINE(InheritedContext);
TW_JSON_DEFINE(ContextCapsule);

}  // namespace tw::agent
