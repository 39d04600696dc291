/*
 * Loads, validates and rewrites the team's roster as one JSON document. All writes go through
 * lockedUpdate, which loads the roster under the lock, lets a callback edit it in memory, trims
 * names, validates the whole and only then writes; an error at any step before the write leaves
 * the file as it was. Update, UpdateAt and Mutate differ in how they check the revision, and
 * Mutate also records receipts so that a repeated request is answered from the first one. Loading
 * validates as well, but without refusing a roster for its size.
 */
#include "teamroster/roster.h"

#include <utf8proc.h>

#include <set>

#include "agentpreset/preset.h"
#include "base/path.h"
#include "base/strings.h"

namespace tw::teamroster {

TW_JSON_DEFINE(Avatar);
TW_JSON_DEFINE(Part);
TW_JSON_DEFINE(Agent);
TW_JSON_DEFINE(Group);
TW_JSON_DEFINE(MutationReceipt);
TW_JSON_DEFINE(TeamPreferences);
TW_JSON_DEFINE(Roster);

namespace {

const Error kErrMutationReplay = Error::Sentinel("team mutation replay");

bool runeFoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  auto ia = static_cast<utf8proc_int32_t>(a);
  auto ib = static_cast<utf8proc_int32_t>(b);
  // Both mappings are tried because some characters meet in only one. The Greek small sigma and
  // final sigma have different lower-case forms but share one capital.
  return utf8proc_tolower(ia) == utf8proc_tolower(ib) || utf8proc_toupper(ia) == utf8proc_toupper(ib);
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    if (!runeFoldEqual(ra.rune, rb.rune)) return false;
    // Each side advances by its own rune size, since two characters that match may differ in byte
    // length.
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  // Both must be used up: "Ana" against "Anab" stops with "b" left over and is unequal.
  return a.empty() && b.empty();
}

std::string rosterPath(const Store& s) {
  return JoinPath(s.Dir, "roster.json");
}

Error validateGroup(const Group& g, const std::set<std::string>& agents) {
  TW_TRY(internal::checkLine("group_name", g.name, 60, false));
  if (RuneCount(g.notice) > 2000) return NewFieldError("notice", kErrTooLong);
  if (g.members.size() < 2 || g.members.size() > 12) return kErrGroupSize;
  std::set<std::string> seen;
  for (const auto& m : g.members) {
    if (!agents.count(m)) return kErrNoSuchAgent;
    // Size is tested on the raw list, so one agent listed twice passes the minimum of 2 and is
    // refused here.
    if (!seen.insert(m).second) return NewFieldError("members", kErrInvalid);
  }
  if (!g.admin.empty() && !g.IsMember(g.admin)) return kErrNotMember;
  // Admin mode needs an admin, while a group in everyone mode may have one or not.
  if (!(g.mode == kModeEveryone || (g.mode == kModeAdmin && !g.admin.empty()))) {
    return NewFieldError("mode", kErrInvalid);
  }
  if (g.relayLimit < 0 || g.relayLimit > 200) return NewFieldError("relay_limit", kErrInvalid);
  // Sessions may be kept for members only, so removing a member must also remove its session entry
  // or the whole update fails.
  for (const auto& [k, v] : g.memberSessions) {
    if (!g.IsMember(k)) return kErrNotMember;
  }
  return Error();
}

Error validateRetired(const Roster& r) {
  std::set<std::string> active_agents, active_groups, seen;
  for (const auto& a : r.agents) active_agents.insert(a.id);
  for (const auto& g : r.groups) active_groups.insert(g.id);
  for (const auto& a : r.retiredAgents) {
    if (!IsAgentID(a.id) || active_agents.count(a.id) || !seen.insert(a.id).second) {
      return NewFieldError("retired_agent.id", kErrInvalid);
    }
  }
  // Retired groups may still name retired agents. Active groups are checked against active agents
  // alone, so retiring an agent means taking it out of them in the same update.
  std::set<std::string> all_agents = active_agents;
  all_agents.insert(seen.begin(), seen.end());
  std::set<std::string> seen_groups;
  for (const auto& g : r.retiredGroups) {
    if (!IsGroupID(g.id) || active_groups.count(g.id) || !seen_groups.insert(g.id).second || !g.archived) {
      return NewFieldError("retired_group.id", kErrInvalid);
    }
    TW_TRY(validateGroup(g, all_agents));
  }
  return Error();
}

// Runs before validation so that length and uniqueness are judged on the names as they will be
// stored. Retired entries are left untouched.
void normalise(Roster& r) {
  for (auto& a : r.agents) {
    a.name = std::string(TrimSpace(a.name));
    a.role = std::string(TrimSpace(a.role));
  }
  for (auto& g : r.groups) g.name = std::string(TrimSpace(g.name));
}

// The locked read-modify-write of Update, UpdateAt and Mutate.
Result<Roster> lockedUpdate(const Context& ctx, const Store& store, const uint64_t* expected, const RosterFunc& fn) {
  Roster out;
  Error err = internal::withLock(ctx, store, store.Dir, "roster.json", [&]() -> Error {
    TW_ASSIGN_OR_RETURN(Roster r, Load(store));
    if (expected && *expected != r.revision) return kErrConflict;
    // The counts from before fn become the caps when they exceed the normal ones. A file with 40
    // agents can still be edited or shrunk, but a 41st is refused; once it is down to 39, the next
    // update's cap is 39.
    size_t agents = r.agents.size();
    size_t groups = r.groups.size();
    TW_TRY(fn(r));
    normalise(r);
    TW_TRY(internal::validateWithin(r, std::max(kMaxAgents, agents), std::max(kMaxGroups, groups)));
    r.schemaVersion = kSchemaVersion;
    r.revision++;
    TW_ASSIGN_OR_RETURN(std::string text, json::MarshalIndent(r, "", "  "));
    TW_TRY(internal::writeWhole(rosterPath(store), text));
    // The result is set only after the write succeeded, so callers never receive a roster that was
    // not stored.
    out = std::move(r);
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace

bool Group::IsMember(std::string_view agent_id) const {
  for (const auto& m : members) {
    if (m == agent_id) return true;
  }
  return false;
}

// The returned reference points into the vector, so a later AddAgent may invalidate it.
Agent& Roster::AddAgent(Agent a) {
  a.id = internal::newAgentID();
  agents.push_back(std::move(a));
  return agents.back();
}

Group& Roster::AddGroup(Group g) {
  g.id = internal::newGroupID();
  groups.push_back(std::move(g));
  return groups.back();
}

Agent* Roster::FindAgent(std::string_view id) {
  for (auto& a : agents) {
    if (a.id == id) return &a;
  }
  return nullptr;
}
const Agent* Roster::FindAgent(std::string_view id) const {
  return const_cast<Roster*>(this)->FindAgent(id);
}

Group* Roster::FindGroup(std::string_view id) {
  for (auto& g : groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}
const Group* Roster::FindGroup(std::string_view id) const {
  return const_cast<Roster*>(this)->FindGroup(id);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return equalFold(a, b);
}

Agent* Roster::AgentNamed(std::string_view name) {
  std::string_view want = TrimSpace(name);
  for (auto& a : agents) {
    if (equalFold(a.name, want)) return &a;
  }
  return nullptr;
}

Error Roster::Validate() const {
  return internal::validateWithin(*this, kMaxAgents, kMaxGroups);
}

namespace internal {

Error validateWithin(const Roster& r, size_t agent_cap, size_t group_cap) {
  if (r.agents.size() > agent_cap) return kErrAgentCapacity;
  if (r.groups.size() > group_cap) return kErrGroupCapacity;
  std::set<std::string> ids, names;
  bool has_main = false;
  for (const auto& a : r.agents) {
    if (!IsAgentID(a.id) || !ids.insert(a.id).second) return NewFieldError("agent.id", kErrInvalid);
    TW_TRY(checkLine("name", a.name, 40, true));
    if (!names.insert(ToLower(a.name)).second) return NewFieldError("name", kErrNameTaken);
    TW_TRY(checkLine("role", a.role, 24, false));
    if (RuneCount(a.instructions) > 8000) return NewFieldError("instructions", kErrTooLong);
    if (!IsAvatarName(a.avatar.glyph) || !(IsAvatarName(a.avatar.color) || IsAvatarHexColor(a.avatar.color))) {
      return NewFieldError("avatar", kErrInvalid);
    }
    if (!a.avatar.image.empty()) {
      if (Error err = agentpreset::ValidateIconImage(a.avatar.image)) return NewFieldError("avatar.image", err);
    }
    // The folder must be absolute and already in its cleaned form; another spelling is refused,
    // not rewritten.
    if (!a.folder.empty() && (!HasPrefix(a.folder, "/") || CleanPath(a.folder) != a.folder)) {
      return NewFieldError("folder", kErrInvalid);
    }
    if (!a.permission.empty() && !IsPermissionCeiling(a.permission)) return NewFieldError("permission", kErrInvalid);
    has_main = has_main || a.main;
  }
  // An empty roster needs no main agent. Otherwise at least one is required, so removing the last
  // one fails the update; several are accepted.
  if (!r.agents.empty() && !has_main) return kErrNoMainAgent;
  std::set<std::string> group_ids, group_names;
  for (const auto& g : r.groups) {
    if (!IsGroupID(g.id) || !group_ids.insert(g.id).second) return NewFieldError("group.id", kErrInvalid);
    // Unnamed groups skip the uniqueness check, so more than one may exist.
    if (!g.name.empty() && !group_names.insert(ToLower(g.name)).second) {
      return NewFieldError("group_name", kErrNameTaken);
    }
    TW_TRY(validateGroup(g, ids));
  }
  return validateRetired(r);
}

Result<Roster> decodeRoster(std::string_view text) {
  auto value = json::Value::Parse(text);
  if (!value.ok()) return Errorf("%w: %w", kErrCorrupt, value.error());
  Roster r;
  // A new Roster starts at the current version, so it is cleared first. A file without the field
  // then stays at 0 and is reported as corrupt instead of passing as version 1.
  r.schemaVersion = 0;
  if (Error err = json::UnmarshalValue(*value, r)) return Errorf("%w: %w", kErrCorrupt, err);
  if (r.schemaVersion > kSchemaVersion) return kErrNewerVersion;
  if (r.schemaVersion <= 0) return Errorf("%w: schema version %d", kErrCorrupt, r.schemaVersion);
  // Raising the caps to the file's own counts means that loading never fails for capacity.
  if (Error err = validateWithin(r, std::max(kMaxAgents, r.agents.size()), std::max(kMaxGroups, r.groups.size()))) {
    return Errorf("%w: %w", kErrCorrupt, err);
  }
  return r;
}

}  // namespace internal

Result<Roster> Load(const Store& store) {
  if (store.Dir.empty()) return kErrNoStoreDir;
  std::string text;
  bool found = false;
  TW_TRY(internal::readWhole(rosterPath(store), text, found));
  // With no file the roster is empty at revision 0, which is the revision a first UpdateAt or
  // Mutate has to expect.
  if (!found) return Roster{};
  return internal::decodeRoster(text);
}

Result<Roster> Update(const Context& ctx, const Store& store, const RosterFunc& fn) {
  return lockedUpdate(ctx, store, nullptr, fn);
}

Result<Roster> UpdateAt(const Context& ctx, const Store& store, uint64_t expected_revision, const RosterFunc& fn) {
  return lockedUpdate(ctx, store, &expected_revision, fn);
}

Error InspectAt(const Context& ctx, const Store& store, uint64_t expected_revision,
                const std::function<Error(const Roster&)>& fn) {
  return internal::withLock(ctx, store, store.Dir, "roster.json", [&]() -> Error {
    TW_ASSIGN_OR_RETURN(Roster r, Load(store));
    if (r.revision != expected_revision) return kErrConflict;
    // The lock is held while fn runs, so no update can change the roster between the revision
    // check and fn's end.
    return fn(r);
  });
}

Result<MutateResult> Mutate(const Context& ctx, const Store& store, uint64_t expected_revision,
                            std::string_view request_id, std::string_view request_hash, const MutateFunc& fn) {
  if (request_id.size() < 8 || request_id.size() > 128 || request_hash.size() != 64) return kErrInvalid;
  std::string target;
  Roster replayed;
  // No expected revision is passed, because the receipts must be searched first. A request sent at
  // revision 7 leaves the roster at 8; its retry still says 7 and would be refused as a conflict
  // before its receipt was found.
  auto written = lockedUpdate(ctx, store, nullptr, [&](Roster& r) -> Error {
    for (const auto& m : r.mutations) {
      if (m.key != request_id) continue;
      if (m.digest == request_hash && m.expectedRevision == expected_revision) {
        target = m.target;
        replayed = r;
        // Returning an error is what keeps lockedUpdate from writing. The roster is copied out
        // beforehand since lockedUpdate returns none on failure, and the sentinel is turned back
        // into success below.
        return kErrMutationReplay;
      }
      // The id is known but its hash or expected revision differs, so it is a different request
      // under a used id.
      return kErrRequestReused;
    }
    if (r.revision != expected_revision) return kErrConflict;
    TW_ASSIGN_OR_RETURN(target, fn(r));
    // The receipt is written together with the change it describes, so neither can be stored
    // without the other.
    r.mutations.push_back({std::string(request_id), std::string(request_hash), expected_revision, target});
    if (r.mutations.size() > kMaxReceipts) {
      // The oldest receipts go first: at 513 entries one is erased. A retry whose receipt is gone
      // is treated as new and has to pass the revision check.
      r.mutations.erase(r.mutations.begin(), r.mutations.end() - static_cast<ptrdiff_t>(kMaxReceipts));
    }
    return Error();
  });
  if (!written.ok()) {
    if (Is(written.error(), kErrMutationReplay)) return MutateResult{std::move(target), std::move(replayed)};
    return written.error();
  }
  return MutateResult{std::move(target), std::move(written).value()};
}

}  // namespace tw::teamroster
