// The shared memory tiers of a team: who reads and writes which, the commit
// of an approved write at the roster revision it was approved at, the block
// of shared memory a seat's model sees, and the notices in a group's log.

#include "team/shared_memory.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/path.h"
#include "hostframe/hostframe.h"
#include "team/texts.h"

namespace tw::team {

const Error kErrGroupArchived = Error::Sentinel("the group is archived");
const Error kErrNotInGroup = Error::Sentinel("this is not a turn in a group");

namespace {

using teamroster::Group;
using teamroster::Roster;

constexpr size_t kMemoryLines = 20;

// An archived group gives its admin no rights here. The check for an empty admin keeps a group
// without one from matching an empty agent id.
bool adminOfAny(const Roster& r, std::string_view agent) {
  return std::any_of(r.groups.begin(), r.groups.end(),
                     [&](const Group& g) { return !g.archived && !g.admin.empty() && g.admin == agent; });
}

// One tier's section: the most recently updated entries first.
void writeSection(std::string& out, const memory::Store& store, std::string_view header) {
  // An empty tier writes nothing, not even its header; renderMemory relies on this to return an
  // empty block.
  std::vector<memory::Memory> entries = store.ListAll();
  if (entries.empty()) return;
  // Ties on the update time are broken by name, so the same entries give the same order.
  std::stable_sort(entries.begin(), entries.end(), [](const memory::Memory& a, const memory::Memory& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.name < b.name;
  });
  out += header;
  out += "\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    // With 25 entries the loop stops at i = 20 and reports 25 - 20 = 5 more. With exactly 20 it
    // ends by itself and adds no such line.
    if (i == kMemoryLines) {
      out += fmt::format("- \u2026 {} more; list them with read_shared_memory\n", entries.size() - i);
      break;
    }
    out += "- " + entries[i].name + ": " + entries[i].description + "\n";
  }
}

}  // namespace

// Tiers are matched exactly, and an unknown one leaves dir empty. The group id becomes part of the
// path, so sharedMemoryForRoster passes the id found in the roster and not the reference it was
// given.
memory::Store SharedStore(std::string_view team_dir, std::string_view tier, std::string_view group_id) {
  memory::Store s;
  if (tier == kTierTeam) s.dir = JoinPath(team_dir, "memory", "team");
  if (tier == kTierGroup) s.dir = JoinPath(team_dir, "memory", "groups", group_id);
  return s;
}

std::string MemoryReviewNote(int added, int updated, int archived) {
  return fmt::format("Memory review: {} added, {} updated, {} archived. Review the entries in Team settings.", added,
                     updated, archived);
}

// The one place that decides access, shared by SharedMemory, SharedMemoryTarget and
// CommitSharedMemory. The caller must first be found in the roster; after that each tier has its
// own rules.
Result<memory::Store> Service::sharedMemoryForRoster(std::string_view tier, std::string_view group_ref, bool write,
                                                     Roster& roster, const Caller& caller) const {
  TW_ASSIGN_OR_RETURN(teamroster::Agent * self, callerAgent(roster, caller));
  if (tier == kTierTeam) {
    // Any agent in the roster may read the team tier; writing takes a main agent or the admin of a
    // group that is not archived.
    if (write && !self->main && !adminOfAny(roster, self->id)) return kErrNotGroupAdmin;
    return SharedStore(store_.Dir, kTierTeam, "");
  }
  if (tier == kTierGroup) {
    // Without a reference, the group of the caller's current turn is meant.
    std::string_view ref = group_ref.empty() ? std::string_view(caller.Group) : group_ref;
    if (ref.empty()) return kErrNotInGroup;
    const Group* g = groupRef(roster, ref);
    if (!g) return teamroster::kErrNoSuchGroup;
    // Membership is needed for reading as well, and being a main agent does not replace it. An
    // archived group stays readable to its members and refuses only writes.
    if (!g->IsMember(self->id)) return teamroster::kErrNotMember;
    if (write && g->archived) return kErrGroupArchived;
    return SharedStore(store_.Dir, kTierGroup, g->id);
  }
  return teamroster::NewFieldError("tier", teamroster::kErrInvalid);
}

Result<memory::Store> Service::SharedMemory(std::string_view tier, std::string_view group_ref, bool write,
                                            const Caller& caller) const {
  TW_ASSIGN_OR_RETURN(Roster roster, teamroster::Load(store_));
  return sharedMemoryForRoster(tier, group_ref, write, roster, caller);
}

Result<SharedTarget> Service::SharedMemoryTarget(std::string_view tier, std::string_view group_ref, bool write,
                                                 const Caller& caller) const {
  TW_ASSIGN_OR_RETURN(Roster roster, teamroster::Load(store_));
  TW_ASSIGN_OR_RETURN(memory::Store mem, sharedMemoryForRoster(tier, group_ref, write, roster, caller));
  SharedTarget out;
  if (tier == kTierGroup) {
    // The result is not null: sharedMemoryForRoster has just resolved the same reference in the
    // same roster.
    out.group_id = groupRef(roster, group_ref.empty() ? std::string_view(caller.Group) : group_ref)->id;
  }
  // Finished even when the caller gives up: a half-applied batch is no
  // state to leave for the next reader.
  TW_TRY(mem.RecoverBatch(Background()));
  out.store = std::move(mem);
  // The revision belongs to the roster that access was checked against. Passed on to
  // CommitSharedMemory, it makes the commit fail if the roster has changed since.
  out.roster_revision = roster.revision;
  return out;
}

// The work runs inside InspectAt, which refuses a roster at another revision, and access is
// checked again there as a write. Approval is tested first, before anything is loaded.
Result<memory::Memory> Service::CommitSharedMemory(const Context& ctx, const Caller& caller, std::string_view tier,
                                                   std::string_view group_id, uint64_t roster_revision,
                                                   int expected_revision, const memory::Memory& entry, bool archive) {
  if (!caller.ConfigurationApproved) return kErrApprovalRequired;
  memory::Memory saved;
  Error err = teamroster::InspectAt(ctx, store_, roster_revision, [&](const Roster& loaded) -> Error {
    // Copied because sharedMemoryForRoster takes a roster it may modify, while the loaded one is
    // const.
    Roster roster = loaded;
    TW_ASSIGN_OR_RETURN(memory::Store mem, sharedMemoryForRoster(tier, group_id, true, roster, caller));
    // On this path saved is never filled, so a successful archive returns an empty memory.
    if (archive) return mem.ArchiveAt(entry.id, expected_revision).error();
    memory::SaveOptions opts;
    opts.expected_revision = expected_revision;
    // An entry without an id must be new, so an existing one is not overwritten. An entry with an
    // id must still be at expected_revision.
    opts.require_expected_revision = !entry.id.empty();
    opts.require_create = entry.id.empty();
    TW_ASSIGN_OR_RETURN(memory::SaveResult r, mem.SaveWithOptions(opts, entry));
    saved = std::move(r.memory);
    return Error();
  });
  if (err) return err;
  // Reached only after success, so a refused commit announces no change.
  changed();
  return saved;
}

// Whether the group's section belongs in the block is the caller's decision; membership is not
// checked here.
std::string Service::renderMemory(const SeatRef& seat, bool show_group) const {
  std::string out;
  writeSection(out, SharedStore(store_.Dir, kTierTeam, ""), "What the team remembers (tier team):");
  if (show_group) {
    writeSection(out, SharedStore(store_.Dir, kTierGroup, seat.group_id), "What this group remembers (tier group):");
  }
  if (out.empty()) return out;
  out +=
      "Read a memory in full with read_shared_memory; save or correct one with remember_shared. Your own memory "
      "stays with the memory and remember tools.";
  // Applied to the finished text, entries included, so a closing tag such as </team-memory> in a
  // description comes out as <\/team-memory>.
  return hostframe::Text(out).String();
}

Error Service::RecordMemoryChange(const Context& ctx, std::string_view from, std::string_view group_id,
                                  std::string_view text) {
  // Without a group there is no log to write to, so this succeeds and announces nothing.
  if (group_id.empty()) return Error();
  teamroster::GroupLine line;
  line.Kind = "event";
  line.Event = "memory";
  line.From = std::string(from);
  line.Text = std::string(text);
  line.At.value = now();
  TW_TRY(teamroster::AppendLine(ctx, store_, group_id, std::move(line)).error());
  changed();
  return Error();
}

}  // namespace tw::team
