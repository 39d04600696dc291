// The tools a request offers, and the turn finalizer that may still run in
// a finalization round.

#include "agent/agent.h"
#include "agent/agent_internal.h"
#include "base/strings.h"
#include "provider/server_search.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace tw::agent {

// Gathers the "mcp__" tools that are registered but not visible to the provider. A null registry
// gives an empty list.
std::vector<provider::ToolSchema> deferredMCPSchemas(const tool::Registry* registry) {
  std::vector<provider::ToolSchema> out;
  if (!registry) return out;
  for (const std::string& name : registry->AllNames()) {
    if (!HasPrefix(name, "mcp__") || registry->ProviderVisible(name)) continue;
    tool::ToolPtr t = registry->Get(name);
    // A listed name for which Get returns nothing is skipped.
    if (!t) continue;
    provider::ToolSchema s;
    s.name = t->Name();
    s.description = t->Description();
    s.parameters = json::RawMessage(t->Schema());
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<provider::ToolSchema> Agent::providerToolSchemas() const {
  Impl& im = *impl_;
  if (!im.tools) return {};
  if (im.prov && !provider::SupportsTools(im.prov.get())) return {};
  std::vector<provider::ToolSchema> schemas = im.tools->Schemas();
  // Hidden schemas are collected only when native search is on; otherwise the request offers just
  // the registry's own list.
  if (!provider::NativeToolSearchEnabled(im.prov.get())) return schemas;
  return provider::ApplyNativeToolSearch(schemas, deferredMCPSchemas(im.tools.get()), im.prov.get());
}

// True only for exactly one call whose name resolves to one tool without rival candidates. With
// two calls the answer is false even if one of them is a finalizer.
bool Agent::singleTurnFinalizer(const std::vector<provider::ToolCall>& calls) const {
  if (!impl_->tools || calls.size() != 1) return false;
  tool::ResolvedName r = impl_->tools->ResolveCall(calls[0].name);
  if (!r.tool || !r.candidates.empty()) return false;
  return tool::Ability<turnFinalizer>(r.tool) != nullptr;
}

}  // namespace tw::agent
