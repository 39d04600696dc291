// The group round engine: the pump that gives the turn to one queued member
// after another, the start of a turn in a member's group seat, the
// settlement of a finished turn into the group log, and the pass and hand-on
// a member asks for from inside its turn.

#include <algorithm>

#include "base/strings.h"
#include "team/seat.h"
#include "team/texts.h"

namespace tw::team {

const Error kErrNotMembersTurn = Error::Sentinel("it is not this member's turn in the group");
const Error kErrHandCount = Error::Sentinel("hand the turn to between one and four members");

namespace {

using teamroster::GroupLine;
using teamroster::RoundState;
using teamroster::Slot;

constexpr size_t kMaxHand = 4;
constexpr int64_t kRelaysPerMember = 3;

// A slot an agent opened (not the user or a schedule).
bool isRelay(const Slot& s) {
  return !s.By.empty() && s.By != "user";
}

// A positive limit set on the group wins. Otherwise it follows the number of members: three
// members allow 3 * 3 = 9 relays.
int64_t relayLimit(const teamroster::Group& g) {
  if (g.relayLimit > 0) return g.relayLimit;
  return kRelaysPerMember * static_cast<int64_t>(g.members.size());
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string turnDisplay(const teamroster::Group& g) {
  if (g.name.empty()) return "turn in unnamed group";
  return "turn in " + hostframe::Token(g.name, 64);
}

}  // namespace

// The same string is the delivery's key, the key of the speaking slot and the step named by a
// settlement, so its form must stay the same in all three. The pump raises the step number before
// each start, which gives each attempt in a group a key of its own.
std::string stepKey(std::string_view group_id, int64_t step) {
  return "turn-" + std::string(group_id) + "-" + std::to_string(step);
}

Error Service::event(const Context& ctx, std::string_view group_id, std::string_view from, std::string_view event,
                     std::string_view code, int64_t count) {
  GroupLine l;
  l.At.value = now();
  l.From = std::string(from);
  l.Kind = "event";
  l.Event = std::string(event);
  l.Code = std::string(code);
  l.Count = count;
  return teamroster::AppendLine(ctx, store_, group_id, std::move(l)).error();
}

// Starts queued slots until somebody speaks or the queue is empty. It works on the caller's round
// and saves it once at the end, even if nothing was started, so changes the caller made beforehand
// are stored here too. Errors are collected and do not stop the loop.
Error Service::pump(const Context& ctx, RoundState& round, const teamroster::Roster& roster,
                    const teamroster::Group& group) {
  std::vector<Error> errs;
  while (!round.Speaking && !round.Queue.empty()) {
    Slot head = round.Queue.front();
    // A member who has left the group loses its slot without using up a step or a relay and
    // without a log line.
    if (!group.IsMember(head.Member)) {
      round.Queue.erase(round.Queue.begin());
      continue;
    }
    // All agent slots are moved out at once, not just the head. The queue then holds only the
    // user's slots, so this branch cannot be taken again in the same call and the loop comes to an
    // end.
    if (isRelay(head) && round.Relays >= relayLimit(group)) {
      // Agents have opened as many turns among themselves as the group
      // allows: their slots wait for the user, the user's go on.
      std::vector<Slot> kept;
      for (auto& s : round.Queue) (isRelay(s) ? round.Parked : kept).push_back(std::move(s));
      round.Queue = std::move(kept);
      errs.push_back(event(ctx, group.id, "user", "paused", "", round.Relays));
      continue;
    }
    // The slot is removed and counted before the start is tried, because startTurn builds its key
    // from the new step. A failed start therefore still costs a step and, for a relay, one of the
    // allowed relays; as nobody is speaking then, the loop goes on with the next slot.
    round.Queue.erase(round.Queue.begin());
    if (isRelay(head)) ++round.Relays;
    ++round.Step;
    if (startTurn(ctx, round, roster, group, head)) {
      errs.push_back(event(ctx, group.id, head.Member, "failed", "team.unavailable", 0));
    }
  }
  errs.push_back(teamroster::SaveRound(ctx, store_, group.id, round));
  return Join(std::move(errs));
}

// The round is changed only after the delivery has succeeded. When reading, opening the seat or
// delivering fails, the member is not recorded as speaking and its Seen mark stays put, so the
// same lines are shown at its next turn.
Error Service::startTurn(const Context& ctx, RoundState& round, const teamroster::Roster& roster,
                         const teamroster::Group& group, const Slot& slot) {
  auto seen = round.Seen.find(slot.Member);
  teamroster::LinesRead read = teamroster::Lines(store_, group.id, seen == round.Seen.end() ? 0 : seen->second, 0);
  if (read.err) return read.err;
  const std::string key = stepKey(group.id, round.Step);
  if (!panes_) return Error::New("team has no seats");
  const SeatRef ref{slot.Member, group.id};
  TW_ASSIGN_OR_RETURN(std::shared_ptr<Pane> pane, panes_->Ensure(ctx, ref));
  Delivery d;
  d.Key = key;
  d.Kind = std::string(kDeliveryGroupTurn);
  d.From = slot.By;
  d.Group = group.id;
  d.Step = key;
  d.Display = turnDisplay(group);
  d.Text = renderGroupTurn(slot.Member, read.lines, roster, group, round);
  d.Ceiling = slot.Ceiling;
  TW_TRY(pane->Deliver(d));

  const Time at = now();
  round.Speaking = teamroster::SpeakingSlot{slot.Member, slot.Cause, slot.By, slot.Ceiling, key, {at}, {at}};
  if (!read.lines.empty()) round.Seen[slot.Member] = read.lines.back().Seq;
  rounds_.reset(ref);
  return Error();
}

Error Service::settleSteps(const Context& ctx, std::string_view agent_id, std::string_view group_id,
                           const Settlement& s) {
  if (group_id.empty()) return Error();
  // Held from before the round is read until the pump has saved it; otherwise two settlements
  // could start from the same round and one would overwrite the other.
  auto lock = rounds_.lock(group_id);
  TW_ASSIGN_OR_RETURN(LoadedGroup g, FindGroup(group_id));
  TW_ASSIGN_OR_RETURN(RoundState round, teamroster::Round(store_, group_id));
  std::vector<Error> errs;
  for (const auto& step : s.Steps) {
    StepIntent intent = rounds_.takeIntent(step);
    bool late = false;
    // The key has to match as well as the member, so an old step cannot end a newer turn of the
    // same agent. Working holds only agent ids, so there the step is not compared and the outcome
    // is marked late.
    if (round.Speaking && round.Speaking->Member == agent_id && round.Speaking->Key == step) {
      round.Speaking.reset();
    } else if (contains(round.Working, agent_id)) {
      std::erase(round.Working, std::string(agent_id));
      late = true;
    } else {
      // Not this member's turn any more (recovery cleared the round).
      continue;
    }
    // The outcome is logged before the pump runs, so the next speaker finds this post among its
    // new lines.
    errs.push_back(recordOutcome(ctx, group_id, agent_id, late, intent, s));
    if (!intent.hand.empty()) {
      std::vector<Slot> handed;
      // The agent becomes the slot's By, which makes each handed turn a relay that counts towards
      // the limit.
      for (const auto& id : intent.hand) handed.push_back(Slot{id, "hand", std::string(agent_id), intent.ceiling});
      round.Queue = callNext(round.Queue, handed);
    }
  }
  errs.push_back(pump(ctx, round, g.roster, g.group));
  return Join(std::move(errs));
}

Error Service::recordOutcome(const Context& ctx, std::string_view group_id, std::string_view agent_id, bool late,
                             const StepIntent& intent, const Settlement& s) {
  GroupLine l;
  l.At.value = now();
  l.From = std::string(agent_id);
  l.Late = late;
  if (s.Outcome == kOutcomeCompleted) {
    // A pass wins over any final text, which is then not logged, and a text of blanks alone counts
    // as a pass.
    if (intent.pass || TrimSpace(s.FinalText).empty()) {
      l.Kind = "event";
      l.Event = late ? "finished" : "passed";
    } else {
      l.Kind = "post";
      l.Text = s.FinalText;
      l.Mentions = intent.hand;
    }
  } else {
    l.Kind = "event";
    l.Event = s.Outcome == kOutcomeCancelled ? "stopped" : s.Outcome == kOutcomeInterrupted ? "cut" : "failed";
    l.Code = s.Code;
  }
  return teamroster::AppendLine(ctx, store_, group_id, std::move(l)).error();
}

// Only notes what the member wants; settleSteps acts on it when the step is settled. The speaker
// must match by agent and step, a member in Working by agent alone.
Error Service::markIntent(const std::function<void(StepIntent&)>& change, const Caller& caller) {
  if (caller.Group.empty() || caller.Step.empty()) return kErrNotInGroup;
  TW_ASSIGN_OR_RETURN(RoundState round, teamroster::Round(store_, caller.Group));
  const bool speaking = round.Speaking && round.Speaking->Member == caller.Agent && round.Speaking->Key == caller.Step;
  if (!speaking && !contains(round.Working, caller.Agent)) return kErrNotMembersTurn;
  rounds_.setIntent(caller.Step, change);
  return Error();
}

Error Service::PassTurn(const Caller& caller) {
  return markIntent([](StepIntent& i) { i.pass = true; }, caller);
}

Error Service::HandTurn(const std::vector<std::string>& names, const Caller& caller) {
  // The names are counted as given, so five names are refused even if they repeat two members. The
  // second check below catches a list that resolves to nobody, such as the caller's own name.
  if (names.empty() || names.size() > kMaxHand) return kErrHandCount;
  if (caller.Group.empty()) return kErrNotInGroup;
  TW_ASSIGN_OR_RETURN(LoadedGroup g, FindGroup(caller.Group));
  TW_ASSIGN_OR_RETURN(std::vector<std::string> ids, resolveMembers(names, caller.Agent, g.roster, g.group));
  if (ids.empty()) return kErrHandCount;
  return markIntent(
      [&](StepIntent& i) {
        // The whole list is replaced, so the last call in a turn decides. The caller's ceiling
        // goes along and ends up in each handed slot.
        i.hand = ids;
        i.ceiling = caller.Ceiling;
      },
      caller);
}

}  // namespace tw::team
