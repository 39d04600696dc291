#include "boot/subagent_store.h"

#include <string>

#include "agent/subagent_store.h"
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
          if (!q || !s) return false;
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
