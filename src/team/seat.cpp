/*
 * Provides the groundwork the team's operations stand on: roster lookups, the exclusive side of
 * the configuration lock, the in-memory round book and the ordering of speakers. Lookups load the
 * roster from the store at each call, so they see the latest saved state and hand back values the
 * caller owns. The round book keeps intents by step and activity by seat behind one short-held
 * mutex, apart from the per-group mutexes that it hands out. A Seat forwards to the Service it
 * shares, adding its own agent id.
 */
#include "team/seat.h"

#include <mutex>
#include <shared_mutex>

#include "agentpreset/preset.h"
#include "base/path.h"
#include "memory/memory.h"

namespace tw::team {

Service::Service(ServiceOptions options)
    : store_(std::move(options.store)),
      panes_(std::move(options.panes)),
      now_(std::move(options.now)),
      on_change_(std::move(options.on_change)),
      agent_configuration_changed_(std::move(options.agent_configuration_changed)),
      secret_slots_(std::move(options.secret_slots)),
      secrets_ready_(std::move(options.secrets_ready)) {}

Time Service::now() const {
  if (now_) return now_();
  return Time::FromWallTime(RealClock().Now());
}

void Service::changed() const {
  if (on_change_) on_change_();
}

Error Service::Configure(const Context& ctx, const std::function<Error()>& fn) {
  std::unique_lock lock(configuration_);
  // Waiting for the exclusive lock can take as long as a running schedule dispatch, so
  // cancellation is tested once the lock is held.
  if (Error err = ctx.Err()) return err;
  return fn();
}

Result<memory::Store> Service::PrivateMemoryStore(const Context& ctx, std::string_view agent_id) const {
  TW_ASSIGN_OR_RETURN(teamroster::Roster roster, teamroster::Load(store_));
  // The id becomes a path component below, so only one the roster knows gets that far.
  if (!roster.FindAgent(agent_id)) return teamroster::kErrNoSuchAgent;
  memory::Store mem;
  mem.dir = JoinPath(store_.Dir, "agents", agent_id, "memory");
  // Recovery must come before the store is handed out, or the caller could read a half-applied
  // batch.
  TW_TRY(mem.RecoverBatch(ctx));
  return mem;
}

Result<agentpreset::Preset> Service::PresetDefinition(std::string_view agent_id) const {
  TW_ASSIGN_OR_RETURN(teamroster::Roster roster, teamroster::Load(store_));
  const teamroster::Agent* a = roster.FindAgent(agent_id);
  if (!a) return teamroster::kErrNoSuchAgent;
  if (a->preset.empty()) return agentpreset::Default();
  // Decoded afresh from the stored text: the caller owns every list of it.
  agentpreset::Preset p;
  TW_TRY(json::UnmarshalInto(a->preset.text().view(), p));
  return p;
}

Result<LoadedGroup> Service::FindGroup(std::string_view group_id) const {
  TW_ASSIGN_OR_RETURN(teamroster::Roster roster, teamroster::Load(store_));
  const teamroster::Group* g = roster.FindGroup(group_id);
  if (!g) return teamroster::kErrNoSuchGroup;
  // g points into roster, so the group is copied before the roster is moved into the result.
  teamroster::Group group = *g;
  return LoadedGroup{std::move(roster), std::move(group)};
}

void Service::Observed(const SeatRef& ref, const Observation& o) {
  if (ref.group_id.empty()) return;
  rounds_.observe(ref, o);
}

SeatActivity Service::Seen(const SeatRef& ref) const {
  return rounds_.seen(ref);
}

void Service::Reset(const SeatRef& ref) {
  rounds_.reset(ref);
}

// Waiting for the round mutex happens after mu_ is released. Otherwise a thread that holds the
// round and needs the book, for instance to take an intent, would deadlock with one waiting here.
std::unique_lock<Mutex> Service::RoundBook::lock(std::string_view group_id) {
  Mutex* m = nullptr;
  {
    std::lock_guard guard(mu_);
    auto it = locks_.find(group_id);
    if (it == locks_.end()) {
      it = locks_.emplace(std::string(group_id), std::make_unique<Mutex>("team group round", LockRank::kTeamGroupRound))
               .first;
    }
    // The pointer stays valid without mu_: the mutex lives on the heap and no method of the book
    // erases from locks_.
    m = it->second.get();
  }
  return std::unique_lock<Mutex>(*m);
}

void Service::RoundBook::setIntent(const std::string& step, const std::function<void(StepIntent&)>& change) {
  std::lock_guard guard(mu_);
  // Makes an empty intent on first use, so later changes in the same step build on earlier ones.
  // The callback runs under mu_ and must not call back into the book.
  change(intents_[step]);
}

// Reading removes the intent, so it takes effect once; a second call for the step gets the
// default, with no pass and nobody to hand to.
StepIntent Service::RoundBook::takeIntent(const std::string& step) {
  std::lock_guard guard(mu_);
  auto it = intents_.find(step);
  if (it == intents_.end()) return StepIntent{};
  StepIntent out = std::move(it->second);
  intents_.erase(it);
  return out;
}

// A tool start at second 10 and a plain event at 14 leave last_event at 14 and tool_since at 10; a
// finish at 20 then clears tool_since.
void Service::RoundBook::observe(const SeatRef& ref, const Observation& o) {
  std::lock_guard guard(mu_);
  SeatActivity& a = activity_[ref];
  a.last_event = o.at;
  if (o.kind == kObservationToolStarted) {
    // A start while another call runs keeps the earlier time.
    if (a.tool_since == WallTime{}) a.tool_since = o.at;
  } else if (o.kind == kObservationToolFinished) {
    a.tool_since = WallTime{};
  }
}

SeatActivity Service::RoundBook::seen(const SeatRef& ref) const {
  std::lock_guard guard(mu_);
  auto it = activity_.find(ref);
  return it == activity_.end() ? SeatActivity{} : it->second;
}

void Service::RoundBook::reset(const SeatRef& ref) {
  std::lock_guard guard(mu_);
  activity_.erase(ref);
}

Result<std::vector<std::string>> resolveMembers(const std::vector<std::string>& names, std::string_view self,
                                                const teamroster::Roster& roster, const teamroster::Group& group) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    const teamroster::Agent* a = roster.FindAgent(name);
    if (!a) a = const_cast<teamroster::Roster&>(roster).AgentNamed(name);
    // One unknown name or non-member fails the whole list, and self must be a member as well,
    // since it is skipped only after this test.
    if (!a || !group.IsMember(a->id)) return teamroster::kErrNotMember;
    if (a->id == self) continue;
    // Compared by id, so an agent given once by id and once by name appears once, at its first
    // place.
    if (std::find(out.begin(), out.end(), a->id) == out.end()) out.push_back(a->id);
  }
  return out;
}

// With queue b, c and fresh c, a the result is c, a, b: c moves forward and loses its old slot.
// Repeats within fresh are kept, so the caller must pass each member once.
std::vector<teamroster::Slot> callNext(const std::vector<teamroster::Slot>& queue,
                                       const std::vector<teamroster::Slot>& fresh) {
  std::vector<teamroster::Slot> out = fresh;
  auto has = [&](const std::string& member) {
    return std::any_of(out.begin(), out.end(), [&](const teamroster::Slot& s) { return s.Member == member; });
  };
  for (const auto& s : queue) {
    if (!has(s.Member)) out.push_back(s);
  }
  return out;
}

Result<agentpreset::Preset> Seat::PresetDefinition() const {
  if (!preset_) return Error::New("team seat defines no agent preset");
  return preset_();
}

Result<memory::Store> Seat::PrivateMemoryStore(const Context& ctx) const {
  if (!service_) return teamroster::kErrNoSuchAgent;
  return service_->PrivateMemoryStore(ctx, ref_.agent_id);
}

Seat Seat::Of(std::shared_ptr<Service> service, SeatRef ref) {
  // The pointer and the agent id are taken before service and ref are moved from in the return
  // statement.
  Service* raw = service.get();
  std::string agent = ref.agent_id;
  // The seat holds the service, so the definition never outlives it.
  return Seat(std::move(service), std::move(ref), [raw, agent] { return raw->PresetDefinition(agent); });
}

}  // namespace tw::team
