// Team secrets: an agent's request for one, the environment a command of a
// seat gets of the secrets it references, and the masking of every value
// the team's secrets hold. Values live only in the slot store; they pass
// through here into a command's environment and into the mask, never into
// an error, a log line or a file.

#include <map>
#include <mutex>
#include <shared_mutex>

#include "secrets/mask.h"
#include "team/seat.h"
#include "team/secretref/secretref.h"
#include "teamroster/secretbook.h"
#include "tool/bindings.h"

namespace tw::team {

const Error kErrSecretsUnavailable = Error::Sentinel("Team secrets are unavailable until complete masking is active");
const Error kErrSecretOutsidePrivate = Error::Sentinel("request a secret in your own private Team conversation");
const Error kErrSecretNotAuthorized = Error::Sentinel(
    "this member is not authorized for a referenced Team secret; request authorization in its private chat");
const Error kErrSecretSlotUnavailable = Error::Sentinel("referenced Team secret credential slot is unavailable");
const Error kErrSubagentSecret = Error::Sentinel("task subagents cannot borrow a Team secret identity");
const Error kErrSecretShell = Error::Sentinel(
    "this shell cannot receive Team secrets; use POSIX direct variables or PowerShell $env:TARNWICK_SECRET_NAME");

namespace {

// Checked against the requests already in the book before a new one is added: with 31 there the
// next is stored, with 32 it is refused.
constexpr size_t kMaxRequestsPerAgent = 32;
constexpr size_t kMinRequestID = 8;
constexpr size_t kMaxRequestID = 128;
// The mask leaves values this short alone, so a command never gets one.
constexpr size_t kMinSecretValue = 4;

std::string maskLabel(std::string_view dir) {
  return "team:" + std::string(dir);
}

// The installs of each team directory in this process.
struct MaskInstalls {
  std::mutex mu;
  std::map<std::string, int, std::less<>> counts;  // guarded by mu
};

// Not destroyed at exit, so a release callback that runs during static destruction still finds a
// live mutex and map.
MaskInstalls& installs() {
  static MaskInstalls* m = new MaskInstalls();  // used until exit
  return *m;
}

// A secret with no agents list is open to nobody, the same as one with an empty list. Access comes
// from an exact match on the agent id.
bool mayUse(const teamroster::TeamSecret& s, std::string_view agent) {
  if (!s.agents) return false;
  for (const auto& a : *s.agents) {
    if (a == agent) return true;
  }
  return false;
}

}  // namespace

// The callback is tested before it is called, so a service built without one reports false instead
// of invoking an empty callable.
bool Service::SecretsAvailable() const {
  return secret_slots_ && secrets_ready_ && secrets_ready_();
}

// Checks that need no storage come first, then the roster, then the book. The write goes through
// MutateTeamSecrets, whose callback decides whether a new entry is added.
Error Service::RequestSecret(const Context& ctx, std::string_view name, std::string_view purpose,
                             std::string_view request_id, const Caller& caller) {
  if (!SecretsAvailable()) return kErrSecretsUnavailable;
  if (!caller.Group.empty()) return kErrSecretOutsidePrivate;
  // The name must already be in normalized form. It is compared with its normalized spelling
  // rather than repaired, so "npm_token" is refused instead of being stored as something the agent
  // did not type.
  if (name.empty() || teamroster::NormalizeSecretName(name) != name || purpose.size() > teamroster::kMaxSecretPurpose ||
      request_id.size() < kMinRequestID || request_id.size() > kMaxRequestID) {
    return teamroster::kErrInvalid;
  }
  // Held from the roster check through the write, so code that takes configuration_ exclusively
  // cannot change the roster between the two.
  std::shared_lock config(configuration_);
  TW_ASSIGN_OR_RETURN(teamroster::Roster roster, teamroster::Load(store_));
  if (!roster.FindAgent(caller.Agent)) return teamroster::kErrNoSuchAgent;
  TW_ASSIGN_OR_RETURN(teamroster::TeamSecretBook book, teamroster::TeamSecrets(store_));
  // The agent id is part of the key, so two agents may pick the same request id without colliding.
  // The digest ties that key to one name and purpose: a retry with both unchanged succeeds, and
  // reuse for something else is refused.
  const std::string key = caller.Agent + ":" + std::string(request_id);
  const std::string digest = std::string(name) + ":" + std::string(purpose);
  auto written = teamroster::MutateTeamSecrets(ctx, store_, book.revision, key, digest,
                                               [&](teamroster::TeamSecretBook& b) -> Error {
                                                 size_t mine = 0;
                                                 // This counts on the book handed to the callback,
                                                 // not on the copy loaded above. A request by the
                                                 // same agent for the same name ends the edit
                                                 // successfully before the limit is looked at, so
                                                 // repeating a request works even for an agent that
                                                 // already has 32.
                                                 for (const auto& r : b.requests) {
                                                   if (r.agent != caller.Agent) continue;
                                                   if (r.name == name) return Error();
                                                   ++mine;
                                                 }
                                                 if (mine >= kMaxRequestsPerAgent) return teamroster::kErrInvalid;
                                                 teamroster::TeamSecretRequest r;
                                                 r.id = teamroster::NewSecretRequestID();
                                                 r.agent = caller.Agent;
                                                 r.name = std::string(name);
                                                 r.purpose = std::string(purpose);
                                                 r.at.value = now();
                                                 b.requests.push_back(std::move(r));
                                                 return Error();
                                               });
  if (!written.ok()) return written.error();
  // Released before the notification, so whatever changed() triggers can take configuration_
  // itself without deadlocking.
  config.unlock();
  changed();
  return Error();
}

// Returns "NAME=value" entries for the secrets the command really references, or an error and no
// entries. The cheap text search comes first, then the masking checks, then who is asking, and the
// slots are read last.
Result<std::vector<std::string>> Service::CommandSecretEnvironment(const Context& ctx, std::string_view agent_id,
                                                                   std::string_view kind, std::string_view shell,
                                                                   std::string_view command) const {
  std::vector<std::string> entries;
  // Comes before the readiness check so that ordinary commands keep running while masking is down.
  // The search is plain text, so a mention in a shell comment still goes through the checks below.
  if (command.find(secretref::kSecretEnvPrefix) == std::string_view::npos) return entries;
  if (!SecretsAvailable()) return kErrSecretsUnavailable;
  // A complete refresh: every watched source, this team's included, has
  // just been read, and a failed one blocks every command.
  (void)secrets::Masker();
  // Must follow the refresh above, because it reports what that pass found. A source that failed
  // before and now reads again stops blocking here.
  TW_TRY(secrets::BoundaryError());
  if (tool::SubagentDepth(ctx) > 0) return kErrSubagentSecret;
  TW_ASSIGN_OR_RETURN(teamroster::Roster roster, teamroster::Load(store_));
  if (!roster.FindAgent(agent_id)) return teamroster::kErrNoSuchAgent;
  std::vector<std::string> names;
  // The kind selects the parser. The shell path matters for PowerShell alone, whose parser is
  // given it.
  if (kind == "sh" || kind == "zsh" || kind == "bash") {
    TW_ASSIGN_OR_RETURN(names, secretref::ReferencedPOSIXSecrets(command));
  } else if (kind == "powershell") {
    TW_ASSIGN_OR_RETURN(names, secretref::ReferencedPowerShellSecrets(ctx, shell, command));
  } else {
    return kErrSecretShell;
  }
  // The prefix occurred in the text but not as a real reference, for example in a comment: the
  // command runs with nothing added.
  if (names.empty()) return entries;
  TW_ASSIGN_OR_RETURN(teamroster::TeamSecretBook book, teamroster::TeamSecrets(store_));
  for (const std::string& name : names) {
    const teamroster::TeamSecret* secret = nullptr;
    for (const auto& s : book.secrets) {
      if (s.name == name) {
        secret = &s;
        break;
      }
    }
    // An unknown name and a secret the agent may not use give the same error, so the reply does
    // not reveal which names exist.
    if (!secret || !mayUse(*secret, agent_id)) return kErrSecretNotAuthorized;
    // The slot's own error may name the slot store's paths: it stays here.
    auto value = secret_slots_->Read(secret->slot);
    if (!value.ok() || value->size() < kMinSecretValue) return kErrSecretSlotUnavailable;
    // For REGISTRY the entry reads TARNWICK_SECRET_REGISTRY=value. A failure on a later name drops
    // the entries gathered so far, so a command gets the full set or none.
    entries.push_back(std::string(secretref::kSecretEnvPrefix) + name + "=" + *value);
  }
  return entries;
}

Result<std::vector<std::string>> Seat::CommandSecretEnvironment(const Context& ctx, std::string_view kind,
                                                                std::string_view shell,
                                                                std::string_view command) const {
  // Repeated here ahead of the null check, so a seat without a service can still run commands that
  // mention no secret.
  if (command.find(secretref::kSecretEnvPrefix) == std::string_view::npos) return std::vector<std::string>{};
  if (!service_) return kErrSecretsUnavailable;
  return service_->CommandSecretEnvironment(ctx, ref_.agent_id, kind, shell, command);
}

void WatchSecretValues(std::string_view dir, std::shared_ptr<SecretSlots> slots) {
  teamroster::Store store{std::string(dir)};
  secrets::WatchValuesChecked(
      maskLabel(dir),
      [store = std::move(store), slots = std::move(slots)](std::vector<secrets::Labeled>& out) -> Error {
        auto book = teamroster::TeamSecrets(store);
        if (!book.ok()) return book.error();
        // Without slots the source reports an error on each refresh, which blocks commands that
        // use secrets rather than leaving values unmasked unnoticed.
        if (!slots) return Error::New("team secret slots are unavailable");
        // Failures are collected instead of ending the pass, so one unreadable slot does not keep
        // the other values out of the mask.
        std::vector<Error> failed;
        auto read = [&](const std::string& name, const std::string& slot) {
          auto value = slots->Read(slot);
          if (value.ok()) {
            out.push_back({name, std::move(*value)});
          } else {
            failed.push_back(value.error());
          }
        };
        for (const auto& s : book->secrets) read(s.name, s.slot);
        // Replaced values stay masked too, since old output may still contain them.
        for (const auto& r : book->retired) read(r.name, r.slot);
        return Join(std::move(failed));
      });
}

// Installs are counted per directory string. The first one registers the watcher, and the slots
// passed by later ones are not used. Call the returned function once per install, because each
// call takes one off the shared count.
std::function<void()> InstallSecretValues(std::string_view dir, std::shared_ptr<SecretSlots> slots) {
  MaskInstalls& m = installs();
  const std::string key(dir);
  {
    std::lock_guard lock(m.mu);
    int& count = m.counts[key];
    if (count == 0) WatchSecretValues(key, std::move(slots));
    ++count;
  }
  return [key] {
    MaskInstalls& m = installs();
    std::lock_guard lock(m.mu);
    auto it = m.counts.find(key);
    if (it == m.counts.end()) return;
    if (--it->second > 0) return;
    m.counts.erase(it);
    // Done while the lock is held. Otherwise a new install of the same directory could register
    // between the erase and this call and then lose its watcher.
    secrets::UnwatchValues(maskLabel(key));
  };
}

}  // namespace tw::team
