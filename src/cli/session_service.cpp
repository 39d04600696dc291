#include "cli/session_service.h"

#include <map>
#include <mutex>
#include <string>

#include "base/path.h"
#include "config/paths.h"
#include "history/source.h"
#include "session/layout.h"
#include "session/persistence.h"
#include "session/service.h"

namespace tw::cli {

namespace {

struct serviceRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<session::Service>> byRoot;  // guarded by mu
  bool watch_listings = true;                                       // guarded by mu
};

serviceRegistry& registry() {
  // Never destroyed: the services live until the process ends.
  static serviceRegistry* r = new serviceRegistry;
  return *r;
}

}  // namespace

std::shared_ptr<session::Service> cliSessionService(std::string_view sessions_dir) {
  const std::string raw = session::RootForSessionDir(sessions_dir);
  if (raw.empty()) return nullptr;
  // Keyed by the cleaned root, so that spellings of one directory ("d",
  // "d/./", "d/sessions") share one service.
  const std::string root = CleanPath(raw);
  serviceRegistry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.byRoot.find(root); it != r.byRoot.end()) return it->second;
  auto persistence = std::make_shared<session::FilesystemPersistence>(root);
  if (!r.watch_listings) persistence->WithoutListingWatch();
  Result<std::shared_ptr<session::Service>> made = session::Service::NewService("local", std::move(persistence));
  if (!made.ok()) return nullptr;
  r.byRoot.emplace(root, *made);
  return *made;
}

void ListSessionStoresWithoutWatching() {
  serviceRegistry& r = registry();
  std::lock_guard lock(r.mu);
  r.watch_listings = false;
}

std::vector<history::Source> cliHistorySources() {
  history::Source global;
  global.Scope = "global";
  if (std::shared_ptr<session::Service> s = cliSessionService(config::SessionDir())) global.Query = s->Query();
  return {std::move(global)};
}

}  // namespace tw::cli
