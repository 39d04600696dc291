// The administration of the team by its own agents: listing the roster,
// creating and changing agents, stopping another agent's work, and
// creating, changing and archiving groups.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "team/seat.h"
#include "team/texts.h"

namespace tw::team {

const Error kErrTooManyCreated = Error::Sentinel("too many agents created in one turn");
const Error kErrNotGroupAdmin = Error::Sentinel("only the group's admin or a main agent can change the group");
const Error kErrTargetBusy =
    Error::Sentinel("team target has active work; stop it before changing membership or working directory");

namespace {

using teamroster::Agent;
using teamroster::Group;
using teamroster::Roster;

// The creation table is emptied once it holds this many turns.
constexpr size_t kCreateTable = 256;

// Takes over only the fields that are set. Permission, main, pinned and hidden, which the user can
// change, are not touched here, so agents cannot alter them this way.
void applyAgent(Agent& a, const AgentChange& c) {
  if (c.Name) a.name = *c.Name;
  if (c.Role) a.role = *c.Role;
  if (c.Instructions) a.instructions = *c.Instructions;
  if (c.Folder) a.folder = *c.Folder;
  // Once the agent has a session, its model is that session's business.
  if (c.Model && a.sessionPath.empty()) a.initialModel = *c.Model;
  if (c.Avatar) a.avatar = *c.Avatar;
}

// The group by exact id among those not archived.
Group* activeGroup(Roster& r, std::string_view id) {
  // An archived group is still in the roster, so finding it is not enough: to the callers it must
  // look as if it did not exist.
  Group* g = r.FindGroup(id);
  return g && !g->archived ? g : nullptr;
}

// Fails with callerAgent's own error if the caller cannot be resolved, and otherwise with
// kErrNotMainAgent unless it is a main agent. It runs on the roster being worked on, so the right
// is judged by the same state the change applies to.
Error mainCaller(Roster& r, const Caller& caller) {
  TW_ASSIGN_OR_RETURN(Agent * self, callerAgent(r, caller));
  return self->main ? Error() : kErrNotMainAgent;
}

}  // namespace

// Finds a group by exact id or, failing that, by name. The ids get a full pass of their own first,
// so a group named like another group's id cannot hide it. The result points into the given roster
// and is valid only as long as that is.
Group* groupRef(Roster& roster, std::string_view ref) {
  for (auto& g : roster.groups) {
    if (g.id == ref) return &g;
  }
  // Only the name comparison trims and ignores case: " build " finds "Build", but an id with
  // spaces around it is not matched as an id.
  std::string_view want = TrimSpace(ref);
  for (auto& g : roster.groups) {
    // Unnamed groups are skipped, or a blank reference would match the first of them.
    if (!g.name.empty() && teamroster::EqualFold(g.name, want)) return &g;
  }
  return nullptr;
}

// Counts one creation against the turn and returns false once kMaxCreatesPerTurn is reached. Calls
// without a turn are neither counted nor limited. The check and the increment share one lock, so
// parallel calls cannot both take the last place.
bool Service::chargeCreate(const std::string& turn) {
  if (turn.empty()) return true;
  std::lock_guard lock(mu_);
  auto it = sends_.creates.find(turn);
  if (it != sends_.creates.end() && it->second >= kMaxCreatesPerTurn) return false;
  if (sends_.creates.size() >= kCreateTable) sends_.creates.clear();
  ++sends_.creates[turn];
  return true;
}

// Gives back what chargeCreate took when the agent was not stored after all. The entry may be gone
// by then, as the table is emptied when full, so a missing or zero count is left alone.
void Service::refundCreate(const std::string& turn) {
  if (turn.empty()) return;
  std::lock_guard lock(mu_);
  auto it = sends_.creates.find(turn);
  if (it != sends_.creates.end() && it->second > 0) --it->second;
}

// A group is idle only if nobody is speaking or working and nothing is queued or parked. If the
// round state cannot be read, that error is returned, which stops the caller's change just as a
// busy group does.
Error Service::requireGroupIdle(std::string_view group_id) const {
  TW_ASSIGN_OR_RETURN(teamroster::RoundState round, teamroster::Round(store_, group_id));
  if (round.Speaking || !round.Working.empty() || !round.Queue.empty() || !round.Parked.empty()) {
    return kErrTargetBusy;
  }
  return Error();
}

Result<std::string> Service::ListAgents(const Caller& caller) const {
  TW_ASSIGN_OR_RETURN(Roster roster, teamroster::Load(store_));
  TW_ASSIGN_OR_RETURN(Agent * self, callerAgent(roster, caller));
  // For a main agent named Ann the text starts "You are Ann (<id>), a main agent." and the
  // rendered roster follows on the next line.
  std::string out = "You are " + self->name + " (" + self->id + ")";
  if (self->main) out += ", a main agent";
  out += ".\n";
  out += renderRoster(self->id, roster);
  return out;
}

Result<Agent> Service::CreateAgent(const Context& ctx, const Caller& caller, const AgentChange& change) {
  Agent out;
  bool charged = false;
  auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
    TW_TRY(authorizeCreate(r, caller));
    // The flag keeps the charge to one per call, even if Update runs the closure more than once.
    // Permission is checked before it, so a refused caller uses up nothing.
    if (!charged) {
      if (!chargeCreate(caller.Turn)) return kErrTooManyCreated;
      charged = true;
    }
    Agent a;
    a.createdBy = caller.Agent;
    a.createdAt.value = now();
    applyAgent(a, change);
    out = r.AddAgent(std::move(a));
    return Error();
  });
  // A write can still fail after the charge, for instance because the name is taken, and such an
  // attempt must not count against the turn.
  if (!written.ok() && charged) refundCreate(caller.Turn);
  changed();
  if (!written.ok()) return written.error();
  return out;
}

Result<Agent> Service::UpdateAgent(const Context& ctx, const Caller& caller, std::string_view ref,
                                   const AgentChange& change) {
  Agent out;
  Result<Roster> written = Error();
  {
    std::shared_lock config(configuration_);
    auto mutate = [&](Roster& r) -> Error {
      TW_ASSIGN_OR_RETURN(Agent * target, authorizeUpdate(r, ref, caller));
      // Approval is judged against the agent as it is now, so this has to come before the change
      // is applied.
      if (change.RequiresApproval(*target) && !caller.ConfigurationApproved) return kErrApprovalRequired;
      // The callback gets the old and the new agent. Since the change is made in place, the old
      // one must be copied first.
      Agent before = *target;
      applyAgent(*target, change);
      // The callback runs inside the update, and an error from it makes the whole change fail.
      if (agent_configuration_changed_) TW_TRY(agent_configuration_changed_(ctx, r, before, *target));
      out = *target;
      return Error();
    };
    // A caller that carries a configuration revision has its change made through UpdateAt with
    // that revision; the others update whatever roster is current.
    written = caller.ConfigurationRevision ? teamroster::UpdateAt(ctx, store_, *caller.ConfigurationRevision, mutate)
                                           : teamroster::Update(ctx, store_, mutate);
  }
  changed();
  if (!written.ok()) return written.error();
  return out;
}

Result<bool> Service::StopAgent(const Caller& caller, std::string_view ref) const {
  TW_ASSIGN_OR_RETURN(Roster roster, teamroster::Load(store_));
  TW_TRY(mainCaller(roster, caller));
  const Agent* target = agentByRef(roster, ref);
  if (!target) return teamroster::kErrNoSuchAgent;
  // Compared after the reference is resolved, so an agent cannot stop itself by any form of
  // reference that agentByRef accepts.
  if (target->id == caller.Agent) return kErrSelfMessage;
  return Stop(target->id);
}

Result<Group> Service::CreateGroup(const Context& ctx, const Caller& caller, std::string_view name,
                                   std::string_view notice, const std::vector<std::string>& members,
                                   std::string_view admin, std::string_view mode) {
  Group out;
  auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
    TW_TRY(mainCaller(r, caller));
    Group g;
    g.name = std::string(name);
    g.notice = std::string(notice);
    // The caller is always the first member, and is the admin unless another is named below.
    g.members = {caller.Agent};
    g.admin = caller.Agent;
    g.mode = std::string(mode);
    g.createdBy = caller.Agent;
    g.createdAt.value = now();
    for (const auto& ref : members) {
      const Agent* a = agentByRef(r, ref);
      if (!a) return teamroster::kErrNoSuchAgent;
      // Skips repeats, including the caller: with caller a, the members {a, b, b} give {a, b}.
      if (!g.IsMember(a->id)) g.members.push_back(a->id);
    }
    if (!admin.empty()) {
      const Agent* a = agentByRef(r, admin);
      if (!a) return teamroster::kErrNoSuchAgent;
      g.admin = a->id;
    }
    // Without a mode the group starts in admin mode, which suits it because it always has an admin
    // at this point.
    if (g.mode.empty()) g.mode = std::string(teamroster::kModeAdmin);
    out = r.AddGroup(std::move(g));
    return Error();
  });
  changed();
  if (!written.ok()) return written.error();
  return out;
}

namespace {

// Applies the change in a fixed order and returns a short text for each thing done, to be reported
// by the caller. Additions come before removals, and the admin and mode after both, so one change
// can remove the old admin and name a new one without leaving admin mode.
Result<std::vector<std::string>> applyGroup(Roster& r, Group& g, const GroupChange& c) {
  std::vector<std::string> texts;
  if (c.Name) {
    g.name = *c.Name;
    texts.emplace_back("name");
  }
  if (c.Notice) {
    g.notice = *c.Notice;
    texts.emplace_back("notice");
  }
  for (const auto& ref : c.Add) {
    const Agent* a = agentByRef(r, ref);
    if (!a) return teamroster::kErrNoSuchAgent;
    // Adding a member again is no error and yields no text, whereas removing an agent that is not
    // a member fails the change.
    if (g.IsMember(a->id)) continue;
    g.members.push_back(a->id);
    texts.push_back("added " + a->name);
  }
  for (const auto& ref : c.Remove) {
    const Agent* a = agentByRef(r, ref);
    if (!a || !g.IsMember(a->id)) return teamroster::kErrNotMember;
    std::erase(g.members, a->id);
    g.memberSessions.erase(a->id);
    // A removed admin cannot stay admin. If the same change names no new one, the check at the end
    // also moves the group out of admin mode.
    if (g.admin == a->id) g.admin.clear();
    texts.push_back("removed " + a->name);
  }
  if (c.Admin) {
    g.admin.clear();
    if (!c.Admin->empty()) {
      const Agent* a = agentByRef(r, *c.Admin);
      if (!a) return teamroster::kErrNoSuchAgent;
      g.admin = a->id;
    }
    texts.emplace_back("admin");
  }
  if (c.Mode) {
    g.mode = *c.Mode;
    texts.emplace_back("who answers");
  }
  // Checked last, when admin and mode are final. Removing admin Bob from a group in admin mode
  // yields "removed Bob" and then this text.
  if (g.admin.empty() && g.mode == teamroster::kModeAdmin) {
    g.mode = std::string(teamroster::kModeEveryone);
    texts.emplace_back("everyone answers now that the group has no admin");
  }
  return texts;
}

}  // namespace

Result<std::vector<std::string>> Service::UpdateGroup(const Context& ctx, const Caller& caller,
                                                      std::string_view group_id, const GroupChange& change) {
  std::vector<std::string> texts;
  Error err;
  {
    std::shared_lock config(configuration_);
    // The group's round lock is held from the idle check through the write, so that both see the
    // same state of the round. DeleteGroup takes the two locks in this same order, which must stay
    // so.
    std::unique_lock<Mutex> round = rounds_.lock(group_id);
    // Only removals need an idle group; a new name, notice or member can be set during a round.
    if (!change.Remove.empty()) err = requireGroupIdle(group_id);
    if (!err) {
      auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
        TW_ASSIGN_OR_RETURN(Agent * self, callerAgent(r, caller));
        Group* g = activeGroup(r, group_id);
        if (!g) return teamroster::kErrNoSuchGroup;
        if (!self->main) {
          if (g->admin != self->id) return kErrNotGroupAdmin;
          // A group admin who is not a main agent may hand the role to another agent but may not
          // set it to nobody.
          if (change.Admin && change.Admin->empty()) return kErrNotMainAgent;
        }
        TW_ASSIGN_OR_RETURN(texts, applyGroup(r, *g, change));
        return Error();
      });
      if (!written.ok()) err = written.error();
    }
  }
  // Both locks are released by now, so the notice goes out without holding them, after a failure
  // as well.
  changed();
  if (err) return err;
  return texts;
}

Error Service::DeleteGroup(const Context& ctx, const Caller& caller, std::string_view group_id) {
  Error err;
  {
    std::shared_lock config(configuration_);
    std::unique_lock<Mutex> round = rounds_.lock(group_id);
    // Comes before the check of the caller's rights, so a busy group answers kErrTargetBusy to
    // everyone.
    err = requireGroupIdle(group_id);
    if (!err) {
      auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
        TW_TRY(mainCaller(r, caller));
        Group* g = activeGroup(r, group_id);
        if (!g) return teamroster::kErrNoSuchGroup;
        g->hidden = true;
        // The record stays in the roster but activeGroup no longer returns it, so deleting it
        // again gives kErrNoSuchGroup.
        g->archived = true;
        return Error();
      });
      if (!written.ok()) err = written.error();
    }
  }
  changed();
  return err;
}

Result<std::string> Service::GroupID(std::string_view ref) const {
  TW_ASSIGN_OR_RETURN(Roster roster, teamroster::Load(store_));
  const Group* g = groupRef(roster, ref);
  if (!g) return teamroster::kErrNoSuchGroup;
  // Returns the id itself and not the group, because the pointer leads into the roster loaded
  // here, which ends with the call.
  return g->id;
}

}  // namespace tw::team
