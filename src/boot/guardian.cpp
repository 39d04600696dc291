/*
 * Turns the configured guardian model reference into a reviewer session, or into a null one when
 * no reference is set. The reference is resolved to a provider entry and the entry to a provider,
 * which is then joined with a policy text and a read-only selection of the runtime's tools. A
 * failure at either step returns at once, so the notice on the sink goes out only for a session
 * that was made.
 */
#include "boot/guardian.h"

#include <string>
#include <vector>

#include "agent/read_only_registry.h"
#include "base/strings.h"
#include "boot/model_provider.h"
#include "config/config.h"
#include "event/event.h"
#include "guardian/guardian.h"
#include "provider/provider.h"

namespace tw::boot {

namespace {

// The guardian never reaches these, though some of them read only.
const std::vector<std::string> kGuardianExcludedTools = {"spawn_agents",
                                                         "task",
                                                         "read_only_task",
                                                         "run_skill",
                                                         "read_only_skill",
                                                         "explore",
                                                         "research",
                                                         "review",
                                                         "security_review",
                                                         "read_skill",
                                                         "parallel_tasks",
                                                         "fleet",
                                                         "read_subagent_result",
                                                         "set_session_title",
                                                         "install_skill",
                                                         "install_source",
                                                         "slash_command"};

}  // namespace

Result<std::shared_ptr<guardian::Session>> buildGuardian(const guardianWiring& w) {
  const std::string ref(TrimSpace(w.cfg->agent.guardian_model));
  // A blank setting is a success with a null session, so a caller must test the pointer as well as
  // the result.
  if (ref.empty()) return std::shared_ptr<guardian::Session>();
  std::optional<ResolvedModelEntry> found = resolveOptionalEntry(w.resolver, *w.cfg, ref);
  if (!found) return Errorf("guardian_model %q is not a configured provider", ref);
  // Points into `found`, which must therefore live until the notice below has read the model name.
  const config::ProviderEntry* g = &found->entry;
  Result<std::shared_ptr<provider::Provider>> prov = roleProvider(w.resolver, *g, w.proxy);
  if (!prov.ok()) return Errorf("guardian_model %q: %w", ref, prov.error());
  std::string policy(guardian::Policy());
  // kShortPolicy is used only when Policy() returns nothing.
  if (policy.empty()) policy = std::string(guardian::kShortPolicy);
  std::shared_ptr<guardian::Session> reviewer =
      guardian::NewSession(*prov, agent::FilterReadOnlyRegistry(w.tools, kGuardianExcludedTools), std::move(policy),
                           canonicalModelRef(*g), g->price, w.cfg->agent.guardian_temperature, w.sink);
  // The sink is optional; without it the session is built just the same. The text shows the
  // resolved entry's model, which need not be spelled like the configured reference.
  if (w.sink) {
    event::Event e;
    e.kind = event::Kind::kNotice;
    e.text = Sprintf("guardian enabled · model=%s", {g->model});
    e.level = event::kLevelInfo;
    w.sink->Emit(std::move(e));
  }
  return reviewer;
}

}  // namespace tw::boot
