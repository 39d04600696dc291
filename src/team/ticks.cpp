// Keeping rounds moving: the periodic tick that sets aside a busy or silent
// speaker, the user's continue of a paused round, stopping one member's work
// in a group, and the repair of every round after a restart.

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "team/on_exit.h"
#include "team/seat.h"

namespace tw::team {

namespace {

using teamroster::RoundState;
using teamroster::Slot;

// Counted from the start of the running tool, not from the start of the turn. The comparison is
// inclusive: a tick at 14 s does nothing, one at exactly 15 s sets the speaker aside.
constexpr Duration kBusyAfter = std::chrono::seconds(15);
// Counted from the later of the turn's start and the last event seen from the speaker's seat.
constexpr Duration kSilentAfter = std::chrono::seconds(240);

}  // namespace

// Errors are collected rather than returned at once, so a group that fails does not keep the
// groups after it from being ticked. Only a roster that cannot be loaded ends the tick early.
Error Service::Tick(const Context& ctx) {
  std::shared_lock configuration(configuration_);
  TW_ASSIGN_OR_RETURN(teamroster::Roster roster, teamroster::Load(store_));
  std::vector<Error> errs;
  for (const auto& g : roster.groups) errs.push_back(tickGroup(ctx, g.id));
  return Join(std::move(errs));
}

Error Service::tickGroup(const Context& ctx, std::string_view group_id) {
  // Declared before the round lock and therefore destroyed after it, so changed() runs once the
  // lock is released, and on the early returns as well.
  OnExit on_exit([this] { changed(); });
  auto round_lock = rounds_.lock(group_id);
  TW_ASSIGN_OR_RETURN(LoadedGroup g, FindGroup(group_id));
  TW_ASSIGN_OR_RETURN(RoundState round, teamroster::Round(store_, group_id));
  if (!round.Speaking) return Error();

  const std::string speaker = round.Speaking->Member;
  const SeatActivity activity = rounds_.seen(SeatRef{speaker, std::string(group_id)});
  const Time at = now();
  Time last = round.Speaking->StartedAt.value;
  const Time last_event = Time::FromWallTime(activity.last_event);
  // A zero last_event means that nothing was reported, and an event from before this turn must not
  // move the limit back. With an event 100 s into the turn, the speaker counts as silent at 340 s,
  // not at 240 s.
  if (activity.last_event != WallTime{} && last_event > last) last = last_event;
  std::string_view verdict;
  // The tool is checked first, so a speaker whose tool has run for 300 s without an event is
  // "working" and not "missed".
  if (activity.tool_since != WallTime{} && at.Sub(Time::FromWallTime(activity.tool_since)) >= kBusyAfter) {
    verdict = "working";
  } else if (at.Sub(last) >= kSilentAfter) {
    verdict = "missed";
  } else {
    return Error();
  }
  // The speaker gives up the turn but is remembered in Working, so its later outcome can still be
  // matched to the group. The search keeps it from being listed twice.
  round.Speaking.reset();
  if (std::find(round.Working.begin(), round.Working.end(), speaker) == round.Working.end()) {
    round.Working.push_back(speaker);
  }
  // The verdict goes into the log before pump hands on the turn, and a failed log write does not
  // keep the round from moving; both errors are joined.
  Error line = event(ctx, group_id, speaker, verdict, "", 0);
  return Join({line, pump(ctx, round, g.roster, g.group)});
}

Error Service::Continue(const Context& ctx, std::string_view group_id) {
  std::shared_lock configuration(configuration_);
  OnExit on_exit([this] { changed(); });
  auto round_lock = rounds_.lock(group_id);
  TW_ASSIGN_OR_RETURN(LoadedGroup g, FindGroup(group_id));
  TW_ASSIGN_OR_RETURN(RoundState round, teamroster::Round(store_, group_id));
  if (round.Parked.empty()) return Error();
  round.Relays = 0;
  // Parked slots go behind those already queued and keep their order. A member present in both
  // lists gets both slots.
  round.Queue.insert(round.Queue.end(), round.Parked.begin(), round.Parked.end());
  round.Parked.clear();
  Error line = event(ctx, group_id, "user", "resumed", "", 0);
  return Join({line, pump(ctx, round, g.roster, g.group)});
}

Error Service::StopMember(const Context& ctx, std::string_view group_id, std::string_view agent_id) {
  OnExit on_exit([this] { changed(); });
  auto round_lock = rounds_.lock(group_id);
  TW_ASSIGN_OR_RETURN(LoadedGroup g, FindGroup(group_id));
  TW_ASSIGN_OR_RETURN(RoundState round, teamroster::Round(store_, group_id));
  auto of_member = [&](const Slot& s) { return s.Member == agent_id; };
  // Must be worked out before the two erase_if calls below, which remove the very slots it looks
  // for.
  const bool queued = std::any_of(round.Queue.begin(), round.Queue.end(), of_member) ||
                      std::any_of(round.Parked.begin(), round.Parked.end(), of_member);
  std::erase_if(round.Queue, of_member);
  std::erase_if(round.Parked, of_member);
  const bool active = (round.Speaking && round.Speaking->Member == agent_id) ||
                      std::find(round.Working.begin(), round.Working.end(), agent_id) != round.Working.end();
  std::shared_ptr<Pane> pane = panes_ ? panes_->Live(SeatRef{std::string(agent_id), std::string(group_id)}) : nullptr;
  if (pane && active) {
    // The cancelled turn's settlement writes "stopped" and moves the round on.
    pane->Cancel();
  } else if (queued) {
    // A failure here returns before SaveRound, so the stored round then keeps the removed slots.
    TW_TRY(event(ctx, group_id, agent_id, "stopped", "", 0));
  }
  return teamroster::SaveRound(ctx, store_, group_id, round);
}

// Parks everything that waited in rounds with a speaker or working members; a round that has
// neither is left untouched. Errors are collected, so one unreadable round does not stop the
// repair of the others.
Error Service::recoverRounds(const Context& ctx, const teamroster::Roster& roster) {
  std::vector<Error> errs;
  for (const auto& g : roster.groups) {
    auto round = teamroster::Round(store_, g.id);
    if (!round.ok()) {
      errs.push_back(round.error());
      continue;
    }
    RoundState& r = *round;
    std::vector<std::string> cut;
    if (r.Speaking) cut.push_back(r.Speaking->Member);
    cut.insert(cut.end(), r.Working.begin(), r.Working.end());
    if (cut.empty()) continue;
    // No seat turn survives a restart: what was running is cut, and what
    // waited for the turn waits for the user.
    for (const auto& m : cut) errs.push_back(event(ctx, g.id, m, "cut", "team.interrupted", 0));
    r.Speaking.reset();
    r.Working.clear();
    // Queued slots come before those parked earlier, so Continue later runs them in that order.
    // The round is only saved and not pumped, which is why no turn starts here.
    std::vector<Slot> parked = std::move(r.Queue);
    parked.insert(parked.end(), r.Parked.begin(), r.Parked.end());
    r.Parked = std::move(parked);
    r.Queue.clear();
    errs.push_back(teamroster::SaveRound(ctx, store_, g.id, r));
  }
  return Join(std::move(errs));
}

}  // namespace tw::team
