// The user's administration of the team: the first agent, and creating,
// changing and deleting agents and groups.

#include <algorithm>

#include "team/seat.h"

namespace tw::team {

namespace {

using teamroster::Agent;
using teamroster::Group;
using teamroster::Roster;

// Copies only the fields the change carries: an unset optional leaves the agent's value alone,
// while a set but empty string overwrites it with nothing. Creating and updating share this. A
// newly made agent has no session path yet, so its model is always taken.
void applyUserAgent(Agent& a, const UserAgentChange& u) {
  const AgentChange& c = u.Change;
  if (c.Name) a.name = *c.Name;
  if (c.Role) a.role = *c.Role;
  if (c.Instructions) a.instructions = *c.Instructions;
  if (c.Folder) a.folder = *c.Folder;
  // Once the agent has a session, its model is that session's business.
  if (c.Model && a.sessionPath.empty()) a.initialModel = *c.Model;
  if (c.Avatar) a.avatar = *c.Avatar;
  if (u.Permission) a.permission = *u.Permission;
  if (u.Main) a.main = *u.Main;
  if (u.Pinned) a.pinned = *u.Pinned;
  if (u.Hidden) a.hidden = *u.Hidden;
}

// Works on the group in place, for both creating and updating. Admin, members and mode are copied
// in first, and the check on admin and mode comes last because it needs the final values of both.
void applyUserGroup(Group& g, const UserGroupChange& c) {
  if (c.Name) g.name = *c.Name;
  if (c.Notice) g.notice = *c.Notice;
  if (c.Admin) g.admin = *c.Admin;
  if (c.Folder) g.folder = *c.Folder;
  if (c.Members) {
    g.members = *c.Members;
    // Sessions are kept per member, so replacing the list must also drop those of agents no longer
    // in it. With sessions for bob and cid, a new list {ann, bob} leaves only bob's.
    std::erase_if(g.memberSessions, [&](const auto& kv) { return !g.IsMember(kv.first); });
  }
  if (c.Mode) g.mode = *c.Mode;
  if (c.RelayLimit) g.relayLimit = *c.RelayLimit;
  if (c.Pinned) g.pinned = *c.Pinned;
  if (c.Hidden) g.hidden = *c.Hidden;
  // Admin mode needs an admin. A change with mode "admin" on a group without one therefore ends as
  // "everyone", and so does clearing the admin of a group in admin mode.
  if (g.admin.empty() && g.mode == teamroster::kModeAdmin) g.mode = std::string(teamroster::kModeEveryone);
}

}  // namespace

Result<Roster> Service::Bootstrap(const Context& ctx, std::string_view name, std::string_view role) {
  auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
    // An existing roster counts as success, so the call can be repeated. The write still goes
    // through: a second call moves the revision from 1 to 2 and leaves the agents as they were.
    if (!r.agents.empty()) return Error();
    Agent a;
    a.name = std::string(name);
    a.role = std::string(role);
    a.avatar.glyph = "whale";
    a.main = true;
    a.createdBy = "user";
    a.createdAt.value = now();
    r.AddAgent(std::move(a));
    return Error();
  });
  changed();
  return written;
}

Result<Agent> Service::UserCreateAgent(const Context& ctx, const UserAgentChange& change) {
  Agent out;
  auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
    Agent a;
    a.createdBy = "user";
    a.createdAt.value = now();
    applyUserAgent(a, change);
    // AddAgent's result is kept, not the agent built here, so the caller gets the agent as the
    // roster holds it, with its id.
    out = r.AddAgent(std::move(a));
    return Error();
  });
  changed();
  if (!written.ok()) return written.error();
  return out;
}

Result<Agent> Service::UserUpdateAgent(const Context& ctx, std::string_view agent_id, const UserAgentChange& change) {
  Agent out;
  auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
    Agent* a = r.FindAgent(agent_id);
    if (!a) return teamroster::kErrNoSuchAgent;
    applyUserAgent(*a, change);
    // The pointer leads into the roster that Update handed in, so the agent is copied out before
    // the closure ends.
    out = *a;
    return Error();
  });
  changed();
  if (!written.ok()) return written.error();
  return out;
}

// Removes the agent and its traces in the groups within one Update, so that no stored group is
// left naming an agent that is gone.
Error Service::UserDeleteAgent(const Context& ctx, std::string_view agent_id) {
  auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
    auto it = std::find_if(r.agents.begin(), r.agents.end(), [&](const Agent& a) { return a.id == agent_id; });
    if (it == r.agents.end()) return teamroster::kErrNoSuchAgent;
    r.agents.erase(it);
    // A group would fall below its two members: it goes.
    std::erase_if(r.groups, [&](const Group& g) { return g.IsMember(agent_id) && g.members.size() < 3; });
    // Groups with the agent that are still here had at least three members, so two or more remain:
    // {ann, bob, cid} without bob becomes {ann, cid}.
    for (auto& g : r.groups) {
      if (!g.IsMember(agent_id)) continue;
      std::erase(g.members, std::string(agent_id));
      g.memberSessions.erase(std::string(agent_id));
      if (g.admin == agent_id) {
        g.admin.clear();
        g.mode = std::string(teamroster::kModeEveryone);
      }
    }
    return Error();
  });
  changed();
  return written.ok() ? Error() : written.error();
}

Result<Group> Service::UserCreateGroup(const Context& ctx, const UserGroupChange& change) {
  Group out;
  auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
    Group g;
    // The default has to be set before the change is applied, so that a mode in the change
    // replaces it.
    g.mode = std::string(teamroster::kModeEveryone);
    g.createdBy = "user";
    g.createdAt.value = now();
    applyUserGroup(g, change);
    // Naming an admin without a mode selects admin mode. An explicit mode wins: an admin together
    // with "everyone" stays "everyone".
    if (!g.admin.empty() && !change.Mode) g.mode = std::string(teamroster::kModeAdmin);
    out = r.AddGroup(std::move(g));
    return Error();
  });
  changed();
  if (!written.ok()) return written.error();
  return out;
}

// Unlike creation, naming an admin here does not switch the mode; it has to be part of the change.
Result<Group> Service::UserUpdateGroup(const Context& ctx, std::string_view group_id, const UserGroupChange& change) {
  Group out;
  auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
    Group* g = r.FindGroup(group_id);
    if (!g) return teamroster::kErrNoSuchGroup;
    applyUserGroup(*g, change);
    out = *g;
    return Error();
  });
  changed();
  if (!written.ok()) return written.error();
  return out;
}

Error Service::UserDeleteGroup(const Context& ctx, std::string_view group_id) {
  auto written = teamroster::Update(ctx, store_, [&](Roster& r) -> Error {
    auto it = std::find_if(r.groups.begin(), r.groups.end(), [&](const Group& g) { return g.id == group_id; });
    if (it == r.groups.end()) return teamroster::kErrNoSuchGroup;
    // The group is erased outright, whereas DeleteGroup, which the agents use, only marks it
    // hidden and archived.
    r.groups.erase(it);
    return Error();
  });
  changed();
  return written.ok() ? Error() : written.error();
}

}  // namespace tw::team
