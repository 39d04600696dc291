#pragma once

// What a subagent run is prepared from (SubagentSpec) and the identities its
// stored metadata records of it: the hash of its system prompt (bytesHash),
// the tools it may use with the hash of their schemas (toolIdentity), and
// the metadata record of a fresh run (metaFromSpec, with its context
// capsule). Pure functions; any thread.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/subagent_artifacts.h"
#include "base/context.h"

namespace tw::tool {
class Registry;
}  // namespace tw::tool

namespace tw::agent {

// What the subagent runner asks the store to create a run from.
struct SubagentSpec {
  std::string Kind;
  std::string Name;
  std::string WorkspaceRoot;
  std::string ParentSession;
  std::string ParentToolCallID;
  std::string SystemPrompt;
  std::shared_ptr<tool::Registry> Registry;  // the child's tools; may be null
  Context ToolContext;                       // the context the registry's schemas are taken for
  std::string Model;
  std::string Effort;
  std::string ResumedFrom;
};

// Lower-case hexadecimal SHA-256 of the bytes (64 characters); the hash of
// no bytes is that of the empty input.
std::string bytesHash(std::string_view bytes);

// The tools of a child registry: their sorted names and the bytesHash of
// the compact JSON of their schemas for ctx, sorted by name, description and
// parameters. Without a registry: no names and the hash of empty input.
std::pair<std::vector<std::string>, std::string> toolIdentity(const tool::Registry* registry, const Context& ctx);

// The metadata record of a fresh run: reference, status and times as given;
// kind, name and the identities from the run_spec (trimmed) with its context
// capsule and the capsule's hash. Outcome, retryability, error code and the
// forked-from reference stay empty. The tool scope is null without a
// registry.
SubagentMeta metaFromSpec(std::string_view ref, std::string_view status, WallTime created_at, WallTime updated_at,
                          const SubagentSpec& run_spec);

}  // namespace tw::agent
