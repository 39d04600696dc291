#pragma once

// The runtime builder: composes one runtime generation from the
// contributions of its contributors. It asks them in order, checks every
// contribution, keeps one winner per kind and identifier (the highest tier;
// two sources at the top tier are a conflict), claims the replacement
// slots, files the winners in a frozen catalog, derives the tool schemas
// the model sees and the interceptor chain of every point, hashes the
// system prompt and schemas, and activates the generation. The result is an
// immutable runtime snapshot and the runtime set that holds the
// generation's live resources.
//
// Threads: a builder belongs to one task; Build runs on the caller's task
// and asks contributors one after another. Snapshots are immutable and
// shared freely; their accessors hand out copies.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "extension/contrib/contrib.h"
#include "extension/contrib/slots.h"
#include "extension/receipts.h"
#include "provider/provider.h"

namespace tw::extension {

enum class ConflictPolicy : int {
  // A conflict at the top tier fails the build.
  kStrict = 0,
  // A conflict becomes a diagnostic and the winner is kept.
  kWarn = 1,
};

// A contribution that fails a check: "extension: invalid <kind> "<id>":
// <reason>", or "extension: invalid <kind> contribution: <reason>" without
// an id.
struct ValidationError {
  contrib::ContributionKind kind;
  std::string id;
  std::string reason;
  std::string Text() const;
};

// True when id is lower case and, for "mcp__...", names a server and a tool.
bool ValidToolID(std::string_view id);

class RuntimeSnapshot {
 public:
  uint64_t Generation() const { return generation_; }
  // The shared frozen catalog of the resolved contributions.
  const std::shared_ptr<const contrib::Catalog>& Catalog() const { return catalog_; }
  const std::string& SystemPrompt() const { return system_prompt_; }
  // The tools as the model sees them, sorted by name, description and
  // parameter bytes.
  std::vector<provider::ToolSchema> ToolSchemas() const { return tool_schemas_; }
  // Per interception point, its interceptors in run order.
  std::map<std::string, std::vector<contrib::Contribution>> InterceptorChain() const { return chain_; }
  // The owner of every claimed replacement slot.
  std::map<contrib::Slot, contrib::ContributionSource> Replacements() const { return replacements_; }
  // The conflicts the warn policy tolerated.
  std::vector<std::string> Diagnostics() const { return diagnostics_; }
  // SHA-256 (hex) over the system prompt and tool schemas together.
  const std::string& CacheHash() const { return cache_hash_; }
  // The system prompt's hash and the tool schemas' hash.
  std::pair<std::string, std::string> CacheShape() const { return {system_hash_, tools_hash_}; }

  // A copy under another generation.
  std::shared_ptr<const RuntimeSnapshot> WithGeneration(uint64_t generation) const;
  // The next generation after extension sidecars restarted: the old
  // catalog without the plug-in-scoped providers, strategies, UI actions
  // and interceptors, plus the live contributions (not validated, resolved
  // or checked for conflicts); chains rebuilt; slot owners of scope
  // "plugin" replaced by the live strategies' claims (a later one in
  // catalog order wins). Schemas, prompt, diagnostics and hashes carry
  // over.
  std::shared_ptr<const RuntimeSnapshot> WithLiveContributions(uint64_t generation,
                                                               const std::vector<contrib::Contribution>& live) const;

 private:
  friend class Builder;

  uint64_t generation_ = 0;
  std::shared_ptr<const contrib::Catalog> catalog_;
  std::string system_prompt_;
  std::vector<provider::ToolSchema> tool_schemas_;
  std::map<std::string, std::vector<contrib::Contribution>> chain_;
  std::map<contrib::Slot, contrib::ContributionSource> replacements_;
  std::vector<std::string> diagnostics_;
  std::string cache_hash_;
  std::string system_hash_;
  std::string tools_hash_;
};

// Makes the generation's runtime set; returning none gives the default (a
// set over a new, empty scope of the generation).
using Activator =
    std::function<Result<std::shared_ptr<RuntimeSet>>(const Context&, const std::shared_ptr<const RuntimeSnapshot>&)>;

struct BuildResult {
  std::shared_ptr<const RuntimeSnapshot> snapshot;
  std::shared_ptr<RuntimeSet> runtime_set;
};

class Builder {
 public:
  Builder& AddContributor(std::shared_ptr<contrib::Contributor> c);
  Builder& WithGeneration(uint64_t generation);
  Builder& WithSystemPrompt(std::string prompt);
  Builder& WithActivator(Activator activator);
  Builder& WithConflictPolicy(ConflictPolicy policy);

  // Discovers, trims the ids, validates (every failure, one per line),
  // resolves (conflicts, then slot claims, one per line), assembles and
  // activates. Errors: "extension: contributor %q: %w", the validation or
  // resolution texts, "extension: activate generation %d: %w". Does not
  // change the builder, so it may run again.
  Result<BuildResult> Build(const Context& ctx) const;

 private:
  std::vector<std::shared_ptr<contrib::Contributor>> contributors_;
  uint64_t generation_ = 0;
  std::string system_prompt_;
  Activator activator_;
  ConflictPolicy policy_ = ConflictPolicy::kStrict;
};

}  // namespace tw::extension
