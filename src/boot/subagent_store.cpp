/*
 * Builds the subagent store on a session service's nested child sessions, wires it to the
 * service's query, and settles leftover runs before handing it out. The order there matters: the
 * parent catalog and idle guard are installed before the clean-up runs, and the store is returned
 * only once that has succeeded. The remaining functions are stateless string resolution: a
 * subagent's name becomes a list of lookup keys, the keys pick a value from a map, and a child's
 * bare model name is qualified by its parent provider.
 */
#include "boot/subagent_store.h"

#include <algorithm>
#include <string>

#include "agent/subagent_store.h"
#include "base/strings.h"
#include "config/config.h"
#include "session/query.h"
#include "session/service.h"
#include "subagentpersist/store.h"

namespace tw::boot {

Result<std::shared_ptr<agent::SubagentStore>> newSubagentStore(const std::shared_ptr<session::Service>& service) {
  if (!service) return std::shared_ptr<agent::SubagentStore>();
  TW_ASSIGN_OR_RETURN(std::shared_ptr<session::Service> nested, service->Subagents());
  std::shared_ptr<agent::SubagentStore> store =
      agent::NewSubagentStore(std::make_shared<subagentpersist::Store>(std::move(nested)));
  if (!store) return store;
  if (std::shared_ptr<session::Query> query = service->Query()) {
    // The callbacks below stay with the store, so they hold the query and the service weakly. The
    // store thus keeps neither alive, and each call must lock again and cope with their being
    // gone.
    std::weak_ptr<session::Query> weak_query = query;
    std::weak_ptr<session::Service> weak_service = service;
    store->WithParentCatalog([weak_query](const Context& ctx, const std::string& id) -> Result<std::string> {
      std::shared_ptr<session::Query> q = weak_query.lock();
      if (!q) return Error::New("current parent session catalog is unavailable");
      return q->ParentSessionID(ctx, id);
    });
    // A parent this process holds open is maintained only before its first
    // execution; any other only while it is idle.
    store->WithParentIdleGuard(
        [weak_query, weak_service](const Context& ctx, const std::string& parent,
                                   const std::function<Error(const Context&)>& step) -> Result<bool> {
          std::shared_ptr<session::Query> q = weak_query.lock();
          std::shared_ptr<session::Service> s = weak_service.lock();
          // With either object gone the step is not run, and the answer is a plain false, not an
          // error as in the catalog callback.
          if (!q || !s) return false;
          // Borrows ctx and step by reference, so run must not outlive this call.
          auto run = [&ctx, &step]() -> Error { return step(ctx); };
          if (std::shared_ptr<session::Runtime> rt = s->Runtime(s->HostID(), parent)) {
            return q->BeforeFirstExecution(ctx, rt, run);
          }
          return q->WhileIdle(ctx, parent, run);
        });
  }
  Result<int> cleaned = store->CleanupStaleRunning();
  if (!cleaned.ok()) return Errorf("cleanup stale subagents: %w", cleaned.error());
  return store;
}

}  // namespace tw::boot

namespace tw::boot {

std::vector<std::string> SubagentModelKeys(std::string_view name) {
  const std::string trimmed(TrimSpace(name));
  std::vector<std::string> keys;
  if (trimmed.empty()) return keys;
  std::string underscored = trimmed;
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  std::string dashed = trimmed;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  // This order is the lookup priority, with the spelling as given first. "a-b_c" yields "a-b_c",
  // "a_b_c", "a-b-c"; "task" yields three equal strings, of which one is kept.
  for (const std::string* k : std::initializer_list<const std::string*>{&trimmed, &underscored, &dashed}) {
    if (std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(*k);
  }
  return keys;
}

std::string lookupByKeys(const std::map<std::string, std::string>& values, std::string_view name) {
  for (const std::string& key : SubagentModelKeys(name)) {
    auto it = values.find(key);
    if (it == values.end()) continue;
    // A blank value does not end the search; the next spelling still gets its turn.
    if (std::string v(TrimSpace(it->second)); !v.empty()) return v;
  }
  return "";
}

std::string firstNonEmpty(const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    if (std::string_view t = TrimSpace(v); !t.empty()) return std::string(t);
  }
  return "";
}

std::string childModelRef(const config::Config* cfg, const config::ProviderEntry* parent, std::string_view ref) {
  const std::string trimmed(TrimSpace(ref));
  // A slash marks a reference that already names its provider, so it is not prefixed again.
  if (!cfg || !parent || trimmed.empty() || trimmed.find('/') != std::string::npos) return trimmed;
  const std::vector<std::string> models = parent->ModelList();
  if (std::find(models.begin(), models.end(), trimmed) == models.end()) return trimmed;
  // A word that is both a model of the parent and a provider's name is read as the provider, hence
  // this check before qualifying.
  for (const config::ProviderEntry& p : cfg->providers) {
    if (p.name == trimmed) return trimmed;
  }
  return parent->name + "/" + trimmed;
}

generalSubagentDefaults generalSubagent(const config::Config& cfg, std::string_view default_effort) {
  auto entry = [](const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  };
  generalSubagentDefaults d;
  // A blank "task" entry counts as absent, because firstNonEmpty skips it and moves on to the
  // general setting.
  d.model = firstNonEmpty({entry(cfg.agent.subagent_models, "task"), cfg.agent.subagent_model});
  d.effort = firstNonEmpty({entry(cfg.agent.subagent_efforts, "task"), std::string(default_effort)});
  return d;
}

}  // namespace tw::boot
