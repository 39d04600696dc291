/*
 * Builds the planning agent's options, tools and conversation, and joins them to the executor in a
 * coordinator. The model is resolved first, so a bad planner model ends the build before anything
 * else is made. Settings then come from two sides: shared behaviour from the executor's options,
 * limits and price from the planner's own provider entry.
 */
#include "boot/planner.h"

#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/coordinator.h"
#include "agent/submit_plan.h"
#include "agent/tool_call.h"
#include "base/strings.h"
#include "boot/model_provider.h"
#include "boot/system_prompt.h"
#include "boot/tool_hooks.h"
#include "capability/audit.h"
#include "capability/ledger.h"
#include "capability/mcp_runtime.h"
#include "config/config.h"
#include "control/route_gate.h"
#include "hook/runner.h"
#include "memory/set.h"
#include "provider/provider.h"
#include "tool/registry.h"

namespace tw::boot {

Result<std::shared_ptr<agent::Coordinator>> buildPlanner(const plannerWiring& w) {
  const std::string ref(TrimSpace(w.cfg->agent.planner_model));
  // A null coordinator in a successful result means that the runtime has no planner; callers must
  // tell it apart from an error.
  if (ref.empty() || !w.executor) return std::shared_ptr<agent::Coordinator>();
  std::optional<ResolvedModelEntry> found = resolveOptionalEntry(w.resolver, *w.cfg, ref);
  if (!found) return Errorf("planner_model %q is not a configured provider", ref);
  // This points into found, which must therefore stay alive and unchanged until the price is read
  // at the end.
  const config::ProviderEntry* entry = &found->entry;
  const std::string model_ref = canonicalModelRef(*entry);
  Result<std::shared_ptr<provider::Provider>> prov = roleProvider(w.resolver, *entry, w.proxy);
  if (!prov.ok()) return Errorf("planner_model %q: %w", ref, prov.error());

  agent::AgentOptions po;
  // Only the fields named here are shared; the rest of the executor's options stay at their
  // defaults in the planner.
  if (w.executor_options) {
    const agent::AgentOptions& eo = *w.executor_options;
    po.gate = eo.gate;
    po.workspace_root = eo.workspace_root;
    po.tool_hooks = eo.tool_hooks;
    po.max_steps = eo.max_steps;
    po.max_steps_key = eo.max_steps_key;
    po.compact_ratio = eo.compact_ratio;
    po.compact_ratio_source = eo.compact_ratio_source;
    po.image_input = eo.image_input;
  }
  // This has to follow the copy above, since it replaces the executor's hooks.
  if (w.hooks) po.tool_hooks = NewToolHooks(w.hooks->ForRole("planner"));
  po.model_ref = model_ref;
  po.context_window = entry->context_window;
  po.max_output_tokens = entry->max_output_tokens;
  // The planner's own capability ledger and audit, and its own front end of
  // the capability runtime over them in place of the plain copy.
  po.capability_ledger = std::make_shared<capability::Ledger>();
  po.capability_audit = std::make_shared<capability::Audit>();
  std::shared_ptr<tool::Registry> registry = agent::PlannerToolRegistry(w.tools);
  if (registry->Get("use_capability") && w.mcp_runtime) {
    auto validate = [](const tool::ToolPtr& target, std::string_view args,
                       std::string_view capability_id) -> std::optional<std::string> {
      // The host check returns a flag and a message, while the front end expects an optional
      // error: no value means the arguments are valid.
      auto [invalid, message] = agent::hostValidateBeforeDispatch(target, args, capability_id);
      if (!invalid) return std::nullopt;
      return message;
    };
    registry->Add(capability::NewFrontend(w.mcp_runtime, po.capability_ledger, po.capability_audit, validate));
  }
  // The prompt must be set before the session is made from it and before po is moved into the
  // coordinator.
  po.system_prompt = plannerSystemPrompt(w.memory ? w.memory->SystemBlock() : std::string(), w.implicit_skills);
  agent::SessionPtr conversation = agent::NewSession(po.system_prompt);
  std::shared_ptr<agent::Coordinator> c =
      agent::NewCoordinatorWithPlannerPolicy(*prov, conversation, entry->price, std::move(registry), w.executor, w.sink,
                                             control::DecidePlannerRoute, w.cfg->agent.temperature, std::move(po));
  return c;
}

}  // namespace tw::boot
