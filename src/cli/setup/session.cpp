/*
 * Stages provider, key, access-list and default-model changes in memory and later writes them to
 * the configuration file in one commit. Edits are made in cfg at once, so that later steps and the
 * summary see them, and are also recorded as operations with the values before and after. The
 * commit loads the file afresh under locks, replays the operations in their recorded order and
 * stops with a conflict when a before value no longer holds. Staged keys are held twice: by
 * variable for the summary and by provider for the commit, so both maps must be kept in step.
 */
#include "cli/setup/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>

#include "base/strings.h"
#include "cli/setup/helpers.h"
#include "config/credential_commit.h"
#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/edits.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/pricing.h"
#include "config/render.h"
#include "i18n/messages.h"

namespace tw::cli::setup {

using config::Config;
using config::ProviderEntry;

namespace {

// Operations hold snapshots made by this one function, so that before and after values are
// compared like with like.
ProviderEntry snapshotOf(const ProviderEntry& e) {
  return config::ProviderEntryConfigSnapshot(e);
}

// A list that is not set reads as an empty one here. Code that must tell the two apart looks at
// accessDeclared or at the optional itself.
std::vector<std::string> accessList(const Config& cfg) {
  return cfg.desktop.provider_access.value_or(std::vector<std::string>{});
}

}  // namespace

// The text is copied before item is moved into the typed error. The type lets a caller tell a
// conflict from other failures.
Error conflictError(std::string item) {
  std::string text = item;
  return Error::Typed(providerSetupConflictError{std::move(item)}, std::move(text));
}

// Decides which providers summary() calls edited, by these seven fields alone. Whether an
// operation is recorded is decided by ProviderEntriesConfigEqual instead. The order of models
// counts.
bool providerSetupEqual(const ProviderEntry& a, const ProviderEntry& b) {
  return a.name == b.name && a.kind == b.kind && a.base_url == b.base_url && a.model == b.model &&
         a.models == b.models && a.default_model == b.default_model && a.api_key_env == b.api_key_env;
}

// Both sides are trimmed, so " a " in a hand-edited list matches "a"; upper and lower case still
// differ.
bool providerSetupAccessContains(const std::vector<std::string>& list, std::string_view name) {
  std::string_view want = TrimSpace(name);
  for (const std::string& item : list) {
    if (TrimSpace(item) == want) return true;
  }
  return false;
}

providerSetupSession newProviderSetupSessionForPath(Config cfg, std::string_view path) {
  providerSetupSession s;
  s.cfg = std::move(cfg);
  // The baseline has to be taken after cfg is in place and before the first edit, since summary()
  // measures all changes against it.
  s.resetProviderSummaryBaseline();
  s.originalDefault = s.cfg.default_model;
  s.projectScoped = !config::isUserConfigPath(path);
  Result<fileDeclarations> decl = InspectConfigFileDeclarations(path);
  if (decl.ok()) {
    s.accessDeclared = decl->providerAccessDeclared;
    s.declaredProviders = decl->providers;
  } else {
    // A file that cannot be inspected is treated as declaring the list, so
    // the session never starts one over it.
    s.accessDeclared = true;
  }
  return s;
}

// Null when there is no such provider. Treat the pointer as good only until cfg changes; upsert()
// and remove() take a snapshot before they edit for this reason.
const ProviderEntry* providerSetupSession::provider(std::string_view name) const {
  return cfg.Provider(name);
}

void providerSetupSession::resetProviderSummaryBaseline() {
  originalProviders.clear();
  for (const ProviderEntry& p : cfg.providers) originalProviders[p.name] = p;
}

// The pricing call edits cfg directly and does not say what it touched. The providers are
// therefore copied first and compared by name afterwards, and each difference becomes an ordinary
// operation that the commit can replay.
void providerSetupSession::applyDeepSeekOfficialDefaultPricing() {
  std::map<std::string, ProviderEntry> copies;
  for (const ProviderEntry& p : cfg.providers) copies[p.name] = p;
  config::ApplyDeepSeekOfficialDefaultPricing(cfg);
  for (const ProviderEntry& p : cfg.providers) {
    auto it = copies.find(p.name);
    if (it != copies.end() && config::ProviderEntriesConfigEqual(it->second, p)) {
      // Matched names leave the map, so that what remains after the loop are providers no longer
      // present.
      copies.erase(it);
      continue;
    }
    providerSetupOperation op;
    op.kind = providerSetupOpProvider;
    op.providerName = p.name;
    if (it != copies.end()) op.beforeProvider = snapshotOf(it->second);
    op.afterProvider = snapshotOf(p);
    operations.push_back(std::move(op));
    if (it != copies.end()) copies.erase(it);
  }
  // These had an entry before the call and none after it, so they are recorded as removals, that
  // is, without an afterProvider.
  for (const auto& [name, copy] : copies) {
    providerSetupOperation op;
    op.kind = providerSetupOpProvider;
    op.providerName = name;
    op.beforeProvider = snapshotOf(copy);
    operations.push_back(std::move(op));
  }
}

// Stages the entries one by one, replacing providers of the same name. An error stops at the
// failing entry, and those before it stay staged.
Error providerSetupSession::upsert(const std::vector<ProviderEntry>& entries) {
  for (const ProviderEntry& entry : entries) {
    std::optional<ProviderEntry> before;
    if (const ProviderEntry* old = provider(entry.name)) before = snapshotOf(*old);
    TW_TRY(cfg.UpsertProvider(entry));
    // The entry is read back, so the operation records what cfg really holds after the call, not
    // what was passed in.
    const ProviderEntry* stored = provider(entry.name);
    if (stored == nullptr) return Errorf("provider %q vanished after upsert", entry.name);
    ProviderEntry after = snapshotOf(*stored);
    // Storing an identical entry records nothing, so it does not by itself give the commit
    // anything to do.
    if (!before || !config::ProviderEntriesConfigEqual(*before, after)) {
      providerSetupOperation op;
      op.kind = providerSetupOpProvider;
      op.providerName = entry.name;
      op.beforeProvider = std::move(before);
      op.afterProvider = std::move(after);
      operations.push_back(std::move(op));
    }
    // A provider that was removed and is now back must not be listed as removed; the summary
    // compares it with its baseline again.
    removed.erase(entry.name);
    // A copy, because repairing the default may change cfg while the entry is still being read.
    ProviderEntry copy = *stored;
    repairDanglingDefaultFor(copy);
  }
  return {};
}

// Checks all names before staging any, so a clash leaves the session untouched. New names join the
// same set, so two entries called "a" are refused even when the session has no "a" yet.
Error providerSetupSession::add(const std::vector<ProviderEntry>& entries) {
  std::set<std::string> names;
  for (const ProviderEntry& p : cfg.providers) names.insert(p.name);
  for (const ProviderEntry& e : entries) {
    if (!names.insert(e.name).second) return Errorf(i18n::Current().SetupProviderExistsFmt, e.name);
  }
  return upsert(entries);
}

Error providerSetupSession::remove(std::string_view name) {
  const ProviderEntry* found = provider(name);
  if (found == nullptr) return Errorf("remove provider: no provider %q", name);
  // Copied before the removal, because found refers to the entry that is about to go.
  ProviderEntry before = snapshotOf(*found);
  TW_TRY(cfg.RemoveProvider(name));
  providerSetupOperation op;
  op.kind = providerSetupOpProvider;
  op.providerName = std::string(name);
  op.beforeProvider = before;
  operations.push_back(std::move(op));
  typedKeyEnv.erase(std::string(name));
  // A key staged for the removed provider goes with it: left behind, it
  // would name a provider that no longer exists and refuse every save. The
  // value staged under its variable stays only while another provider
  // with a staged key still reads that variable.
  pendingConnectionCredentials.erase(std::string(name));
  const std::string variable(TrimSpace(before.api_key_env));
  if (!variable.empty()) {
    bool still_used = false;
    // Example: A and B both read K and both have a staged key. Removing A keeps the value under K
    // because of B; removing B as well drops it. The loop runs after RemoveProvider, so the
    // removed provider no longer counts.
    for (const ProviderEntry& p : cfg.providers) {
      if (pendingConnectionCredentials.count(p.name) && TrimSpace(p.api_key_env) == variable) still_used = true;
    }
    if (!still_used) pendingCredentials.erase(variable);
  }
  removeProviderAccess(name);
  // Only providers from the baseline are reported as removed. One added in this session simply
  // disappears from the summary.
  if (originalProviders.count(std::string(name))) removed.insert(std::string(name));
  return {};
}

void providerSetupSession::addProviderAccess(const std::vector<ProviderEntry>& entries) {
  if (entries.empty()) return;
  std::vector<std::string> before = accessList(cfg);
  // The first addition starts the list. For a project file it is seeded with the declared
  // providers that are configured and have a model. The start is an operation of its own, because
  // the replay seeds again from what the file declares at that time.
  if (!accessDeclared && before.empty()) {
    std::vector<std::string> start;
    if (projectScoped) {
      for (const std::string& name : declaredProviders) {
        const ProviderEntry* p = provider(name);
        if (p != nullptr && p->Configured() && config::providerHasAnyModel(*p)) start.push_back(name);
      }
    }
    cfg.desktop.provider_access = std::move(start);
    accessDeclared = true;
    providerSetupOperation op;
    op.kind = providerSetupOpAccessDeclared;
    op.projectScoped = projectScoped;
    operations.push_back(std::move(op));
    // Read again so that seeded names count as already present. Otherwise each would be recorded
    // as an addition too, and the replay, having just seeded it, would report a conflict.
    before = accessList(cfg);
  }
  // Reached without a list when the file counts as declaring one but cfg holds none, for instance
  // after a failed inspection.
  if (!cfg.desktop.provider_access) cfg.desktop.provider_access.emplace();
  std::vector<std::string>& list = *cfg.desktop.provider_access;
  for (const ProviderEntry& e : entries) {
    std::string name(TrimSpace(e.name));
    if (!name.empty() && !providerSetupAccessContains(list, name)) list.push_back(std::move(name));
  }
  accessDeclared = true;
  recordAccessTransition(before);
}

// Does nothing when there is no list or an empty one. Removing the last name leaves an empty list,
// not an unset one.
void providerSetupSession::removeProviderAccess(std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  if (name.empty() || !cfg.desktop.provider_access || cfg.desktop.provider_access->empty()) return;
  std::vector<std::string> before = *cfg.desktop.provider_access;
  std::vector<std::string> kept;
  for (const std::string& item : before) {
    if (TrimSpace(item) != name) kept.push_back(item);
  }
  *cfg.desktop.provider_access = std::move(kept);
  recordAccessTransition(before);
}

// Records one operation for each name whose membership changed. From {a, b} to {b, c}, a goes from
// true to false, c from false to true, and b gives nothing. A new order or a repeated name alone
// records nothing.
void providerSetupSession::recordAccessTransition(const std::vector<std::string>& before) {
  const std::vector<std::string> now = accessList(cfg);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const std::vector<std::string>* list : {&before, &now}) {
    for (const std::string& item : *list) {
      std::string name(TrimSpace(item));
      if (!name.empty() && seen.insert(name).second) names.push_back(std::move(name));
    }
  }
  for (const std::string& name : names) {
    bool was = providerSetupAccessContains(before, name);
    bool is = providerSetupAccessContains(now, name);
    if (was == is) continue;
    providerSetupOperation op;
    op.kind = providerSetupOpAccess;
    op.accessName = name;
    op.beforeBool = was;
    op.afterBool = is;
    operations.push_back(std::move(op));
  }
}

Error providerSetupSession::setCredentialForProviders(const std::vector<std::string>& providers,
                                                      std::string_view raw_variable, std::string_view value) {
  const std::string variable(TrimSpace(raw_variable));
  if (!config::IsValidCredentialKey(variable)) return Errorf("invalid API key variable name %q", variable);
  // The key has to fit on one line, so a pasted line break is refused before anything is staged.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return Errorf("API key for %s contains a newline", variable);
  }
  pendingCredentials[variable] = std::string(value);
  for (const std::string& raw : providers) {
    const std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    const ProviderEntry* p = provider(name);
    if (p == nullptr) return Errorf("unknown provider %q", name);
    providerSetupOperation op;
    op.kind = providerSetupOpProvider;
    op.providerName = name;
    op.beforeProvider = snapshotOf(*p);
    // Before and after are equal on purpose: the operation changes no setting, but makes the
    // replay check that the provider is still the one the key was entered for.
    op.afterProvider = op.beforeProvider;
    operations.push_back(std::move(op));
    pendingConnectionCredentials[name] = std::string(value);
  }
  return {};
}

Error providerSetupSession::setDefaultModel(std::string_view reference) {
  const std::string before = cfg.default_model;
  TW_TRY(cfg.SetDefaultModel(reference));
  if (cfg.default_model != before) {
    providerSetupOperation op;
    op.kind = providerSetupOpDefaultModel;
    op.beforeString = before;
    // The value recorded is what SetDefaultModel stored, which need not be spelled like the
    // reference passed in.
    op.afterString = cfg.default_model;
    operations.push_back(std::move(op));
  }
  return {};
}

// Acts only when the default names this provider, the provider has a model and the reference no
// longer resolves. Example: the default is "p/m1" and p was edited to offer only m2; the default
// is then set anew from p. A failure is printed and does not undo the edit.
void providerSetupSession::repairDanglingDefaultFor(const ProviderEntry& entry) {
  if (!config::ModelRefsProvider(cfg.default_model, entry.name)) return;
  if (!config::providerHasAnyModel(entry)) return;
  if (cfg.ResolveModel(cfg.default_model)) return;
  if (Error err = setDefaultModel(entry.name)) std::fprintf(stderr, "%s\n", err.Message().c_str());
}

bool providerSetupSession::providerUsable(const ProviderEntry* entry) const {
  if (entry == nullptr || !config::providerHasAnyModel(*entry)) return false;
  if (entry->Configured()) return true;
  // A key staged in this session counts although Configured() does not see it yet; an empty staged
  // value does not.
  auto it = pendingConnectionCredentials.find(entry->name);
  return it != pendingConnectionCredentials.end() && !it->second.empty();
}

bool providerSetupSession::defaultModelUsable() const {
  std::optional<ProviderEntry> resolved = cfg.ResolveModel(cfg.default_model);
  // The resolved entry serves only for its name; the check is made on the entry held in cfg.
  return resolved && providerUsable(provider(resolved->name));
}

// Leaves a working default alone. Otherwise the first usable provider in the given order takes
// over. Keys must be staged before this call, or a provider that depends on one is passed over.
void providerSetupSession::promoteDefaultToNewProviders(const std::vector<ProviderEntry>& entries) {
  if (defaultModelUsable()) return;
  for (const ProviderEntry& e : entries) {
    // An Error is true on failure, so the negated call means success and ends the search; after a
    // failure the next entry is tried.
    if (providerUsable(provider(e.name)) && !setDefaultModel(e.name)) return;
  }
}

std::vector<std::string> providerSetupSession::summary() const {
  const i18n::Messages& m = i18n::Current();
  std::vector<std::string> added, edited, lines;
  for (const ProviderEntry& p : cfg.providers) {
    auto it = originalProviders.find(p.name);
    if (it == originalProviders.end()) {
      added.push_back(p.name);
    } else if (!providerSetupEqual(it->second, p)) {
      edited.push_back(p.name);
    }
  }
  if (!added.empty()) lines.push_back(Sprintf(m.SetupSummaryAddedFmt, Join(added, ", ")));
  if (!edited.empty()) lines.push_back(Sprintf(m.SetupSummaryEditedFmt, Join(edited, ", ")));
  if (!removed.empty()) lines.push_back(Sprintf(m.SetupSummaryRemovedFmt, Join(removed, ", ")));
  if (cfg.default_model != originalDefault) lines.push_back(Sprintf(m.SetupSummaryDefaultFmt, cfg.default_model));
  if (!pendingCredentials.empty()) {
    // Counts variables, not providers: two providers sharing one variable make one key.
    lines.push_back(Sprintf(m.SetupSummaryKeysFmt, static_cast<int64_t>(pendingCredentials.size())));
  }
  if (lines.empty()) lines.push_back(m.SetupSummaryNoChanges);
  return lines;
}

// Applies the operations to a freshly loaded configuration. Each one sees the effects of those
// before it, so adding p and then editing it works: the first expects no p, the second expects the
// p just added. On an error target may be half changed and must be discarded.
Error providerSetupSession::replayOperations(Config& target, bool& declared,
                                             const std::vector<std::string>& declared_providers) const {
  for (const providerSetupOperation& op : operations) {
    switch (op.kind) {
      case providerSetupOpProvider: {
        const ProviderEntry* now = target.Provider(op.providerName);
        // Without a before value the provider must be absent; with one it must be present and
        // equal. Anything else means the file changed since the session read it.
        bool holds = op.beforeProvider
                         ? (now != nullptr && config::ProviderEntriesConfigEqual(*now, *op.beforeProvider))
                         : now == nullptr;
        if (!holds) return conflictError(Sprintf("provider %q", op.providerName));
        if (op.afterProvider) {
          if (Error err = target.UpsertProviderPreservingRuntime(*op.afterProvider)) {
            return Errorf("replay provider %q: %w", op.providerName, err);
          }
        } else if (Error err = target.RemoveProvider(op.providerName)) {
          return Errorf("replay remove provider %q: %w", op.providerName, err);
        }
        break;
      }
      case providerSetupOpDefaultModel:
        if (target.default_model != op.beforeString) return conflictError("default_model");
        if (Error err = target.SetDefaultModel(op.afterString)) return Errorf("replay default_model: %w", err);
        break;
      case providerSetupOpLanguage:
        if (target.language != op.beforeString) return conflictError("language");
        target.language = op.afterString;
        break;
      case providerSetupOpAccessDeclared: {
        // If the file has gained a list in the meantime, starting one would overwrite it.
        if (declared) return conflictError("desktop.provider_access");
        std::vector<std::string> start;
        if (op.projectScoped) {
          for (const std::string& name : declared_providers) {
            const ProviderEntry* p = target.Provider(name);
            if (p != nullptr && p->Configured() && config::providerHasAnyModel(*p)) start.push_back(name);
          }
        }
        target.desktop.provider_access = std::move(start);
        declared = true;
        break;
      }
      case providerSetupOpAccess: {
        if (providerSetupAccessContains(accessList(target), op.accessName) != op.beforeBool) {
          return conflictError(Sprintf("desktop.provider_access[%q]", op.accessName));
        }
        if (!target.desktop.provider_access) target.desktop.provider_access.emplace();
        std::vector<std::string>& list = *target.desktop.provider_access;
        if (op.afterBool) {
          // Needs no test for duplicates: the check above has shown that the name is missing,
          // since access operations are recorded only when membership changes.
          list.push_back(op.accessName);
        } else {
          std::vector<std::string> kept;
          for (const std::string& item : list) {
            if (TrimSpace(item) != TrimSpace(op.accessName)) kept.push_back(item);
          }
          list = std::move(kept);
        }
        break;
      }
      default:
        return Errorf("unknown provider setup operation %d", static_cast<int64_t>(op.kind));
    }
  }
  return {};
}

// A file that does not exist is a normal result with exists false, which keeps it apart from an
// empty file. Other failures are returned as errors.
Result<fileSnapshot> readProviderSetupFileSnapshot(std::string_view path) {
  fileSnapshot snap;
  const std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return snap;
    return ErrnoError("open", p, errno);
  }
  scopeExit close_fd([fd] { ::close(fd); });
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has failed only for the moment and is tried again.
      if (errno == EINTR) continue;
      return ErrnoError("read", p, errno);
    }
    if (n == 0) break;
    snap.content.append(buf, static_cast<size_t>(n));
  }
  snap.exists = true;
  return snap;
}

Result<bool> commitProviderSetupSession(const providerSetupSession& s, std::string_view path) {
  // Returns false without taking a lock when nothing is staged; true means that the file was
  // written.
  if (s.operations.empty() && s.pendingConnectionCredentials.empty()) return false;
  const std::string file(path);
  // The configuration lock is taken before the credential lock. Scope exits run in reverse, so the
  // credential lock is released first.
  TW_ASSIGN_OR_RETURN(config::ReleaseFunc unlock_config, config::LockConfigFilesEdits({file}));
  scopeExit release_config([&] { unlock_config(); });
  TW_ASSIGN_OR_RETURN(std::function<void()> unlock_credentials, config::LockUserCredentialEdits());
  scopeExit release_credentials([&] { unlock_credentials(); });

  // Taken before the configuration is loaded, so that a change made during loading also shows up
  // in the comparison before the save.
  TW_ASSIGN_OR_RETURN(fileSnapshot before, readProviderSetupFileSnapshot(file));
  TW_ASSIGN_OR_RETURN(fileDeclarations decl, InspectConfigFileDeclarations(file));
  TW_ASSIGN_OR_RETURN(std::unique_ptr<Config> target, config::LoadForEditReadOnlyStrict(file));
  TW_TRY(target->BeginModelCredentialCommitLocked(file, "cli-setup"));
  // Withdraws staged keys that were not published; runs before the locks go.
  scopeExit cleanup([&] { target->CleanupStagedModelCredentialsLocked(file); });

  // Has to be rendered before the replay, as it stands for the file without this session's changes
  // and is passed to the save.
  const std::string baseline = config::RenderTOMLForScope(target.get(), "user");
  bool declared = decl.providerAccessDeclared;
  TW_TRY(s.replayOperations(*target, declared, decl.providers));

  for (const auto& [name, value] : s.pendingConnectionCredentials) {
    const ProviderEntry* p = target->Provider(name);
    if (p == nullptr) return conflictError(Sprintf("provider %q", name));
    std::string variable;
    auto typed = s.typedKeyEnv.find(name);
    // A typed variable name is used as it is only while the provider still carries it. After a
    // later change of variable, the key takes the rotation branch instead.
    if (typed != s.typedKeyEnv.end() && !typed->second.empty() && typed->second == p->api_key_env) {
      TW_ASSIGN_OR_RETURN(variable, target->StageNamedModelCredentialLocked(typed->second, name, value));
    } else {
      TW_ASSIGN_OR_RETURN(variable, target->RotateModelCredentialLocked({name}, value));
    }
    // Looked up again rather than through p, because staging the key works on target and may have
    // changed it. The entry then gets the variable that the staging call returned.
    ProviderEntry entry = *target->Provider(name);
    entry.api_key_env = variable;
    TW_TRY(target->UpsertProvider(std::move(entry)));
  }

  // The locks bind only programs that take them. An editor that does not could have saved
  // meanwhile, so existence and content are compared once more just before writing.
  TW_ASSIGN_OR_RETURN(fileSnapshot after, readProviderSetupFileSnapshot(file));
  if (after.exists != before.exists || after.content != before.content) return conflictError("configuration file");
  TW_TRY(target->SaveModelSettingsTo(file, baseline));
  TW_TRY(target->MarkModelCredentialConfigCommittedLocked(file));
  // Loads the saved file again, strictly, only to see that it can be read. Completing the
  // credential commit comes last, so a file that fails here leaves it incomplete.
  TW_TRY(config::LoadForEditReadOnlyStrict(file));
  TW_TRY(target->CompleteModelCredentialCommitLocked());
  return true;
}

}  // namespace tw::cli::setup
