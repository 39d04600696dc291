/*
 * Feeds shell completion with models, session identifiers and catalogs: completionSources hands
 * over the lookup as a function, so configuration and sessions are read when a value is asked for,
 * while the catalog table is copied at once.
 */
#include "cli/completion.h"

#include <unistd.h>

#include <climits>

#include "cli/catalogs.h"
#include "cli/resume_target.h"
#include "config/config.h"
#include "config/load.h"
#include "session/persistence.h"

namespace tw::cli {

std::vector<std::string> modelRefs() {
  std::vector<std::string> out;
  Result<std::unique_ptr<config::Config>> cfg = config::Load();
  // A configuration that fails to load gives no candidates instead of an error message.
  if (!cfg.ok() || !*cfg) return out;
  for (const config::ProviderEntry& p : (*cfg)->providers) {
    if (!p.Configured()) continue;
    for (const std::string& m : p.ChatModelList()) out.push_back(p.name + "/" + m);
  }
  return out;
}

std::vector<std::string> completionSessionIDs() {
  std::vector<std::string> ids;
  for (const resumeEntry& e : canonicalResumeEntries(Background(), workingSessionDir())) {
    ids.push_back(e.session.session_id);
  }
  // Drops blanks and repeats but keeps the first-seen order, so the order of the entries survives.
  return complete::stableUniqueCompletionValues(ids);
}

std::vector<std::string> runtimeCompletionValues(complete::cliCompletionValueKind kind) {
  switch (kind) {
    case complete::completionValueModel:
      return modelRefs();
    case complete::completionValueSessionID:
      return completionSessionIDs();
    default:
      return {};
  }
}

complete::CompletionSources completionSources() {
  complete::CompletionSources s;
  s.values = runtimeCompletionValues;
  for (const catalogCommand& c : catalogCommands()) s.catalogs.push_back({c.name, c.completionFlags});
  return s;
}

}  // namespace tw::cli
